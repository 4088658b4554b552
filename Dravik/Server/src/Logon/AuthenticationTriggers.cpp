#include "Server/Logon/AuthenticationTriggers.h"

#include "Server/IClientSession.h"
#include "Server/Logon/IUser.h"

#include "Config/CorvaneConfig.h"
#include "Core/VUnknown.h"
#include "IO/VLogEvent.h"
#include "Triggers/ILogTriggerSink.h"
#include "Triggers/Trigger.h"
#include "Triggers/TriggerSubstitutions.h"

#include "Win32/Errors.h"

namespace
{
// The trigger's log lines, completed with the connection's fields; actions that outlive the firing keep it.
class AuthLogTriggerSink final : public VUnknown<ILogTriggerSink>
{
public:
    explicit AuthLogTriggerSink(IClientSession* session) : m_session(session)
    {
        m_session->AddRef();
    }

    void LogMessage(IReportMessageParams* message) override
    {
        Log(message, 101);
    }

    void LogDebugMessage(IReportMessageParams* message) override
    {
        Log(message, 3);
    }

private:
    ~AuthLogTriggerSink() override
    {
        m_session->Release();
    }

    void Log(IReportMessageParams* message, int topic)
    {
        VLogEvent event;
        event.SetTopic(topic);
        event.SetSessionId(m_session->GetSessionId());
        m_session->FillLogEvent(&event);
        event.SetMessage(message);
        event.Log();
    }

    IClientSession* m_session;
};

void FireEvent(Trigger* trigger, CorvaneConfig* config, IClientSession* session, IUser* user)
{
    const DWORD error = GetLastError();
    TriggerSubstitutions substitutions;
    substitutions.SetDateTime();
    substitutions.SetClientAddress(session);
    substitutions.SetUser(user, config);
    substitutions.SetSessionId(session);
    substitutions.SetSourcePort(session);
    auto* sink = new AuthLogTriggerSink(session);
    trigger->Fire(sink, substitutions, VUnicodeString(), session, VUnicodeString(), config);
    sink->Release();
    SetLastError(error);
}
}

void FireAuthenticationTriggers(VArray<Trigger*>& triggers, CorvaneConfig* config, IClientSession* session, IUser* user)
{
    for (size_t i = 0; i < triggers.GetCount(); ++i)
    {
        FireEvent(triggers[i], config, session, user);
        triggers[i]->Release();
        triggers[i] = nullptr;
    }
}
