// Agent forwarding until the agent pipe is in place: the request is refused, so no program is told of an agent.
#include "SessionHost/SessionHostWin32.h"

RequestOutcome SessionHostWin32::OnAgentRequest()
{
    return RequestOutcome::Failure;
}

void SessionHostWin32::OnAccept(void*, DWORD, ISocket*, IInternetAddress*, IInternetAddress*)
{
}

void SessionHostWin32::OnOpenFailure(SSH2::ITcpChannel*, DWORD, const char*, DWORD)
{
}

void SessionHostWin32::UpdateAgentPipeSecurity(IUser*)
{
}
