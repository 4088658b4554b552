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

// A program for the session: opens as many connections to the agent as its argument says, one straight after the
// other, so that most of them come while the server is still taking the one before; then asks on each and prints
// the answers, the last connection's first. A connection left unserved fails it after a minute.
const char kClients[] = R"(import os, socket, struct, sys
path = os.environ['SSH_AUTH_SOCK']
clients = []
for i in range(int(sys.argv[1])):
    s = socket.socket(socket.AF_UNIX); s.settimeout(60); s.connect(path); clients.append(s)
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
for s in clients:
    ask(s)
print(' '.join('%d/%d' % answer(s) for s in reversed(clients)))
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

// Connections that come at once, most of them while the server is still taking the one before (before it waits
// for the next), each get a channel to the client's agent.
TEST_F(AgentForwarding, ConnectionsAtOnceGetAChannelEach)
{
    StartServer();
    const std::string script = WriteFile("clients.py", kClients);
    for (const int connections : {2, 24})
    {
        std::string output;
        const int status = RunShell(WithAgent(m_agentKey, SshCommand("-A", "/usr/bin/python3 " + script + " " +
                                                                               std::to_string(connections)) +
                                                              " < /dev/null"),
                                    output);
        EXPECT_EQ(status, 0) << output << Log();
        // SSH_AGENT_IDENTITIES_ANSWER (12) with one key, on each connection.
        std::string expected;
        for (int i = 0; i < connections; ++i)
            expected += (i == 0 ? "12/1" : " 12/1");
        EXPECT_EQ(output, expected + "\n") << Log();
    }
    // The pipe, its sockets and the agent channels are all gone with the connections.
    EXPECT_EQ(m_server.Exit(), 0) << Log();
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

// A run-as alias runs its program as another account: the agent pipe is given to that account, whose program then
// reaches the client's agent.
TEST_F(AgentForwarding, ARunAsProgramReachesTheAgent)
{
    TestAccount other;
    ASSERT_TRUE(other.Made());
    const std::string program = WriteFile("runas-agent.sh", "#!/bin/sh\nid -un\nssh-add -l\n", 0755);
    const char* entry = "RunAs Entries\\Entry [0]";
    SetConfigString("Alias", "agent-as-other", entry);
    SetConfigString("Command Path", program, entry);
    SetConfigString("Command Arguments", "", entry);
    SetConfigString("Username", other.Name(), entry);
    SetConfigString("Password", "", entry);
    SetConfigMultiString("ACL", {Account().Name() + ",allow,use"}, entry);
    StartServer();
    std::string output;
    const int status = RunShell(WithAgent(m_agentKey, SshCommand("-A", "agent-as-other") + " < /dev/null"), output);
    EXPECT_EQ(status, 0) << output << Log();
    EXPECT_EQ(output.substr(0, output.find('\n')), other.Name()) << output;
    EXPECT_NE(output.find("agent-key-for-test (ED25519)"), std::string::npos) << output << Log();
}

// A client that asked for forwarding but then refuses the agent channel: the program that connected sees its
// connection end, the session goes on, and the refusal is logged.
TEST_F(AgentForwarding, ARefusedAgentChannelEndsOnlyThatConnection)
{
    StartServer();
    const CommandResult run = Paramiko(R"(
channel = client.get_transport().open_session()
channel.request_forward_agent(lambda opened: None)
# Forgetting the handler makes the transport refuse the agent channels the server opens.
client.get_transport()._forward_agent_handler = None
channel.exec_command('sh -c "ssh-add -l; echo after=$?"')
output = b''
while True:
    data = channel.recv(4096)
    if not data: break
    output += data
print(channel.recv_exit_status(), output.decode().strip().splitlines()[-1])
)");
    // ssh-add failed (the connection ended under it), the program went on and the session ended normally.
    EXPECT_EQ(run.output.substr(0, 8), "0 after=") << run.output << Log();
    EXPECT_NE(run.output, "0 after=0\n") << Log();
    EXPECT_TRUE(m_server.WaitForOutput("Failed to open agent channel")) << Log();
}
