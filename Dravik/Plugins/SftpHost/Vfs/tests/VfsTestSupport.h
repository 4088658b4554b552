#pragma once
// What the file-system tests stand the file system on: the logon tests' server and session (a real settings
// record), a real user (the process's own account, or a throwaway account logged on through PAM), an owner that
// records the log events it is asked to post, the server's I/O completion port with a thread that runs its
// completions, its timer queue, and a trigger action kind that records the substitutions of every firing.
// Folders are made under the drive C: of the test's system root.

#include "LogonTestSupport.h"

#include "Vfs/VirtualFileSystemWin32.h"

#include "Server/Logon/LsaAuthPackage.h"

#include "Config/TriggerInfo.h"
#include "Config/VirtualRoot.h"
#include "Core/VAcl.h"
#include "Core/VCriticalSection.h"
#include "Core/VSid.h"
#include "Core/VUnicodeStringI.h"
#include "IO/VLogEvent.h"
#include "IO/VThreadPool.h"
#include "IO/VTimerQueue.h"
#include "Triggers/TriggerAction.h"
#include "Triggers/TriggerSubstitutions.h"

#include "TestAccount.h"
#include "TestSystemRoot.h"

#include "Win32/Win32.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One firing of a recorded trigger: its event's path and the file codes it was given.
struct RecordedFiring
{
    std::string path;
    std::map<std::string, std::string> codes; // "%R" -> "sftp"; a code the firing lacked is absent
};

// The actions of the tests record their firing instead of running anything.
class RecordingAction final : public TriggerAction
{
public:
    explicit RecordingAction(const ActionInfo& definition) : TriggerAction(definition) {}

    static std::vector<RecordedFiring>& Firings()
    {
        static std::vector<RecordedFiring> firings;
        return firings;
    }

    static std::mutex& Lock()
    {
        static std::mutex lock;
        return lock;
    }

    int Run(const TriggerSubstitutions* substitutions, const WCHAR* path, IReportMessageParams*,
            VUnicodeString* text, Trigger*) override
    {
        RecordedFiring firing;
        firing.path = Utf16ToUtf8(path);
        for (const char16_t* code : {u"%R", u"%P", u"%O", u"%C", u"%B", u"%E"})
            if (const WCHAR* value = substitutions->Find(code))
                firing.codes[Utf16ToUtf8(code)] = Utf16ToUtf8(value);
        *text = u"record";
        std::lock_guard<std::mutex> guard(Lock());
        Firings().push_back(firing);
        return Done;
    }
};

// A definition whose action is made by the test: Action is the run-time kind.
template <class Action>
class TestActionInfo final : public ActionInfo
{
public:
    TestActionInfo() : ActionInfo(u"Command") {}
    ActionInfo* Clone() const override { return new TestActionInfo(*this); }
    VUnicodeString GetDescription() const override { return VUnicodeString(u"test"); }
    TriggerAction* CreateAction() const override { return new Action(*this); }
    bool Save(VProfileKey&, IRandomSource*, bool) const override { return true; }
};

// The owner of the file system: the session's user, session and settings, and a record of the posted events.
class VfsTestOwner final : public VUnknown<IVirtualFileSystemConfig>
{
public:
    struct Posted
    {
        DWORD id;
        int topic;
        std::string text;
        std::string uriStem;
    };

    VfsTestOwner(LogonTestServer& server, IClientSession* session) : m_server(server), m_session(session) {}

    bool GetUser(IUser** user) override { return m_session->GetUser(user); }
    IClientSession* GetClientSession() override
    {
        m_session->AddRef();
        return m_session;
    }
    CorvaneConfig* GetConfiguration() override { return m_server.GetConfiguration(); }
    void LogEvent(VLogEvent* event) override
    {
        IReportMessageParams* message = event->GetMessage();
        VUnicodeStringI uriStem;
        event->GetUriStem(&uriStem);
        std::lock_guard<std::mutex> guard(m_lock);
        m_posted.push_back({message != nullptr ? message->GetMessageId() : 0, event->GetTopic(),
                            message != nullptr ? Utf16ToUtf8(message->GetTextOneLine()) : std::string(),
                            Utf16ToUtf8(static_cast<const WCHAR*>(uriStem))});
        if (message != nullptr)
            message->Release();
    }

    std::vector<Posted> PostedEvents()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        return m_posted;
    }

private:
    LogonTestServer& m_server;
    IClientSession* m_session;
    std::mutex m_lock;
    std::vector<Posted> m_posted;
};

// A root access list granting Everyone the rights (owned by Everyone: an access check needs an owner and group).
inline VSecurityDescriptor GrantEveryone(DWORD rights)
{
    VSid everyone(SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID);
    VAcl acl;
    acl.GrantSid(everyone.Get(), rights, 0);
    VSecurityDescriptor descriptor;
    descriptor.SetOwner(everyone.Get());
    descriptor.SetGroup(everyone.Get());
    descriptor.SetDacl(acl.Get());
    return descriptor;
}

class VfsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        {
            std::lock_guard<std::mutex> guard(RecordingAction::Lock());
            RecordingAction::Firings().clear();
        }
        m_port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
        m_server.SetIoCompletionPort(m_port);
        m_timers = new VTimerQueueWin32;
        m_server.SetTimerQueue(m_timers);
        m_completions = std::thread([this] { RunCompletions(); });
        m_lock = new VCriticalSection;
        // The defaults hold an unrestricted root; each test says which roots it has.
        m_server.Config().m_virtualRoots.GetValue().clear();
        // Each test starts from an empty drive C:, also when the tests of a process run one after another.
        m_drive = TestSystemRoot() + "/drive_c";
        std::filesystem::remove_all(m_drive);
        std::filesystem::create_directories(m_drive);
    }

    void TearDown() override
    {
        if (m_fileSystem != nullptr)
            m_fileSystem->Release();
        if (m_owner != nullptr)
            m_owner->Release();
        if (m_session != nullptr)
            m_session->Release();
        if (m_user != nullptr)
            m_user->Release();
        m_lock->Release();
        PostQueuedCompletionStatus(m_port, 0, 0, nullptr);
        m_completions.join();
        m_timers->Stop();
        m_server.SetTimerQueue(nullptr);
        m_timers->Release();
        m_server.SetIoCompletionPort(nullptr);
        CloseHandle(m_port);
    }

    // The process's own account as the session's user.
    void UseProcessAccount()
    {
        m_user = new VUserWin32(7, m_lock);
        // The process's logon is every process of the machine: nothing of it may end with the user object.
        m_user->SetEndProcessesAtLogoff(false);
        ASSERT_TRUE(m_user->ResolveUserName(u"root", nullptr));
        HANDLE token = nullptr;
        ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &token));
        m_user->SetToken(token, TokenStrengthMsv1_0);
    }

    // A throwaway account, logged on with its password, as the session's user.
    bool UseAccount(const TestAccount& account)
    {
        m_user = new VUserWin32(7, m_lock);
        if (!m_user->ResolveUserName(VUnicodeString(account.Name().c_str()), nullptr))
            return false;
        LsaMsPasswordPackage package("DravikS", nullptr, m_user);
        return package.IsValid() &&
               package.LogonUserWithPassword("test", VUnicodeString(account.Password().c_str()));
    }

    // A folder under the drive C: of the system root; its Linux path and its drive path.
    std::string MakeFolder(const std::string& relative)
    {
        const std::string folder = m_drive + "/" + relative;
        std::filesystem::create_directories(folder);
        return folder;
    }

    static std::string DrivePath(const std::string& relative)
    {
        std::string path = "C:\\" + relative;
        for (char& c : path)
            if (c == '/')
                c = '\\';
        return path;
    }

    void AddRoot(const WCHAR* alias, const std::string& relative, DWORD rights)
    {
        VirtualRoot root;
        root.m_alias = alias;
        root.m_path = VUnicodeString(Utf8ToUtf16(DrivePath(relative)).c_str());
        root.m_users.Set(GrantEveryone(rights));
        m_server.Config().m_virtualRoots.GetValue().push_back(root);
    }

    // Fires the "Command" action of every listed event for every user and root.
    void RecordEvents(std::initializer_list<const WCHAR*> events)
    {
        for (const WCHAR* event : events)
        {
            auto* definition = new TriggerInfo(nullptr);
            definition->m_enabled = 1;
            definition->m_fireForAll = 1;
            definition->AddAction(new TestActionInfo<RecordingAction>);
            m_server.Config().m_triggers.GetValue().Add(event, definition);
        }
    }

    // The file system of a session of the user, configured; false with the error when it refused.
    bool Configure(VReportMessageParams& error)
    {
        m_session = new LogonTestSession(m_server, m_user);
        m_owner = new VfsTestOwner(m_server, m_session);
        m_fileSystem = new VirtualFileSystemWin32;
        m_fileSystem->ClearMultipleRootsSupported();
        return m_fileSystem->Configure(m_owner, error);
    }

    static std::vector<RecordedFiring> Firings()
    {
        std::lock_guard<std::mutex> guard(RecordingAction::Lock());
        return RecordingAction::Firings();
    }

    static void WriteText(const std::string& path, const char* text)
    {
        std::ofstream(path, std::ios::app) << text;
    }

    LogonTestServer m_server;
    ISynchObject* m_lock = nullptr;
    VUserWin32* m_user = nullptr;
    LogonTestSession* m_session = nullptr;
    VfsTestOwner* m_owner = nullptr;
    VirtualFileSystemWin32* m_fileSystem = nullptr;
    std::string m_drive;

private:
    // The server's I/O completion threads: each key is the routine that finishes the operation.
    void RunCompletions()
    {
        for (;;)
        {
            DWORD bytes = 0;
            ULONG_PTR key = 0;
            OVERLAPPED* overlapped = nullptr;
            const BOOL ok = GetQueuedCompletionStatus(m_port, &bytes, &key, &overlapped, INFINITE);
            if (key == 0)
                return;
            reinterpret_cast<CompletionHandler>(key)(ok ? 0 : GetLastError(), bytes, overlapped);
        }
    }

    HANDLE m_port = nullptr;
    VTimerQueueWin32* m_timers = nullptr;
    std::thread m_completions;
};
