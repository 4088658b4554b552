// The "acl" commands: the server's access list ("Access Control"), which services each account may use.

#include "ConfigTool.h"
#include "ConfigToolMessages.h"

#include "Config/CorvaneConfig.h"
#include "Config/UserDatabaseFile.h"
#include "Core/VAcl.h"
#include "Core/VSid.h"
#include "IO/VConsoleWrite.h"
#include "IO/VReportMessageRouter.h"
#include "Win32/Errors.h"
#include "Win32/Security.h"

#include <string_view>

namespace
{
constexpr ACCESS_MASK kAllRights = 0x1FF;

struct RightWord
{
    std::u16string_view word;
    ACCESS_MASK bit;
};

// The words of the rights; the listing names them in this order, the first word of each bit.
constexpr RightWord kRightWords[] = {
    {u"login", 0x1},         {u"shell", 0x2},         {u"sftp", 0x4},  {u"scp", 0x40},       {u"ftps", 0x80},
    {u"https", 0x100},       {u"portforward", 0x8},   {u"pf", 0x8},    {u"remoteforward", 0x10},
    {u"rf", 0x10},           {u"exec", 0x20},         {u"all", kAllRights},
};

VUnicodeString FormatAccessRights(ACCESS_MASK mask)
{
    if ((mask & kAllRights) == kAllRights)
        return VUnicodeString(u"all");
    VUnicodeString text;
    ACCESS_MASK named = 0;
    for (const auto& right : kRightWords)
        if ((mask & right.bit) != 0 && right.bit != kAllRights && (named & right.bit) == 0)
        {
            named |= right.bit;
            if (!text.IsEmpty())
                text += u' ';
            text += VUnicodeString(right.word.data(), right.word.size());
        }
    return text;
}

// The allow and deny lists after the account; false (reported) when neither names a right or both name one.
bool ParseAccessLists(const VArray<VUnicodeString>& words, ACCESS_MASK& allowed, ACCESS_MASK& denied, DWORD usage)
{
    allowed = 0;
    denied = 0;
    ACCESS_MASK* current = nullptr;
    for (size_t i = 3; i < words.GetCount(); ++i)
    {
        const VUnicodeString& word = words[i];
        if (word.CompareNoCase(u"allow") == 0)
            current = &allowed;
        else if (word.CompareNoCase(u"deny") == 0)
            current = &denied;
        else if (current == nullptr)
        {
            if (!word.IsEmpty())
                return ReportFailure(usage);
        }
        else
            for (const auto& right : kRightWords)
                if (word.CompareNoCase(VUnicodeString(right.word.data(), right.word.size())) == 0)
                    *current |= right.bit;
    }
    if (allowed == 0 && denied == 0)
        return ReportFailure(usage);
    if ((allowed & denied) != 0)
    {
        VReportMessageParams message(MSG_TOOL_ALLOW_AND_DENY);
        message.AddString(NormalizeAccountName(words[2]));
        message.AddString(FormatAccessRights(allowed & denied));
        return ReportAndSetLastError(message);
    }
    return true;
}

VSecurityDescriptor& AccessList()
{
    return GetToolConfig()->m_accessControl.GetValue();
}

bool List()
{
    const VSid databaseDomain = GetUserDatabaseDomainSid();
    VAclIterator entries(AccessList().GetDacl());
    BYTE type = 0;
    PSID sid = nullptr;
    ACCESS_MASK mask = 0;
    while (entries.Next(type, sid, mask))
    {
        if (EqualSid(sid, databaseDomain))
            continue;
        VConsoleWrite(u"%1 %2 %3\n", static_cast<const WCHAR*>(GetToolConfig()->GetAccountName(sid)),
                      FormatAceType(type), static_cast<const WCHAR*>(FormatAccessRights(mask)));
    }
    return true;
}

// Clears the bits from the account's entries of the type; an entry left without bits goes.
void ClearRights(VAcl& acl, PSID account, BYTE type, ACCESS_MASK bits)
{
    VAclIterator entries(acl);
    BYTE entryType = 0;
    PSID sid = nullptr;
    ACCESS_MASK* mask = nullptr;
    while (entries.NextMutable(entryType, sid, mask))
    {
        if (entryType != type || *entries.GetAceFlags() != 0 || !EqualSid(sid, account))
            continue;
        *mask &= ~bits;
        if (*mask == 0)
            entries.DeleteCurrent();
    }
}

bool Add(const VArray<VUnicodeString>& words)
{
    if (words.GetCount() < 5)
        return ReportFailure(MSG_TOOL_ACL_ADD_USAGE);
    ACCESS_MASK allowed = 0;
    ACCESS_MASK denied = 0;
    if (!ParseAccessLists(words, allowed, denied, MSG_TOOL_ACL_ADD_USAGE))
        return false;
    VUnicodeString account;
    VSid sid;
    if (!LookupAccount(words[2], account, sid))
        return false;
    VAcl acl(AccessList().GetDacl());
    if (allowed != 0)
        acl.GrantSid(sid, allowed, 0);
    if (denied != 0)
        acl.DenySid(sid, denied);
    AccessList().SetDacl(acl.Get());
    return true;
}

bool Remove(const VArray<VUnicodeString>& words)
{
    const size_t count = words.GetCount();
    if (count == 4)
        return ReportFailure(MSG_TOOL_ACL_REMOVE_USAGE);
    if (count == 2)
    {
        VAcl empty;
        AccessList().SetDacl(empty.Get());
        return true;
    }
    ACCESS_MASK allowed = kAllRights;
    ACCESS_MASK denied = kAllRights;
    if (count >= 5 && !ParseAccessLists(words, allowed, denied, MSG_TOOL_ACL_REMOVE_USAGE))
        return false;
    VUnicodeString account;
    VSid sid;
    if (!LookupAccount(words[2], account, sid))
        return false;
    VAcl acl(AccessList().GetDacl());
    ClearRights(acl, sid, ACCESS_ALLOWED_ACE_TYPE, allowed);
    ClearRights(acl, sid, ACCESS_DENIED_ACE_TYPE, denied);
    AccessList().SetDacl(acl.Get());
    return true;
}
}

const WCHAR* FormatAceType(BYTE type)
{
    return type == ACCESS_ALLOWED_ACE_TYPE ? u"allow" : type == ACCESS_DENIED_ACE_TYPE ? u"deny" : u"";
}

// "user@domain" is looked up as "domain\user".
VUnicodeString NormalizeAccountName(const VUnicodeString& name)
{
    const int at = name.Find(u'@');
    if (at < 0)
        return name;
    const int next = name.Find(u'@', static_cast<size_t>(at) + 1);
    VUnicodeString domain = next < 0 ? name.Mid(static_cast<size_t>(at) + 1)
                                     : name.Mid(static_cast<size_t>(at) + 1, static_cast<size_t>(next - at - 1));
    domain += u'\\';
    domain += name.Left(static_cast<size_t>(at));
    return domain;
}

bool ReportAccessChangeError(const VUnicodeString& account)
{
    const DWORD code = GetLastError();
    VReportMessageParams reason(code == ERROR_NONE_MAPPED ? MSG_TOOL_ACCOUNT_NOT_FOUND : code);
    VReportMessageParams message(MSG_TOOL_ACCESS_CHANGE_FAILED);
    message.AddString(account);
    message.AddString(reason.GetTextOneLine());
    RouteReportMessage(kTopicError, &message);
    SetLastError(code);
    return false;
}

bool LookupAccount(const VUnicodeString& typed, VUnicodeString& account, VSid& sid)
{
    account = NormalizeAccountName(typed);
    CorvaneConfig& config = *GetToolConfig();
    if (config.m_enableUserDatabase.GetValue())
    {
        sid = config.GetAccountSid(account);
        return static_cast<PSID>(sid) != nullptr || ReportAccessChangeError(account);
    }
    // While the server does not use the database it knows the system's accounts alone, and so do the commands; a
    // name that only the database knows is refused with what to do.
    sid = CorvaneConfig::GetSystemAccountSid(account);
    if (static_cast<PSID>(sid) != nullptr)
        return true;
    const DWORD code = GetLastError();
    PSID own = nullptr;
    if (config.LookupName(account, &own) == 0)
    {
        delete[] static_cast<BYTE*>(own);
        return CheckUserDatabaseOn();
    }
    SetLastError(code);
    return ReportAccessChangeError(account);
}

bool RunAclCommand(const VArray<VUnicodeString>& words)
{
    if (!CheckSubcommand(words, u"acl", u"list, add, remove"))
        return false;
    const VUnicodeString& subcommand = words[1];
    if (subcommand.CompareNoCase(u"list") == 0)
        return List();
    if (subcommand.CompareNoCase(u"add") == 0)
        return Add(words);
    if (subcommand.CompareNoCase(u"remove") == 0)
        return Remove(words);
    VUnicodeString text(u"acl ");
    text += subcommand;
    VReportMessageParams message(MSG_TOOL_UNKNOWN_COMMAND);
    message.AddString(text);
    return ReportAndSetLastError(message);
}
