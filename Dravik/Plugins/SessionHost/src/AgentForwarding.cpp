// Agent forwarding: the request opens a local pipe for the channel's programs, and every program that connects
// to it gets an agent channel of its own towards the client, over which WireCore relays the pipe's bytes.
//
// On this machine a program reaches the pipe through its Unix socket, so FELMORA_SSH_AUTH_SOCK and SSH_AUTH_SOCK
// (where agent clients of this platform look) hold the socket's Linux path. The service creates the socket in
// its own pipe folder, which users cannot write, so the set-up does not run as the user; the pipe's DACL,
// checked against each connecting program's account, admits the user alone.
#include "SessionHost/SessionHostWin32.h"

#include "NamedPipeSocket.h"
#include "SessionHostMessages.h"
#include "SessionHostPlugin.h"

#include "Core/VSecurityDescriptor.h"
#include "Core/VSynchLock.h"
#include "IO/VListenSocket.h"
#include "SSH2/IPacketPump.h"
#include "SSH2/WireCore.h"
#include "Server/DescriptorBudget.h"
#include "Server/IClientSession.h"
#include "Server/IDravik.h"

#include "Win32/Errors.h"
#include "Win32/NamedPipe.h"
#include "Win32/Text.h"

namespace
{
// The agent pipe's name is the channel's pipe name of this index with the suffix.
constexpr DWORD kAgentPipeIndex = 4;
constexpr WCHAR kAgentPipeSuffix[] = u".SSH_AUTH_SOCK";
}

RequestOutcome SessionHostWin32::OnAgentRequest()
{
    IUser* user = nullptr;
    if (!m_session->GetUser(&user) || user == nullptr)
        return RequestOutcome::Failure;
    VSecurityDescriptor descriptor;
    const bool described = BuildPipeSecurity(user, descriptor);
    user->Release();
    if (!described)
        return RequestOutcome::Failure;
    VReportMessageParams refusal;
    if (m_agentCharge == nullptr &&
        (m_agentCharge = DescriptorCharge::Take(m_session, DescriptorUse::AgentForward, refusal)) == nullptr)
        return RequestOutcome::Failure;

    const VUnicodeString name = GetPipeName(kAgentPipeIndex) + kAgentPipeSuffix;
    auto* address = new VAddressNamedPipe;
    if (m_agentAddress != nullptr)
        m_agentAddress->Release();
    m_agentAddress = address;
    address->Parse(name);
    address->SetSecurityDescriptor(descriptor.GetDescriptor());
    address->SetOpenMode(address->GetOpenMode() | WRITE_DAC);

    if (m_agentListener != nullptr)
    {
        m_agentListener->Close();
        m_agentListener->Release();
    }
    auto* socket = new VNamedPipeSocket(GetPluginDravik()->GetIoCompletionPort());
    m_agentListener = new VListenSocket(this, address, socket);
    socket->Release();
    if (!m_agentListener->Listen(false))
    {
        const DWORD error = GetLastError();
        m_agentListener->Release();
        m_agentListener = nullptr;
        m_agentCharge->Release();
        m_agentCharge = nullptr;
        VReportMessageParams message = MakeMessage(MSG_SESSION_AGENT_SOCKET_FAILED);
        message.AddString(name);
        message.AddString(VReportMessageParams(error).GetTextOneLine());
        LogEvent(SessionTopicConnection, message);
        return RequestOutcome::Failure;
    }
    m_agentListener->DisableInheritance();
    VReportMessageParams message = MakeMessage(MSG_SESSION_AGENT_STARTED);
    message.AddString(name);
    LogEvent(SessionTopicConnection, message);

    VUnicodeString path;
    address->GetText(&path, false);
    std::string socketPath;
    GetNamedPipeSocketPath(path, socketPath);
    const VUnicodeString socketText(Utf8ToUtf16(socketPath).c_str());
    SetVariable(u"FELMORA_SSH_AUTH_SOCK", socketText);
    SetVariable(u"SSH_AUTH_SOCK", socketText);
    return RequestOutcome::Success;
}

void SessionHostWin32::OnAccept(void*, DWORD error, ISocket* accepted, IInternetAddress*, IInternetAddress*)
{
    if (error == ERROR_OPERATION_ABORTED)
        return;
    VSynchLock lock(m_lock);
    if (error != ERROR_SUCCESS)
    {
        VReportMessageParams message = MakeMessage(MSG_SESSION_AGENT_ACCEPT_FAILED);
        message.AddString(VReportMessageParams(error).GetTextOneLine());
        LogEvent(SessionTopicConnection, message);
        return;
    }
    if (m_channel == nullptr)
    {
        accepted->Close();
        return;
    }
    VReportMessageParams refusal;
    DescriptorCharge* charge = DescriptorCharge::Take(m_session, DescriptorUse::ForwardChannel, refusal);
    if (charge == nullptr)
    {
        accepted->Close();
        return;
    }
    SSH2::ITcpChannel* agent = SSH2::CreateTcpChannel(m_pump->GetTransportSink(), m_pump, this, nullptr);
    if (agent == nullptr)
    {
        charge->Release();
        accepted->Close();
        return;
    }
    agent->HoldUntilClosed(charge);
    charge->Release();
    agent->SetSocket(accepted);
    agent->OpenAgentChannel();
    agent->Release();
}

void SessionHostWin32::OnOpenFailure(SSH2::ITcpChannel*, DWORD reasonMessageId, const char* detail, DWORD)
{
    VSynchLock lock(m_lock);
    VReportMessageParams message = MakeMessage(MSG_SESSION_AGENT_OPEN_FAILED);
    // The client's own words say most; without them, WireCore's text for the reason.
    if (detail != nullptr && *detail != 0)
        message.AddClientText(detail);
    else
        message.AddString(VReportMessageParams(reasonMessageId, SSH2::GetCoreDll()).GetTextOneLine());
    LogEvent(SessionTopicConnection, message);
}

void SessionHostWin32::UpdateAgentPipeSecurity(IUser* user)
{
    auto* address = dynamic_cast<VAddressNamedPipe*>(m_agentAddress);
    ISocket* socket = nullptr;
    if (address == nullptr || !m_agentListener->GetSocket(socket))
        return;
    auto* pipeSocket = dynamic_cast<VNamedPipeSocket*>(socket);
    VSecurityDescriptor descriptor;
    DWORD error = ERROR_SUCCESS;
    if (!BuildPipeSecurity(user, descriptor))
        error = GetLastError() != ERROR_SUCCESS ? GetLastError() : static_cast<DWORD>(ERROR_INVALID_ACL);
    else
    {
        address->SetSecurityDescriptor(descriptor.GetDescriptor());
        error = pipeSocket != nullptr ? pipeSocket->SetInstancesDacl() : static_cast<DWORD>(ERROR_INVALID_HANDLE);
    }
    socket->Release();
    if (error == ERROR_SUCCESS)
        return;
    VUnicodeString path;
    address->GetText(&path, false);
    VReportMessageParams message = MakeMessage(MSG_SESSION_AGENT_PERMISSIONS_FAILED);
    message.AddString(path);
    message.AddString(VReportMessageParams(error).GetTextOneLine());
    LogEvent(SessionTopicConnection, message);
}
