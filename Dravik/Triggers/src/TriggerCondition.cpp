// The condition test of a definition: the event's virtual root and user against each condition, and the texts
// that say which condition matched.

#include "Config/CorvaneConfig.h"
#include "Config/TriggerInfo.h"

#include "Triggers/VReplaceFirst.h"

#include "Server/Logon/IUser.h"

#include "Core/VLsaLookup.h"
#include "Core/VSynchLock.h"
#include "IO/VReportMessageParams.h"

#include "Win32/Security.h"

#include <vector>

namespace
{
constexpr WCHAR kAllVirtualRoots[] = u"<All virtual roots>";
constexpr WCHAR kEveryone[] = u"Everyone";
}

// Conditions are alternatives: the first match wins and later ones are not tried, and an empty
// list matches nothing. A match adds two texts, root then users, ahead of the session id and event
// that Trigger::Fire appends.
bool TriggerInfo::Matches(IUser* user, const VUnicodeString& virtualRoot, ITriggerHelper* helper,
                          VReportMessageParams& message) const
{
    if (m_fireForAll != 0)
    {
        message.AddString(kAllVirtualRoots);
        message.AddString(kEveryone);
        return true;
    }
    for (TriggerCondition* condition : m_conditions)
        if (condition->Matches(user, virtualRoot, helper, message))
            return true;
    return false;
}

// Root and user must both pass. The message is filled only at the end, so a condition that fails
// leaves it clean for the next one.
bool TriggerCondition::Matches(IUser* user, const VUnicodeString& virtualRoot, ITriggerHelper* helper,
                               VReportMessageParams& message)
{
    VUnicodeString alias;
    if (m_fireForAllVirtualRoots)
        alias = kAllVirtualRoots;
    else
    {
        VUnicodeString expanded(m_virtualRoot);
        VUnicodeString upper(m_virtualRoot);
        // The upper-case copy serves the search alone, so %user% is found too while the root keeps
        // its spelling.
        upper.MakeUpper();
        if (upper.Find(u"%USER%") >= 0)
        {
            // A root named after the user cannot match an event that has none.
            if (user == nullptr)
                return false;
            VUnicodeString name;
            user->GetUserName(name);
            VReplaceFirst(expanded, u"%USER%", name, false, 0);
        }
        if (!(expanded == virtualRoot))
            return false;
        // For a root /home/%USER% and the user ann, the text reads /home/%USER% (/home/ann).
        alias = m_virtualRoot;
        if (!(expanded == m_virtualRoot))
        {
            alias += u" (";
            alias += expanded;
            alias += u")";
        }
    }
    VUnicodeString users;
    if (m_fireForAllUsers)
        users = kEveryone;
    else
    {
        if (user == nullptr || !user->IsAccessAllowed(m_users, 1))
            return false;
        users = GetUserListText(helper);
    }
    // Reached with an empty alias only when the configured root is empty and so is the event's.
    if (alias.IsEmpty())
        alias = u"<Unrestricted>";
    message.AddString(alias);
    message.AddString(users);
    return true;
}

// Builds the list once and returns the stored text afterwards, so later renames do not show. An
// empty result is not remembered and is built again on the next call.
VUnicodeString TriggerCondition::GetUserListText(ITriggerHelper* helper)
{
    VSynchLock guard(&m_lock);
    if (!m_userListText.IsEmpty())
        return m_userListText;
    PACL dacl = m_users.GetDacl();
    if (dacl == nullptr)
        return VUnicodeString();
    std::vector<VUnicodeString> names;
    VLsaSidLookup lookup;
    bool queued = false;
    for (DWORD i = 0; i < dacl->AceCount; ++i)
    {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry))
            continue;
        // The SID lies inside the entry, so this points into the DACL and owns nothing.
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart;
        VUnicodeString name;
        if (helper != nullptr)
            helper->FindUserDatabaseEntityBySid(name, sid);
        if (!name.IsEmpty())
            names.push_back(name);
        else
        {
            // SIDs unknown to the helper are gathered for a single lookup. Their names therefore
            // follow those the helper found, whatever the order in the DACL.
            lookup.Sids().Add(sid);
            queued = true;
        }
    }
    if (queued && lookup.Lookup())
    {
        VUnicodeString name;
        PSID sid = nullptr;
        SID_NAME_USE use;
        while (lookup.GetNext(name, sid, use))
            names.push_back(name);
    }
    VUnicodeString text;
    for (const VUnicodeString& name : names)
    {
        if (!text.IsEmpty())
            text += u',';
        text += name;
    }
    m_userListText = text;
    return text;
}
