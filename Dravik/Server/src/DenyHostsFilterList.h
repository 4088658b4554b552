#pragma once
// The client addresses that failed to authenticate too often: read from the deny-hosts file, grown by one line
// per newly denied address, asked by every new connection.

#include "Core/VUnicodeString.h"
#include "IO/IHostnameResolver.h"
#include "Win32/Types.h"

#include <mutex>
#include <vector>

struct IInternetAddress;

class DenyHostsFilterList
{
public:
    DenyHostsFilterList();
    virtual ~DenyHostsFilterList();
    DenyHostsFilterList(const DenyHostsFilterList&) = delete;
    DenyHostsFilterList& operator=(const DenyHostsFilterList&) = delete;

    // An empty path empties the list; a file that is not readable leaves it; a file unchanged since this list
    // last read or wrote it is not read again.
    void Load(const WCHAR* path);
    // Denies the address at once and appends its line to the file (made with the service's protection).
    void AddHost(const char* address, const WCHAR* path, DWORD count);
    // False when any address of the record is denied.
    bool IsAllowed(const IHostnameResolverSink::Result& host);
    bool Contains(IInternetAddress* address);
    void Clear();

    // One line of the file: valid with no address for an empty or comment line; invalid for anything but a
    // numeric address. The address has a reference for the caller.
    static bool ParseLine(const char* line, IInternetAddress** address);

private:
    void ClearLocked();

    std::mutex m_lock;
    std::vector<IInternetAddress*> m_addresses;
    VUnicodeString m_loadedPath;
    LONGLONG m_loadedTime;
};
