/*
 * Runs the e-mail and transfer actions of a trigger in helper processes. Run expands the action's
 * texts, builds a proxy for the process and starts it; WatchHelper then has the worker pool wait
 * for the end. An action with a wait time answers Pending and is completed from the pool's
 * callback, while one without answers Done at once. A proxy has one owner at a time: the action
 * until the start, the callback afterwards, and whoever holds it when something fails must release
 * it.
 */
#include "Triggers/TriggerHelperActions.h"

#include "Triggers/ProcessProxy.h"
#include "Triggers/Trigger.h"
#include "Triggers/TriggerSubstitutions.h"

#include "TriggersMessages.h"

#include "Server/IServerWin32.h"

#include "Config/TriggerInfo.h"
#include "IO/VThreadPool.h"

#include "Win32/Errors.h"

// Takes over the caller's reference to the proxy, which the pool callback gives back, so the
// caller must not release it after this call. The proxy must have been started.
int WatchHelper(TriggerAction* action, ProcessProxyBase* proxy, HANDLE finished, DWORD wait,
                std::function<void(DWORD waitResult, VReportMessageParams& message)> describe)
{
    VThreadPool* pool = GetServerWin32()->GetWorkerThreadPool();
    if (wait == 0)
    {
        // The callback captures the proxy and not the action, because the action is already
        // reported as Done and may be gone when the helper ends.
        pool->WaitForHandle(finished, 0, [proxy](DWORD) {
            proxy->Close();
            proxy->Release();
        });
        return TriggerAction::Done;
    }
    // The wait is given in seconds and passed on times 1000, so 30 becomes 30000. The product has
    // to fit a LONG.
    pool->WaitForHandle(finished, static_cast<LONG>(wait * 1000),
                        [action, proxy, describe](DWORD waitResult) {
                            VReportMessageParams message;
                            // The description reads from the proxy, so it must come before Close
                            // and Release. The action completes as Done whatever the wait result
                            // was; only the message tells how the wait ended.
                            describe(waitResult, message);
                            action->Complete(TriggerAction::Done, &message);
                            proxy->Close();
                            proxy->Release();
                        });
    return TriggerAction::Pending;
}

TriggerEmailAction::TriggerEmailAction(const ActionInfoEmail& definition)
    : TriggerAction(definition), m_from(definition.m_from), m_to(definition.m_to), m_subject(definition.m_subject),
      m_body(definition.m_body), m_waited(definition.m_wait != 0)
{
}

int TriggerEmailAction::Run(const TriggerSubstitutions* substitutions, const WCHAR*, IReportMessageParams* result,
                            VUnicodeString* text, Trigger* sink)
{
    m_sink = sink;
    // Only the general code table applies to subject and body, so %D is the date here. Sender and
    // recipient are used as configured.
    const VUnicodeString subject = substitutions->ExpandText(m_subject, false);
    const VUnicodeString body = substitutions->ExpandText(m_body, false);
    m_text.Format(u"Sending email: From: %1 To: %2", static_cast<const WCHAR*>(m_from),
                  static_cast<const WCHAR*>(m_to));
    *text = m_text;
    auto* proxy = new ProcessProxyMailrun(m_from, m_to, subject, body, m_waited, sink);
    if (!proxy->Start(result))
    {
        // No callback was registered, so the reference is given back here.
        proxy->Release();
        return Failed;
    }
    // The helper's end is seen before its status has come through the pipe: the wait is for the status.
    return WatchHelper(this, proxy, proxy->GetStatusReadEvent(), m_wait,
                       [proxy](DWORD waitResult, VReportMessageParams& message) {
        // The status text is read only if its event was signalled; for any other wait result the
        // state of the process is described instead.
        if (waitResult == WAIT_OBJECT_0)
        {
            message.Reset(MSG_TRIGGER_HELPER_MESSAGE);
            message.AddString(proxy->GetStatusText());
        }
        else
            DescribeProcessWait(waitResult, proxy->GetProcessHandle(), message);
    });
}

// Works on its own clone of the definition, because Run overwrites texts in it; the destructor
// deletes the clone.
TriggerActionTransfer::TriggerActionTransfer(const ActionInfoTransfer& definition)
    : TriggerAction(definition), m_proxy(nullptr),
      m_definition(static_cast<ActionInfoTransfer*>(definition.Clone()))
{
}

TriggerActionTransfer::~TriggerActionTransfer()
{
    if (m_proxy != nullptr)
        m_proxy->Release();
    delete m_definition;
}

int TriggerActionTransfer::Run(const TriggerSubstitutions* substitutions, const WCHAR* path,
                               IReportMessageParams* result, VUnicodeString* text, Trigger* sink)
{
    m_sink = sink;
    m_sourcePath = path;
    // File-name codes apply to these texts, so %D is the day of the month. The expansion has to
    // precede GetDestination and the proxy, since both work from the clone.
    m_definition->m_destinationFolder = substitutions->ExpandText(m_definition->m_destinationFolder, true);
    m_definition->m_destinationFilename = substitutions->ExpandText(m_definition->m_destinationFilename, true);
    m_definition->m_logFileName = substitutions->ExpandText(m_definition->m_logFileName, true);
    m_definition->m_transferUsername = substitutions->ExpandText(m_definition->m_transferUsername, true);
    const VUnicodeString destination = m_definition->GetDestination();
    m_text.Format(u"Transfering \"%1\" to %2", path, static_cast<const WCHAR*>(destination));
    *text = m_text;
    if (m_proxy != nullptr)
        m_proxy->Release();
    m_proxy = new ProcessProxySkiff(m_sourcePath, m_definition, sink);
    if (m_runAsDifferentUser)
    {
        const int status = BeginRunAs(result);
        // The proxy stays in m_proxy while the logon is pending; ContinueRun picks it up there.
        if (status == Pending)
            return LeaveRunPending();
        if (status == Failed)
        {
            m_proxy->Release();
            m_proxy = nullptr;
            return Failed;
        }
        // The user has to be set before StartClient starts the process.
        m_proxy->SetUser(m_runAsUser, m_environment);
    }
    return StartClient(result);
}

// Needs a proxy in m_proxy. Clearing the member first hands the reference to this call, so the
// destructor cannot release it a second time once the callback owns it.
int TriggerActionTransfer::StartClient(IReportMessageParams* result)
{
    ProcessProxySkiff* proxy = m_proxy;
    m_proxy = nullptr;
    if (!proxy->Start(result))
    {
        proxy->Release();
        return Failed;
    }
    return WatchHelper(this, proxy, proxy->GetProcessHandle(), m_wait,
                       [proxy](DWORD waitResult, VReportMessageParams& message) {
        DescribeProcessWait(waitResult, proxy->GetProcessHandle(), message);
    });
}

// Second half of a Run that was left pending in BeginRunAs. A message id other than 0 means that
// the logon failed, and the action is then completed as Failed without starting a process.
void TriggerActionTransfer::ContinueRun(IReportMessageParams* result)
{
    if (result->GetMessageId() != 0 || m_proxy == nullptr)
    {
        if (m_proxy != nullptr)
            m_proxy->Release();
        m_proxy = nullptr;
        Complete(Failed, result);
        return;
    }
    m_proxy->SetUser(m_runAsUser, m_environment);
    VReportMessageParams failure;
    // StartClient has filled in the failure message by the time CompleteStart is entered, since
    // arguments are evaluated before the call.
    CompleteStart(StartClient(&failure), &failure);
}

TriggerAction* ActionInfoEmail::CreateAction() const
{
    return new TriggerEmailAction(*this);
}

TriggerAction* ActionInfoTransfer::CreateAction() const
{
    return new TriggerActionTransfer(*this);
}
