#include "IO/SocketErrors.h"

#include "IO/VReportMessageParams.h"
#include "SocketsMessages.h"
#include "Win32/Errors.h"

#include <cstring>

namespace
{
struct ErrorMessage
{
    DWORD error;
    DWORD messageId;
};

// The worded messages of the common failures. 1225 and 10061 share one message; the reverse map gives 10061.
constexpr ErrorMessage kMessages[] = {
    {8, MSG_SOCKET_NO_MEMORY},
    {ERROR_CONNECTION_REFUSED, MSG_SOCKET_REFUSED},
    {WSAEINVAL, MSG_SOCKET_EINVAL},
    {WSAEACCES, MSG_SOCKET_ACCESS_DENIED},
    {WSAESOCKTNOSUPPORT, MSG_SOCKET_TYPE_NOT_SUPPORTED},
    {WSAEAFNOSUPPORT, MSG_SOCKET_FAMILY_NOT_SUPPORTED},
    {WSAEADDRINUSE, MSG_ADDRESS_IN_USE},
    {WSAEADDRNOTAVAIL, MSG_ADDRESS_NOT_AVAILABLE},
    {WSAENETDOWN, MSG_NETWORK_DOWN},
    {WSAENETUNREACH, MSG_NETWORK_UNREACHABLE},
    {WSAECONNABORTED, MSG_SOCKET_ABORTED},
    {WSAECONNRESET, MSG_SOCKET_RESET},
    {WSAENOBUFS, MSG_SOCKET_NO_BUFFERS},
    {WSAENOTCONN, MSG_SOCKET_NOT_CONNECTED},
    {WSAESHUTDOWN, MSG_SOCKET_SHUT_DOWN},
    {WSAETIMEDOUT, MSG_SOCKET_TIMED_OUT},
    {WSAECONNREFUSED, MSG_SOCKET_REFUSED},
    {WSAEHOSTUNREACH, MSG_HOST_UNREACHABLE},
    {WSAEDISCON, MSG_SOCKET_DISCONNECTING},
    {WSATYPE_NOT_FOUND, MSG_SOCKET_CLASS_NOT_FOUND},
    {WSAHOST_NOT_FOUND, MSG_HOST_NOT_FOUND},
    {WSATRY_AGAIN, MSG_HOST_TRY_AGAIN},
    {WSANO_RECOVERY, MSG_HOST_NO_RECOVERY},
    {WSANO_DATA, MSG_HOST_NO_DATA},
};

// The part of a source path after its last backslash.
const char* FileNamePart(const char* path)
{
    if (path == nullptr)
        return "";
    const char* slash = std::strrchr(path, '\\');
    return slash != nullptr ? slash + 1 : path;
}
}

void VGetSocketErrorMessage(VReportMessageParams& message, DWORD error, const char* sourceFile, int line)
{
    if ((error & 0x80000000u) != 0 || error == 0)
    {
        message.Reset(error);
        return;
    }
    for (const ErrorMessage& known : kMessages)
        if (known.error == error)
        {
            message.Reset(known.messageId);
            return;
        }
    if (error >= WSABASEERR)
    {
        message.Reset(MSG_SOCKET_UNEXPECTED_ERROR);
        message.AddFormatted(u"%1!d!", error);
        message.AddStringA(FileNamePart(sourceFile));
        message.AddFormatted(u"%1!d!", static_cast<DWORD>(line));
        return;
    }
    message.Reset(error);
}

DWORD SocketErrorFromMessage(IReportMessageParams* message)
{
    const DWORD id = message != nullptr ? message->GetMessageId() : 0;
    if (id == MSG_SOCKET_REFUSED)
        return WSAECONNREFUSED;
    for (const ErrorMessage& known : kMessages)
        if (known.messageId == id)
            return known.error;
    return WSAHOST_NOT_FOUND;
}
