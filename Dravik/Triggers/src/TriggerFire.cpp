// Firing a trigger: the definition's conditions are tested against the event's user and virtual root; a match
// is logged and starts the actions.

#include "Config/TriggerInfo.h"

#include "Triggers/ILogTriggerSink.h"
#include "Triggers/TriggerSubstitutions.h"
#include "Triggers/VReplaceAll.h"

#include "TriggersMessages.h"

#include "Server/IClientSession.h"
#include "Server/Logon/IUser.h"

#include "Config/CorvaneConfig.h"
#include "Core/VLsaLookup.h"
#include "IO/VReportMessageParams.h"

#include "Win32/Security.h"

#include <vector>

namespace
{
constexpr WCHAR kAllVirtualRoots[] = u"<All virtual roots>";

// The accounts of the descriptor's entries: internal database names first, then the system's, each in order.
VUnicodeString GetUserListText(const VSecurityDescriptor& users, ITriggerHelper* helper)
{
    PACL dacl = users.GetDacl();
    if (dacl == nullptr)
        return VUnicodeString();
    std::vector<VUnicodeString> names;
    std::vector<PSID> unnamed;
    for (DWORD i = 0; i < dacl->AceCount; ++i)
    {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry))
            continue;
        PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(entry)->SidStart;
        VUnicodeString name;
        helper->FindUserDatabaseEntityBySid(name, sid);
        if (!name.IsEmpty())
            names.push_back(name);
        else
            unnamed.push_back(sid);
    }
    if (!unnamed.empty())
    {
        VLsaSidLookup lookup;
        for (PSID sid : unnamed)
            lookup.Sids().Add(sid);
        if (lookup.Lookup())
        {
            VUnicodeString name;
            PSID sid = nullptr;
            SID_NAME_USE use;
            while (lookup.GetNext(name, sid, use))
                names.push_back(name);
        }
    }
    VUnicodeString text;
    for (const VUnicodeString& name : names)
    {
        if (!text.IsEmpty())
            text += u',';
        text += name;
    }
    return text;
}

bool MatchCondition(const TriggerCondition& condition, IUser* user, const VUnicodeString& virtualRoot,
                    ITriggerHelper* helper, VReportMessageParams& message)
{
    VUnicodeString alias;
    if (condition.m_fireForAllVirtualRoots)
        alias = kAllVirtualRoots;
    else
    {
        VUnicodeString expanded(condition.m_virtualRoot);
        if (user != nullptr)
        {
            VUnicodeString name;
            user->GetUserName(name);
            VReplaceAll(expanded, u"%USER%", name, false, 0);
        }
        if (!(expanded == virtualRoot))
            return false;
        alias = condition.m_virtualRoot;
        if (!(expanded == condition.m_virtualRoot))
        {
            alias += u" (";
            alias += expanded;
            alias += u")";
        }
    }
    VUnicodeString users;
    if (condition.m_fireForAllUsers)
        users = u"Everyone";
    else
    {
        VSecurityDescriptor descriptor(condition.m_users);
        if (user == nullptr || !user->IsAccessAllowed(descriptor, 1))
            return false;
        users = GetUserListText(condition.m_users, helper);
    }
    if (alias.IsEmpty())
        alias = u"<Unrestricted>";
    message.AddString(alias);
    message.AddString(users);
    return true;
}

bool MatchDefinition(const TriggerInfo& definition, IUser* user, const VUnicodeString& virtualRoot,
                     ITriggerHelper* helper, VReportMessageParams& message)
{
    if (definition.m_fireForAll != 0)
    {
        message.AddString(kAllVirtualRoots);
        message.AddString(u"Everyone");
        return true;
    }
    for (size_t i = 0; i < definition.GetConditionCount(); ++i)
    {
        if (MatchCondition(*definition.GetConditionAt(i), user, virtualRoot, helper, message))
            return true;
    }
    return false;
}
}

void Trigger::Fire(ILogTriggerSink* sink, const TriggerSubstitutions&, DWORD, IClientSession* session,
                   const VUnicodeString& virtualRoot, CorvaneConfig* config)
{
    if (m_definition == nullptr)
        return;
    IUser* user = nullptr;
    if (session != nullptr)
        session->GetUser(&user);
    VReportMessageParams message(MSG_TRIGGER_CONDITION_MATCHED);
    if (MatchDefinition(*m_definition, user, virtualRoot, config, message))
    {
        message.AddFormatted(u"%1!05d!", session != nullptr ? session->GetSessionId() : 0);
        message.AddString(m_event);
        if (sink != nullptr)
            sink->LogDebugMessage(&message);
    }
    if (user != nullptr)
        user->Release();
}
