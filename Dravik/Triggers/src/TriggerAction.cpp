/*
 * Supplies what actions share, namely running as another user, merging that user's environment,
 * starting a process and watching it, and builds the command action on top. Run prepares the work
 * and calls BeginRunAs when another account is wanted; if that returns Pending, the outcome
 * arrives later in ContinueRun, which starts the process. WatchProcess then either leaves the
 * action pending until OnWaitDone or hands the process off. Results travel to the trigger through
 * Complete and m_sink, and a null m_sink means that the run has already moved on.
 */
#include "Triggers/TriggerAction.h"

#include "Triggers/Trigger.h"
#include "Triggers/TriggerSubstitutions.h"

#include "TriggersMessages.h"

#include "Server/IClientSession.h"
#include "Server/IServerWin32.h"

#include "Config/TriggerInfo.h"
#include "Core/VThread.h"
#include "IO/VProcessLauncher.h"
#include "IO/VThreadPool.h"

#include "Win32/Errors.h"
#include "Win32/Process.h"

#include <algorithm>

// Logs the other account on, away from the thread that fires the trigger (a logon may take a while).
class TriggerAction::RunAsUserThread : public VUnknown<IUnknown>
{
public:
    RunAsUserThread(TriggerAction* action, IClientSession* session)
        : m_userName(action->m_userName), m_password(action->m_password, Str::Sensitive), m_action(action),
          m_session(session), m_thread(new VThread)
    {
        // The logon may outlast the run that asked for it, so the thread keeps both objects alive
        // itself.
        m_action->AddRef();
        m_session->AddRef();
    }

    bool Start()
    {
        // This reference belongs to the thread and is dropped at the end of ThreadProc. If the
        // thread does not start, nobody else would drop it, so it is taken back below.
        AddRef();
        if (m_thread->Start(&RunAsUserThread::ThreadProc, this, 0, 0))
            return true;
        Release();
        return false;
    }

private:
    ~RunAsUserThread() override
    {
        m_thread->Release();
        m_session->Release();
        m_action->Release();
    }

    static unsigned int ThreadProc(void* argument)
    {
        auto* self = static_cast<RunAsUserThread*>(argument);
        VReportMessageParams resolved(MSG_TRIGGER_USER_RESOLVED);
        IUser* user = self->m_session->LogonUser(self->m_userName, self->m_password, false, "Trigger",
                                                 &self->m_result, &resolved);
        if (user != nullptr)
        {
            // The user has to be in place before the environment is requested, because
            // OnUserEnvironment goes straight on to ContinueRun, which starts the work under
            // m_runAsUser.
            self->m_action->SetRunAsUser(user);
            user->LoadUserEnvironment(self->m_action, 0);
            user->Release();
        }
        else
        {
            // ContinueRun takes an id of 0 as success, so a logon that failed without giving a
            // reason needs an error of its own.
            if (self->m_result.GetMessageId() == 0)
                self->m_result.SetMessageId(ERROR_LOGON_FAILURE);
            self->m_action->ContinueRun(&self->m_result);
        }
        // Read before Release, which may delete the object that holds the result.
        const DWORD exitCode = self->m_result.GetMessageId();
        self->Release();
        return exitCode;
    }

    VUnicodeString m_userName;
    VUnicodeString m_password;
    TriggerAction* m_action;
    IClientSession* m_session;
    IThread* m_thread;
    VReportMessageParams m_result;
};

TriggerAction::TriggerAction(const ActionInfo& definition)
    : m_sink(nullptr), m_wait(definition.m_wait), m_runAsDifferentUser(definition.m_runAsDifferentUser),
      m_userName(definition.m_username), m_password(definition.m_password, Str::Sensitive), m_runAsUser(nullptr),
      m_userEnvironment(nullptr)
{
}

TriggerAction::~TriggerAction()
{
    if (m_runAsUser != nullptr)
        m_runAsUser->Release();
    if (m_userEnvironment != nullptr)
        m_userEnvironment->Release();
}

void TriggerAction::ContinueRun(IReportMessageParams*)
{
}

// An error goes to ContinueRun unchanged. No error and no environment still continues, with
// m_environment as it was.
void TriggerAction::OnUserEnvironment(IReportMessageParams* result, IUserEnvironment* environment, DWORD)
{
    if (result != nullptr && result->GetMessageId() != 0)
    {
        ContinueRun(result);
        return;
    }
    if (environment != nullptr)
    {
        // The environment is only lent to this call, so a reference is added before it is kept.
        environment->AddRef();
        if (m_userEnvironment != nullptr)
            m_userEnvironment->Release();
        m_userEnvironment = environment;
        MergeUserEnvironment(environment->GetEnvironmentBlock());
    }
    VReportMessageParams ready;
    ContinueRun(&ready);
}

// For a detached action m_sink is null and the result is dropped, since the trigger counted the
// action as done when Run returned.
void TriggerAction::Complete(int status, IReportMessageParams* message)
{
    if (m_sink != nullptr)
        m_sink->OnActionComplete(status, m_text, message);
}

void TriggerAction::SetRunAsUser(IUser* user)
{
    // Referenced before the old user is released, so setting the same user again is harmless.
    if (user != nullptr)
        user->AddRef();
    if (m_runAsUser != nullptr)
        m_runAsUser->Release();
    m_runAsUser = user;
}

// Done means that user and environment are at hand and the caller can start at once. Pending means
// that ContinueRun follows, perhaps before this call has returned. Failed means that nothing was
// begun and no completion will come.
int TriggerAction::BeginRunAs(IReportMessageParams* result)
{
    IClientSession* session = m_sink != nullptr ? m_sink->GetSession() : nullptr;
    if (!m_runAsDifferentUser || session == nullptr)
        return Failed;
    // This name selects the session's own user, so no logon takes place; other names go through
    // RunAsUserThread with the stored password.
    if (m_userName == u"%U")
    {
        IUser* user = nullptr;
        session->GetUser(&user);
        // Without a logged-on user there is nobody to run as: never fall back to the service's account.
        if (user == nullptr || !user->HasToken())
        {
            if (user != nullptr)
                user->Release();
            result->Reset(ERROR_NO_SUCH_LOGON_SESSION);
            return Failed;
        }
        SetRunAsUser(user);
        user->Release();
        if (IUserEnvironment* environment = m_runAsUser->GetUserEnvironment())
        {
            if (m_userEnvironment != nullptr)
                m_userEnvironment->Release();
            // Kept without an AddRef, so the reference returned by GetUserEnvironment is taken
            // over here, unlike the one passed to OnUserEnvironment.
            m_userEnvironment = environment;
            MergeUserEnvironment(environment->GetEnvironmentBlock());
            return Done;
        }
        DetachUnlessWaited();
        m_runAsUser->LoadUserEnvironment(this, 0);
        return Pending;
    }
    DetachUnlessWaited();
    auto* thread = new RunAsUserThread(this, session);
    const bool started = thread->Start();
    // Read before Release, as the destructor's work could overwrite the last error.
    const DWORD error = GetLastError();
    thread->Release();
    if (started)
        return Pending;
    result->Reset(error);
    return Failed;
}

void TriggerAction::DetachUnlessWaited()
{
    // Nobody waits for this action: the run goes on when Run returns, so the completion, which may come on another
    // thread before that, must not go on with it too. Cleared before that thread can start.
    if (m_wait == 0)
        m_sink = nullptr;
}

// An action that is waited for keeps the run pending until Complete. Otherwise the trigger is told
// Done now, which cannot advance it twice because DetachUnlessWaited has already cleared m_sink.
int TriggerAction::LeaveRunPending()
{
    return m_wait != 0 ? Pending : Done;
}

// Pending is passed over on purpose: OnWaitDone will complete the action later, and completing it
// here as well would advance the trigger twice.
void TriggerAction::CompleteStart(int status, IReportMessageParams* failure)
{
    if (status == Failed)
        Complete(Failed, failure);
    else if (status == Done)
    {
        VReportMessageParams none;
        Complete(Done, &none);
    }
}

// The block is a row of NAME=value strings, each ending in a zero, closed by an empty one. Names
// already held win, whatever their case. With PATH=/a held, a block of Path=/b and HOME=/h adds
// only HOME=/h, placed in front of PATH.
void TriggerAction::MergeUserEnvironment(const WCHAR* block)
{
    if (block == nullptr)
        return;
    auto nameOf = [](const VUnicodeString& entry) {
        const int equals = entry.Find(u'=');
        return entry.Left(static_cast<size_t>(equals));
    };
    for (const WCHAR* entry = block; *entry != 0; entry += std::char_traits<WCHAR>::length(entry) + 1)
    {
        const VUnicodeString text(entry);
        // Without an equals sign Find is negative, which nameOf would turn into a huge length, so
        // such entries are left out.
        if (text.Find(u'=') < 0)
            continue;
        const VUnicodeString name = nameOf(text);
        const bool known = std::any_of(m_environment.begin(), m_environment.end(), [&](const VUnicodeString& held) {
            const VUnicodeString heldName = nameOf(held);
            return heldName.GetLength() == name.GetLength() && heldName.CompareNoCase(name) == 0;
        });
        if (known)
            continue;
        // The order is by UTF-16 code unit, in which upper case sorts before lower case: Z comes
        // before a.
        const auto place = std::find_if(m_environment.begin(), m_environment.end(), [&](const VUnicodeString& held) {
            return std::u16string_view(static_cast<const WCHAR*>(nameOf(held))) >
                   std::u16string_view(static_cast<const WCHAR*>(name));
        });
        m_environment.insert(place, text);
    }
}

// Without a run-as user the launcher starts as it is. Otherwise it gets a block built from
// m_environment and starts with the user's token, under impersonation. The result is written only
// on failure.
bool TriggerAction::StartProcess(VProcessLauncher& launcher, IReportMessageParams* result)
{
    if (m_runAsUser == nullptr)
    {
        if (launcher.Start())
            return true;
        result->Reset(GetLastError());
        return false;
    }
    std::vector<WCHAR> block;
    // The extra one copies each entry's terminating zero, so A=1 and B=2 become A=1, zero, B=2,
    // zero. The two zeros added below close the block even when there are no entries.
    for (const VUnicodeString& entry : m_environment)
        block.insert(block.end(), static_cast<const WCHAR*>(entry), static_cast<const WCHAR*>(entry) + entry.GetLength() + 1);
    block.push_back(0);
    block.push_back(0);
    launcher.Environment = block.data();
    // Without this flag the process creation would read the UTF-16 block as ANSI text.
    launcher.CreationFlags |= CREATE_UNICODE_ENVIRONMENT;
    bool started = false;
    DWORD error = ERROR_ACCESS_DENIED;
    if (m_runAsUser->Impersonate())
    {
        started = launcher.StartAsUser(m_runAsUser->GetToken());
        // Fetched before RevertToSelf, which could change the last error.
        error = GetLastError();
        m_runAsUser->RevertToSelf();
    }
    else
        error = GetLastError();
    // The launcher outlives this call while the block does not, so the pointer must not stay
    // behind.
    launcher.Environment = nullptr;
    if (!started)
        result->Reset(error);
    return started;
}

// Takes the launcher by reference because an unwatched process takes it away: the caller's pointer
// is then null and must not be used again.
int TriggerAction::WatchProcess(VProcessLauncher*& launcher)
{
    VThreadPool* pool = GetServerWin32()->GetWorkerThreadPool();
    const HANDLE process = launcher->ProcessInformation.hProcess;
    if (m_wait != 0)
    {
        // The callback holds a bare pointer to this action. It stays valid because a pending run
        // keeps its reference to the trigger, which in turn holds its actions. An m_wait of 30 is
        // passed as 30000.
        pool->WaitForHandle(process, static_cast<LONG>(m_wait * 1000), [this](DWORD result) { OnWaitDone(result); });
        return Pending;
    }
    // Launcher and user move into the callback, which frees them. Clearing the members keeps the
    // destructor or a later Run from freeing them too.
    VProcessLauncher* unobserved = launcher;
    IUser* user = m_runAsUser;
    m_runAsUser = nullptr;
    launcher = nullptr;
    pool->WaitForHandle(process, 0, [unobserved, user](DWORD) {
        delete unobserved;
        if (user != nullptr)
            user->Release();
    });
    return Done;
}

// A timeout is only described and the process is left running. An exit code of 1 is shown as
// 0x00000001.
void TriggerAction::DescribeProcessWait(DWORD waitResult, HANDLE process, VReportMessageParams& message)
{
    if (waitResult == WAIT_OBJECT_0)
    {
        DWORD exitCode = 0;
        if (GetExitCodeProcess(process, &exitCode))
        {
            message.Reset(MSG_TRIGGER_EXIT_CODE);
            message.AddFormatted(u"0x%1!08x!", exitCode);
        }
        else
            message.Reset(MSG_TRIGGER_EXIT_CODE_UNKNOWN);
    }
    else if (waitResult == WAIT_TIMEOUT)
        message.Reset(MSG_TRIGGER_TIMED_OUT);
    else
    {
        message.Reset(MSG_TRIGGER_WAIT_FAILED);
        message.AddFormatted(u"0x%1!08x!", GetLastError());
    }
}

void TriggerAction::OnWaitDone(DWORD)
{
}

VUnicodeString MakeCommandLine(const std::vector<VUnicodeString>& arguments)
{
    std::u16string line;
    for (size_t i = 0; i < arguments.size(); ++i)
    {
        const std::u16string_view argument(static_cast<const WCHAR*>(arguments[i]), arguments[i].GetLength());
        if (i == 0)
        {
            // The program's own word ends at the next quote: it is only ever quoted whole.
            const bool blank = argument.empty() || argument.find_first_of(u" \t") != std::u16string_view::npos;
            // A program /opt/my tool is wrapped in quotes, /opt/tool stays bare, and an empty name
            // becomes a pair of quotes so that it still counts as a word.
            line += blank ? u"\"" + std::u16string(argument) + u"\"" : std::u16string(argument);
            continue;
        }
        line += u' ';
        line += QuoteCommandLineArgument(argument);
    }
    return VUnicodeString(line.c_str());
}

TriggerCommandAction::TriggerCommandAction(const ActionInfoCommand& definition)
    : TriggerAction(definition), m_commandLine(definition.m_commandLine), m_launcher(nullptr)
{
}

TriggerCommandAction::~TriggerCommandAction()
{
    delete m_launcher;
}

int TriggerCommandAction::Run(const TriggerSubstitutions* substitutions, const WCHAR*, IReportMessageParams* result,
                              VUnicodeString* text, Trigger* sink)
{
    // Set before BeginRunAs, which finds the session through it and may clear it again.
    m_sink = sink;
    std::vector<VUnicodeString> arguments;
    m_text = substitutions->ExpandCommandLine(m_commandLine, arguments, false, true);
    *text = m_text;
    delete m_launcher;
    // The launcher has to exist before BeginRunAs, since ContinueRun may run on another thread at
    // once and treats a null launcher as a failure.
    m_launcher = new VProcessLauncher(MakeCommandLine(arguments));
    if (m_runAsDifferentUser)
    {
        const int status = BeginRunAs(result);
        // ContinueRun may be using the launcher by now, so it is left alone.
        if (status == Pending)
            return LeaveRunPending();
        if (status == Failed)
        {
            delete m_launcher;
            m_launcher = nullptr;
            return Failed;
        }
    }
    if (!StartProcess(*m_launcher, result))
    {
        delete m_launcher;
        m_launcher = nullptr;
        return Failed;
    }
    return WatchProcess(m_launcher);
}

// Second half of Run, reached once the logon and environment are settled; a nonzero id says that
// one of them failed. Run has long returned, so results go through Complete instead of a return
// value.
void TriggerCommandAction::ContinueRun(IReportMessageParams* result)
{
    if (result->GetMessageId() != 0 || m_launcher == nullptr)
    {
        delete m_launcher;
        m_launcher = nullptr;
        Complete(Failed, result);
        return;
    }
    VReportMessageParams failure;
    if (!StartProcess(*m_launcher, &failure))
    {
        delete m_launcher;
        m_launcher = nullptr;
        CompleteStart(Failed, &failure);
        return;
    }
    CompleteStart(WatchProcess(m_launcher), &failure);
}

// The status is Done even after a timeout or a failed wait; the message tells them apart and the
// run goes on. Complete comes last because it may end the run and delete this action together with
// its trigger.
void TriggerCommandAction::OnWaitDone(DWORD waitResult)
{
    VReportMessageParams message;
    DescribeProcessWait(waitResult, m_launcher->ProcessInformation.hProcess, message);
    Complete(Done, &message);
}

TriggerAction* ActionInfoCommand::CreateAction() const
{
    return new TriggerCommandAction(*this);
}
