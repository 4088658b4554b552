// Domain accounts log on to the real server by key: the machine is a member of the test domain, its accounts are
// Linux accounts through NSS (nss_wrapper), and the logon package reads them on a real controller as the
// domain-controller user.

#include "DomainController.h"
#include "DomainMembership.h"
#include "LogonInteropFixture.h"

namespace
{
class DomainAccount : public LogonInterop
{
protected:
    void SetUp() override
    {
        if (!DomainController::Available())
            GTEST_SKIP() << "needs root and the domain controller's programs";
        LogonInterop::SetUp();
        std::string error;
        ASSERT_FALSE(DomainController::Provisioned(error).empty()) << error;
        ASSERT_TRUE(JoinTestDomain());
        // Its sockets live in its folder, whose path must stay short.
        m_dc1 = std::make_unique<DomainController>(fs::path(TestSystemRoot()) / "dc1", "dc1");
        ASSERT_TRUE(m_dc1->Start(error)) << error;
        m_nameService = DomainNameService(m_folder / "nss");
        ASSERT_FALSE(m_nameService.empty());
        SetConfigDword("Enable Domain Controller User", 1);
        SetConfigString("Domain Controller Username", Protected("DRAVIKTEST\\reader"));
        SetConfigString("Domain Controller Password", Protected(DomainController::kPassword));
        m_key = MakeKey("key", "ecdsa", 256);
        // The key folder of a domain account is named by the account and its domain.
        for (const char* user : {"alice", "carol"})
        {
            const fs::path keys = m_folder / "keys" / (std::string(user) + "@DRAVIKTEST");
            fs::create_directories(keys);
            fs::copy_file(m_key + ".pub", keys / "key.pub", fs::copy_options::overwrite_existing);
        }
        m_server.Start(m_nameService);
        ASSERT_TRUE(m_server.WaitForOutput("has started")) << m_server.Output();
        m_port = m_server.Port();
    }

    // The command's output as the account that logs on by key runs it, with the domain's name service.
    std::string RunAs(const std::string& user, const std::string& command)
    {
        std::string environment;
        for (const std::string& entry : m_nameService)
            if (entry.rfind("ASAN_OPTIONS=", 0) != 0)
                environment += entry + " ";
        return RunCommand("setsid ssh -F /dev/null -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no "
                          "-o ConnectTimeout=30 -o LogLevel=ERROR -o BatchMode=yes -o IdentitiesOnly=yes "
                          "-o PreferredAuthentications=publickey -i " +
                          m_key + " -p " + std::to_string(m_port) + " -l 'DRAVIKTEST\\" + user + "' 127.0.0.1 " +
                          command + " 2>&1")
            .output;
    }

    std::unique_ptr<DomainController> m_dc1;
    std::vector<std::string> m_nameService;
    std::string m_key;
};

TEST_F(DomainAccount, ADomainAccountLogsOnByKeyAndRunsAsItsDomainIdsAndADisabledOneIsRefused)
{
    const unsigned alice = DomainController::IdOf(DomainController::Rid("alice"));
    const unsigned testers = DomainController::IdOf(DomainController::Rid("Dravik Testers"));
    // The session's programs are the account's ids (they are started without the test's name service, so they
    // show no names).
    const std::string id = RunAs("alice", "id");
    const std::string users = std::to_string(DomainController::IdOf(513));
    EXPECT_EQ(id, "uid=" + std::to_string(alice) + " gid=" + users + " groups=" + users + "," + std::to_string(testers) +
                      "\n")
        << Log();

    ASSERT_EQ(m_dc1->Modify("dn: " + DomainController::UserDn("carol") +
                            "\nchangetype: modify\nreplace: userAccountControl\nuserAccountControl: 514\n"),
              "");
    const std::string refused = RunAs("carol", "id");
    EXPECT_EQ(refused.find("uid="), std::string::npos) << refused;
    EXPECT_NE(refused.find("Permission denied"), std::string::npos) << refused;
    EXPECT_TRUE(m_server.WaitForOutput("The account is disabled.")) << Log();
}
}
