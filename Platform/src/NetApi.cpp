// Account records from the passwd and shadow databases; a named controller's are the directory's.

#include "Accounts.h"
#include "Directory.h"
#include "Token.h"

#include "Win32/Errors.h"
#include "Win32/NetApi.h"
#include "Win32/Text.h"
#include "Win32/Winsock.h"

#include <cstdlib>
#include <grp.h>
#include <mutex>
#include <pwd.h>
#include <cstring>
#include <vector>

using namespace Platform;

namespace
{
// Takes the last four bytes of the SID, where its final sub-authority sits, so a SID ending in
// -1001 gives 1001. The SID must hold at least those four bytes. Copying instead of casting avoids
// an unaligned read.
DWORD RidOf(const SidBytes& sid)
{
    DWORD rid = 0;
    std::memcpy(&rid, sid.data() + sid.size() - sizeof rid, sizeof rid);
    return rid;
}

// A null or empty name means the local machine. Otherwise leading backslashes are dropped and the
// rest is compared without case, so "\\HOST" and "host" are equal here. A name made only of
// backslashes is compared as an empty string, not taken as the local default.
bool IsThisMachine(LPCWSTR serverName)
{
    if (serverName == nullptr || *serverName == 0)
        return true;
    std::u16string_view name(serverName);
    while (!name.empty() && name.front() == u'\\')
        name.remove_prefix(1);
    return Utf16CompareNoCase(name, Accounts::DomainName()) == 0;
}
}

// Answers from the local account databases, or passes the request to the directory when another
// server is named. The level is checked before either path, so both see only 1 or 3. On local
// success the caller owns one block and releases it with NetApiBufferFree.
NET_API_STATUS NetUserGetInfo(LPCWSTR serverName, LPCWSTR userName, DWORD level, LPBYTE* buffer)
{
    if (buffer == nullptr || userName == nullptr)
        return ERROR_INVALID_PARAMETER;
    *buffer = nullptr;
    if (level != 1 && level != 3)
        return ERROR_INVALID_LEVEL;
    if (!IsThisMachine(serverName))
        return Directory::UserInfo(serverName, userName, level, buffer);
    Accounts::PasswdEntry entry;
    if (*userName == 0 || !Accounts::FindPasswd(Utf16ToUtf8(userName), entry))
        return NERR_UserNotFound;
    Accounts::ShadowState shadow;
    {
        // The inner braces end this object's lifetime right after the shadow read, so the rest of
        // the function runs without it.
        ProcessFileIdentity asProcess;
        shadow = Accounts::ReadShadow(entry.name);
    }

    const std::u16string name = Utf8ToUtf16(entry.name);
    // The full name is the GECOS text before its first comma: "Web Service,Room 4" gives "Web
    // Service". Without a comma, find returns npos and the whole field is taken.
    const std::u16string fullName = Utf8ToUtf16(entry.gecos.substr(0, entry.gecos.find(',')));
    const std::u16string home = Utf8ToUtf16(entry.home);
    const DWORD privilege = entry.uid == 0 ? USER_PRIV_ADMIN : USER_PRIV_USER;
    const DWORD flags = UF_SCRIPT | UF_NORMAL_ACCOUNT | (shadow.disabled ? UF_ACCOUNTDISABLE : 0);
    // One block: the record, for level 3 the 21 bytes of logon hours, then the texts, each with its terminator;
    // every empty text points at the one empty string.
    const size_t texts = (name.size() + fullName.size() + home.size() + 4) * sizeof(WCHAR);
    // 168 hourly units need 21 bytes. The 22nd is padding that keeps the WCHAR texts behind it on
    // an even offset.
    const size_t hours = level == 3 ? UNITS_PER_WEEK / 8 + 1 : 0;
    const size_t recordSize = level == 3 ? sizeof(USER_INFO_3) : sizeof(USER_INFO_1);
    // The text size counts four terminators: name, full name, home and the shared empty string.
    // Level 1 doesn't place the full name, so it leaves some of the block unused. Any further text
    // placed below must be added to that sum first.
    auto* block = static_cast<BYTE*>(calloc(1, recordSize + hours + texts));
    if (block == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    BYTE* hourBits = block + recordSize;
    // Sets every logon hour but leaves the padding byte zero. At level 1 hours is 0, and the
    // condition keeps 0 - 1 from wrapping to a huge length.
    std::memset(hourBits, 0xFF, hours > 0 ? hours - 1 : 0);
    auto* at = reinterpret_cast<WCHAR*>(hourBits + hours);
    // Appends a text with its terminator and returns where it starts. The returned pointers lie
    // inside the block, so freeing the block releases the texts too.
    auto place = [&at](const std::u16string& text) {
        WCHAR* start = at;
        std::memcpy(at, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
        at += text.size() + 1;
        return start;
    };
    WCHAR* empty = place(u"");
    if (level == 1)
    {
        auto* record = reinterpret_cast<USER_INFO_1*>(block);
        record->usri1_name = place(name);
        record->usri1_home_dir = place(home);
        // The password field is left empty; no password data from the shadow entry reaches the
        // caller.
        record->usri1_password = record->usri1_comment = record->usri1_script_path = empty;
        record->usri1_priv = privilege;
        record->usri1_flags = flags;
        *buffer = block;
        return NERR_Success;
    }
    auto* record = reinterpret_cast<USER_INFO_3*>(block);
    record->usri3_name = place(name);
    record->usri3_full_name = place(fullName);
    record->usri3_home_dir = place(home);
    record->usri3_password = record->usri3_comment = record->usri3_script_path = record->usri3_usr_comment =
        record->usri3_parms = record->usri3_workstations = record->usri3_logon_server = record->usri3_profile =
            record->usri3_home_dir_drive = empty;
    record->usri3_priv = privilege;
    record->usri3_flags = flags;
    // A negative day means the account doesn't expire. Otherwise days since the epoch become
    // seconds, multiplied in 64 bits: day 25000 gives 2160000000, which fits a DWORD but not a
    // signed 32-bit int.
    record->usri3_acct_expires =
        shadow.expireDay < 0 ? TIMEQ_FOREVER : static_cast<DWORD>(static_cast<uint64_t>(shadow.expireDay) * 86400);
    record->usri3_max_storage = 0xFFFFFFFF;
    record->usri3_units_per_week = UNITS_PER_WEEK;
    record->usri3_logon_hours = hourBits;
    // Both ids are cut from the SIDs that Accounts builds, not taken from the raw uid and gid, so
    // they agree with those SIDs.
    record->usri3_user_id = RidOf(Accounts::UserSid(entry.uid));
    record->usri3_primary_group_id = RidOf(Accounts::GroupSid(entry.gid));
    *buffer = block;
    return NERR_Success;
}

namespace
{
// One block of name records followed by their texts: the form of both enumerations at level 0.
NET_API_STATUS NameBlock(const std::vector<std::u16string>& names, LPBYTE* buffer, DWORD* entriesRead,
                         DWORD* totalEntries)
{
    // Pointers come first, which keeps them aligned, and texts follow. With 8-byte pointers,
    // "root" and "bin" need 16 + 10 + 8 = 34 bytes, with the texts at offsets 16 and 26.
    size_t size = names.size() * sizeof(LPWSTR);
    for (const std::u16string& name : names)
        size += (name.size() + 1) * sizeof(WCHAR);
    // The extra byte keeps the request above zero for an empty list, where calloc could return
    // null and look like a lack of memory.
    auto* block = static_cast<BYTE*>(calloc(1, size + 1));
    if (block == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    auto* records = reinterpret_cast<LPWSTR*>(block);
    auto* at = reinterpret_cast<WCHAR*>(block + names.size() * sizeof(LPWSTR));
    for (size_t i = 0; i < names.size(); ++i)
    {
        records[i] = at;
        std::memcpy(at, names[i].c_str(), (names[i].size() + 1) * sizeof(WCHAR));
        at += names[i].size() + 1;
    }
    *buffer = block;
    *entriesRead = *totalEntries = static_cast<DWORD>(names.size());
    return NERR_Success;
}

// The databases' enumerations share one cursor each in the C library.
std::mutex g_enumerationLock;

// Every name of a database, in its order.
template <typename Entry>
std::vector<std::u16string> AllNames(void (*open)(), Entry* (*next)(), void (*close)(), char* Entry::*name)
{
    std::vector<std::u16string> names;
    // Held from open to close, because another enumeration in between would rewind or advance the
    // shared cursor and lose or repeat names.
    std::lock_guard<std::mutex> hold(g_enumerationLock);
    open();
    // The library may reuse the entry's storage on the next call, so the name is converted into
    // its own string at once.
    while (const Entry* entry = next())
        names.push_back(Utf8ToUtf16(entry->*name));
    close();
    return names;
}

// The checks and empty answer both enumerations start with; NERR_Success when the names may be read.
template <typename Resume>
NET_API_STATUS StartEnumeration(LPCWSTR serverName, DWORD level, LPBYTE* buffer, DWORD* entriesRead,
                                DWORD* totalEntries, Resume* resumeHandle)
{
    if (buffer == nullptr || entriesRead == nullptr || totalEntries == nullptr)
        return ERROR_INVALID_PARAMETER;
    *buffer = nullptr;
    *entriesRead = *totalEntries = 0;
    // The whole list is returned in a single call, so there is never a position to resume from.
    // The handle is DWORD for users and DWORD_PTR for groups, hence the template.
    if (resumeHandle != nullptr)
        *resumeHandle = 0;
    if (level != 0)
        return ERROR_INVALID_LEVEL;
    // The level was tested first, so a wrong level on another machine reports the level and not
    // the domain.
    return IsThisMachine(serverName) ? NERR_Success : ERROR_NO_SUCH_DOMAIN;
}
}

// The unnamed parameters, the account filter and the preferred length, are ignored: every passwd
// entry is returned whatever the caller asks for.
NET_API_STATUS NetUserEnum(LPCWSTR serverName, DWORD level, DWORD, LPBYTE* buffer, DWORD, DWORD* entriesRead,
                           DWORD* totalEntries, DWORD* resumeHandle)
{
    if (const NET_API_STATUS status =
            StartEnumeration(serverName, level, buffer, entriesRead, totalEntries, resumeHandle);
        status != NERR_Success)
        return status;
    return NameBlock(AllNames(setpwent, getpwent, endpwent, &passwd::pw_name), buffer, entriesRead, totalEntries);
}

// Works as NetUserEnum does, over the group database; the preferred length is again ignored.
NET_API_STATUS NetLocalGroupEnum(LPCWSTR serverName, DWORD level, LPBYTE* buffer, DWORD, DWORD* entriesRead,
                                 DWORD* totalEntries, DWORD_PTR* resumeHandle)
{
    if (const NET_API_STATUS status =
            StartEnumeration(serverName, level, buffer, entriesRead, totalEntries, resumeHandle);
        status != NERR_Success)
        return status;
    return NameBlock(AllNames(setgrent, getgrent, endgrent, &group::gr_name), buffer, entriesRead, totalEntries);
}

NET_API_STATUS NetQueryDisplayInformation(LPCWSTR serverName, DWORD level, DWORD index, DWORD, DWORD,
                                          LPDWORD returnedEntryCount, PVOID* sortedBuffer)
{
    if (returnedEntryCount == nullptr || sortedBuffer == nullptr)
        return ERROR_INVALID_PARAMETER;
    *returnedEntryCount = 0;
    *sortedBuffer = nullptr;
    // Unlike the calls above, an absent server name doesn't select the local databases; this query
    // is answered only through the directory.
    if (serverName == nullptr || *serverName == 0)
        return ERROR_NOT_SUPPORTED;
    return Directory::DisplayInformation(serverName, level, index, *returnedEntryCount, sortedBuffer);
}

// Matches the calloc behind the blocks built above. Null is accepted, since free ignores it.
NET_API_STATUS NetApiBufferFree(LPVOID buffer)
{
    free(buffer);
    return NERR_Success;
}

