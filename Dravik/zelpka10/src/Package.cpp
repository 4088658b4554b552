/*
 * Implements an authentication package for the local security authority: a submitted user name or
 * binary logon record becomes a logon session, a token and a profile. InitializePackage has to
 * come first, because it copies the dispatch table that the heap, client-buffer and session calls
 * go through. LogonUserEx runs Logon, which loads the account, asks AccountRestriction, builds the
 * token information and keeps a copy of it in g_sessions. LogonTerminated takes that copy out and
 * frees its parts; PackageDetach does the same for sessions still open.
 */
#include "Package.h"

#include "PackageLog.h"
#include "TokenInformationBuilder.h"

#include "zelpka10Messages.h"

#include "Win32/Win32.h"
#include "Win32/Winsock.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace
{
// Its function pointers are null until InitializePackage fills them, so nothing may allocate or
// open a session earlier.
LSA_DISPATCH_TABLE g_dispatch {};
// Counts the calls of InitializePackage; the count picks the name that each call answers with.
std::atomic<unsigned> g_initializations {0};
// Guards g_sessions. It is held for the map operation alone, and records are freed after it is
// released.
std::mutex g_sessionsLock;
// What each live logon session keeps: a copy of the record's own fields, whose parts are freed at its end.
std::map<uint64_t, LSA_TOKEN_INFORMATION_V2> g_sessions;

// Packs the two halves into one ordered key: HighPart 1 with LowPart 5 gives 0x100000005.
uint64_t SessionKey(const LUID& id)
{
    return (static_cast<uint64_t>(static_cast<uint32_t>(id.HighPart)) << 32) | id.LowPart;
}

// A counted string on the authority's heap (the text in a second block, no terminator); null for an empty
// text or a failed allocation.
template <typename String, typename Char>
String* HeapString(const Char* text, size_t count)
{
    if (count == 0)
        return nullptr;
    auto* string = static_cast<String*>(g_dispatch.AllocateLsaHeap(sizeof(String)));
    if (string == nullptr)
        return nullptr;
    const size_t bytes = count * sizeof(Char);
    auto* buffer = static_cast<Char*>(g_dispatch.AllocateLsaHeap(static_cast<ULONG>(bytes)));
    if (buffer == nullptr)
    {
        // The string's own block is already allocated, so it goes back before the failure is
        // reported.
        g_dispatch.FreeLsaHeap(string);
        return nullptr;
    }
    std::memcpy(buffer, text, bytes);
    string->Buffer = buffer;
    // Both lengths count bytes, not characters: five WCHARs give 10.
    string->Length = string->MaximumLength = static_cast<USHORT>(bytes);
    return string;
}

PUNICODE_STRING HeapText(const VUnicodeString& text)
{
    return HeapString<UNICODE_STRING, WCHAR>(static_cast<const WCHAR*>(text), text.GetLength());
}

// The submitted logon record's reader: big-endian integers and counted strings.
class RecordReader
{
public:
    // Keeps a pointer to the caller's block without copying it, so the block must outlive the
    // reader and the byte pointers it hands out.
    RecordReader(const BYTE* data, ULONG size) : m_data(data), m_size(size) {}
    bool Read16(uint16_t& value)
    {
        // m_at never passes m_size, so the subtraction can't wrap below zero. Comparing m_at + 2
        // with the size would lack that guarantee.
        if (m_size - m_at < 2)
            return false;
        // The high byte comes first: 0x12, 0x34 reads as 0x1234.
        value = static_cast<uint16_t>((m_data[m_at] << 8) | m_data[m_at + 1]);
        m_at += 2;
        return true;
    }
    bool Read32(uint32_t& value)
    {
        if (m_size - m_at < 4)
            return false;
        value = (uint32_t {m_data[m_at]} << 24) | (uint32_t {m_data[m_at + 1]} << 16) |
                (uint32_t {m_data[m_at + 2]} << 8) | m_data[m_at + 3];
        m_at += 4;
        return true;
    }
    bool ReadBytes(const BYTE*& bytes, uint32_t& length)
    {
        // The length is read first, and only then is it compared with what remains after it. A
        // failure here may leave the four length bytes consumed, so the caller has to give up the
        // record.
        if (!Read32(length) || m_size - m_at < length)
            return false;
        // Points into the record itself; the bytes have no terminator and are valid only together
        // with their length.
        bytes = m_data + m_at;
        m_at += length;
        return true;
    }

private:
    const BYTE* m_data;
    ULONG m_size;
    ULONG m_at = 0;
};

bool Bit(const BYTE* map, unsigned bit)
{
    // The lowest bit of each byte comes first: bit 10 is bit 2 of byte 1.
    return (map[bit / 8] >> (bit % 8)) & 1;
}

// Seconds since 1970 of a UTC system time.
ULONG64 UnixSeconds(const SYSTEMTIME& time)
{
    FILETIME file;
    SystemTimeToFileTime(&time, &file);
    const ULONG64 ticks = (static_cast<ULONG64>(file.dwHighDateTime) << 32) | file.dwLowDateTime;
    // A FILETIME counts 100-nanosecond ticks from 1601. The division gives whole seconds, rounded
    // down, and the subtraction removes the seconds from 1601 to 1970, so midnight of 1 January
    // 1970 gives 0.
    return ticks / 10000000ULL - 11644473600ULL;
}

// The interactive profile in the client's buffer: the record, then its six texts.
NTSTATUS PlaceProfile(PLSA_CLIENT_REQUEST request, const IUserInfo& user, PVOID* profileBuffer, PULONG profileSize)
{
    MSV1_0_INTERACTIVE_PROFILE profile {};
    profile.MessageType = MsV1_0InteractiveProfile;
    profile.LogonCount = user.GetLogonCount();
    profile.BadPasswordCount = user.GetBadPasswordCount();
    profile.LogonTime.QuadPart = user.GetLastLogon();
    // The largest signed value stands for "never" in these four times.
    profile.LogoffTime.QuadPart = profile.KickOffTime.QuadPart = profile.PasswordCanChange.QuadPart =
        profile.PasswordMustChange.QuadPart = 0x7FFFFFFFFFFFFFFFLL;
    // This array and the next are parallel: text i belongs to string i. A new text needs an entry
    // at the same place in both and a higher bound in the copy loop.
    const VUnicodeString texts[] = {user.GetLogonScript(), user.GetHomeDirectory(), user.GetFullName(),
                                    user.GetProfilePath(), user.GetHomeDirectoryDrive(), user.GetLogonServer()};
    UNICODE_STRING* strings[] = {&profile.LogonScript, &profile.HomeDirectory, &profile.FullName,
                                 &profile.ProfilePath, &profile.HomeDirectoryDrive, &profile.LogonServer};
    // One client allocation holds everything, without terminators: texts of 3 and 5 characters add
    // 16 bytes to the size of the record.
    ULONG size = sizeof profile;
    for (const VUnicodeString& text : texts)
        size += static_cast<ULONG>(text.GetLength() * sizeof(WCHAR));
    *profileSize = size;
    NTSTATUS status = g_dispatch.AllocateClientBuffer(request, size, profileBuffer);
    if (status != STATUS_SUCCESS)
    {
        *profileBuffer = nullptr;
        *profileSize = 0;
        return status;
    }
    // An address in the client's process. It is only calculated with here; the bytes travel
    // through CopyToClientBuffer.
    auto* at = static_cast<BYTE*>(*profileBuffer) + sizeof profile;
    for (size_t i = 0; i < 6 && status == STATUS_SUCCESS; ++i)
    {
        const auto length = static_cast<USHORT>(texts[i].GetLength() * sizeof(WCHAR));
        strings[i]->Length = strings[i]->MaximumLength = length;
        strings[i]->Buffer = nullptr;
        if (length == 0)
            continue;
        status = g_dispatch.CopyToClientBuffer(request, length, at,
                                               const_cast<WCHAR*>(static_cast<const WCHAR*>(texts[i])));
        strings[i]->Buffer = reinterpret_cast<WCHAR*>(at);
        at += length;
    }
    // The record is copied last because its Buffer pointers are known only after the loop has
    // placed each text.
    if (status == STATUS_SUCCESS)
        status = g_dispatch.CopyToClientBuffer(request, sizeof profile, *profileBuffer, &profile);
    if (status != STATUS_SUCCESS)
    {
        // A partial profile is of no use to the client, so the whole block is freed and the
        // outputs are cleared.
        g_dispatch.FreeClientBuffer(request, *profileBuffer);
        *profileBuffer = nullptr;
        *profileSize = 0;
    }
    return status;
}

// Refusals return STATUS_LOGON_FAILURE with the reason in subStatus; a malformed record returns
// STATUS_INVALID_PARAMETER and leaves subStatus at 0. The checks come before the logon session is
// created, so that most refusals have nothing to undo in the authority.
NTSTATUS Logon(PLSA_CLIENT_REQUEST request, PVOID submitBuffer, ULONG submitSize, PVOID* profileBuffer,
               PULONG profileSize, PLUID logonId, PNTSTATUS subStatus, PLSA_TOKEN_INFORMATION_TYPE tokenInformationType,
               PVOID* tokenInformation, PUNICODE_STRING* accountName, PUNICODE_STRING* authenticatingAuthority,
               PUNICODE_STRING* machineName)
{
    PackageMessage(MSG_LSA_LOGON_CALLED).Text(PackageVersion()).Log(kTopicDbg);
    *profileBuffer = nullptr;
    *profileSize = 0;
    *subStatus = 0;
    UserInfoImpl user;
    DWORD lookup = 0;
    const auto* block = static_cast<const BYTE*>(submitBuffer);
    // Two leading zero bytes mark a binary record. A UTF-16 name can't begin that way unless its
    // first character is null: "A" starts with 0x41, 0x00. The size is tested first, so a shorter
    // block isn't read.
    if (submitSize < 2 || block[0] != 0 || block[1] != 0)
    {
        // The length comes from the block's size, as the name needs no terminator. An odd last
        // byte is dropped: 7 bytes give 3 characters.
        const VUnicodeString name(reinterpret_cast<const WCHAR*>(block), submitSize / sizeof(WCHAR));
        PackageMessage(MSG_LSA_PLAIN_LOGON).User(name).Text(name).Log(kTopicInfo);
        lookup = user.LookupName(name);
    }
    else
    {
        RecordReader reader(block, submitSize);
        uint16_t marker = 0;
        uint32_t version = 0;
        // The marker is read only to step over the two zero bytes already tested. The version
        // fills the next four bytes, and nothing but 1 is accepted.
        if (!reader.Read16(marker) || !reader.Read32(version) || version != 1)
        {
            PackageMessage(MSG_LSA_BAD_VERSION).Number(u"%1!u!", version).Log(kTopicErr);
            return STATUS_INVALID_PARAMETER;
        }
        uint32_t session = 0, nameLength = 0, sidLength = 0;
        const BYTE* name = nullptr;
        const BYTE* sid = nullptr;
        // The order is that of the record: session number, counted name, counted SID. Bytes after
        // the SID are ignored.
        if (!reader.Read32(session) || !reader.ReadBytes(name, nameLength) || !reader.ReadBytes(sid, sidLength))
        {
            PackageMessage(MSG_LSA_BAD_RECORD).Session(session).Log(kTopicErr);
            return STATUS_INVALID_PARAMETER;
        }
        // The name in a record is UTF-8, unlike the UTF-16 of a plain logon.
        const VUnicodeString account(Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(name), nameLength)).c_str());
        user.SetSessionNumber(session);
        lookup = user.SetSid(account, sid, sidLength);
        PackageMessage(MSG_LSA_RECORD_LOGON).Session(session).User(user.GetUserName()).Text(user.GetAccountName()).Log(kTopicErr);
    }
    const DWORD session = user.GetSessionNumber();
    // A refused logon reports its account name too.
    *accountName = HeapText(user.GetUserName());
    if (lookup != 0)
    {
        *subStatus = static_cast<NTSTATUS>(lookup);
        return STATUS_LOGON_FAILURE;
    }
    if (const DWORD loaded = user.Load(); loaded != 0)
    {
        *subStatus = static_cast<NTSTATUS>(loaded);
        return STATUS_LOGON_FAILURE;
    }
    const VUnicodeString qualified = user.GetAccountName();
    PackageMessage(MSG_LSA_ALL_USER_INFO).Session(session).User(user.GetUserName()).Text(qualified).Log(kTopicDbg);
    SYSTEMTIME now;
    GetSystemTime(&now);

    WCHAR computer[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD computerLength = MAX_COMPUTERNAME_LENGTH + 1;
    // A failure isn't returned at once but handed to AccountRestriction, so that a disabled or
    // locked account is still reported as such.
    const DWORD computerError = GetComputerNameW(computer, &computerLength) ? ERROR_SUCCESS : GetLastError();
    const NTSTATUS refusal = AccountRestriction(user, now, VUnicodeString(computer), computerError);
    if (refusal != 0)
    {
        *subStatus = refusal;
        PackageMessage(MSG_LSA_NOT_ALLOWED)
            .Session(session)
            .User(user.GetUserName())
            .Text(qualified)
            .Text(SystemText(static_cast<DWORD>(refusal)))
            .Log(kTopicDbg);
        return STATUS_LOGON_FAILURE;
    }

    // The id has to exist before the token information, which has both of its halves built in, and
    // before the session created under it.
    if (!AllocateLocallyUniqueId(logonId))
    {
        *subStatus = STATUS_UNSUCCESSFUL;
        return STATUS_LOGON_FAILURE;
    }
    TokenInformationBuilder builder(g_dispatch.AllocateLsaHeap, g_dispatch.FreeLsaHeap);
    if (const DWORD built = builder.Build(user, logonId->LowPart, logonId->HighPart); built != 0)
    {
        *subStatus = static_cast<NTSTATUS>(built);
        return STATUS_LOGON_FAILURE;
    }
    *tokenInformationType = LsaTokenInformationV2;
    // Comes after the token information is complete, since from here on a failure must also delete
    // the session.
    if (const NTSTATUS status = g_dispatch.CreateLogonSession(logonId); status != STATUS_SUCCESS)
    {
        *subStatus = status;
        PackageMessage(MSG_LSA_SESSION_FAILED).Session(session).Text(SystemText(static_cast<DWORD>(status))).Log(kTopicErr);
        return STATUS_LOGON_FAILURE;
    }
    if (const NTSTATUS status = PlaceProfile(request, user, profileBuffer, profileSize); status != STATUS_SUCCESS)
    {
        // PlaceProfile has already freed its client buffer, so the session is what remains to be
        // undone.
        g_dispatch.DeleteLogonSession(logonId);
        *subStatus = status;
        PackageMessage(MSG_LSA_PROFILE_FAILED).Session(session).Text(SystemText(static_cast<DWORD>(status))).Log(kTopicErr);
        return STATUS_LOGON_FAILURE;
    }

    *machineName = HeapText(VUnicodeString(computer));
    *authenticatingAuthority = HeapText(user.GetDomainName());
    // Takes the record from the builder, because it now has to outlast this call.
    LSA_TOKEN_INFORMATION_V2* record = builder.Detach();
    *tokenInformation = record;
    {
        std::lock_guard<std::mutex> hold(g_sessionsLock);
        // Copies the structure only: its pointers are the same as those in the record handed to
        // the authority.
        g_sessions[SessionKey(*logonId)] = *record;
    }
    PackageMessage(MSG_LSA_LOGON_SUCCEEDED).Session(session).User(user.GetUserName()).Text(qualified).Log(kTopicDbg);
    return STATUS_SUCCESS;
}

// The entry points' guard: an unexpected exception answers STATUS_UNSUCCESSFUL with the fatal message's id.
template <typename Body>
NTSTATUS Guarded(PNTSTATUS status, Body body)
{
    // An exception must not leave through the authority's C interface. Outputs that the body had
    // set before it threw stay as they are.
    try
    {
        return body();
    }
    catch (...)
    {
        if (status != nullptr)
            *status = static_cast<NTSTATUS>(MSG_LSA_FATAL);
        return STATUS_UNSUCCESSFUL;
    }
}

// Gives two answers: the call itself is unsuccessful, and protocolStatus tells the client why. The
// reply is cleared so that no stale pointer goes back.
NTSTATUS NotImplemented(DWORD message, PVOID* returnBuffer, PULONG returnLength, PNTSTATUS protocolStatus)
{
    PackageMessage(message).Text(PackageVersion()).Log(kTopicDbg);
    *returnBuffer = nullptr;
    *returnLength = 0;
    *protocolStatus = STATUS_NOT_IMPLEMENTED;
    return STATUS_UNSUCCESSFUL;
}
}

void PackageAttach()
{
    // Applies the settings once; the settings watcher starts only in InitializePackage.
    ApplyPackageSettings();
    PackageMessage(MSG_LSA_LOADED).Text(PackageVersion()).Log(kTopicInfo);
}

void PackageDetach()
{
    StopSettingsWatcher();
    // The package goes with its process: what it keeps for logons still open goes with it.
    std::map<uint64_t, LSA_TOKEN_INFORMATION_V2> open;
    {
        std::lock_guard<std::mutex> hold(g_sessionsLock);
        // Empties the shared map in one step, so a later LogonTerminated finds no entry and can't
        // free a record twice.
        open.swap(g_sessions);
    }
    // The object does its work at the end of each turn, when its destructor frees the parts of
    // that record.
    for (auto& [key, record] : open)
        TokenInformationBuilder parts(g_dispatch.AllocateLsaHeap, g_dispatch.FreeLsaHeap, false, &record);
    PackageMessage(MSG_LSA_UNLOADED).Log(kTopicInfo);
    // Comes last because the unload message above still needs the destinations.
    RemoveLogDestinations();
}

NTSTATUS InitializePackage(ULONG, PLSA_DISPATCH_TABLE dispatch, PLSA_STRING, PLSA_STRING, PLSA_STRING* packageName)
{
    const unsigned call = ++g_initializations;
    // Copied before the name is made, since HeapString allocates through this table.
    g_dispatch = *dispatch;
    // One library, registered under two names at most: the first initialization is "zelpka10", the second
    // "zelauth10"; a third has no name to answer.
    static const char* const kNames[] = {"zelpka10", "zelauth10"};
    // Must stand before the lookup: a third call would read kNames[2], past the end of the array.
    if (call > 2)
        return STATUS_NO_SUCH_PACKAGE;
    const char* name = kNames[call - 1];
    *packageName = HeapString<LSA_STRING, char>(name, std::strlen(name));
    // Neither name is empty, so null can only mean a failed allocation.
    if (*packageName == nullptr)
        return STATUS_INSUFFICIENT_RESOURCES;
    PackageMessage(MSG_LSA_INITIALIZED).Text(Utf8ToUtf16(name).c_str()).Log(kTopicInfo);
    StartSettingsWatcher();
    return STATUS_SUCCESS;
}

NTSTATUS CallPackage(PLSA_CLIENT_REQUEST, PVOID submitBuffer, PVOID, ULONG submitLength, PVOID* returnBuffer,
                     PULONG returnLength, PNTSTATUS protocolStatus)
{
    return Guarded(protocolStatus, [&] {
        PackageMessage(MSG_LSA_CALL_PACKAGE).Text(PackageVersion()).Log(kTopicDbg);
        *returnBuffer = nullptr;
        *returnLength = 0;
        // Makes sure that there is a first byte to read below.
        if (submitLength == 0)
            return STATUS_INVALID_PARAMETER;
        // A first byte of 1 is the only request that succeeds, and its whole answer is the success
        // status.
        if (*static_cast<const BYTE*>(submitBuffer) == 1)
        {
            *protocolStatus = STATUS_SUCCESS;
            return STATUS_SUCCESS;
        }
        *protocolStatus = STATUS_NOT_IMPLEMENTED;
        return STATUS_UNSUCCESSFUL;
    });
}

NTSTATUS CallPackagePassthrough(PLSA_CLIENT_REQUEST, PVOID, PVOID, ULONG, PVOID* returnBuffer, PULONG returnLength,
                                PNTSTATUS protocolStatus)
{
    return Guarded(protocolStatus, [&] {
        return NotImplemented(MSG_LSA_CALL_PASSTHROUGH, returnBuffer, returnLength, protocolStatus);
    });
}

NTSTATUS CallPackageUntrusted(PLSA_CLIENT_REQUEST, PVOID, PVOID, ULONG, PVOID* returnBuffer, PULONG returnLength,
                              PNTSTATUS protocolStatus)
{
    return Guarded(protocolStatus, [&] {
        return NotImplemented(MSG_LSA_CALL_UNTRUSTED, returnBuffer, returnLength, protocolStatus);
    });
}

NTSTATUS LogonUserEx(PLSA_CLIENT_REQUEST request, SECURITY_LOGON_TYPE, PVOID submitBuffer, PVOID, ULONG submitSize,
                     PVOID* profileBuffer, PULONG profileSize, PLUID logonId, PNTSTATUS subStatus,
                     PLSA_TOKEN_INFORMATION_TYPE tokenInformationType, PVOID* tokenInformation,
                     PUNICODE_STRING* accountName, PUNICODE_STRING* authenticatingAuthority,
                     PUNICODE_STRING* machineName)
{
    // subStatus is also where Guarded puts the fatal message's id if Logon throws.
    return Guarded(subStatus, [&] {
        return Logon(request, submitBuffer, submitSize, profileBuffer, profileSize, logonId, subStatus,
                     tokenInformationType, tokenInformation, accountName, authenticatingAuthority, machineName);
    });
}

void LogonTerminated(PLUID logonId)
{
    LSA_TOKEN_INFORMATION_V2 record;
    {
        std::lock_guard<std::mutex> hold(g_sessionsLock);
        const auto found = g_sessions.find(SessionKey(*logonId));
        // A session that isn't in the map has nothing to free.
        if (found == g_sessions.end())
            return;
        // The record is copied out and its entry erased under the lock, so only one caller can
        // come to own its parts. They are freed after the lock is released, at the end of the
        // function.
        record = found->second;
        g_sessions.erase(found);
    }
    TokenInformationBuilder parts(g_dispatch.AllocateLsaHeap, g_dispatch.FreeLsaHeap, false, &record);
}

// Returns the first restriction that applies, or 0 for none, so the order of the tests decides
// which reason is reported. It reads no clock or computer name itself; both come from the caller.
NTSTATUS AccountRestriction(const IUserInfo& user, const SYSTEMTIME& now, const VUnicodeString& computerName,
                            DWORD computerError)
{
    const DWORD flags = user.GetFlags();
    if (flags & UF_ACCOUNTDISABLE)
        return STATUS_ACCOUNT_DISABLED;
    if (flags & UF_LOCKOUT)
        return STATUS_ACCOUNT_LOCKED_OUT;
    if (computerError != ERROR_SUCCESS)
        return static_cast<NTSTATUS>(computerError);
    const VUnicodeString workstations = user.GetWorkstations();
    // An empty list allows the logon from any computer.
    if (!workstations.IsEmpty())
    {
        bool listed = false;
        // Takes the comma-separated names one by one, ignoring case. For "PC1,PC2", of length 7,
        // start is 0, then 4, then 8, which ends the loop.
        for (size_t start = 0; start <= workstations.GetLength() && !listed;)
        {
            int comma = workstations.Find(u',', start);
            const size_t end = comma < 0 ? workstations.GetLength() : static_cast<size_t>(comma);
            listed = workstations.Mid(start, end - start).CompareNoCase(computerName) == 0;
            start = end + 1;
        }
        if (!listed)
            return STATUS_INVALID_WORKSTATION;
    }
    const DWORD expires = user.GetAccountExpires();
    // Both sides are seconds since 1970, and the second of expiry itself already counts as
    // expired. TIMEQ_FOREVER marks an account without an expiry.
    if (expires != TIMEQ_FOREVER && UnixSeconds(now) >= expires)
        return STATUS_ACCOUNT_EXPIRED;
    const BYTE* hours = user.GetLogonHours();
    // One bit for each hour of the week in UTC, from Sunday midnight on. Monday 10:00 is 1 * 24 +
    // 10 = 34, which is bit 2 of byte 4; the last hour is 167, so the map needs 21 bytes. An
    // account without a map is refused.
    if (hours == nullptr || !Bit(hours, now.wDayOfWeek * 24u + now.wHour))
        return STATUS_INVALID_LOGON_HOURS;
    return 0;
}
