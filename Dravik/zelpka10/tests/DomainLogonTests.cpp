// Logons of domain accounts through the package against real controllers of the test domain: the account read on a
// controller as the domain-controller user, its restrictions, failover to the second controller, controllers that
// cannot be reached or answer nothing useful, and the domain-controller user's settings.
//
// The package names accounts through NSS, so each test runs again in a child process with the domain's accounts
// in its name service (nss_wrapper); the parent only reports the child's result.

#include "PackageFixture.h"

#include "zelpka10Messages.h"

#include "DomainController.h"
#include "DomainMembership.h"
#include "TestSystemRoot.h"
#include "WaitUntil.h"

#include "Core/VBlowfishString.h"

#include "FakeController.h"

#include <chrono>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace
{
std::string ProtectedText(const std::string& plain)
{
    VBlowfishString secret;
    secret.Set(Utf8ToUtf16(plain).c_str());
    const VUnicodeString stored = secret.Encrypt();
    return Utf16ToUtf8(std::u16string_view(static_cast<const WCHAR*>(stored), stored.GetLength()));
}

class DomainLogon : public Package
{
protected:
    void SetUp() override
    {
        if (!DomainController::Available())
            GTEST_SKIP() << "needs root and the domain controller's programs";
        std::string error;
        ASSERT_FALSE(DomainController::Provisioned(error).empty()) << error;
        if (std::getenv("DRAVIK_DOMAIN_NAME_SERVICE") == nullptr)
        {
            RunInChild();
            return;
        }
        ASSERT_TRUE(JoinTestDomain());
        m_domainSid = DomainController::DomainSid(error);
        m_dc1 = std::make_unique<DomainController>(fs::path(TestSystemRoot()) / "dc1", "dc1");
        m_dc2 = std::make_unique<DomainController>(fs::path(TestSystemRoot()) / "dc2", "dc2");
        ASSERT_TRUE(m_dc1->Start(error)) << error;
        // The settings are there before the package starts watching them.
        SetSetting(u"Log Topic Debug Level", 2);
        SetSetting(u"Enable Domain Controller User", ControllerUserEnabled() ? 1 : 0);
        SetSetting(u"Domain Controller Username", ProtectedText("DRAVIKTEST\\reader"));
        SetSetting(u"Domain Controller Password", ProtectedText(DomainController::kPassword));
        ApplyPackageSettings();
        Package::SetUp();
    }
    void TearDown() override
    {
        if (!m_inChild)
            Package::TearDown();
    }

    virtual bool ControllerUserEnabled() const { return true; }

    // True in the parent: the test ran in the child, whose result is already reported.
    bool Parent() const { return m_inChild; }

    // A logon of a domain account by its record, as the server submits it (named DOMAIN\\user unless a name is
    // given).
    LogonResult LogonOf(const std::string& user, const std::string& name = {})
    {
        const unsigned rid = DomainController::Rid(user);
        EXPECT_NE(rid, 0u) << user;
        PSID sid = nullptr;
        EXPECT_TRUE(ConvertStringSidToSidW(Utf8ToUtf16(m_domainSid + "-" + std::to_string(rid)).c_str(), &sid));
        const std::vector<BYTE> bytes(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
        LocalFree(sid);
        return Logon(Record(1, name.empty() ? "DRAVIKTEST\\" + user : name, bytes));
    }

    // A logon after a change of the settings: the package's reload of its destinations takes the test's own away,
    // so it is put back first.
    LogonResult LogonAfterChange(const std::string& user)
    {
        if (PackageRouter().GetDestinationCount() == 0)
            PackageRouter().AddDestination(&m_log);
        return LogonOf(user);
    }

    // Frees what a logon left, as the authority would.
    void End(LogonResult& r)
    {
        free(r.profile);
        if (r.record != nullptr)
        {
            CountedFree(r.record);
            LogonTerminated(&r.logonId);
        }
    }

    // How many lines of the controller's authentication audit hold the text.
    static int AuditLines(const DomainController& controller, const std::string& text)
    {
        const std::string log = controller.Log();
        int count = 0;
        for (size_t at = log.find("Auth: [LDAP,simple bind"); at != std::string::npos;
             at = log.find("Auth: [LDAP,simple bind", at + 1))
            count += log.substr(at, log.find('\n', at) - at).find(text) != std::string::npos ? 1 : 0;
        return count;
    }

    std::string m_domainSid;
    std::unique_ptr<DomainController> m_dc1;
    std::unique_ptr<DomainController> m_dc2;

private:
    void RunInChild()
    {
        m_inChild = true;
        // The name service's files are read by every account the child's threads act as.
        fs::permissions(TestSystemRoot(), fs::perms(0711));
        const std::vector<std::string> nameService = DomainNameService(fs::path(TestSystemRoot()) / "nss");
        ASSERT_FALSE(nameService.empty());
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0)
        {
            for (const std::string& entry : nameService)
                putenv(strdup(entry.c_str()));
            setenv("DRAVIK_DOMAIN_NAME_SERVICE", "1", 1);
            execl("/proc/self/exe", "zelpka10Tests", filter.c_str(), static_cast<char*>(nullptr));
            _exit(91);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the test failed in its child (output above)";
    }

    bool m_inChild = false;
};

TEST_F(DomainLogon, AnAccountIsReadOnItsControllerAsTheControllerUserAndCarriesItsDomainGroups)
{
    if (Parent())
        return;
    LogonResult r = LogonOf("alice");
    ASSERT_EQ(r.status, STATUS_SUCCESS) << std::hex << r.subStatus;
    EXPECT_EQ(r.account, "alice");
    ASSERT_NE(r.record, nullptr);
    EXPECT_EQ(SidText(r.record->User.User.Sid), m_domainSid + "-" + std::to_string(DomainController::Rid("alice")));
    EXPECT_EQ(SidText(r.record->PrimaryGroup.PrimaryGroup), m_domainSid + "-513");
    const std::string testers = m_domainSid + "-" + std::to_string(DomainController::Rid("Dravik Testers"));
    bool inTesters = false;
    for (DWORD i = 0; i < r.record->Groups->GroupCount; ++i)
        inTesters = inTesters || SidText(r.record->Groups->Groups[i].Sid) == testers;
    EXPECT_TRUE(inTesters) << testers;
    const auto* profile = static_cast<MSV1_0_INTERACTIVE_PROFILE*>(r.profile);
    ASSERT_NE(profile, nullptr);
    EXPECT_EQ(Utf16ToUtf8(std::u16string_view(profile->LogonServer.Buffer, profile->LogonServer.Length / 2)),
              "\\\\dc1.draviktest.lan");
    End(r);

    // The service's own read is refused; the controller user's logon and its read are what the controller saw.
    EXPECT_NE(m_log.Text(MSG_LSA_USER_READ_FAILED).find("DRAVIKTEST\\alice"), std::string::npos);
    EXPECT_NE(m_log.Text(MSG_LSA_USING_CONTROLLER)
                  .find("Using Domain Controller \\\\dc1.draviktest.lan to retrieve user information for DRAVIKTEST\\alice"),
              std::string::npos)
        << m_log.Text(MSG_LSA_USING_CONTROLLER);
    EXPECT_NE(m_log.Text(MSG_LSA_DC_USER_LOGGED_ON).find("(Domain=DRAVIKTEST, User=reader)"), std::string::npos);
    EXPECT_NE(m_log.Text(MSG_LSA_DC_USER_IMPERSONATED).find("DRAVIKTEST\\reader"), std::string::npos);
    // Every bind the controller saw was the controller user's: its logon, the account's read and its groups'.
    const int binds = AuditLines(*m_dc1, "");
    EXPECT_GE(binds, 3) << m_dc1->Log();
    EXPECT_EQ(AuditLines(*m_dc1, "status [NT_STATUS_OK]"), binds) << m_dc1->Log();
    EXPECT_EQ(AuditLines(*m_dc1, "became [DRAVIKTEST]\\[reader]"), binds) << m_dc1->Log();

    // The thread is itself again after the logon.
    HANDLE token = nullptr;
    EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));

    // The next logon of the domain takes the cached token (the user does not log on again), on a thread that
    // impersonates another account: that account is the thread's again at the end.
    HANDLE erin = nullptr;
    ASSERT_TRUE(LogonUserW(u"erin", u"DRAVIKTEST", Utf8ToUtf16(DomainController::kPassword).c_str(),
                           LOGON32_LOGON_NETWORK_CLEARTEXT, LOGON32_PROVIDER_DEFAULT, &erin))
        << GetLastError();
    ASSERT_TRUE(ImpersonateLoggedOnUser(erin));
    r = LogonOf("alice");
    EXPECT_EQ(r.status, STATUS_SUCCESS) << std::hex << r.subStatus;
    End(r);
    ASSERT_TRUE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token));
    BYTE user[256];
    DWORD length = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &length));
    EXPECT_EQ(SidText(reinterpret_cast<TOKEN_USER*>(user)->User.Sid),
              m_domainSid + "-" + std::to_string(DomainController::Rid("erin")));
    CloseHandle(token);
    RevertToSelf();
    CloseHandle(erin);
    EXPECT_EQ(m_log.Count(MSG_LSA_DC_USER_LOGGED_ON), 1);
    EXPECT_GT(AuditLines(*m_dc1, "became [DRAVIKTEST]\\[reader]"), binds);

    // Named by its principal name, the account is found through the domain's DNS name and keeps that form.
    r = LogonOf("alice", "alice@draviktest.lan");
    EXPECT_EQ(r.status, STATUS_SUCCESS) << std::hex << r.subStatus;
    End(r);
    EXPECT_NE(m_log.Text(MSG_LSA_USING_CONTROLLER)
                  .find("Using Domain Controller \\\\dc1.draviktest.lan to retrieve user information for "
                        "alice@draviktest.lan"),
              std::string::npos)
        << m_log.Text(MSG_LSA_USING_CONTROLLER);
}

TEST_F(DomainLogon, RestrictionsTheControllerHoldsRefuseWithTheirStatuses)
{
    if (Parent())
        return;
    // Each case starts from an open account and sets one restriction.
    const std::string change = "dn: " + DomainController::UserDn("carol") + "\nchangetype: modify\n";
    const std::string open = change + "replace: userAccountControl\nuserAccountControl: 512\n-\n"
                                      "replace: accountExpires\naccountExpires: 0\n-\n"
                                      "replace: logonHours\n-\n"
                                      "replace: userWorkstations\n";
    const struct
    {
        const char* what;
        std::string restriction;
        NTSTATUS status;
    } cases[] = {
        {"open", "", STATUS_SUCCESS},
        {"disabled", "replace: userAccountControl\nuserAccountControl: 514\n", STATUS_ACCOUNT_DISABLED},
        {"expired", "replace: accountExpires\naccountExpires: 130000000000000000\n", STATUS_ACCOUNT_EXPIRED},
        {"no hour", "replace: logonHours\nlogonHours:: AAAAAAAAAAAAAAAAAAAAAAAAAAAA\n", STATUS_INVALID_LOGON_HOURS},
        {"other workstations", "replace: userWorkstations\nuserWorkstations: WS1,OTHER\n", STATUS_INVALID_WORKSTATION},
    };
    for (const auto& c : cases)
    {
        ASSERT_EQ(m_dc1->Modify(open), "") << c.what;
        if (!c.restriction.empty())
        {
            ASSERT_EQ(m_dc1->Modify(change + c.restriction), "") << c.what;
        }
        LogonResult r = LogonOf("carol");
        if (c.status == STATUS_SUCCESS)
        {
            EXPECT_EQ(r.status, STATUS_SUCCESS) << std::hex << r.subStatus;
            End(r);
            continue;
        }
        EXPECT_EQ(r.status, STATUS_LOGON_FAILURE) << c.what;
        EXPECT_EQ(r.subStatus, c.status) << c.what << std::hex << " " << r.subStatus;
        EXPECT_EQ(r.record, nullptr) << c.what;
        const std::string line = m_log.Text(MSG_LSA_NOT_ALLOWED);
        EXPECT_NE(line.find("DRAVIKTEST\\carol"), std::string::npos) << c.what << ": " << line;
        EXPECT_NE(line.find(Utf16ToUtf8(static_cast<const WCHAR*>(SystemText(static_cast<DWORD>(c.status))))),
                  std::string::npos)
            << c.what << ": " << line;
        End(r);
    }
}

TEST_F(DomainLogon, WithTheFirstControllerStoppedTheLogonFindsTheSecond)
{
    if (Parent())
        return;
    std::string error;
    ASSERT_TRUE(m_dc2->Start(error)) << error;
    LogonResult r = LogonOf("alice");
    ASSERT_EQ(r.status, STATUS_SUCCESS) << std::hex << r.subStatus;
    End(r);
    m_dc1->Stop();
    r = LogonOf("alice");
    ASSERT_EQ(r.status, STATUS_SUCCESS) << std::hex << r.subStatus;
    const auto* profile = static_cast<MSV1_0_INTERACTIVE_PROFILE*>(r.profile);
    EXPECT_EQ(Utf16ToUtf8(std::u16string_view(profile->LogonServer.Buffer, profile->LogonServer.Length / 2)),
              "\\\\dc2.draviktest.lan");
    End(r);
    EXPECT_NE(m_log.Text(MSG_LSA_CONTROLLER_FAILED)
                  .find("Domain Controller \\\\dc1.draviktest.lan failed to return user information for "
                        "DRAVIKTEST\\alice, looking for alternate controller"),
              std::string::npos)
        << m_log.Text(MSG_LSA_CONTROLLER_FAILED);
    EXPECT_NE(m_log.Text(MSG_LSA_CONTROLLER_ERROR).find("The error from \\\\dc1.draviktest.lan was: 0x000006ba"),
              std::string::npos)
        << m_log.Text(MSG_LSA_CONTROLLER_ERROR);
    EXPECT_NE(m_log.Text(MSG_LSA_USING_CONTROLLER).find("\\\\dc2.draviktest.lan"), std::string::npos);
}

TEST_F(DomainLogon, ControllersThatCannotBeReachedOrProvedEndTheLogonAndTheNextOneWorks)
{
    if (Parent())
        return;
    // None reachable: the search for another controller fails.
    m_dc1->Stop();
    LogonResult r = LogonOf("alice");
    EXPECT_EQ(r.status, STATUS_LOGON_FAILURE);
    EXPECT_EQ(r.subStatus, static_cast<NTSTATUS>(MSG_LSA_NO_DOMAIN_CONTROLLER)) << std::hex << r.subStatus;
    EXPECT_NE(m_log.Text(MSG_LSA_DSGETDCNAME_FAILED).find("Unable to locate a domain controller for domain DRAVIKTEST"),
              std::string::npos)
        << m_log.Text(MSG_LSA_DSGETDCNAME_FAILED);
    End(r);

    // A controller that answers but cannot prove its name (its authority is not the one configured) fails every
    // read: the eleventh failure ends the logon, after a back-off before each of the last ten searches.
    std::string error;
    ASSERT_TRUE(m_dc1->Start(error)) << error;
    ASSERT_TRUE(SetDomainSetting(u"Certificate Authorities", "/etc/ssl/certs/ca-certificates.crt"));
    const int backOffsBefore = m_log.Count(MSG_LSA_CONTROLLER_BACK_OFF);
    const auto start = std::chrono::steady_clock::now();
    r = LogonOf("alice");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.status, STATUS_LOGON_FAILURE);
    EXPECT_EQ(r.subStatus, static_cast<NTSTATUS>(MSG_LSA_NO_DOMAIN_CONTROLLER)) << std::hex << r.subStatus;
    EXPECT_NE(m_log.Text(MSG_LSA_NO_RESPONSIVE_CONTROLLER)
                  .find("Could not find a responsive domain controller for domain DRAVIKTEST"),
              std::string::npos);
    EXPECT_NE(m_log.Text(MSG_LSA_CONTROLLER_BACK_OFF).find("DC failed for User DRAVIKTEST\\alice; backing off for "),
              std::string::npos)
        << m_log.Text(MSG_LSA_CONTROLLER_BACK_OFF);
    // Exactly ten back-offs, of at least 100 ms each.
    EXPECT_EQ(m_log.Count(MSG_LSA_CONTROLLER_BACK_OFF) - backOffsBefore, 10);
    EXPECT_GE(took, std::chrono::milliseconds(1000));
    End(r);

    // The package goes on: with the controllers' own authority the next logon works.
    ASSERT_TRUE(SetDomainSetting(u"Certificate Authorities", DomainController::CertificateAuthority().string()));
    r = LogonOf("alice");
    EXPECT_EQ(r.status, STATUS_SUCCESS) << std::hex << r.subStatus;
    End(r);
}

TEST_F(DomainLogon, AControllerThatSaysNothingOrGarbageIsLeftForAnotherWithinSeconds)
{
    if (Parent())
        return;
    std::string error;
    ASSERT_TRUE(m_dc2->Start(error)) << error;
    for (const bool garbage : {false, true})
    {
        // dc1, the preferred controller, is the one the package knows when a listener takes its address.
        if (!m_dc1->Running())
        {
            ASSERT_TRUE(m_dc1->Start(error)) << error;
        }
        PDOMAIN_CONTROLLER_INFOW info = nullptr;
        ASSERT_EQ(DsGetDcNameW(nullptr, u"DRAVIKTEST", nullptr, nullptr, DS_IS_FLAT_NAME | DS_FORCE_REDISCOVERY, &info),
                  static_cast<DWORD>(ERROR_SUCCESS));
        EXPECT_EQ(Utf16ToUtf8(info->DomainControllerName), "\\\\dc1.draviktest.lan");
        NetApiBufferFree(info);
        m_dc1->Stop();
        FakeController fake("127.0.0.2", garbage);
        ASSERT_TRUE(fake.Listening());

        // It still accepts connections, so a new search would find it first again: the failed one is tried last.
        const auto start = std::chrono::steady_clock::now();
        LogonResult r = LogonOf("alice");
        EXPECT_EQ(r.status, STATUS_SUCCESS) << garbage << std::hex << " " << r.subStatus;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << garbage;
        const auto* profile = static_cast<MSV1_0_INTERACTIVE_PROFILE*>(r.profile);
        if (profile != nullptr)
        {
            EXPECT_EQ(Utf16ToUtf8(std::u16string_view(profile->LogonServer.Buffer, profile->LogonServer.Length / 2)),
                      "\\\\dc2.draviktest.lan");
        }
        End(r);
        EXPECT_NE(m_log.Text(MSG_LSA_CONTROLLER_FAILED).find("\\\\dc1.draviktest.lan"), std::string::npos) << garbage;
    }
}

// The package starts with the domain-controller user switched off.
class DomainLogonWithoutControllerUser : public DomainLogon
{
protected:
    bool ControllerUserEnabled() const override { return false; }
};

TEST_F(DomainLogonWithoutControllerUser, TheControllerUserFollowsItsSettings)
{
    if (Parent())
        return;
    // Off: the first logon learns that the domain needs the user, the later ones fail at once.
    LogonResult r = LogonOf("alice");
    EXPECT_EQ(r.subStatus, static_cast<NTSTATUS>(MSG_LSA_USER_INFO_FAILED)) << std::hex << r.subStatus;
    EXPECT_NE(m_log.Text(MSG_LSA_DC_USER_NOT_ENABLED).find("The domain controller user was not enabled"),
              std::string::npos);
    End(r);
    for (int i = 0; i < 2; ++i)
    {
        r = LogonOf("alice");
        EXPECT_EQ(r.subStatus, static_cast<NTSTATUS>(MSG_LSA_USER_INFO_FAILED)) << std::hex << r.subStatus;
        End(r);
    }
    EXPECT_EQ(m_log.Count(MSG_LSA_DC_USER_NOT_ENABLED), 1);
    EXPECT_EQ(m_log.Count(MSG_LSA_DC_USER_REQUIRED), 2);
    EXPECT_NE(m_log.Text(MSG_LSA_DC_USER_REQUIRED)
                  .find("There is no DC user configured, but domain DRAVIKTEST requires a DC user."),
              std::string::npos);

    // Switched on with a wrong password, once the package has seen the change: the controller refuses the user's
    // logon, and each logon tries it again.
    SetSetting(u"Domain Controller Password", ProtectedText("not the password"));
    SetSetting(u"Enable Domain Controller User", 1);
    ASSERT_TRUE(WaitUntil([&] {
        LogonResult attempt = LogonAfterChange("alice");
        End(attempt);
        return !m_log.Text(MSG_LSA_DC_USER_LOGON_FAILED).empty();
    }));
    EXPECT_NE(m_log.Text(MSG_LSA_DC_USER_LOGON_FAILED)
                  .find("Failed to retrieve a logon token for the domain controller user (Domain=DRAVIKTEST, "
                        "User=reader): "),
              std::string::npos)
        << m_log.Text(MSG_LSA_DC_USER_LOGON_FAILED);
    const int refusals = AuditLines(*m_dc1, "[DRAVIKTEST]\\[reader@draviktest.lan]");
    EXPECT_GE(refusals, 1) << m_dc1->Log();
    EXPECT_EQ(AuditLines(*m_dc1, "status [NT_STATUS_OK]"), 0) << m_dc1->Log();
    r = LogonAfterChange("alice");
    EXPECT_EQ(r.subStatus, static_cast<NTSTATUS>(MSG_LSA_USER_INFO_FAILED)) << std::hex << r.subStatus;
    End(r);
    EXPECT_EQ(AuditLines(*m_dc1, "[DRAVIKTEST]\\[reader@draviktest.lan]"), refusals + 1) << m_dc1->Log();

    // A name without its domain names no account.
    SetSetting(u"Domain Controller Username", ProtectedText("reader"));
    SetSetting(u"Domain Controller Password", ProtectedText(DomainController::kPassword));
    ASSERT_TRUE(WaitUntil([&] {
        LogonResult attempt = LogonAfterChange("alice");
        End(attempt);
        return m_log.Text(MSG_LSA_DC_USER_LOGON_FAILED).find("(Domain=, User=)") != std::string::npos;
    }));

    // The right one: the logon works.
    SetSetting(u"Domain Controller Username", ProtectedText("DRAVIKTEST\\reader"));
    ASSERT_TRUE(WaitUntil([&] {
        LogonResult attempt = LogonAfterChange("alice");
        End(attempt);
        return attempt.status == STATUS_SUCCESS;
    }));
}
}
