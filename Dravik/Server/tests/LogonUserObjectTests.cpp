// The user object with real accounts and real logon tokens: name resolution and the identity reset, token
// strength, nested impersonation, the end of a logon session's processes at the final release, and the profile,
// environment and home folder loaded on the worker pool and shared by the logons of one account.

#include "LogonTestSupport.h"

#include "Server/Logon/LsaAuthPackage.h"

#include "TestAccount.h"
#include "WaitUntil.h"

#include "Core/VSid.h"
#include "IO/VThreadPool.h"
#include "SSH2/PublicKey.h"

#include "Win32/Win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace
{
// Records the one answer of an environment load.
class RecordingEnvironmentSink final : public VUnknown<IUserEnvironmentSink>
{
public:
    void OnUserEnvironment(IReportMessageParams* result, IUserEnvironment* environment, DWORD value) override
    {
        m_resultId = result->GetMessageId();
        m_environment = environment;
        m_value = value;
        m_calls.fetch_add(1);
    }

    std::atomic<int> m_calls {0};
    DWORD m_resultId = 0xFFFFFFFF;
    IUserEnvironment* m_environment = nullptr;
    DWORD m_value = 0;
};

class LogonUserObject : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_lock = new VCriticalSection();
        m_user = new VUserWin32(7, m_lock);
    }

    void TearDown() override
    {
        if (m_user != nullptr)
            m_user->Release();
        m_lock->Release();
    }

    // A password logon of the account into the user object (MSV1_0 through PAM).
    bool LogOn(VUserWin32* user, const TestAccount& account)
    {
        LsaMsPasswordPackage package("DravikS", nullptr, user);
        return package.IsValid() &&
               package.LogonUserWithPassword("test", VUnicodeString(account.Password().c_str()));
    }

    LogonTestServer m_server;
    ISynchObject* m_lock = nullptr;
    VUserWin32* m_user = nullptr;
};

TEST_F(LogonUserObject, ANewNameLeavesNothingOfTheOldIdentity)
{
    EXPECT_TRUE(m_user->ResolveUserName(u"root", nullptr));
    EXPECT_FALSE(m_user->ResolveUserName(u"root", nullptr));
    ASSERT_TRUE(m_user->HasTokenUserSid());
    VUnicodeString account;
    m_user->GetAccountName(account);
    EXPECT_EQ(account, VJoinAccountName(VGetAccountDomainName(), VUnicodeString(u"root")));
    m_user->SetPublicKey(SSH2::PublicKey::Create("ssh-rsa"));

    EXPECT_TRUE(m_user->ResolveUserName(u"dvt-nobody-here", nullptr));
    EXPECT_FALSE(m_user->HasTokenUserSid());
    EXPECT_EQ(m_user->GetPublicKey(), nullptr);
    EXPECT_FALSE(m_user->IsUserDatabaseUser());
    EXPECT_EQ(m_user->GetUserDatabaseGroupCount(), 0u);
}

TEST_F(LogonUserObject, KeepsOnlyTheStrongestTokenAndNestsImpersonation)
{
    if (!TestAccount::Available())
        GTEST_SKIP() << "needs root and the account tools";
    TestPamService pam;
    TestAccount first;
    TestAccount second;
    ASSERT_TRUE(first.Made() && second.Made());
    ASSERT_TRUE(m_user->ResolveUserName(VUnicodeString(first.Name().c_str()), nullptr));
    ASSERT_TRUE(LogOn(m_user, first));
    const HANDLE strong = m_user->GetToken();
    ASSERT_NE(strong, nullptr);

    // A weaker token is closed and the held one stays.
    HANDLE weaker = nullptr;
    ASSERT_TRUE(DuplicateToken(strong, SecurityImpersonation, &weaker));
    m_user->SetToken(weaker, TokenStrengthKerberos);
    EXPECT_EQ(m_user->GetToken(), strong);

    ASSERT_TRUE(m_user->Impersonate());
    ASSERT_TRUE(m_user->Impersonate());
    auto* other = new VUserWin32(8, m_lock);
    ASSERT_TRUE(other->ResolveUserName(VUnicodeString(second.Name().c_str()), nullptr));
    ASSERT_TRUE(LogOn(other, second));
    EXPECT_FALSE(other->Impersonate());
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_IMPERSONATION_LEVEL));
    EXPECT_TRUE(m_user->RevertToSelf());
    // Still the account after the inner revert: what it creates is its own.
    const std::string probe = first.Home() + "/probe";
    std::ofstream(probe) << "x";
    struct stat info {};
    ASSERT_EQ(stat(probe.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, first.Uid());
    EXPECT_TRUE(m_user->RevertToSelf());
    EXPECT_TRUE(other->Impersonate());
    EXPECT_TRUE(other->RevertToSelf());
    other->Release();
}

TEST_F(LogonUserObject, TheFinalReleaseEndsTheLogonsProcessesUnlessTold)
{
    if (!TestAccount::Available())
        GTEST_SKIP() << "needs root and the account tools";
    TestPamService pam;
    TestAccount account;
    ASSERT_TRUE(account.Made());
    for (const bool end : {true, false})
    {
        SCOPED_TRACE(end);
        auto* user = new VUserWin32(9, m_lock);
        ASSERT_TRUE(user->ResolveUserName(VUnicodeString(account.Name().c_str()), nullptr));
        ASSERT_TRUE(LogOn(user, account));
        user->SetEndProcessesAtLogoff(end);
        STARTUPINFOW startup {};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION process {};
        std::u16string command = u"/bin/sleep 30";
        ASSERT_TRUE(CreateProcessAsUserW(user->GetToken(), nullptr, command.data(), nullptr, nullptr, FALSE, 0,
                                         nullptr, nullptr, &startup, &process));
        user->Release();
        EXPECT_EQ(WaitForSingleObject(process.hProcess, end ? 10000 : 300), end ? WAIT_OBJECT_0 : WAIT_TIMEOUT);
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, 10000);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
    }
}
}

namespace
{
TEST_F(LogonUserObject, TwoLogonsOfAnAccountShareOneLoadedProfileUntilBothEnd)
{
    if (!TestAccount::Available())
        GTEST_SKIP() << "needs root and the account tools";
    TestPamService pam(SessionRecording::On);
    TestAccount account;
    ASSERT_TRUE(account.Made());
    // One worker runs the packets in the order they were posted.
    auto* workers = new VThreadPool(1);
    ASSERT_TRUE(workers->Start());
    m_server.SetWorkerCompletionPort(workers->GetCompletionPort());

    VUserWin32* users[2] = {m_user, new VUserWin32(8, m_lock)};
    RecordingEnvironmentSink* sinks[2] = {new RecordingEnvironmentSink, new RecordingEnvironmentSink};
    for (int index = 0; index < 2; ++index)
    {
        ASSERT_TRUE(users[index]->ResolveUserName(VUnicodeString(account.Name().c_str()), nullptr));
        ASSERT_TRUE(LogOn(users[index], account));
    }
    // Both loads are asked for at once: the second takes the result of the first.
    for (int index = 0; index < 2; ++index)
        users[index]->LoadUserEnvironment(sinks[index], 40 + index);
    for (int index = 0; index < 2; ++index)
    {
        SCOPED_TRACE(index);
        ASSERT_TRUE(WaitUntil([&] { return sinks[index]->m_calls.load() == 1; }));
        EXPECT_EQ(sinks[index]->m_resultId, 0u);
        EXPECT_EQ(sinks[index]->m_environment, static_cast<IUserEnvironment*>(users[index]));
        EXPECT_EQ(sinks[index]->m_value, static_cast<DWORD>(40 + index));
    }
    EXPECT_EQ(pam.SessionOpens(account.Name()), 1);

    IUserEnvironment* environment = users[1]->GetUserEnvironment();
    ASSERT_NE(environment, nullptr);
    VUnicodeString value;
    ASSERT_TRUE(environment->GetEnvironmentVariable(u"dravik_pam_variable", value));
    EXPECT_EQ(value, VUnicodeString(u"from-pam"));
    EXPECT_FALSE(environment->GetEnvironmentVariable(u"DRAVIK_PAM", value));
    EXPECT_EQ(environment->FindEnvironmentVariable(u"NO_SUCH_VARIABLE"), nullptr);
    // No DRAVIK_HOME: the home folder of the logon profile.
    VUnicodeString home;
    environment->GetHomeDirectory(home);
    EXPECT_EQ(home, VUnicodeString(account.Home().c_str()));
    environment->Release();

    // The session stays open while one logon of the account remains, and closes on a worker after the last.
    users[0]->Release();
    m_user = nullptr;
    static std::atomic<bool> drained;
    drained = false;
    OVERLAPPED marker {};
    ASSERT_TRUE(PostQueuedCompletionStatus(workers->GetCompletionPort(), 0,
                                           reinterpret_cast<ULONG_PTR>(+[](DWORD, DWORD, OVERLAPPED*)
                                                                       { drained = true; }),
                                           &marker));
    ASSERT_TRUE(WaitUntil([] { return drained.load(); }));
    EXPECT_EQ(pam.SessionCloses(account.Name()), 0);
    users[1]->Release();
    EXPECT_TRUE(WaitUntil([&] { return pam.SessionCloses(account.Name()) == 1; }));
    for (RecordingEnvironmentSink* sink : sinks)
        sink->Release();
    workers->Stop(true);
    workers->Release();
    m_server.SetWorkerCompletionPort(nullptr);
}

TEST_F(LogonUserObject, AnEnvironmentLoadThatCannotBeQueuedIsAnsweredAtOnce)
{
    // No worker pool: the sink hears the failure on the calling thread, and nothing is left loaded.
    auto* sink = new RecordingEnvironmentSink;
    m_user->LoadUserEnvironment(sink, 5);
    EXPECT_EQ(sink->m_calls.load(), 1);
    EXPECT_NE(sink->m_resultId, 0u);
    EXPECT_EQ(sink->m_environment, nullptr);
    EXPECT_EQ(sink->m_value, 5u);
    EXPECT_EQ(m_user->GetUserEnvironment(), nullptr);
    sink->Release();
}
}
