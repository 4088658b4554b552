// Logons through PAM behind the password logon, the logon-process interface and the password change, and the
// translation of account names.

#include "Accounts.h"
#include "KernelObject.h"
#include "Directory.h"
#include "LsaPackageHost.h"
#include "PamLogon.h"
#include "Token.h"

#include "Win32/Errors.h"
#include "Win32/Logon.h"
#include "Win32/Text.h"
#include "Win32/Winsock.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

using namespace Platform;

namespace
{
// Sets the last error and yields FALSE, so a failing path stays a single return statement.
BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// An empty domain counts as this machine, which is what lets a bare user name through; "." and the
// accounts' domain name, in whatever case, do too.
bool IsThisMachine(std::u16string_view domain)
{
    return domain.empty() || domain == u"." || Utf16CompareNoCase(domain, Accounts::DomainName()) == 0;
}

// The fully qualified host name in lower case: the part after '@' of this machine's principal names.
std::u16string PrincipalSuffix()
{
    // The length passed in counts characters, not bytes. When the name cannot be had, "localhost"
    // becomes the suffix, so callers get a usable text either way.
    WCHAR name[256];
    DWORD length = 256;
    std::u16string suffix = GetComputerNameExW(ComputerNameDnsFullyQualified, name, &length) ? name : u"localhost";
    // Lowers the ASCII letters alone, by adding 32: 'A' (65) becomes 'a' (97). Other characters
    // stay as they are.
    for (WCHAR& c : suffix)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<WCHAR>(c + 32);
    return suffix;
}

// The Linux account a Windows name stands for: "DOMAIN\name", "name@domain" (this machine) or a bare name.
bool ResolveAccount(std::u16string_view domain, std::u16string_view user, std::string& account)
{
    // The name is split at its first '@', and only when no domain came with it; with a domain
    // given, an '@' stays part of the user name.
    if (const size_t at = user.find(u'@'); domain.empty() && at != std::u16string_view::npos)
    {
        const std::u16string_view suffix = user.substr(at + 1);
        // The suffix may be the full host name or whatever IsThisMachine takes. That includes an
        // empty one, so "guest@" resolves like "guest".
        if (Utf16CompareNoCase(suffix, PrincipalSuffix()) != 0 && !IsThisMachine(suffix))
            return false;
        user = user.substr(0, at);
    }
    // After a split the domain is still empty and passes here; the test for an empty user stops
    // input such as "@host".
    if (!IsThisMachine(domain) || user.empty())
        return false;
    Accounts::Account found;
    // The lookup is qualified with this machine's domain, and the result must be a user: a group
    // or alias of that name does not resolve.
    if (!Accounts::FindByName(Accounts::DomainName() + u"\\" + std::u16string(user), found) ||
        found.use != SidTypeUser)
        return false;
    // Hands on the name as the account lookup returned it rather than as the caller typed it, so
    // PAM gets the account's own spelling.
    account = Utf16ToUtf8(found.name);
    return true;
}

// A primary token for a PAM logon, with its groups and a new logon id.
Token* LogonToken(const std::shared_ptr<PamLogon>& logon, const std::vector<SidBytes>& extraSids,
                  const TOKEN_SOURCE& source, LUID& logonId)
{
    // The extra SIDs are the caller's local groups in LsaLogonUser; LogonUserW passes an empty
    // list.
    Token* token = AccountToken(logon->Uid(), logon->Gid(), extraSids);
    logonId = NewLocallyUniqueId();
    // The token is given the PAM logon together with the id. The id also goes back through the
    // reference, because LsaLogonUser has to report it to its caller.
    token->SetLogon(logonId, source, logon);
    return token;
}

TOKEN_SOURCE NamedSource(const char* name)
{
    // The source starts zeroed and strncpy fills at most TOKEN_SOURCE_LENGTH characters, so a name
    // of the full length has no terminator. "User32" takes six of the eight, and the rest stay
    // zero.
    TOKEN_SOURCE source {};
    std::strncpy(source.SourceName, name, TOKEN_SOURCE_LENGTH);
    source.SourceIdentifier = NewLocallyUniqueId();
    return source;
}

// --- The logon-process interface ------------------------------------------------------------------------------

constexpr ULONG kMsv1_0 = 1;
// These numbers are what LsaLookupAuthenticationPackage gives out and what the later calls compare
// against, so both sides must change together. Neither is zero, so a zeroed package number is
// refused.
constexpr ULONG kPasswordless = 2;

// Carries no state. Its type is the whole point: LsaRegisterLogonProcess makes one, and the other
// logon-process calls that take a handle accept it only if it leads to such an object.
class LsaConnection : public KernelObject
{
};

std::string_view Text(const LSA_STRING* text)
{
    // The result is a view into the caller's buffer, valid only as long as that is. Length bounds
    // it, so no terminator is needed; a null string reads as empty.
    if (text == nullptr || text->Buffer == nullptr)
        return {};
    return std::string_view(text->Buffer, text->Length);
}

// A counted string of a submitted block, checked to lie inside it.
bool Inside(const BYTE* block, ULONG length, const UNICODE_STRING& text, std::u16string_view& out)
{
    // An empty text is accepted without looking at its pointer, so a null Buffer, or one outside
    // the block, does no harm here.
    if (text.Length == 0)
    {
        out = {};
        return true;
    }
    const auto* start = reinterpret_cast<const BYTE*>(text.Buffer);
    // An odd byte count would cut a character in half. The start is tested first, so the remaining
    // space cannot be negative when the length is held against it. In a block of 100 bytes, a text
    // starting at 80 may have 20 bytes but not 22.
    if ((text.Length & 1) != 0 || start < block || start > block + length || text.Length > block + length - start)
        return false;
    out = std::u16string_view(text.Buffer, text.Length / sizeof(WCHAR));
    return true;
}

// Splits a logon error into the two values LsaLogonUser reports: the account's state goes into the
// sub-status under a general STATUS_ACCOUNT_RESTRICTION. ERROR_PASSWORD_EXPIRED, for one, gives
// that status with STATUS_PASSWORD_EXPIRED beneath it.
void StatusOf(DWORD error, NTSTATUS& status, NTSTATUS& subStatus)
{
    status = STATUS_ACCOUNT_RESTRICTION;
    subStatus = STATUS_SUCCESS;
    switch (error)
    {
    case ERROR_ACCOUNT_DISABLED:
        subStatus = STATUS_ACCOUNT_DISABLED;
        break;
    case ERROR_ACCOUNT_EXPIRED:
        subStatus = STATUS_ACCOUNT_EXPIRED;
        break;
    case ERROR_PASSWORD_MUST_CHANGE:
        subStatus = STATUS_PASSWORD_MUST_CHANGE;
        break;
    case ERROR_PASSWORD_EXPIRED:
        subStatus = STATUS_PASSWORD_EXPIRED;
        break;
    // The restriction has no finer reason to give, so the sub-status stays STATUS_SUCCESS.
    case ERROR_ACCOUNT_RESTRICTION:
        break;
    default:
        // Errors not listed above all become a plain logon failure, with no detail in the
        // sub-status.
        status = STATUS_LOGON_FAILURE;
    }
}

// The interactive profile of an account, in one block: the record, then its strings.
void* InteractiveProfile(uid_t uid, ULONG& length)
{
    Accounts::PasswdEntry entry;
    std::u16string fullName, home;
    // Without a passwd entry both texts stay empty; the profile is still built.
    if (Accounts::FindPasswd(uid, entry))
    {
        // The full name is the gecos field up to its first comma: "Guest,Room 5" gives "Guest".
        // Without a comma the whole field is taken, since find then returns npos.
        fullName = Utf8ToUtf16(entry.gecos.substr(0, entry.gecos.find(',')));
        home = Utf8ToUtf16(entry.home);
    }
    char host[256] = {};
    // One byte is held back from gethostname, so the zeroed buffer keeps a terminator even if the
    // name is cut off. The server name then ends at the first dot: "box.lan" becomes "box".
    gethostname(host, sizeof host - 1);
    const std::string shortHost(host, strcspn(host, "."));
    const std::u16string server = Utf8ToUtf16(shortHost);
    // The three added characters are the terminators. Texts of 5, 9 and 3 characters need (17 + 3)
    // * 2 = 40 bytes behind the record.
    const size_t texts = (fullName.size() + home.size() + server.size() + 3) * sizeof(WCHAR);
    length = static_cast<ULONG>(sizeof(MSV1_0_INTERACTIVE_PROFILE) + texts);
    // Zeroed memory leaves the fields not set below at zero. It has to come from the C heap,
    // because LsaFreeReturnBuffer releases it with free.
    auto* profile = static_cast<MSV1_0_INTERACTIVE_PROFILE*>(calloc(1, length));
    if (profile == nullptr)
        return nullptr;
    profile->MessageType = MsV1_0InteractiveProfile;
    // The largest signed 64-bit time is the Windows way of saying "never" for these three moments.
    profile->LogoffTime.QuadPart = profile->KickOffTime.QuadPart = profile->PasswordMustChange.QuadPart =
        0x7FFFFFFFFFFFFFFFLL;
    auto* at = reinterpret_cast<WCHAR*>(profile + 1);
    // Copies one text with its terminator and moves on behind it. Length leaves the terminator out
    // and MaximumLength includes it: 5 characters give 10 and 12 bytes, and the position advances
    // by 6 characters. A text added here must also be counted in the size above.
    auto place = [&at](const std::u16string& text, UNICODE_STRING& into) {
        std::memcpy(at, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
        into.Buffer = at;
        into.Length = static_cast<USHORT>(text.size() * sizeof(WCHAR));
        into.MaximumLength = static_cast<USHORT>(into.Length + sizeof(WCHAR));
        at += text.size() + 1;
    };
    place(fullName, profile->FullName);
    place(home, profile->HomeDirectory);
    place(server, profile->LogonServer);
    return profile;
}
}

// A domain's own group of its users.
constexpr DWORD kDomainUsersRid = 513;

// A domain of the joined directory domain (its flat or DNS name) is the domain's to check: a simple bind as
// "user@<DNS name>" on one of its controllers over LDAPS, refused with the controller's reason. Its token is the
// account's mapped id (no PAM logon) and carries the credential, so that a thread impersonating it reads the
// directory as that account.
BOOL LogonUserW(LPCWSTR userName, LPCWSTR domain, LPCWSTR password, DWORD, DWORD, PHANDLE token)
{
    // Domain and password may be null and are then treated as empty; the name and the place for
    // the token are required.
    if (userName == nullptr || token == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    // Declared ahead of both branches so that it spans the account lookups of the domain logon as
    // well as those of the local one.
    const AccountLookupScope lookups;
    // A logon to the joined domain is the domain's to check; its token carries the credential for the thread's
    // directory reads while it is impersonated.
    if (Directory::Membership membership;
        domain != nullptr && Directory::Joined(membership) && Directory::IsDomainName(membership, domain))
    {
        SidBytes sid;
        std::shared_ptr<const Directory::Credential> credential;
        // A refusal by the domain ends the logon with the domain's own error; the local accounts
        // are not tried afterwards.
        if (const DWORD error = Directory::LogonUser(userName, password != nullptr ? password : u"", sid, credential);
            error != ERROR_SUCCESS)
            return Fail(error);
        // An account whose RID lies outside the id range has no Linux identity here.
        DWORD id = 0;
        if (!Directory::IdOfSid(SidPtr(sid), id))
            return Fail(ERROR_NONE_MAPPED);
        // Without an entry of its own the account's primary group is Domain Users (RID 513), as a domain has it.
        const DWORD rid = *GetSidSubAuthority(SidPtr(sid), *GetSidSubAuthorityCount(SidPtr(sid)) - 1u);
        Accounts::PasswdEntry entry;
        // The fallback takes the id to be a range base plus the RID. With id 101104 and RID 1104
        // the base is 100000, and the group becomes 100513. A change to how IdOfSid maps must be
        // followed here.
        const DWORD primaryGroup = Accounts::FindPasswd(id, entry) ? entry.gid : id - rid + kDomainUsersRid;
        Token* made = AccountToken(id, primaryGroup);
        LUID logonId = NewLocallyUniqueId();
        // There is no PAM session behind this token, hence the null logon.
        made->SetLogon(logonId, NamedSource("User32"), nullptr);
        made->SetDirectoryCredential(std::move(credential));
        *token = KernelObject::MakeHandle(made);
        return TRUE;
    }
    std::string account;
    // Made before the name is resolved, since both the refusal and the real logon take it.
    const WipedText secret(password != nullptr ? password : u"");
    // A name that does not resolve is still passed to PamLogon, as the caller typed it, and the
    // error that Refuse returns becomes the last error.
    if (!ResolveAccount(domain != nullptr ? domain : u"", userName, account))
        return Fail(PamLogon::Refuse(Utf16ToUtf8(userName), secret));
    std::shared_ptr<PamLogon> logon;
    if (const DWORD error = PamLogon::Start(account, &secret, logon); error != ERROR_SUCCESS)
        return Fail(error);
    // LogonToken needs somewhere to put the new id. LogonUserW has no parameter to return it in,
    // so it is dropped.
    LUID logonId;
    *token = KernelObject::MakeHandle(LogonToken(logon, {}, NamedSource("User32"), logonId));
    return TRUE;
}

NTSTATUS LsaRegisterLogonProcess(PLSA_STRING, PHANDLE lsaHandle, PLSA_OPERATIONAL_MODE securityMode)
{
    if (lsaHandle == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Only a process with effective user id 0 may connect, and this is tested before a handle is
    // made.
    if (geteuid() != 0)
        return STATUS_PRIVILEGE_NOT_HELD;
    *lsaHandle = KernelObject::MakeHandle(new LsaConnection);
    if (securityMode != nullptr)
        *securityMode = 0;
    return STATUS_SUCCESS;
}

NTSTATUS LsaDeregisterLogonProcess(HANDLE lsaHandle)
{
    // The type is checked before CloseHandle, so a handle that is no connection is refused and
    // left open.
    ObjectRef<LsaConnection> connection(KernelObject::FromHandleAs<LsaConnection>(lsaHandle));
    if (!connection)
        return STATUS_INVALID_HANDLE;
    CloseHandle(lsaHandle);
    return STATUS_SUCCESS;
}

NTSTATUS LsaLookupAuthenticationPackage(HANDLE lsaHandle, PLSA_STRING packageName, PULONG authenticationPackage)
{
    ObjectRef<LsaConnection> connection(KernelObject::FromHandleAs<LsaConnection>(lsaHandle));
    if (!connection)
        return STATUS_INVALID_HANDLE;
    if (authenticationPackage == nullptr)
        return STATUS_INVALID_PARAMETER;
    // Names are compared byte for byte over their counted length, so case matters. The
    // passwordless package is offered only where the package host exists; on a refusal the output
    // number is left untouched.
    const std::string_view name = Text(packageName);
    if (name == MSV1_0_PACKAGE_NAME)
        *authenticationPackage = kMsv1_0;
    else if (name == "zelpka10" && LsaPackageHost::Get() != nullptr)
        *authenticationPackage = kPasswordless;
    else
        return STATUS_NO_SUCH_PACKAGE;
    return STATUS_SUCCESS;
}

NTSTATUS LsaCallAuthenticationPackage(HANDLE lsaHandle, ULONG authenticationPackage, PVOID submitBuffer,
                                      ULONG submitBufferLength, PVOID* returnBuffer, PULONG returnBufferLength,
                                      PNTSTATUS protocolStatus)
{
    ObjectRef<LsaConnection> connection(KernelObject::FromHandleAs<LsaConnection>(lsaHandle));
    if (!connection)
        return STATUS_INVALID_HANDLE;
    // A request without data may have a null buffer; a length without a buffer is refused.
    if (protocolStatus == nullptr || (submitBufferLength != 0 && submitBuffer == nullptr))
        return STATUS_INVALID_PARAMETER;
    if (authenticationPackage != kMsv1_0 && authenticationPackage != kPasswordless)
        return STATUS_NO_SUCH_PACKAGE;
    // The host gets the request and the output pointers unchanged, and its result is returned as
    // it is.
    if (authenticationPackage == kPasswordless)
        return LsaPackageHost::Get()->Call(submitBuffer, submitBufferLength, returnBuffer, returnBufferLength,
                                           protocolStatus);
    // The password package answers no requests. The call itself succeeds with empty outputs, and
    // the refusal stands in protocolStatus, so callers must look at both values.
    if (returnBuffer != nullptr)
        *returnBuffer = nullptr;
    if (returnBufferLength != nullptr)
        *returnBufferLength = 0;
    *protocolStatus = STATUS_NOT_SUPPORTED;
    return STATUS_SUCCESS;
}

NTSTATUS LsaLogonUser(HANDLE lsaHandle, PLSA_STRING, SECURITY_LOGON_TYPE logonType, ULONG authenticationPackage,
                      PVOID authenticationInformation, ULONG authenticationInformationLength,
                      PTOKEN_GROUPS localGroups, PTOKEN_SOURCE sourceContext, PVOID* profileBuffer,
                      PULONG profileBufferLength, PLUID logonId, PHANDLE token, PQUOTA_LIMITS quotas,
                      PNTSTATUS subStatus)
{
    ObjectRef<LsaConnection> connection(KernelObject::FromHandleAs<LsaConnection>(lsaHandle));
    if (!connection)
        return STATUS_INVALID_HANDLE;
    // The local groups and the quotas are missing from this test because they are optional.
    if (authenticationInformation == nullptr || sourceContext == nullptr || profileBuffer == nullptr ||
        profileBufferLength == nullptr || logonId == nullptr || token == nullptr || subStatus == nullptr)
        return STATUS_INVALID_PARAMETER;
    *subStatus = STATUS_SUCCESS;
    // The account is looked at by the name's translation, the package, PAM and the token: each asks once.
    const AccountLookupScope lookups;
    std::vector<SidBytes> groups;
    for (DWORD i = 0; localGroups != nullptr && i < localGroups->GroupCount; ++i)
    {
        PSID sid = localGroups->Groups[i].Sid;
        // The SID must be valid before GetLengthSid reads its size. One bad group fails the whole
        // logon instead of being left out.
        if (!IsValidSid(sid))
            return STATUS_INVALID_PARAMETER;
        groups.emplace_back(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
    }
    const auto* block = static_cast<const BYTE*>(authenticationInformation);
    const ULONG length = authenticationInformationLength;
    std::string account;
    std::unique_ptr<WipedText> password;
    if (authenticationPackage == kMsv1_0)
    {
        // The fixed record must fit before it is copied out. The copy also spares the submitted
        // block any alignment, though the strings it points to still lie in that block and are
        // checked one by one.
        if (length < sizeof(MSV1_0_INTERACTIVE_LOGON))
            return STATUS_INVALID_PARAMETER;
        MSV1_0_INTERACTIVE_LOGON logon;
        std::memcpy(&logon, block, sizeof logon);
        std::u16string_view domain, user, secret;
        if (logon.MessageType != MsV1_0InteractiveLogon || !Inside(block, length, logon.LogonDomainName, domain) ||
            !Inside(block, length, logon.UserName, user) || !Inside(block, length, logon.Password, secret))
            return STATUS_INVALID_PARAMETER;
        // Built before the account is resolved, because the refusal below needs it too.
        password = std::make_unique<WipedText>(secret);
        if (!ResolveAccount(domain, user, account))
        {
            // What Refuse returns is not used: an unknown name gives STATUS_LOGON_FAILURE with an
            // empty sub-status, the same pair StatusOf gives for an error it does not list.
            PamLogon::Refuse(Utf16ToUtf8(user), *password);
            return STATUS_LOGON_FAILURE;
        }
    }
    else if (authenticationPackage == kPasswordless)
    {
        if (quotas != nullptr)
            std::memset(quotas, 0, sizeof *quotas);
        // The host does the whole logon for this package, filling profile, id, token and
        // sub-status itself. The code after this chain therefore runs for the password package
        // alone.
        return LsaPackageHost::Get()->Logon(logonType, authenticationInformation, length, groups, *sourceContext,
                                            profileBuffer, profileBufferLength, logonId, token, subStatus);
    }
    else
        return STATUS_NO_SUCH_PACKAGE;

    std::shared_ptr<PamLogon> logon;
    if (const DWORD error = PamLogon::Start(account, password.get(), logon); error != ERROR_SUCCESS)
    {
        NTSTATUS status;
        StatusOf(error, status, *subStatus);
        return status;
    }
    *profileBuffer = InteractiveProfile(logon->Uid(), *profileBufferLength);
    // The profile comes before the token, so running out of memory here leaves no token handle
    // behind for the caller to close.
    if (*profileBuffer == nullptr)
        return STATUS_NO_MEMORY;
    *token = KernelObject::MakeHandle(LogonToken(logon, groups, *sourceContext, *logonId));
    // No quotas are kept; a caller that asks for them gets zeros.
    if (quotas != nullptr)
        std::memset(quotas, 0, sizeof *quotas);
    return STATUS_SUCCESS;
}

NTSTATUS LsaFreeReturnBuffer(PVOID buffer)
{
    // Matches the calloc in InteractiveProfile. The strings lie in the same block, so this one
    // call releases them as well.
    free(buffer);
    return STATUS_SUCCESS;
}

NET_API_STATUS NetUserChangePassword(LPCWSTR domainName, LPCWSTR userName, LPCWSTR oldPassword, LPCWSTR newPassword)
{
    // Unlike a logon, all three texts must be present. Errors come back as the return value, not
    // through the last error.
    if (userName == nullptr || oldPassword == nullptr || newPassword == nullptr)
        return ERROR_INVALID_PARAMETER;
    std::string account;
    if (!ResolveAccount(domainName != nullptr ? domainName : u"", userName, account))
        return NERR_UserNotFound;
    const WipedText oldSecret(oldPassword);
    const WipedText newSecret(newPassword);
    return PamLogon::ChangePassword(account, oldSecret, newSecret);
}

BOOL TranslateNameW(LPCWSTR accountName, EXTENDED_NAME_FORMAT accountNameFormat,
                    EXTENDED_NAME_FORMAT desiredNameFormat, LPWSTR translatedName, PULONG size)
{
    // The output buffer may be null, which asks for the size needed.
    if (accountName == nullptr || size == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    const std::u16string_view name(accountName);
    std::u16string_view domain, user;
    if (accountNameFormat == NameSamCompatible)
    {
        // A name in this form must have a backslash. With nothing before it, as in "\guest", the
        // domain is empty and counts as this machine.
        const size_t slash = name.find(u'\\');
        if (slash == std::u16string_view::npos)
            return Fail(ERROR_INVALID_PARAMETER);
        domain = name.substr(0, slash);
        user = name.substr(slash + 1);
        if (!IsThisMachine(domain))
            return Fail(ERROR_NO_SUCH_DOMAIN);
    }
    else if (accountNameFormat == NameUserPrincipal)
    {
        // The last '@' separates the suffix here, so a user part may itself contain one:
        // "a@b@host" gives the user "a@b".
        const size_t at = name.rfind(u'@');
        if (at == std::u16string_view::npos)
            return Fail(ERROR_INVALID_PARAMETER);
        domain = name.substr(at + 1);
        user = name.substr(0, at);
        if (Utf16CompareNoCase(domain, PrincipalSuffix()) != 0 && !IsThisMachine(domain))
            return Fail(ERROR_NO_SUCH_DOMAIN);
    }
    else
        return Fail(ERROR_NO_SUCH_DOMAIN);
    // Both formats are settled before the account is looked up, so an unsupported target fails the
    // same way whether or not the account exists.
    if (desiredNameFormat != NameSamCompatible && desiredNameFormat != NameUserPrincipal)
        return Fail(ERROR_NO_SUCH_DOMAIN);
    Accounts::Account found;
    if (user.empty() || !Accounts::FindByName(Accounts::DomainName() + u"\\" + std::u16string(user), found) ||
        found.use != SidTypeUser)
        return Fail(ERROR_NONE_MAPPED);
    // Built from the account found, not from the input, so even a translation into the same format
    // returns the names as the accounts have them.
    const std::u16string result = desiredNameFormat == NameSamCompatible ? found.domain + u"\\" + found.name
                                                                          : found.name + u"@" + PrincipalSuffix();
    // Sizes count characters with the terminator: a result of 8 characters needs 9. The same
    // number is reported on success and on failure, so a first call with a null buffer tells how
    // much to allocate.
    if (translatedName == nullptr || *size <= result.size())
    {
        *size = static_cast<ULONG>(result.size() + 1);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::memcpy(translatedName, result.c_str(), (result.size() + 1) * sizeof(WCHAR));
    *size = static_cast<ULONG>(result.size() + 1);
    return TRUE;
}
