#pragma once
// A run-time trigger: one occurrence of an event, made from an enabled definition. Fired once by the event's
// raiser: when the definition matches the event's user and virtual root, its actions run one after the other,
// each waited for as long as its Wait asks, and their outcomes go to the raiser's log sink. A trigger whose
// actions still run holds a reference on itself, so the raiser may release it at once.

#include "Triggers/TriggerSubstitutions.h"

#include "Core/VArray.h"
#include "Core/VUnicodeString.h"
#include "Core/VUnknown.h"
#include "IO/VReportMessageParams.h"

#include "Win32/Unknown.h"

class CorvaneConfig;
class TriggerAction;
class TriggerInfo;
struct IClientSession;
struct ILogTriggerSink;
struct IReportMessageParams;

class Trigger : public VUnknown<IUnknown>
{
public:
    explicit Trigger(const WCHAR* event);

    // Keeps the definition (the settings record keeps it alive), copies its switches and makes its actions.
    void Configure(const TriggerInfo* definition);
    // The path is the file's for file events and empty for the others, as is the virtual root.
    void Fire(ILogTriggerSink* sink, const TriggerSubstitutions& substitutions, const VUnicodeString& path,
              IClientSession* session, const VUnicodeString& virtualRoot, CorvaneConfig* config);
    // A pending action has ended: its outcome is logged and the next action runs on this thread.
    virtual void OnActionComplete(int status, const VUnicodeString& text, IReportMessageParams* message);
    // To the raiser's sink while the trigger runs; dropped without one.
    void LogMessage(IReportMessageParams* message);

    const VUnicodeString& GetEvent() const
    {
        return m_event;
    }
    // The connection of the firing, without a reference; null before it.
    IClientSession* GetSession() const
    {
        return m_session;
    }
    // The settings record of the firing, without a reference; null before it.
    CorvaneConfig* GetConfiguration() const
    {
        return m_config;
    }

protected:
    ~Trigger() override;

private:
    void RunNextAction();
    void Report(DWORD messageId, const WCHAR* text = nullptr, const WCHAR* more = nullptr);
    void ReportActionResult(int status, const VUnicodeString& text, IReportMessageParams* message);

    bool m_enabled;
    bool m_fireForAll;
    VArray<TriggerAction*> m_actions;
    const TriggerInfo* m_definition;
    VUnicodeString m_event;
    size_t m_nextAction;
    VUnicodeString m_path;
    ILogTriggerSink* m_sink;
    TriggerSubstitutions m_substitutions;
    IClientSession* m_session;
    CorvaneConfig* m_config;
};

// The trigger of "Login", "Logout" and "Failed Authentication".
class AuthenticationTrigger : public Trigger
{
public:
    explicit AuthenticationTrigger(const WCHAR* event);

protected:
    ~AuthenticationTrigger() override;
};
