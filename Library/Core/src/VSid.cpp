/*
 * Keeps a binary SID in a byte array that each object owns, and builds account and domain
 * questions on top of it. A null array stands for no SID, and failures are mostly recorded in the
 * object's m_error. The domain functions share one record, read from the LSA on first use and kept
 * with its errors, so later calls give the same answer or the same failure. Free functions convert
 * SIDs to text and split or join account names.
 */
#include "Core/VSid.h"

#include "Core/VDecodeHex.h"
#include "Core/VLsaLookup.h"

#include "Win32/Errors.h"
#include "Win32/Memory.h"
#include "Win32/Synch.h"

#include <cstring>
#include <vector>

VSid::VSid() : m_sid(nullptr)
{
}

// The system allocates this SID and FreeSid must release it, while the destructor uses delete[].
// Set therefore makes a copy of its own first. On failure the object stays null with the error
// recorded.
VSid::VSid(SID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD sub0, DWORD sub1, DWORD sub2, DWORD sub3, DWORD sub4,
           DWORD sub5, DWORD sub6, DWORD sub7)
    : m_sid(nullptr)
{
    PSID sid = nullptr;
    if (!AllocateAndInitializeSid(&authority, count, sub0, sub1, sub2, sub3, sub4, sub5, sub6, sub7, &sid))
    {
        Record(::GetLastError());
        return;
    }
    Set(sid);
    FreeSid(sid);
}

VSid::VSid(const VSid& other) : m_sid(nullptr)
{
    Set(other.m_sid);
}

VSid& VSid::operator=(const VSid& other)
{
    // Set deletes the old array before it reads its argument, so assigning an object to itself
    // would read freed memory.
    if (this != &other)
        Set(other.m_sid);
    return *this;
}

VSid::~VSid()
{
    delete[] m_sid;
}

void VSid::Record(DWORD error)
{
    m_error.Reset(error);
}

// Replaces the SID with a copy. Null clears the object and counts as success; an invalid SID
// leaves it null and returns false. The argument must not point into this object's own array,
// which is freed first. An earlier error is not reset on success.
bool VSid::Set(PSID sid)
{
    delete[] m_sid;
    m_sid = nullptr;
    if (sid == nullptr)
        return true;
    if (!IsValidSid(sid))
    {
        Record(ERROR_INVALID_SID);
        return false;
    }
    const DWORD length = GetLengthSid(sid);
    m_sid = new BYTE[length];
    if (!CopySid(length, m_sid, sid))
    {
        Record(::GetLastError());
        delete[] m_sid;
        m_sid = nullptr;
        return false;
    }
    return true;
}

bool VSid::SetCurrentUser()
{
    HANDLE token = nullptr;
    // The thread's token comes first, so an impersonating thread yields the impersonated user. A
    // thread without a token falls back to the process. TRUE has the access check made against the
    // process's identity.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
        !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
    {
        Record(::GetLastError());
        return false;
    }
    // The return value is read from m_error at the end, so an old error has to go before the work
    // starts.
    m_error.Reset(ERROR_SUCCESS);
    DWORD length = 0;
    // The call without a buffer is meant to fail with ERROR_INSUFFICIENT_BUFFER; it only supplies
    // the size needed.
    if (!GetTokenInformation(token, TokenUser, nullptr, 0, &length) && ::GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        Record(::GetLastError());
    else
    {
        BYTE* buffer = new BYTE[length];
        if (!GetTokenInformation(token, TokenUser, buffer, length, &length))
            Record(::GetLastError());
        else
            Set(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
        delete[] buffer;
    }
    // CloseHandle may change the thread's last error, so it is saved across the call.
    const DWORD error = ::GetLastError();
    CloseHandle(token);
    SetLastError(error);
    return m_error.GetMessageId() == ERROR_SUCCESS;
}

// Two null SIDs are equal; a null and a real one are not.
bool VSid::IsEqual(PSID sid) const
{
    if (m_sid == nullptr || sid == nullptr)
        return m_sid == nullptr && sid == nullptr;
    return EqualSid(m_sid, sid) != FALSE;
}

// Appends rid to the domain's SID: S-1-5-21-1-2-3 with 500 gives S-1-5-21-1-2-3-500. The new array
// is complete before the old one is deleted, so domain may be this object's own SID.
bool VSid::SetDomainRid(PSID domain, DWORD rid)
{
    if (domain == nullptr || !IsValidSid(domain))
    {
        Record(ERROR_INVALID_SID);
        return false;
    }
    const BYTE count = *GetSidSubAuthorityCount(domain);
    // One more sub-authority must still fit below the system's limit.
    if (count >= SID_MAX_SUB_AUTHORITIES)
    {
        Record(ERROR_INVALID_SID);
        return false;
    }
    BYTE* sid = new BYTE[GetSidLengthRequired(static_cast<UCHAR>(count + 1))];
    InitializeSid(sid, GetSidIdentifierAuthority(domain), static_cast<BYTE>(count + 1));
    for (BYTE i = 0; i < count; ++i)
        *GetSidSubAuthority(sid, i) = *GetSidSubAuthority(domain, i);
    *GetSidSubAuthority(sid, count) = rid;
    delete[] m_sid;
    m_sid = sid;
    return true;
}

bool VSid::SetFromHexText(const WCHAR* text, size_t length)
{
    Clear();
    constexpr size_t kFixedDigits = 16;
    // The fixed part is 8 bytes, or 16 digits: revision, count and six authority bytes. Each
    // sub-authority adds 4 bytes, or 8 digits, and at least one is required.
    if (text == nullptr || length < kFixedDigits + 8 || length % 2 != 0)
        return false;
    std::vector<BYTE> bytes(length / 2);
    if (VDecodeHex(text, static_cast<DWORD>(length), bytes.data(), static_cast<DWORD>(bytes.size()), 0) != bytes.size())
        return false;
    // Byte 1 is the sub-authority count, and the length must agree with it: a count of 2 needs 16
    // + 16 = 32 digits. Without this test the SID functions called by Set could read past the end
    // of the bytes.
    if (length != kFixedDigits + 8 * static_cast<size_t>(bytes[1]))
        return false;
    // The sub-authorities are stored least significant byte first, as a SID's bytes are in memory.
    return Set(bytes.data()) && !IsNull();
}

// Unlike Set with null, this also forgets the recorded error.
void VSid::Clear()
{
    delete[] m_sid;
    m_sid = nullptr;
    m_error.Reset(ERROR_SUCCESS);
}

namespace
{
// The machine's and the joined domain's identity, read once per process.
struct VLsaDomainInfo
{
    VSid accountSid;
    VUnicodeString accountName;
    DWORD accountError = ERROR_SUCCESS;
    VSid joinedSid;
    VUnicodeString joinedDnsName;
    VUnicodeString joinedNetbiosName;
    DWORD joinedError = ERROR_SUCCESS;

    VLsaDomainInfo()
    {
        LSA_OBJECT_ATTRIBUTES attributes {};
        LSA_HANDLE policy = nullptr;
        NTSTATUS status = LsaOpenPolicy(nullptr, &attributes, POLICY_VIEW_LOCAL_INFORMATION, &policy);
        if (status != STATUS_SUCCESS)
        {
            accountError = joinedError = LsaNtStatusToWinError(status);
            SetLastError(accountError);
            return;
        }
        PVOID account = nullptr;
        status = LsaQueryInformationPolicy(policy, PolicyAccountDomainInformation, &account);
        if (status != STATUS_SUCCESS)
            accountError = LsaNtStatusToWinError(status);
        else
        {
            const auto* info = static_cast<POLICY_ACCOUNT_DOMAIN_INFO*>(account);
            accountSid.Set(info->DomainSid);
            accountName = VUnicodeString(info->DomainName);
        }
        PVOID dns = nullptr;
        status = LsaQueryInformationPolicy(policy, PolicyDnsDomainInformation, &dns);
        if (status != STATUS_SUCCESS)
            joinedError = LsaNtStatusToWinError(status);
        else
        {
            const auto* info = static_cast<POLICY_DNS_DOMAIN_INFO*>(dns);
            // The query succeeds on a machine that is in no domain but returns a null SID, which
            // is stored as an error.
            if (info->Sid == nullptr)
                joinedError = ERROR_NO_SUCH_DOMAIN;
            else
            {
                joinedSid.Set(info->Sid);
                joinedNetbiosName = VUnicodeString(info->Name);
                joinedDnsName = info->DnsDomainName.Length != 0 ? VUnicodeString(info->DnsDomainName)
                                                                : joinedNetbiosName;
            }
        }
        if (account != nullptr)
            LsaFreeMemory(account);
        if (dns != nullptr)
            LsaFreeMemory(dns);
        VCloseLsaPolicy(policy);
    }
};

const VLsaDomainInfo& DomainInfo()
{
    // Initialisation of a local static runs once even when threads arrive together. The record is
    // never deleted, so it remains usable during exit.
    static const VLsaDomainInfo* const info = new VLsaDomainInfo;
    return *info;
}
}

VUnicodeString VGetAccountDomainName()
{
    const VLsaDomainInfo& info = DomainInfo();
    if (info.accountError != ERROR_SUCCESS)
    {
        SetLastError(info.accountError);
        return VUnicodeString();
    }
    return info.accountName;
}

VUnicodeString VGetPrimaryDomainName()
{
    const VLsaDomainInfo& info = DomainInfo();
    if (info.joinedError != ERROR_SUCCESS)
    {
        SetLastError(info.joinedError);
        return VUnicodeString();
    }
    return info.joinedNetbiosName;
}

// The return value tells whether the question could be answered, and inDomain holds the answer. A
// null or invalid SID is answered with true and inDomain false.
bool VIsSidInAccountDomain(PSID sid, bool& inDomain)
{
    inDomain = false;
    const VLsaDomainInfo& info = DomainInfo();
    if (info.accountError != ERROR_SUCCESS || info.accountSid.IsNull())
    {
        SetLastError(info.accountError != ERROR_SUCCESS ? info.accountError : ERROR_NO_SUCH_DOMAIN);
        return false;
    }
    if (sid == nullptr || !IsValidSid(sid))
        return true;
    // An account's SID is the domain's plus one number. With 4 sub-authorities in the domain, the
    // SID must have 5; the one at index 4 is appended to the domain's SID and the result is
    // compared with the original.
    const BYTE count = *GetSidSubAuthorityCount(info.accountSid);
    if (*GetSidSubAuthorityCount(sid) != count + 1)
        return true;
    VSid prefix;
    inDomain = prefix.SetDomainRid(info.accountSid, *GetSidSubAuthority(sid, count)) && prefix.IsEqual(sid);
    return true;
}

// The joined domain is preferred and the machine's account domain comes second. With neither, the
// result is a null SID that carries the account error.
VSid VGetAdministratorSid()
{
    const VLsaDomainInfo& info = DomainInfo();
    VSid sid;
    if (info.joinedError == ERROR_SUCCESS && !info.joinedSid.IsNull())
        sid.SetDomainRid(info.joinedSid, DOMAIN_USER_RID_ADMIN);
    else if (info.accountError == ERROR_SUCCESS && !info.accountSid.IsNull())
        sid.SetDomainRid(info.accountSid, DOMAIN_USER_RID_ADMIN);
    else
        sid.GetLastError().Reset(info.accountError);
    return sid;
}

VUnicodeString VSidToString(PSID sid)
{
    LPWSTR text = nullptr;
    if (sid == nullptr || !ConvertSidToStringSidW(sid, &text))
        return VUnicodeString();
    // The text is copied because the system's buffer must be released with LocalFree.
    VUnicodeString result(text);
    LocalFree(text);
    return result;
}

VUnicodeString VSidToDisplayString(PSID sid)
{
    VUnicodeString text = VSidToString(sid);
    if (text.IsEmpty())
        text = u"Unknown User";
    return text;
}

// The caller owns the copy and must release it with FreeSid, not delete[]. Null is returned for a
// null or invalid SID and when allocation fails.
PSID VDuplicateSid(PSID sid)
{
    if (sid == nullptr || !IsValidSid(sid))
        return nullptr;
    // A SID with more sub-authorities than the allocator takes is refused rather than cut short.
    const BYTE count = *GetSidSubAuthorityCount(sid);
    if (count > 8)
        return nullptr;
    DWORD subs[8] = {};
    for (BYTE i = 0; i < count; ++i)
        subs[i] = *GetSidSubAuthority(sid, i);
    PSID copy = nullptr;
    if (!AllocateAndInitializeSid(GetSidIdentifierAuthority(sid), count, subs[0], subs[1], subs[2],
                                  subs[3], subs[4], subs[5], subs[6], subs[7], &copy))
        return nullptr;
    return copy;
}

// A backslash wins over an at sign: "D\a@b" gives domain "D" and user "a@b", while "anna@corp"
// gives domain "corp" and user "anna". Without either, domain is empty and user is the whole name.
// The name must not be the same object as domain, which is emptied first.
void VSplitAccountName(const VUnicodeString& name, VUnicodeString& domain, VUnicodeString& user)
{
    domain.Empty();
    user = name;
    const int slash = name.Find(u'\\');
    if (slash >= 0)
    {
        domain = name.Left(static_cast<size_t>(slash));
        user = name.Mid(static_cast<size_t>(slash) + 1);
        return;
    }
    const int at = name.Find(u'@');
    if (at >= 0)
    {
        user = name.Left(static_cast<size_t>(at));
        domain = name.Mid(static_cast<size_t>(at) + 1);
    }
}

VUnicodeString VJoinAccountName(const VUnicodeString& domain, const VUnicodeString& user)
{
    if (domain.IsEmpty())
        return user;
    if (domain.Find(u'.') >= 0)
        return user + VUnicodeString(u"@") + domain;
    return domain + VUnicodeString(u"\\") + user;
}
