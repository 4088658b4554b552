/*
 * Creates the triggers for an event and runs their actions strictly one after another. Fire tests
 * the definition, takes references to sink, session and config, and enters RunNextAction, which
 * loops until an action returns Pending or the list ends. A pending action comes back through
 * OnActionComplete, which reports the result and resumes at the next index. Configure has to come
 * before Fire, because a trigger without a definition does nothing.
 */
#include "Triggers/Trigger.h"

#include "Triggers/ILogTriggerSink.h"
#include "Triggers/TriggerAction.h"

#include "TriggersMessages.h"

#include "Server/IClientSession.h"
#include "Server/Logon/IUser.h"

#include "Config/CorvaneConfig.h"
#include "Config/TriggerInfo.h"

Trigger::Trigger(const WCHAR* event)
    : m_enabled(false), m_fireForAll(true), m_definition(nullptr), m_event(event), m_nextAction(0), m_sink(nullptr),
      m_session(nullptr), m_config(nullptr)
{
}

Trigger::~Trigger()
{
    for (size_t i = 0; i < m_actions.GetCount(); ++i)
        m_actions[i]->Release();
    if (m_config != nullptr)
        m_config->Release();
    if (m_session != nullptr)
        m_session->Release();
    if (m_sink != nullptr)
        m_sink->Release();
}

// Actions are appended to the list, so a second call would add another set behind the first.
void Trigger::Configure(const TriggerInfo* definition)
{
    m_definition = definition;
    m_enabled = definition->m_enabled != 0;
    m_fireForAll = definition->m_fireForAll != 0;
    for (size_t i = 0; i < definition->GetActionCount(); ++i)
        m_actions.Add(definition->GetAction(i)->CreateAction());
}

void Trigger::Fire(ILogTriggerSink* sink, const TriggerSubstitutions& substitutions, const VUnicodeString& path,
                   IClientSession* session, const VUnicodeString& virtualRoot, CorvaneConfig* config)
{
    if (m_definition == nullptr)
        return;
    IUser* user = nullptr;
    if (session != nullptr)
        session->GetUser(&user);
    VReportMessageParams message(MSG_TRIGGER_CONDITION_MATCHED);
    const bool matched = m_definition->Matches(user, virtualRoot, config, message);
    // The user is needed for the match only; actions reach it again through the session.
    if (user != nullptr)
        user->Release();
    if (!matched)
        return;
    message.AddFormatted(u"%1!05d!", session != nullptr ? session->GetSessionId() : 0);
    message.AddString(m_event);
    if (sink != nullptr)
        sink->LogDebugMessage(&message);

    // The run's own reference, dropped when the last action has ended.
    AddRef();
    // The new object is referenced before the old one is released, so firing again with the same
    // sink cannot drop its last reference in between. The config and session below follow the same
    // order.
    if (sink != nullptr)
        sink->AddRef();
    if (m_sink != nullptr)
        m_sink->Release();
    m_sink = sink;
    if (config != nullptr)
        config->AddRef();
    if (m_config != nullptr)
        m_config->Release();
    m_config = config;
    m_path = path;
    m_substitutions = substitutions;
    if (session != nullptr)
        session->AddRef();
    if (m_session != nullptr)
        m_session->Release();
    m_session = session;
    m_nextAction = 0;
    RunNextAction();
}

// Starts at m_nextAction, so it serves both a fresh run and a resumed one. With three actions of
// which the second is pending, the index stays at 1 on return; the completion raises it to 2, and
// the loop ends at 3.
void Trigger::RunNextAction()
{
    // A pending action may finish the run on another thread before its Run has returned here.
    AddRef();
    while (m_nextAction < m_actions.GetCount())
    {
        TriggerAction* action = m_actions[m_nextAction];
        VReportMessageParams result;
        VUnicodeString text;
        const int status = action->Run(&m_substitutions, m_path, &result, &text, this);
        if (status == TriggerAction::Pending)
        {
            // Only this call's guard is given up; the run's reference stays for the completion.
            // That may already have moved m_nextAction, so no member is touched from here on.
            Release();
            return;
        }
        ReportActionResult(status, text, &result);
        ++m_nextAction;
    }
    if (m_sink != nullptr)
    {
        m_sink->Release();
        m_sink = nullptr;
    }
    // One reference is the guard taken above, the other the run's from Fire. The trigger may be
    // gone afterwards.
    Release();
    Release();
}

void Trigger::OnActionComplete(int status, const VUnicodeString& text, IReportMessageParams* message)
{
    ReportActionResult(status, text, message);
    // The loop leaves the index alone on Pending, so the step is made here.
    ++m_nextAction;
    RunNextAction();
}

void Trigger::LogMessage(IReportMessageParams* message)
{
    if (m_sink != nullptr)
        m_sink->LogMessage(message);
}

// Parameters are positional: session id (42 is written as 00042, no session as 00000), event, then
// text and more, each left out when null.
void Trigger::Report(DWORD messageId, const WCHAR* text, const WCHAR* more)
{
    VReportMessageParams message(messageId);
    message.AddFormatted(u"%1!05d!", m_session != nullptr ? m_session->GetSessionId() : 0);
    message.AddString(m_event);
    if (text != nullptr)
        message.AddString(text);
    if (more != nullptr)
        message.AddString(more);
    LogMessage(&message);
}

void Trigger::ReportActionResult(int status, const VUnicodeString& text, IReportMessageParams* message)
{
    if (status == TriggerAction::Done)
    {
        Report(MSG_TRIGGER_EXECUTED, text);
        // An id of 0 stands for no message, so a plain success logs one line and not two.
        if (message != nullptr && message->GetMessageId() != 0)
            Report(MSG_TRIGGER_INFO, message->GetTextOneLine());
        return;
    }
    Report(MSG_TRIGGER_FAILED, text, message != nullptr ? message->GetTextOneLine() : u"");
}

AuthenticationTrigger::AuthenticationTrigger(const WCHAR* event) : Trigger(event)
{
}

AuthenticationTrigger::~AuthenticationTrigger() = default;

// Appends to the array and returns whether it holds anything, which includes triggers that were
// there before the call.
bool CorvaneConfig::CreateTriggers(const WCHAR* event, VArray<Trigger*>& triggers)
{
    const TriggerGroup* group = m_triggers.GetDefinitions().Find(event);
    if (group == nullptr)
        return false;
    const VUnicodeString name(event);
    const bool authentication = name.CompareNoCase(u"Login") == 0 || name.CompareNoCase(u"Logout") == 0 ||
                                name.CompareNoCase(u"Failed Authentication") == 0;
    for (size_t i = 0; i < group->GetCountOfDefinitions(); ++i)
    {
        const TriggerInfo* definition = group->GetAt(i);
        if (definition->m_enabled == 0)
            continue;
        // The reference from creation passes to the array, and RunTriggers releases it after
        // firing.
        Trigger* trigger = authentication ? new AuthenticationTrigger(event) : new Trigger(event);
        trigger->Configure(definition);
        triggers.Add(trigger);
    }
    return triggers.GetCount() > 0;
}
