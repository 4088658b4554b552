// PuTTY's plink and paramiko against the test server, with password authentication.

#include "InteropFixture.h"

#include "SSH2/KeyFile.h"

namespace
{
using PlinkClient = interop::InteropTest;
using ParamikoClient = interop::InteropTest;

// plink -hostkey takes the MD5 fingerprint of each key we may present.
std::string HostKeyOptions()
{
    std::string options;
    for (const auto& key : *SSH2::GetHostKeys())
        options += " -hostkey " + key->GetFingerprint(SSH2::FingerprintMd5Text);
    return options;
}

// plink has no switch for the cipher; a plain run and a compressed one (zlib) cover its two paths.
TEST_F(PlinkClient, RunsCommandsPlainAndCompressed)
{
    for (const char* extra : {"", " -C"})
    {
        SCOPED_TRACE(extra);
        CommandResult result = RunCommand("plink -ssh -batch -P " + std::to_string(m_server.Port()) +
                                          " -l tester -pw test" + HostKeyOptions() + extra +
                                          " 127.0.0.1 echo from plink");
        EXPECT_EQ(result.status, 0) << result.output;
        EXPECT_EQ(result.output, "from plink\n");
    }
}

// plink with an RSA user key converted by puttygen: PuTTY's own public-key authentication.
TEST_F(PlinkClient, AuthenticatesWithAKey)
{
    std::string key = MakeKey("user_rsa_putty", "rsa", 2048);
    Authorize(key);
    ASSERT_EQ(RunCommand("puttygen " + key + " -O private -o " + key + ".ppk").status, 0);
    CommandResult result = RunCommand("plink -ssh -batch -P " + std::to_string(m_server.Port()) + " -l tester -i " +
                                      key + ".ppk" + HostKeyOptions() + " 127.0.0.1 echo with key");
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "with key\n");
}

TEST_F(PlinkClient, RefusesAWrongPassword)
{
    CommandResult result = RunCommand("plink -ssh -batch -P " + std::to_string(m_server.Port()) +
                                      " -l tester -pw wrong" + HostKeyOptions() + " 127.0.0.1 echo no");
    EXPECT_NE(result.status, 0) << result.output;
    EXPECT_EQ(result.output.find("\nno\n"), std::string::npos);
}

TEST_F(ParamikoClient, RunsCommandsWithPasswordAndCat)
{
    std::string script = TestFolder() + "/client.py";
    std::ofstream(script) << R"(import sys, paramiko
client = paramiko.SSHClient()
client.set_missing_host_key_policy(paramiko.AutoAddPolicy())
client.connect("127.0.0.1", port=int(sys.argv[1]), username="tester", password="test",
               look_for_keys=False, allow_agent=False, timeout=10)
stdin, stdout, stderr = client.exec_command("echo from paramiko")
sys.stdout.write(stdout.read().decode())
data = bytes(range(256)) * 4096
stdin, stdout, stderr = client.exec_command("cat")
stdin.write(data)
stdin.channel.shutdown_write()
back = stdout.read()
print("cat", "same" if back == data else "differs", stdout.channel.recv_exit_status())
client.close()
)";
    CommandResult result = RunCommand("/usr/bin/python3 " + script + " " + std::to_string(m_server.Port()), 60);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "from paramiko\ncat same 0\n");
}

// Messages the client sends right after its success, while the logon's completion still runs elsewhere, are held
// and handed on in order; one that arrives while they are being handed on waits behind them, so the answers to
// global requests come back in the order they were asked (clients match them by that order alone).
TEST_F(ParamikoClient, RequestsSentWhileTheLogonCompletesAreAnsweredInOrder)
{
    TestServer::EnableForwarding();
    TestServer::SetLogonCompletionDelay(300);
    TestServer::SetForwardAnswerDelay(1000);
    std::string script = TestFolder() + "/order.py";
    std::ofstream(script) << R"(import sys, threading, time, paramiko
from paramiko.common import cMSG_GLOBAL_REQUEST, MSG_REQUEST_SUCCESS, MSG_REQUEST_FAILURE
from paramiko.message import Message
answers = []
both = threading.Event()
def record(kind):
    def handler(transport, m):
        answers.append(kind)
        if len(answers) == 2:
            both.set()
    return handler
paramiko.Transport._handler_table[MSG_REQUEST_SUCCESS] = record("success")
paramiko.Transport._handler_table[MSG_REQUEST_FAILURE] = record("failure")
t = paramiko.Transport(("127.0.0.1", int(sys.argv[1])))
t.start_client(timeout=10)
t.auth_password("tester", "test")
def ask(name, address=None):
    m = Message()
    m.add_byte(cMSG_GLOBAL_REQUEST)
    m.add_string(name)
    m.add_boolean(True)
    if address is not None:
        m.add_string(address)
        m.add_int(0)
    t._send_user_message(m)
ask("tcpip-forward", "127.0.0.1")
time.sleep(0.6)
ask("no-such-request@test")
both.wait(10)
print(" ".join(answers))
t.close()
)";
    CommandResult result = RunCommand("/usr/bin/python3 " + script + " " + std::to_string(m_server.Port()), 60);
    TestServer::SetLogonCompletionDelay(0);
    TestServer::SetForwardAnswerDelay(0);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "success failure\n");
}

// An SFTP session over a packet channel: small and large writes (the large ones streamed in pieces), counted by
// the test subsystem.
TEST_F(ParamikoClient, WritesThroughAPacketChannel)
{
    std::string script = TestFolder() + "/sftp.py";
    std::ofstream(script) << R"(import sys, paramiko
transport = paramiko.Transport(("127.0.0.1", int(sys.argv[1])))
transport.connect(username="tester", password="test")
sftp = paramiko.SFTPClient.from_transport(transport)
with sftp.open("file", "w") as f:
    f.write(b"x" * 100)
    f.write(b"y" * (3 * 1024 * 1024 + 7))
print(sftp.normalize("count"))
print("streamed" if int(sftp.normalize("streams")) > 0 else "whole")
sftp.close()
transport.close()
)";
    CommandResult result = RunCommand("/usr/bin/python3 " + script + " " + std::to_string(m_server.Port()), 60);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, std::to_string(100 + 3 * 1024 * 1024 + 7) + "\nstreamed\n");
}
}

namespace
{
// paramiko sends and takes data messages as large as the other side's maximum packet allows. The server's channel
// announces the largest there is, the client 4 MiB; the client reads only after a second, so the echo waits and then
// leaves in one go as the client grants its window a megabyte at a time. Every message either way must still fit the
// transport's packet limit with its headers.
TEST_F(ParamikoClient, KeepsChannelMessagesWithinTheTransportLimit)
{
    TestServer::SetChannelMaxPacket(0xFFFFFFFF);
    std::string script = TestFolder() + "/large_packets.py";
    std::ofstream(script) << R"(import os, sys, threading, time, paramiko
largest = [0]
feed = paramiko.Channel._feed
def counting_feed(self, m):
    data = m if isinstance(m, bytes) else m.get_binary()
    largest[0] = max(largest[0], len(data))
    feed(self, data)
paramiko.Transport._channel_handler_table[paramiko.common.MSG_CHANNEL_DATA] = counting_feed
transport = paramiko.Transport(("127.0.0.1", int(sys.argv[1])), default_window_size=1 << 20,
                               default_max_packet_size=1 << 22)
transport.connect(username="tester", password="test")
channel = transport.open_session()
channel.exec_command("cat")
data = os.urandom(8 << 20)
back = bytearray()
def read():
    time.sleep(1)
    while True:
        piece = channel.recv(1 << 20)
        if not piece:
            break
        back.extend(piece)
reader = threading.Thread(target=read)
reader.start()
channel.sendall(data)
channel.shutdown_write()
reader.join()
print("same" if back == data else "differs", "fits" if 0 < largest[0] <= 256 * 1024 - 13 else largest[0])
transport.close()
)";
    CommandResult result = RunCommand("/usr/bin/python3 " + script + " " + std::to_string(m_server.Port()), 120);
    TestServer::SetChannelMaxPacket(0);
    EXPECT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(result.output, "same fits\n");
}
}
