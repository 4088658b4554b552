// The "sftp" commands: the virtual roots that file-transfer clients see, who may use each, with which
// operations, and which root is an account's home.

#include "SftpCommand.h"

#include "ConfigTool.h"
#include "ConfigToolMessages.h"

#include "Config/CorvaneConfig.h"
#include "Core/VAcl.h"
#include "Core/VSid.h"
#include "IO/VConsoleWrite.h"
#include "IO/VReportMessageRouter.h"
#include "Win32/Security.h"

#include <cwctype>
#include <string_view>

namespace
{
constexpr ACCESS_MASK kAllOperations = 0xFFFF;
constexpr WCHAR kUnrestricted[] = u"<Unrestricted>";

// The six operations, in the order their names are listed.
constexpr struct
{
    std::u16string_view name;
    bool VirtualRootRights::*flag;
} kOperations[] = {
    {u"read", &VirtualRootRights::read},     {u"write", &VirtualRootRights::write},
    {u"deletefile", &VirtualRootRights::deleteFile}, {u"list", &VirtualRootRights::list},
    {u"create", &VirtualRootRights::create}, {u"deletedir", &VirtualRootRights::deleteFolder},
};

// Each operation word and the operations it stands for (bit n: kOperations[n]).
constexpr struct
{
    std::u16string_view word;
    unsigned operations;
} kOperationWords[] = {
    {u"read", 0x1},  {u"r", 0x1},          {u"write", 0x2},    {u"w", 0x2},        {u"deletefile", 0x4},
    {u"df", 0x4},    {u"list", 0x8},       {u"l", 0x8},        {u"create", 0x10},  {u"c", 0x10},
    {u"deletedir", 0x20}, {u"dd", 0x20},   {u"all", 0x3F},     {u"allfile", 0x7},  {u"alldir", 0x38},
};

bool Equals(const VUnicodeString& word, std::u16string_view text)
{
    return word.CompareNoCase(VUnicodeString(text.data(), text.size())) == 0;
}

unsigned OperationsOf(const VUnicodeString& word)
{
    for (const auto& entry : kOperationWords)
        if (Equals(word, entry.word))
            return entry.operations;
    return 0;
}

VUnicodeString Quoted(const VUnicodeString& text)
{
    if (text.FindOneOf(u" \t") < 0)
        return text;
    VUnicodeString quoted(u"\"");
    quoted += text;
    quoted += u'"';
    return quoted;
}

VUnicodeString FormatPermissions(const VirtualRootRights& rights, bool value)
{
    VUnicodeString text;
    for (const auto& operation : kOperations)
        if (rights.*operation.flag == value)
        {
            if (!text.IsEmpty())
                text += VUnicodeString(u", ");
            text += VUnicodeString(operation.name.data(), operation.name.size());
        }
    return text;
}
}

SFTPRootManipulator::SFTPRootManipulator(CorvaneConfig& config)
    : m_config(config), m_roots(config.m_virtualRoots.GetValue()), m_homes(*this, m_roots)
{
}

bool SFTPRootManipulator::OnHomeConflict(PSID, const WCHAR*, const WCHAR*)
{
    return true;
}

bool SFTPRootManipulator::Execute(const VArray<VUnicodeString>& words)
{
    if (!CheckSubcommand(words, u"sftp", u"list, add, remove, allow, deny"))
        return false;
    const VUnicodeString& subcommand = words[1];
    if (Equals(subcommand, u"list"))
        return List(words);
    if (Equals(subcommand, u"add"))
        return Add(words);
    if (Equals(subcommand, u"remove"))
        return Remove(words);
    if (Equals(subcommand, u"allow"))
        return AllowOrDeny(words, false);
    if (Equals(subcommand, u"deny"))
        return AllowOrDeny(words, true);
    if (Equals(subcommand, u"perm"))
        return Permissions(words);
    if (Equals(subcommand, u"togglehome"))
        return ToggleHome(words);
    VUnicodeString text(u"sftp ");
    text += subcommand;
    return ReportFailure(MSG_TOOL_UNKNOWN_COMMAND, text);
}

bool SFTPRootManipulator::RequireRoot(const WCHAR* name, size_t& index)
{
    return m_roots.Find(name, index) || ReportFailure(MSG_TOOL_SFTP_NO_ALIAS, name);
}

VSecurityDescriptor& SFTPRootManipulator::Users(size_t index)
{
    return m_roots[index].m_users.GetValue();
}

bool SFTPRootManipulator::List(const VArray<VUnicodeString>& words)
{
    if (words.GetCount() == 2)
    {
        for (const auto& root : m_roots)
        {
            VUnicodeString line = root.m_alias.IsEmpty() ? VUnicodeString(u"<Unrestricted> *") : root.m_alias;
            if (!root.m_alias.IsEmpty())
            {
                line += u' ';
                line += Quoted(root.m_path);
            }
            if (!root.m_comment.IsEmpty())
            {
                line += u' ';
                line += Quoted(root.m_comment);
            }
            VConsoleWrite(u"%1\n", static_cast<const WCHAR*>(line));
            // Who may use the root, under it: a new root does not take the unrestricted one from its users.
            WriteAccess(root, u"  ", u"");
        }
        return true;
    }
    if (words.GetCount() != 3)
        return ReportFailure(MSG_TOOL_SFTP_LIST_USAGE);
    size_t index = 0;
    if (!RequireRoot(words[2], index))
        return false;
    VUnicodeString alias(u" ");
    alias += words[2];
    WriteAccess(m_roots[index], u"", alias);
    return true;
}

void SFTPRootManipulator::WriteAccess(const VirtualRoot& root, const WCHAR* indent, const WCHAR* alias)
{
    VAclIterator entries(root.m_users.GetValue().GetDacl());
    BYTE type = 0;
    PSID sid = nullptr;
    ACCESS_MASK mask = 0;
    while (entries.Next(type, sid, mask))
        VConsoleWrite(u"%1%2%3 %4\n", indent, FormatAceType(type), alias,
                      static_cast<const WCHAR*>(m_config.GetAccountName(sid)));
}

bool SFTPRootManipulator::Add(const VArray<VUnicodeString>& words)
{
    if (words.GetCount() != 4 && words.GetCount() != 5)
        return ReportFailure(MSG_TOOL_SFTP_ADD_USAGE);
    const VUnicodeString& alias = words[2];
    for (size_t i = 0; i < alias.GetLength(); ++i)
        if (std::iswspace(static_cast<wint_t>(alias[i])) || VUnicodeString(u"\\/:*?\"<>|").Find(alias[i]) >= 0)
            return ReportFailure(MSG_TOOL_SFTP_BAD_ALIAS);
    size_t existing = 0;
    if (m_roots.Find(alias.IsEmpty() ? u"*" : static_cast<const WCHAR*>(alias), existing))
        return ReportFailure(MSG_TOOL_SFTP_ALIAS_EXISTS, alias.IsEmpty() ? kUnrestricted : static_cast<const WCHAR*>(alias));
    VirtualRoot root;
    root.m_alias = alias;
    root.m_path = words[3];
    if (words.GetCount() == 5)
        root.m_comment = words[4];
    root.m_users.SetLookupEntity(&m_config);
    VSecurityDescriptor& users = root.m_users.GetValue();
    VAcl empty;
    users.SetDacl(empty.Get());
    users.SetOwner(VGetAdministratorSid());
    PSID administrators = nullptr;
    if (ConvertStringSidToSidW(u"S-1-5-32-544", &administrators))
    {
        users.SetGroup(administrators);
        LocalFree(administrators);
    }
    m_roots.push_back(root);
    return true;
}

bool SFTPRootManipulator::ClearUnrestrictedRoot(VirtualRootArray& roots)
{
    size_t index = 0;
    if (!roots.Find(kUnrestricted, index))
        return ReportFailure(MSG_TOOL_SFTP_NO_ALIAS, kUnrestricted);
    VSecurityDescriptor& users = roots[index].m_users.GetValue();
    VAcl acl(users.GetDacl());
    VAclIterator entries(acl);
    BYTE type = 0;
    PSID sid = nullptr;
    ACCESS_MASK* mask = nullptr;
    while (entries.NextMutable(type, sid, mask))
    {
        if (type != ACCESS_ALLOWED_ACE_TYPE || *entries.GetAceFlags() != 0)
            continue;
        *mask &= ~kAllOperations;
        if (*mask == 0)
            entries.DeleteCurrent();
    }
    users.SetDacl(acl.Get());
    return true;
}

bool SFTPRootManipulator::Remove(const VArray<VUnicodeString>& words)
{
    const size_t count = words.GetCount();
    if (count == 2)
    {
        // On a copy: a list without an unrestricted root keeps all its roots.
        VirtualRootArray roots;
        roots.AssignRoots(m_roots);
        if (roots.size() > 1)
            roots.erase(roots.begin() + 1, roots.end());
        if (!ClearUnrestrictedRoot(roots))
            return false;
        m_roots.AssignRoots(roots);
        return true;
    }
    if (count != 3 && count != 4)
        return ReportFailure(MSG_TOOL_SFTP_REMOVE_USAGE);
    size_t index = 0;
    if (!RequireRoot(words[2], index))
        return false;
    if (count == 3)
    {
        if (words[2] == u"*")
            return ReportFailure(MSG_TOOL_SFTP_NO_ALIAS, u"*");
        if (words[2] == kUnrestricted)
            return ClearUnrestrictedRoot(m_roots);
        m_roots.erase(m_roots.begin() + static_cast<std::ptrdiff_t>(index));
        return true;
    }
    VUnicodeString account;
    VSid sid;
    if (!LookupAccount(words[3], account, sid))
        return false;
    VAcl acl(Users(index).GetDacl());
    VAclIterator entries(acl);
    BYTE type = 0;
    PSID entrySid = nullptr;
    ACCESS_MASK* mask = nullptr;
    while (entries.NextMutable(type, entrySid, mask))
    {
        if (*entries.GetAceFlags() != 0 || !EqualSid(entrySid, sid))
            continue;
        *mask &= ~kAllOperations;
        if (*mask == 0)
            entries.DeleteCurrent();
    }
    Users(index).SetDacl(acl.Get());
    return true;
}

bool SFTPRootManipulator::AllowOrDeny(const VArray<VUnicodeString>& words, bool deny)
{
    if (words.GetCount() != 4)
        return ReportFailure(deny ? MSG_TOOL_SFTP_DENY_USAGE : MSG_TOOL_SFTP_ALLOW_USAGE);
    size_t index = 0;
    VUnicodeString account;
    VSid sid;
    if (!RequireRoot(words[2], index) || !LookupAccount(words[3], account, sid))
        return false;
    VSecurityDescriptor& users = Users(index);
    ACCESS_MASK mask = kAllOperations;
    VAclIterator entries(users.GetDacl());
    BYTE type = 0;
    PSID entrySid = nullptr;
    ACCESS_MASK entryMask = 0;
    while (entries.Next(type, entrySid, entryMask))
        if (EqualSid(entrySid, sid))
        {
            mask = entryMask;
            break;
        }
    VAcl acl(users.GetDacl());
    if (deny)
        acl.DenySid(sid, mask);
    else
        acl.GrantSid(sid, mask, 0);
    users.SetDacl(acl.Get());
    if (deny)
        m_homes.MoveHome(sid, m_roots[index].m_alias.IsEmpty() ? u"*" : static_cast<const WCHAR*>(m_roots[index].m_alias));
    return true;
}

bool SFTPRootManipulator::Permissions(const VArray<VUnicodeString>& words)
{
    const size_t count = words.GetCount();
    if (count != 3 && count < 5)
        return ReportFailure(MSG_TOOL_SFTP_PERM_USAGE);
    size_t index = 0;
    if (!RequireRoot(words[2], index))
        return false;
    VSecurityDescriptor& users = Users(index);
    if (count == 3)
    {
        VAclIterator entries(users.GetDacl());
        BYTE type = 0;
        PSID sid = nullptr;
        ACCESS_MASK mask = 0;
        while (entries.Next(type, sid, mask))
        {
            const VirtualRootRights rights = DecodeVirtualRootAccessMask(mask);
            VUnicodeString text;
            for (const bool value : {true, false})
            {
                const VUnicodeString names = FormatPermissions(rights, value);
                if (names.IsEmpty())
                    continue;
                if (!text.IsEmpty())
                    text += u' ';
                text += VUnicodeString(value ? u"allow: " : u"deny: ");
                text += names;
            }
            VConsoleWrite(u"%1 %2 %3\n", static_cast<const WCHAR*>(words[2]),
                          static_cast<const WCHAR*>(m_config.GetAccountName(sid)), static_cast<const WCHAR*>(text));
        }
        return true;
    }
    VUnicodeString account;
    VSid sid;
    if (!LookupAccount(words[3], account, sid))
        return false;
    int entry = 0;
    VirtualRootRights rights;
    bool denied = false;
    if (!FindAceBySid(users, sid, entry, rights, denied))
        return ReportFailure(MSG_TOOL_SFTP_NO_ACCESS, account);
    if (!ParsePermissionLists(words, account, rights))
        return false;
    SetAceAccessMask(users, entry, rights);
    return true;
}

bool SFTPRootManipulator::ParsePermissionLists(const VArray<VUnicodeString>& words, const VUnicodeString& account,
                          VirtualRootRights& rights)
{
    int changes[6] = {};
    bool current = false;
    bool chosen = false;
    bool mentioned = false;
    VUnicodeString conflicts;
    for (size_t i = 4; i < words.GetCount(); ++i)
    {
        const VUnicodeString& word = words[i];
        if (Equals(word, u"allow") || Equals(word, u"deny"))
        {
            current = Equals(word, u"allow");
            chosen = true;
            continue;
        }
        if (!chosen)
        {
            if (!word.IsEmpty())
                return ReportFailure(MSG_TOOL_SFTP_PERM_USAGE);
            continue;
        }
        const unsigned operations = OperationsOf(word);
        for (int n = 0; n < 6; ++n)
        {
            if ((operations & (1u << n)) == 0)
                continue;
            bool& flag = rights.*kOperations[n].flag;
            if (changes[n] == 0 || flag != current)
                ++changes[n];
            if (changes[n] == 2)
            {
                if (!conflicts.IsEmpty())
                    conflicts += u' ';
                conflicts += VUnicodeString(kOperations[n].name.data(), kOperations[n].name.size());
            }
            flag = current;
            mentioned = true;
        }
    }
    if (!conflicts.IsEmpty())
        return ReportFailure(MSG_TOOL_ALLOW_AND_DENY, account, conflicts);
    return mentioned || ReportFailure(MSG_TOOL_SFTP_PERM_USAGE);
}

bool SFTPRootManipulator::ToggleHome(const VArray<VUnicodeString>& words)
{
    if (words.GetCount() != 4)
        return ReportFailure(MSG_TOOL_SFTP_TOGGLEHOME_USAGE);
    if (words[2].CompareNoCase(kUnrestricted) == 0)
        return ReportFailure(MSG_TOOL_SFTP_HOME_UNRESTRICTED);
    size_t index = 0;
    VUnicodeString account;
    VSid sid;
    if (!RequireRoot(words[2], index) || !LookupAccount(words[3], account, sid))
        return false;
    if (!m_homes.SetHome(sid, index))
        return ReportFailure(MSG_TOOL_SFTP_HOME_NO_ACCESS, account, words[2]);
    VConsoleWrite(u"Home directory for %1 now: %2\n", static_cast<const WCHAR*>(m_config.GetAccountName(sid)),
                  static_cast<const WCHAR*>(m_homes.GetHome(sid)));
    return true;
}
