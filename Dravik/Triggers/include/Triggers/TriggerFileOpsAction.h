#pragma once
// Copies or moves the event's file into a folder, on a thread of its own, as the run-as account when there is one.

#include "Triggers/TriggerAction.h"

class ActionInfoFileOps;

class TriggerFileOpsAction : public TriggerAction
{
public:
    explicit TriggerFileOpsAction(const ActionInfoFileOps& definition);

    int Run(const TriggerSubstitutions* substitutions, const WCHAR* path, IReportMessageParams* result,
            VUnicodeString* text, Trigger* sink) override;
    void ContinueRun(IReportMessageParams* result) override;

    class CopyMoveThread;

protected:
    ~TriggerFileOpsAction() override;
    void OnWaitDone(DWORD waitResult) override;

private:
    // Starts the thread and watches it; Failed with the reason in the result.
    int StartThread(IReportMessageParams* result);

    bool m_overwrite;
    VUnicodeString m_operation;
    VUnicodeString m_destinationFolder;
    VUnicodeString m_destinationFilename;
    CopyMoveThread* m_thread;
};
