// Firing a trigger: the definition's conditions are tested against the event's user and virtual root; a match
// is logged and runs the actions one after the other, each outcome logged through the raiser's sink. A failed
// action does not stop the ones after it.

#include "Config/TriggerInfo.h"

#include "Triggers/ILogTriggerSink.h"
#include "Triggers/TriggerAction.h"
#include "Triggers/TriggerSubstitutions.h"
#include "Triggers/VReplaceAll.h"

#include "TriggersMessages.h"

#include "Server/IClientSession.h"
#include "Server/Logon/IUser.h"

#include "Config/CorvaneConfig.h"
#include "Core/VLsaLookup.h"
#include "IO/VReportMessageParams.h"

#include "Win32/Security.h"

#include <memory>
#include <vector>

namespace
{
// Shared by conditions open to every root and by definitions that fire for all, so the log words
// both cases alike.
constexpr WCHAR kAllVirtualRoots[] = u"<All virtual roots>";

// The accounts of the descriptor's entries: internal database names first, then the system's, each in order.
VUnicodeString GetUserListText(const VSecurityDescriptor& users, ITriggerHelper* helper)
{
    PACL dacl = users.GetDacl();
    // A descriptor without a DACL has no entries to name, so the text stays empty.
    if (dacl == nullptr)
        return VUnicodeString();
    std::vector<VUnicodeString> names;
    // These point into the DACL itself, so they are valid only as long as the caller's descriptor
    // is.
    std::vector<PSID> unnamed;
    for (DWORD i = 0; i < dacl->AceCount; ++i)
    {
        void* entry = nullptr;
        if (!GetAce(dacl, i, &entry))
            continue;
        // Allowed and denied entries have the same layout, so this cast reaches the SID of either
        // kind.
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
        // The SIDs unknown to the database are resolved in one lookup. If it fails they are left
        // out, and the database names are still listed.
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

// The root text and then the user text go into the message only after both tests have passed, so a
// condition that fails leaves nothing behind for the next one that MatchDefinition tries.
bool MatchCondition(const TriggerCondition& condition, IUser* user, const VUnicodeString& virtualRoot,
                    ITriggerHelper* helper, VReportMessageParams& message)
{
    VUnicodeString alias;
    if (condition.m_fireForAllVirtualRoots)
        alias = kAllVirtualRoots;
    else
    {
        // For the user alice, Home-%USER% becomes Home-alice, and that is compared with the
        // event's root. Without a user the code stays in the text unexpanded.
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
        // The log then shows the configured root and what it became, as in "Home-%USER%
        // (Home-alice)"; a root that expansion left alone is shown once.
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
        // A user list cannot match an event without a user; otherwise the descriptor must allow
        // the user right 1.
        if (user == nullptr || !user->IsAccessAllowed(descriptor, 1))
            return false;
        users = GetUserListText(condition.m_users, helper);
    }
    // The alias is empty only when the configured root is empty and the event's root was empty
    // too.
    if (alias.IsEmpty())
        alias = u"<Unrestricted>";
    message.AddString(alias);
    message.AddString(users);
    return true;
}

// The outcome of one action: what ran and, when it reported something, its message; or why it failed.
void ReportActionResult(ILogTriggerSink* sink, int sessionId, const VUnicodeString& event, int status,
                        const VUnicodeString& text, VReportMessageParams& result)
{
    // Session number and event come first in each message, so whatever the caller adds starts at
    // the third string. Session 7 is written as 00007.
    auto report = [&](DWORD id) {
        VReportMessageParams message(id);
        message.AddFormatted(u"%1!05d!", sessionId);
        message.AddString(event);
        return message;
    };
    if (status == TriggerAction::Done)
    {
        VReportMessageParams executed = report(MSG_TRIGGER_EXECUTED);
        executed.AddString(text);
        sink->LogMessage(&executed);
        // Message id 0 means that the action reported nothing, so no second line is logged.
        if (result.GetMessageId() != 0)
        {
            VReportMessageParams info = report(MSG_TRIGGER_INFO);
            info.AddString(result.GetTextOneLine());
            sink->LogMessage(&info);
        }
        return;
    }
    VReportMessageParams failed = report(MSG_TRIGGER_FAILED);
    failed.AddString(text);
    failed.AddString(result.GetTextOneLine());
    sink->LogMessage(&failed);
}

// The first condition that matches ends the search, so the message receives exactly one root text
// and one user text. A definition that has no conditions and does not fire for all never matches.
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

// Sink and session may both be null: without a sink the actions still run but nothing is logged,
// and without a session there is no user and the session number is 0.
void Trigger::Fire(ILogTriggerSink* sink, const TriggerSubstitutions& substitutions, const VUnicodeString& path,
                   IClientSession* session, const VUnicodeString& virtualRoot, CorvaneConfig* config)
{
    if (m_definition == nullptr)
        return;
    IUser* user = nullptr;
    if (session != nullptr)
        session->GetUser(&user);
    VReportMessageParams message(MSG_TRIGGER_CONDITION_MATCHED);
    const bool matched = MatchDefinition(*m_definition, user, virtualRoot, config, message);
    // The reference obtained from GetUser is needed for matching only. Giving it back before the
    // early return covers both outcomes.
    if (user != nullptr)
        user->Release();
    if (!matched)
        return;
    const int sessionId = session != nullptr ? session->GetSessionId() : 0;
    // Matching has already added root and users, so the order of the strings is root, users,
    // session, event.
    message.AddFormatted(u"%1!05d!", sessionId);
    message.AddString(m_event);
    if (sink != nullptr)
        sink->LogDebugMessage(&message);
    for (size_t i = 0; i < m_definition->GetActionCount(); ++i)
    {
        std::unique_ptr<TriggerAction> action(CreateTriggerAction(*m_definition->GetActionAt(i)));
        if (!action)
            continue;
        // Created anew for each action, so that the text or message of one cannot turn up in the
        // log entry of the next.
        VUnicodeString text;
        VReportMessageParams result;
        const int status = action->Run(substitutions, path, text, result);
        if (sink != nullptr)
            ReportActionResult(sink, sessionId, m_event, status, text, result);
    }
}
