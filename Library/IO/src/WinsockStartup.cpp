#include "IO/WinsockStartup.h"

#include "IO/SocketErrors.h"
#include "IO/VReportMessageParams.h"
#include "SocketsMessages.h"
#include "Win32/Message.h"
#include "Win32/Winsock.h"

#include <vector>

namespace
{
constexpr int kFullyQualifiedName = 1;
constexpr int kNetBiosName = 2;
constexpr WORD kWinsockVersion = 2; // 2.0

class WinsockInitializer
{
public:
    ~WinsockInitializer() { StopWinsock(); }
    bool started = false;
};

WinsockInitializer g_winsock;
}

bool GetLocalHostName(int form, VUnicodeString& name)
{
    if (form == kFullyQualifiedName)
    {
        DWORD size = 0;
        if (GetComputerNameExW(ComputerNameDnsFullyQualified, nullptr, &size) || GetLastError() != ERROR_MORE_DATA)
            return false;
        WCHAR* buffer = name.GetBuffer(size);
        if (!GetComputerNameExW(ComputerNameDnsFullyQualified, buffer, &size))
        {
            name.ReleaseBuffer(0);
            return false;
        }
        name.ReleaseBuffer();
        return true;
    }
    if (form == kNetBiosName)
    {
        WCHAR buffer[MAX_COMPUTERNAME_LENGTH + 1];
        DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
        if (!GetComputerNameW(buffer, &size))
            return false;
        name = buffer;
        return true;
    }
    return false;
}

VUnicodeString GetFullyQualifiedHostName()
{
    VUnicodeString name;
    if (!GetLocalHostName(kFullyQualifiedName, name))
        name.Empty();
    return name;
}

bool StartWinsock(VReportMessageParams& error)
{
    WSADATA data {};
    const int result = WSAStartup(kWinsockVersion, &data);
    if (result == WSASYSNOTREADY)
    {
        error.Reset(MSG_WINSOCK_NOT_READY);
        return false;
    }
    if (result == WSAVERNOTSUPPORTED || result == WSAEINVAL)
    {
        error.Reset(MSG_WINSOCK_VERSION_ERROR);
        error.AddFormatted(u"%1!d!", static_cast<DWORD>(result));
        error.AddFormatted(u"%1!d!", LOBYTE(data.wVersion));
        error.AddFormatted(u"%1!d!", HIBYTE(data.wVersion));
        return false;
    }
    if (result != 0)
    {
        VReportMessageParams reason;
        VGetSocketErrorMessage(reason, static_cast<DWORD>(result), "unspecified", 0);
        error.Reset(MSG_WINSOCK_START_FAILED);
        error.AddString(reason.FormatText(FORMAT_MESSAGE_MAX_WIDTH_MASK));
        return false;
    }
    if (data.wVersion != kWinsockVersion)
    {
        WSACleanup();
        error.Reset(MSG_WINSOCK_VERSION_MISMATCH);
        error.AddFormatted(u"%1!d!", LOBYTE(data.wVersion));
        error.AddFormatted(u"%1!d!", HIBYTE(data.wVersion));
        return false;
    }
    g_winsock.started = true;
    return true;
}

void StopWinsock()
{
    if (g_winsock.started)
        WSACleanup();
    g_winsock.started = false;
}
