/*
 * Copies or moves the event's file into a configured folder, on a thread of its own and as another
 * user where asked. Run expands the names, creates the CopyMoveThread and, unless a logon is
 * pending, starts it through StartThread; after a logon ContinueRun does that instead. When the
 * action is waited for, OnWaitDone reads the thread's result and completes the action. Otherwise
 * the thread finishes alone and its result is not reported.
 */
#include "Triggers/TriggerFileOpsAction.h"

#include "Triggers/Trigger.h"
#include "Triggers/TriggerSubstitutions.h"

#include "TriggersMessages.h"

#include "Server/IServerWin32.h"

#include "Config/TriggerInfo.h"
#include "Core/VPath.h"
#include "Core/VThread.h"
#include "IO/VThreadPool.h"

#include "Win32/Confinement.h"
#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Paths.h"
#include "Win32/Text.h"

#include <string>

namespace
{
VUnicodeString ErrorText(DWORD error)
{
    VReportMessageParams message(error);
    return VUnicodeString(message.GetTextOneLine());
}

// A name that would leave the destination folder: absolute, on a drive, or with a ".." step.
bool LeavesFolder(const VUnicodeString& name)
{
    if (name.IsEmpty())
        return false;
    // The colon test also catches a drive without a slash, such as C:x.
    if (name[0] == u'/' || name[0] == u'\\' || (name.GetLength() >= 2 && name[1] == u':'))
        return true;
    size_t start = 0;
    // Runs one past the last character so that the final step is checked as well. In a/../b the
    // steps are a, then .., which is refused; a..b is a single step and passes.
    for (size_t i = 0; i <= name.GetLength(); ++i)
    {
        if (i < name.GetLength() && name[i] != u'/' && name[i] != u'\\')
            continue;
        if (name.Mid(start, i - start) == u"..")
            return true;
        start = i + 1;
    }
    return false;
}
}

// Keeps its own copies of the texts and its own reference to the user, so it does not depend on
// the action. No lock guards its members: SetRunAsUser belongs before Start, and GetResult after
// the thread has ended.
class TriggerFileOpsAction::CopyMoveThread : public VUnknown<IUnknown>
{
public:
    CopyMoveThread(const VUnicodeString& folder, const WCHAR* source, const VUnicodeString& fileName, bool overwrite,
                   bool move, const VUnicodeString& event)
        : m_thread(new VThread), m_folder(folder), m_source(source), m_fileName(fileName), m_overwrite(overwrite),
          m_move(move), m_event(event), m_user(nullptr)
    {
    }

    // Missing settings are found here, on the caller's thread, so they fail the action itself
    // instead of ending up in the thread's result.
    bool Start(IReportMessageParams* result)
    {
        if (m_source.IsEmpty())
        {
            result->Reset(MSG_FILEOP_NO_SOURCE);
            result->AddString(m_event);
            return false;
        }
        if (m_folder.IsEmpty())
        {
            result->Reset(MSG_FILEOP_NO_FOLDER);
            return false;
        }
        // With no name configured the file keeps its own: /in/a.txt is written as a.txt.
        if (m_fileName.IsEmpty())
        {
            VUnicodeString folder;
            VSplitDirectoryAndName(m_source, folder, m_fileName);
        }
        // The thread's own reference, dropped in ThreadProc. It allows StartThread to release the
        // object right after a start that nobody waits for.
        AddRef();
        if (m_thread->Start(&CopyMoveThread::ThreadProc, this, 0, 0))
            return true;
        result->Reset(GetLastError());
        Release();
        return false;
    }

    void SetRunAsUser(IUser* user)
    {
        if (user != nullptr)
            user->AddRef();
        if (m_user != nullptr)
            m_user->Release();
        m_user = user;
    }

    HANDLE GetThreadHandle()
    {
        return m_thread->GetHandle();
    }

    VReportMessageParams GetResult() const
    {
        return m_result;
    }

private:
    ~CopyMoveThread() override
    {
        if (m_user != nullptr)
            m_user->Release();
        m_thread->Release();
    }

    static unsigned int ThreadProc(void* argument)
    {
        auto* self = static_cast<CopyMoveThread*>(argument);
        // The exit code only tells success from failure; the details are in m_result, which
        // OnWaitDone reads.
        const unsigned int exitCode = self->CopyOrMove() ? 0 : 2;
        self->Release();
        return exitCode;
    }

    // Returns false so that callers can report and leave in one statement. The error comes in by
    // value because building the message could change the last error.
    bool Fail(DWORD messageId, const WCHAR* subject, DWORD error)
    {
        m_result.Reset(messageId);
        m_result.AddString(subject);
        m_result.AddString(ErrorText(error));
        return false;
    }

    bool CopyOrMove()
    {
        // Paths are shown, and handed on, in the machine's own form.
        VUnicodeString joined(m_folder);
        joined += u'/';
        joined += m_fileName;
        // Checked on the name alone, before any file is touched, since in the joined path a ..
        // step could no longer be told from one in the configured folder.
        if (LeavesFolder(m_fileName))
            return Fail(MSG_FILEOP_COPY, joined, ERROR_INVALID_NAME);
        const VUnicodeString target = LinuxForm(joined);
        VUnicodeString targetFolder;
        VUnicodeString targetName;
        VSplitDirectoryAndName(target, targetFolder, targetName);
        // When the user cannot be impersonated the copy is given up, not done under the service's
        // account.
        if (m_user != nullptr && !m_user->Impersonate())
        {
            VUnicodeString account;
            m_user->GetAccountName(account);
            return Fail(MSG_FILEOP_IMPERSONATE, account, GetLastError());
        }
        const bool done = CopyAsCaller(target, targetFolder);
        // Reached after success and failure alike. CopyAsCaller has stored its error by then, so
        // reverting cannot disturb it.
        if (m_user != nullptr)
            m_user->RevertToSelf();
        return done;
    }

    static VUnicodeString LinuxForm(const VUnicodeString& path)
    {
        std::string linux;
        // A path that cannot be converted is used as it was given.
        if (Platform::ToLinuxPath(std::u16string_view(path, path.GetLength()), linux) != ERROR_SUCCESS)
            return path;
        return VUnicodeString(Utf8ToUtf16(linux).c_str());
    }

    bool CopyAsCaller(const VUnicodeString& target, const VUnicodeString& targetFolder)
    {
        // Whoever may write a folder on the way could plant a link there: the target's folder (made where
        // missing) and the source's folder are reached without following a link of one account towards what is
        // not its own, and every path below stays beneath them.
        VUnicodeString sourceFolder;
        VUnicodeString sourceName;
        VSplitDirectoryAndName(m_source, sourceFolder, sourceName);
        // The scope has to live until the copy and the delete are done. Error 0 belongs to the
        // target's folder, error 1 to the source's.
        Platform::ConfinementScope scope(Platform::ConfinementScope::SafeReach {}, targetFolder, sourceFolder, true);
        if (scope.GetError(0) != ERROR_SUCCESS)
            return Fail(MSG_FILEOP_CREATE_FOLDER, targetFolder, scope.GetError(0));
        if (scope.GetError(1) != ERROR_SUCCESS)
            return Fail(MSG_FILEOP_COPY, target, scope.GetError(1));
        // The source is a user's file: copying with the service's own rights, a link planted in its place would
        // hand the user a copy of whatever it points at.
        const DWORD flags =
            (m_overwrite ? 0 : COPY_FILE_FAIL_IF_EXISTS) | (m_user == nullptr ? COPY_FILE_COPY_SYMLINK : 0);
        // Without overwrite and without a user both flags are set; with both, neither is, and an
        // existing target is replaced.
        if (!CopyFileExW(m_source, target, nullptr, nullptr, nullptr, flags))
            return Fail(MSG_FILEOP_COPY, target, GetLastError());
        // A move is a copy followed by a delete, so the source goes only once the target is
        // written. If the delete fails, both files remain and the operation counts as failed.
        if (m_move && !DeleteFileW(m_source))
            return Fail(MSG_FILEOP_DELETE, m_source, GetLastError());
        return true;
    }

    IThread* m_thread;
    VUnicodeString m_folder;
    VUnicodeString m_source;
    VUnicodeString m_fileName;
    bool m_overwrite;
    bool m_move;
    // The thread may outlive its trigger when nobody waits for it.
    VUnicodeString m_event;
    IUser* m_user;
    VReportMessageParams m_result;
};

TriggerFileOpsAction::TriggerFileOpsAction(const ActionInfoFileOps& definition)
    : TriggerAction(definition), m_overwrite(definition.m_overwrite), m_operation(definition.m_operation),
      m_destinationFolder(definition.m_destinationFolder), m_destinationFilename(definition.m_destinationFilename),
      m_thread(nullptr)
{
}

TriggerFileOpsAction::~TriggerFileOpsAction()
{
    if (m_thread != nullptr)
        m_thread->Release();
}

int TriggerFileOpsAction::Run(const TriggerSubstitutions* substitutions, const WCHAR* path,
                              IReportMessageParams* result, VUnicodeString* text, Trigger* sink)
{
    m_sink = sink;
    const VUnicodeString fileName = substitutions->ExpandText(m_destinationFilename, true);
    const VUnicodeString folder = substitutions->ExpandText(m_destinationFolder, true);
    const bool move = m_operation == u"Move";
    // Written before anything has happened, in the past tense of the later log line, for example:
    // Copied /in/a.txt to /out. The same text accompanies a failure.
    m_text.Format(u"%1 %2 to %3", move ? u"Moved" : u"Copied", path, static_cast<const WCHAR*>(folder));
    *text = m_text;
    if (m_thread != nullptr)
        m_thread->Release();
    // Created before BeginRunAs, because ContinueRun may come on another thread and fails when
    // there is no thread object to start.
    m_thread = new CopyMoveThread(folder, path, fileName, m_overwrite, move, sink->GetEvent());
    if (m_runAsDifferentUser)
    {
        const int status = BeginRunAs(result);
        if (status == Pending)
            return LeaveRunPending();
        if (status == Failed)
        {
            m_thread->Release();
            m_thread = nullptr;
            return Failed;
        }
        // BeginRunAs returned Done, so the user is known already; on the pending path ContinueRun
        // hands it over.
        m_thread->SetRunAsUser(m_runAsUser);
    }
    return StartThread(result);
}

// Returns Failed with the reason in result, Done when nobody waits, or Pending when OnWaitDone is
// to follow.
int TriggerFileOpsAction::StartThread(IReportMessageParams* result)
{
    if (!m_thread->Start(result))
    {
        m_thread->Release();
        m_thread = nullptr;
        return Failed;
    }
    if (m_wait == 0)
    {
        m_thread->Release();
        m_thread = nullptr;
        return Done;
    }
    // The action keeps m_thread while waiting, as OnWaitDone takes the outcome from it. An m_wait
    // of 5 is passed as 5000.
    GetServerWin32()->GetWorkerThreadPool()->WaitForHandle(m_thread->GetThreadHandle(),
                                                           static_cast<LONG>(m_wait * 1000),
                                                           [this](DWORD waitResult) { OnWaitDone(waitResult); });
    return Pending;
}

void TriggerFileOpsAction::ContinueRun(IReportMessageParams* result)
{
    // A nonzero id means that the logon or the environment failed, so the prepared thread is
    // dropped without being started.
    if (result->GetMessageId() != 0 || m_thread == nullptr)
    {
        if (m_thread != nullptr)
            m_thread->Release();
        m_thread = nullptr;
        Complete(Failed, result);
        return;
    }
    m_thread->SetRunAsUser(m_runAsUser);
    VReportMessageParams failure;
    // StartThread may return Pending, in which case CompleteStart does nothing and the completion
    // is left to OnWaitDone.
    CompleteStart(StartThread(&failure), &failure);
}

void TriggerFileOpsAction::OnWaitDone(DWORD waitResult)
{
    VReportMessageParams message;
    if (waitResult == WAIT_OBJECT_0)
    {
        // Read only in this branch, where the thread has ended. After a timeout it may still be
        // writing its result.
        VReportMessageParams outcome = m_thread->GetResult();
        message.Reset(MSG_FILEOP_RESULT);
        message.AddFormatted(u"0x%1!08x!", outcome.GetMessageId());
        message.AddString(outcome.GetTextOneLine());
    }
    else if (waitResult == WAIT_TIMEOUT)
        message.Reset(MSG_TRIGGER_TIMED_OUT);
    else
    {
        message.Reset(MSG_TRIGGER_WAIT_FAILED);
        message.AddFormatted(u"0x%1!08x!", GetLastError());
    }
    // The status is Done even when the copy failed, and the message carries that outcome. This
    // call may delete the action, so it stays last.
    Complete(Done, &message);
}

TriggerAction* ActionInfoFileOps::CreateAction() const
{
    return new TriggerFileOpsAction(*this);
}
