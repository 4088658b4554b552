#pragma once
// The actions that hand their work to a helper program: the e-mail action (the mail helper) and the transfer
// action (the transfer client). Both watch the helper's process; the proxy lives until the helper has ended or
// the wait is over.

#include "Triggers/TriggerAction.h"

#include <functional>

class ActionInfoEmail;
class ActionInfoTransfer;
class ProcessProxyBase;
class ProcessProxyMailrun;
class ProcessProxySkiff;

class TriggerEmailAction : public TriggerAction
{
public:
    explicit TriggerEmailAction(const ActionInfoEmail& definition);

    int Run(const TriggerSubstitutions* substitutions, const WCHAR* path, IReportMessageParams* result,
            VUnicodeString* text, Trigger* sink) override;

private:
    VUnicodeString m_from;
    VUnicodeString m_to;
    VUnicodeString m_subject;
    VUnicodeString m_body;
    bool m_waited;
};

class TriggerActionTransfer : public TriggerAction
{
public:
    explicit TriggerActionTransfer(const ActionInfoTransfer& definition);

    int Run(const TriggerSubstitutions* substitutions, const WCHAR* path, IReportMessageParams* result,
            VUnicodeString* text, Trigger* sink) override;
    void ContinueRun(IReportMessageParams* result) override;

protected:
    ~TriggerActionTransfer() override;

private:
    int StartClient(IReportMessageParams* result);

    ProcessProxySkiff* m_proxy;
    VUnicodeString m_sourcePath;
    ActionInfoTransfer* m_definition;
};

// Waits for the helper of a started proxy, which it takes over, to be finished (the handle signalled: its process
// ended, or the status it answers with read): for wait seconds, then the completion carries the message made of
// the wait's result; without a wait until it is finished, unobserved. Answers the status Run returns.
int WatchHelper(TriggerAction* action, ProcessProxyBase* proxy, HANDLE finished, DWORD wait,
                std::function<void(DWORD waitResult, VReportMessageParams& message)> describe);
