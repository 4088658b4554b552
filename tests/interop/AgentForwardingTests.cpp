// Agent forwarding end to end: an OpenSSH client with a running ssh-agent asks for forwarding, and the programs of
// its session reach that agent through the agent pipe; other accounts do not.

#include "SessionFixture.h"

#include "WaitUntil.h"

#include <fstream>

namespace
{
// A shell line that starts an agent holding the key, runs the command with it and stops the agent again.
std::string WithAgent(const std::string& key, const std::string& command)
{
    return "eval $(ssh-agent -s) > /dev/null && ssh-add -q " + key + " 2> /dev/null && (" + command +
           "); status=$?; ssh-agent -k > /dev/null; exit $status";
}

// A program for the session: opens two connections to the agent at once, asks for the identities on both in turn
// and prints how many keys each answer lists.
const char kTwoClients[] = R"(import os, socket, struct
path = os.environ['SSH_AUTH_SOCK']
first = socket.socket(socket.AF_UNIX); first.connect(path)
second = socket.socket(socket.AF_UNIX); second.connect(path)
def ask(s):
    s.sendall(struct.pack('>IB', 1, 11))
def answer(s):
    head = b''
    while len(head) < 4:
        head += s.recv(4 - len(head))
    length = struct.unpack('>I', head)[0]
    body = b''
    while len(body) < length:
        body += s.recv(length - len(body))
    return body[0], struct.unpack('>I', body[1:5])[0]
ask(first); ask(second)
print(answer(second), answer(first))
)";
}

class AgentForwarding : public SessionInterop
{
protected:
    void SetUp() override
    {
        SessionInterop::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        m_agentKey = (Folder() / "agent_key").string();
        std::string output;
        ASSERT_EQ(RunShell("ssh-keygen -q -t ed25519 -N '' -C agent-key-for-test -f " + m_agentKey, output), 0)
            << output;
    }

    std::string m_agentKey;
};

TEST_F(AgentForwarding, ProgramsOfTheSessionListTheAgentsKey)
{
    StartServer();
    std::string output;
    const int status = RunShell(WithAgent(m_agentKey, SshCommand("-A", "ssh-add -l") + " < /dev/null"), output);
    EXPECT_EQ(status, 0) << output << Log();
    EXPECT_NE(output.find("agent-key-for-test (ED25519)"), std::string::npos) << output << Log();
    EXPECT_TRUE(m_server.WaitForOutput("Started agent forwarding from Dravik.")) << Log();

    // Both variables name the pipe's socket, the suffix ending its name.
    // The command's words split by the Windows rules: the double quotes keep the script one word.
    const std::string variables = ShellQuote("sh -c \"echo $FELMORA_SSH_AUTH_SOCK; echo $SSH_AUTH_SOCK\"");
    RunShell(WithAgent(m_agentKey, SshCommand("-A", variables) + " < /dev/null"), output);
    const size_t newline = output.find('\n');
    ASSERT_NE(newline, std::string::npos) << output;
    const std::string path = output.substr(0, newline);
    EXPECT_EQ(output, path + "\n" + path + "\n");
    EXPECT_EQ(path.rfind(".4.SSH_AUTH_SOCK"), path.size() - 16) << path;
    EXPECT_EQ(path.find("/pipe/Dravik."), path.find("/pipe/")) << path;

    // Without the request the program is told of no agent.
    RunShell(SshCommand("", ShellQuote("sh -c \"echo [$SSH_AUTH_SOCK]\"")) + " < /dev/null", output);
    EXPECT_EQ(output, "[]\n");
}

TEST_F(AgentForwarding, TwoConnectionsAtOnceGetAChannelEach)
{
    StartServer();
    const std::string script = WriteFile("two_clients.py", kTwoClients);
    std::string output;
    const int status =
        RunShell(WithAgent(m_agentKey, SshCommand("-A", "/usr/bin/python3 " + script) + " < /dev/null"), output);
    EXPECT_EQ(status, 0) << output << Log();
    // SSH_AGENT_IDENTITIES_ANSWER (12) with one key, on each connection.
    EXPECT_EQ(output, "(12, 1) (12, 1)\n") << Log();
}

TEST_F(AgentForwarding, AnotherAccountCannotUseThePipe)
{
    StartServer();
    const std::string pathFile = (Folder() / "agent_path").string();
    const std::string program = ShellQuote("sh -c \"echo $SSH_AUTH_SOCK > " + pathFile + "; ssh-add -l > " +
                                           pathFile + ".own; sleep 8\"");
    std::string ignored;
    RunShell(WithAgent(m_agentKey, SshCommand("-A", program) + " < /dev/null") + " > /dev/null 2>&1 &",
             ignored);
    std::string path;
    ASSERT_TRUE(WaitUntil([&] {
        std::ifstream file(pathFile);
        return std::getline(file, path) && !path.empty();
    })) << Log();

    // The session's own program got in; nobody's connection is refused by the pipe.
    std::string output;
    ASSERT_TRUE(WaitUntil([&] {
        RunShell("cat " + pathFile + ".own", output);
        return output.find("agent-key-for-test") != std::string::npos;
    })) << output << Log();
    const int status = RunShell("SSH_AUTH_SOCK=" + path +
                                    " setpriv --reuid=65534 --regid=65534 --clear-groups ssh-add -l",
                                output);
    EXPECT_NE(status, 0) << output;
    EXPECT_EQ(output.find("agent-key-for-test"), std::string::npos) << output;
}
