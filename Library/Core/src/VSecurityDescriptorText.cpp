// The text form of a descriptor's DACL: one "account,allow|deny,rights" line per entry.

#include "Core/VSecurityDescriptor.h"

#include "Core/VAcl.h"
#include "Core/VLsaLookup.h"
#include "Core/VSid.h"
#include "Core/VTokenize.h"
#include "Core/VUnicodeStringI.h"

#include "StoresMessages.h"

#include "Win32/Errors.h"
#include "Win32/Winsock.h"

#include <vector>

namespace
{
constexpr WCHAR kLocalhost[] = u"localhost";

// Every field between separators, empty fields kept, nothing trimmed.
std::vector<VUnicodeString> Split(const VUnicodeString& text, WCHAR separator)
{
    VStringArray tokens;
    VSplitString(text, tokens, separator);
    std::vector<VUnicodeString> parts;
    for (size_t i = 0; i < tokens.GetCount(); ++i)
        parts.push_back(tokens[i]);
    return parts;
}

// The length test limits the match to exactly nine characters, the length of kLocalhost, so
// "localhost2" stays an ordinary domain name.
bool IsLocalhost(const VUnicodeString& domain)
{
    return domain.GetLength() == 9 && domain.CompareNoCase(kLocalhost) == 0;
}

// The items between double quotes, joined by commas.
void AddItem(VUnicodeString& list, const VUnicodeString& item)
{
    if (!list.IsEmpty())
        list += u',';
    list += u'"';
    list += item;
    list += u'"';
}

// An empty list resets the report to 0, which callers read as success. Otherwise the report
// carries one message with the whole quoted list as its single parameter.
void Finish(const VUnicodeString& items, VReportMessageParams& error)
{
    if (items.IsEmpty())
    {
        error.Reset(0);
        return;
    }
    error.Reset(MSG_INVALID_SECURITY_TEXT);
    error.AddString(items);
}
}

// The name is read on the first call and kept for the life of the process. The string is never
// deleted, so the returned reference stays valid even while static objects are destroyed at exit.
const VUnicodeString& VGetCachedComputerName()
{
    static const VUnicodeString* const name = [] {
        WCHAR buffer[16] = {};
        DWORD size = 16;
        GetComputerNameW(buffer, &size);
        return new VUnicodeString(buffer);
    }();
    return *name;
}

// Each SID is named by the LSA first, then by m_resolver if one is set, and last by its own string
// form. Only that last case is reported in error, and its line is still written.
void VSecurityDescriptor::ToText(VStringArray& lines, VReportMessageParams& error) const
{
    lines.RemoveAll();
    VUnicodeString unresolved;
    VAcl dacl(m_dacl);
    VAclIterator it(dacl.Get());
    BYTE type;
    PSID sid;
    ACCESS_MASK mask;
    while (it.Next(type, sid, mask))
    {
        VUnicodeString account;
        VLsaSidLookup lookup;
        SID_NAME_USE use;
        // A lookup can succeed and yet say that the account is unknown, invalid or deleted. Those
        // answers count as unnamed, so the resolver still gets its turn.
        bool named = lookup.LookupSid(sid, account, use) && use != SidTypeUnknown && use != SidTypeInvalid &&
                     use != SidTypeDeletedAccount;
        if (!named && m_resolver != nullptr)
        {
            VUnicodeStringI name;
            const int answer = m_resolver->LookupSid(sid, &name);
            // An omitted SID leaves neither a line nor an entry in the report.
            if (answer == ILookupEntity::SidOmitted)
                continue;
            if (answer == ILookupEntity::SidNamed)
            {
                account = name;
                named = true;
            }
        }
        if (!named)
        {
            account = VSidToString(sid);
            AddItem(unresolved, account);
        }
        VUnicodeString domain;
        VUnicodeString user;
        VSplitAccountName(account, domain, user);
        const VUnicodeString& computer = VGetCachedComputerName();
        // The machine's own name is replaced by a neutral one: on a computer called PC1,
        // "PC1\anna" becomes "localhost\anna". FromText turns it back into the name of the
        // computer it runs on.
        if (domain.GetLength() == computer.GetLength() && domain.CompareNoCase(computer) == 0)
            account = VUnicodeString(kLocalhost) + VUnicodeString(u"\\") + user;

        VUnicodeString rights;
        // A right is listed only if all its bits are in the mask, so overlapping rights appear
        // together: mask 3 lists rights with masks 1, 2 and 3. The table ends at a null pointer
        // name.
        for (const VSecurityRight* right = m_rights; right != nullptr && right->name != nullptr; ++right)
            if ((mask & right->mask) == right->mask)
            {
                rights += VUnicodeString(right->name);
                rights += u' ';
            }
        // FromText splits at every space and keeps empty words, so a trailing space would add a
        // word that has to match a right.
        rights.TrimRight();
        // An entry of another type gets an empty middle field, which FromText rejects because it
        // is neither allow nor deny.
        const WCHAR* access = type == ACCESS_ALLOWED_ACE_TYPE ? u"allow" : type == ACCESS_DENIED_ACE_TYPE ? u"deny" : u"";
        lines.Add(account + VUnicodeString(u",") + VUnicodeString(access) + VUnicodeString(u",") + rights);
    }
    Finish(unresolved, error);
}

// The list is built from nothing and replaces the present DACL at the end, also when some lines
// were rejected. Rejected lines are reported whole.
void VSecurityDescriptor::FromText(const VStringArray& lines, VReportMessageParams& error)
{
    VAcl acl;
    VUnicodeString rejected;
    for (size_t i = 0; i < lines.GetCount(); ++i)
    {
        const VUnicodeString& line = lines[i];
        const std::vector<VUnicodeString> fields = Split(line, u',');
        // Fields after the third are ignored.
        bool valid = fields.size() >= 3;
        ACCESS_MASK mask = 0;
        // An empty rights field is accepted and gives an entry with mask 0.
        if (valid && !fields[2].IsEmpty())
            for (const VUnicodeString& word : Split(fields[2], u' '))
            {
                bool known = false;
                // Names match without regard to case and their masks are combined. One unknown
                // word rejects the whole line.
                for (const VSecurityRight* right = m_rights; right != nullptr && right->name != nullptr; ++right)
                    if (word.CompareNoCase(right->name) == 0)
                    {
                        mask |= right->mask;
                        known = true;
                        break;
                    }
                valid = valid && known;
            }
        if (valid)
        {
            VUnicodeString account = fields[0];
            VUnicodeString domain;
            VUnicodeString user;
            VSplitAccountName(account, domain, user);
            if (IsLocalhost(domain))
                account = VGetCachedComputerName() + VUnicodeString(u"\\") + user;
            const bool allow = fields[1].CompareNoCase(u"allow") == 0;
            const bool deny = fields[1].CompareNoCase(u"deny") == 0;
            // The account is first tried by name. Only if the list cannot take it does the
            // resolver supply a SID, and without one the line is rejected.
            if (!allow && !deny)
                valid = false;
            else if (!(allow ? acl.Grant(account, mask) : acl.Deny(account, mask)))
            {
                PSID sid = nullptr;
                if (m_resolver != nullptr && m_resolver->LookupName(account, &sid) == 0 && sid != nullptr)
                {
                    if (allow)
                        acl.GrantSid(sid, mask, 0);
                    else
                        acl.DenySid(sid, mask);
                    // The resolver hands over ownership of a byte array, which is released here
                    // once the entry has been added.
                    delete[] static_cast<BYTE*>(sid);
                }
                else
                    valid = false;
            }
        }
        if (!valid)
            AddItem(rejected, line);
    }
    // An owner that is already set is kept. If no administrator SID can be found, the owner stays
    // unset.
    if (m_owner == nullptr)
    {
        VSid administrator = VGetAdministratorSid();
        if (!administrator.IsNull())
            SetOwner(administrator);
    }
    // The default group is the built-in Administrators alias, S-1-5-32-544.
    if (m_group == nullptr)
    {
        SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
        const VSid administrators(nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS);
        SetGroup(administrators);
    }
    SetDacl(acl.Get());
    Finish(rejected, error);
}
