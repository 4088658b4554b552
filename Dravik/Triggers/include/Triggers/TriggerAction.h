#pragma once
// The run-time action of a trigger, made from one action definition for one firing. Run answers Done (0) when the
// action is finished or left to run on its own, Pending (1) when it will report its end through the trigger's
// OnActionComplete, or Failed (2) with the reason in the result. The base gets the account an action runs as:
// another account logged on by a thread of its own, or the connection's user for "%U", with its environment.

#include "Server/Logon/IUser.h"

#include "Core/VUnicodeString.h"
#include "Core/VUnknown.h"
#include "IO/VReportMessageParams.h"

#include <vector>

class ActionInfo;
class ActionInfoCommand;
class Trigger;
class TriggerSubstitutions;
class VProcessLauncher;

class TriggerAction : public VUnknown<IUserEnvironmentSink>
{
public:
    enum Status : int
    {
        Done = 0,
        Pending = 1,
        Failed = 2,
    };

    // text receives what the trigger logs for the action; it is the action's own and stays valid with it.
    virtual int Run(const TriggerSubstitutions* substitutions, const WCHAR* path, IReportMessageParams* result,
                    VUnicodeString* text, Trigger* sink) = 0;
    // The second stage of a run that waited for its account: the result's id is 0 when the account is ready.
    virtual void ContinueRun(IReportMessageParams* result);
    void OnUserEnvironment(IReportMessageParams* result, IUserEnvironment* environment, DWORD value) override;
    // Tells the trigger, when it waits for this action.
    void Complete(int status, IReportMessageParams* message);
    void SetRunAsUser(IUser* user);
    // The wait result in words: the exit code, "timed out" or the wait's failure.
    static void DescribeProcessWait(DWORD waitResult, HANDLE process, VReportMessageParams& message);

protected:
    explicit TriggerAction(const ActionInfo& definition);
    ~TriggerAction() override;

    // Starts getting the account to run as: Done when it is ready, Pending when ContinueRun follows, Failed with
    // the reason in the result. An action nobody waits for leaves its trigger before the account is asked for, so
    // that its completion never reaches the run.
    int BeginRunAs(IReportMessageParams* result);
    // Run's answer while the account is still being got: Pending when the trigger waits, else Done (the rest
    // then happens unobserved).
    int LeaveRunPending();
    // The end of a second stage that started its work with this status: a failure, or a start nobody watches,
    // completes the action now.
    void CompleteStart(int status, IReportMessageParams* failure);
    void DetachUnlessWaited();
    // The entries of the environment block, in ascending name order, the first of equal names kept.
    void MergeUserEnvironment(const WCHAR* block);
    // The launcher started (as the run-as account with its environment when there is one); false with the
    // Windows error in the result.
    bool StartProcess(VProcessLauncher& launcher, IReportMessageParams* result);
    // Watches the process for wait seconds: Pending, and OnWaitDone follows on the worker pool. Without a wait
    // the launcher (and the account) go to the pool until the process ends: Done.
    int WatchProcess(VProcessLauncher*& launcher);
    virtual void OnWaitDone(DWORD waitResult);

    Trigger* m_sink;
    VUnicodeString m_text;
    DWORD m_wait;
    bool m_runAsDifferentUser;
    VUnicodeString m_userName;
    VUnicodeString m_password;
    IUser* m_runAsUser;
    IUserEnvironment* m_userEnvironment;
    std::vector<VUnicodeString> m_environment;

    class RunAsUserThread;
};

// Runs the expanded command line as a process, as the service or as the run-as account.
class TriggerCommandAction : public TriggerAction
{
public:
    explicit TriggerCommandAction(const ActionInfoCommand& definition);

    int Run(const TriggerSubstitutions* substitutions, const WCHAR* path, IReportMessageParams* result,
            VUnicodeString* text, Trigger* sink) override;
    void ContinueRun(IReportMessageParams* result) override;

protected:
    ~TriggerCommandAction() override;
    void OnWaitDone(DWORD waitResult) override;

private:
    VUnicodeString m_commandLine;
    VProcessLauncher* m_launcher;
};

// A command line made of the arguments, written so that the process gets exactly them back.
VUnicodeString MakeCommandLine(const std::vector<VUnicodeString>& arguments);
