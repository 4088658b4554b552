// What a logged-on client may take of the one process's descriptors, driven by paramiko and OpenSSH against the real
// server: one account's programs, forwards and listeners stop at its share and leave another account its logon and
// command, what two accounts hold leaves two more their logons, commands and files, a connection's channels stop at
// their bounds and the connection goes on, and a program that cannot start for want of descriptors is logged with
// that cause.

#include "LogonInteropFixture.h"
#include "PreloadEnvironment.h"
#include "WaitUntil.h"

#include <future>

namespace
{
class DescriptorBudget : public LogonInterop
{
protected:
    std::string RunPython(const std::string& name, const std::string& body, const std::string& arguments)
    {
        const std::string script = (m_folder / name).string();
        std::ofstream(script) << "import os, sys, time, socket, threading, paramiko\n"
                                 "port, user, password = int(sys.argv[1]), sys.argv[2], sys.argv[3]\n"
                                 "def logon():\n"
                                 "    t = paramiko.Transport(('127.0.0.1', port))\n"
                                 "    t.start_client(timeout=60)\n"
                                 "    t.auth_password(user, password)\n"
                                 "    return t\n"
                                 "def refusal(e):\n"
                                 "    return '%d %s' % (e.code, e.text)\n"
                              << body;
        return RunCommand("/usr/bin/python3 " + script + " " + std::to_string(m_port) + " " + m_account->Name() +
                          " \"" + m_account->Password() + "\" " + arguments)
            .output;
    }

    // The first line of the output that starts with the word.
    static std::string Line(const std::string& output, const std::string& word)
    {
        const std::string text = "\n" + output;
        const size_t at = text.find("\n" + word + " ");
        return at == std::string::npos ? std::string() : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    }
};

// Under a limit of 2,048 descriptors one account asks for 400 programs on as many connections as it takes; each
// connection stops at 10 session channels and the account at its share, well before the process's limit, and
// meanwhile another account logs on with OpenSSH and runs its command five times out of five.
TEST_F(DescriptorBudget, OneAccountsProgramsLeaveAnotherAccountALogonAndACommand)
{
    const TestAccount other;
    ASSERT_TRUE(other.Made());
    m_server.SetLauncher({"prlimit", "--nofile=2048:2048", "--"});
    StartServer();
    const fs::path ready = m_folder / "ready";
    const fs::path go = m_folder / "go";
    auto programs = std::async(std::launch::async, [&] {
        return RunPython("programs.py",
                         "ready, go = sys.argv[4], sys.argv[5]\n"
                         "transports, channels, share = [], [], None\n"
                         "while len(channels) < 400 and share is None and len(transports) < 40:\n"
                         "    t = logon()\n"
                         "    transports.append(t)\n"
                         "    try:\n"
                         "        for i in range(11):\n"
                         "            c = t.open_session(timeout=30)\n"
                         "            c.exec_command('sleep 60')\n"
                         "            channels.append(c)\n"
                         "    except paramiko.ChannelException as e:\n"
                         "        if len(transports) > 1:\n"
                         "            share = refusal(e)\n"
                         "        else:\n"
                         "            print('bound', refusal(e))\n"
                         "            channels.pop().close()\n"
                         "            c = t.open_session(timeout=30)\n"
                         "            c.exec_command('echo again')\n"
                         "            print('reopened', c.makefile().read().decode().strip())\n"
                         "    except Exception as e:\n"
                         "        print('ended', len(transports), type(e).__name__, e)\n"
                         "        break\n"
                         "print('share', share)\n"
                         "print('running', sum(1 for c in channels if not c.exit_status_ready()), 'of', len(channels))\n"
                         "sys.stdout.flush()\n"
                         "open(ready, 'w').close()\n"
                         "while not os.path.exists(go):\n"
                         "    time.sleep(0.1)\n"
                         "for t in transports: t.close()\n",
                         ready.string() + " " + go.string());
    });
    struct Release
    {
        fs::path go;
        ~Release() { std::ofstream(go).close(); }
    } release {go};
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(ready); }, 120000)) << Log();

    const std::string askpass = (m_folder / "other-askpass.sh").string();
    std::ofstream(askpass) << "#!/bin/sh\necho \"" << other.Password() << "\"\n";
    chmod(askpass.c_str(), 0755);
    int ran = 0;
    for (int i = 0; i < 5; ++i)
    {
        const CommandRun run = RunCommand("SSH_ASKPASS=" + askpass + " SSH_ASKPASS_REQUIRE=force DISPLAY=:0 setsid ssh "
                                          "-F /dev/null -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no "
                                          "-o ConnectTimeout=30 -o PreferredAuthentications=password -p " +
                                          std::to_string(m_port) + " " + other.Name() + "@127.0.0.1 echo hello 2>&1");
        if (run.status == 0 && run.output.find("hello") != std::string::npos)
            ++ran;
        else
            ADD_FAILURE() << run.output;
    }
    EXPECT_EQ(ran, 5) << Log();
    std::ofstream(go).close();
    const std::string output = programs.get();
    // paramiko tells the reason's code and name, and writes the server's description to its log.
    EXPECT_EQ(Line(output, "bound"), "bound 4 Resource shortage") << output;
    EXPECT_NE(output.find("00002: The connection has 10 session channels open, the most one connection may have at "
                          "once, so another is refused"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("reopened again\n"), std::string::npos) << output;
    EXPECT_EQ(Line(output, "share"), "share 4 Resource shortage") << output;
    EXPECT_NE(output.find(m_account->Name() + " has reached its share of the server's descriptors"), std::string::npos)
        << output;
    EXPECT_EQ(output.find("ended"), std::string::npos) << output;
    // Every program started still ran when the other account came; they were fewer than a tenth of those asked for.
    const std::string running = Line(output, "running");
    int still = 0, started = 0;
    ASSERT_EQ(sscanf(running.c_str(), "running %d of %d", &still, &started), 2) << output;
    EXPECT_EQ(still, started);
    EXPECT_GE(started, 10);
    EXPECT_LT(started, 40);
    const std::string log = Log();
    EXPECT_NE(log.find(m_account->Name() + " has reached its share of the server's descriptors"), std::string::npos)
        << log;
    // The process never ran out.
    EXPECT_EQ(log.find("Too many"), std::string::npos) << log;
    EXPECT_EQ(log.find("Could not start program"), std::string::npos) << log;
}

// Under a limit of 1,024 (a pool of 256, 64 an account's share, 48 kept for each account that may still come) one
// account opens SFTP files to its share, another until it is refused past its share, and the first one more, which
// is refused at its share; with all
// their files kept open, two more accounts each log on, run a command and open ten files in an SFTP session, all
// of it held at once. Before, the first two filled the pool and the third got a logon and nothing else.
TEST_F(DescriptorBudget, TwoAccountsHoldingTheirFilesLeaveTwoMoreEachALogonACommandAndFiles)
{
    const TestAccount second, third, fourth;
    ASSERT_TRUE(second.Made() && third.Made() && fourth.Made());
    m_server.SetLauncher({"prlimit", "--nofile=1024:1024", "--"});
    StartServer();
    const std::string output = RunPython(
        "accounts.py",
        "def connect(name, secret):\n"
        "    t = paramiko.Transport(('127.0.0.1', port))\n"
        "    t.start_client(timeout=60)\n"
        "    t.auth_password(name, secret)\n"
        "    return t\n"
        "held = []\n"
        "def fill(sftp, files, most):\n"
        "    try:\n"
        "        while len(files) < most:\n"
        "            files.append(sftp.open('held-%d.txt' % len(files), 'w'))\n"
        "        return '%d files' % len(files)\n"
        "    except IOError as e:\n"
        "        return '%d files, refused' % len(files)\n"
        "def open_files(name, secret):\n"
        "    t = connect(name, secret)\n"
        "    sftp, files = t.open_sftp_client(), []\n"
        "    held.append((t, files))\n"
        "    return sftp, files\n"
        "def work(name, secret):\n"
        "    t = connect(name, secret)\n"
        "    command = t.open_session(timeout=30)\n"
        "    command.exec_command('/bin/sh -c \"echo running; exec sleep 60\"')\n"
        "    said = command.makefile().readline().strip()\n"
        "    sftp = t.open_sftp_client()\n"
        "    files = [sftp.open('mine-%d.txt' % i, 'w') for i in range(10)]\n"
        "    for f in files: f.write('written')\n"
        "    held.append((t, files, command))\n"
        "    return '%s, %d files' % (said, len(files))\n"
        "sftp, files = open_files(sys.argv[4], sys.argv[5])\n"
        "print('second', fill(sftp, files, 51))\n"
        "print('first', fill(*open_files(user, password), 300))\n"
        "print('second', fill(sftp, files, 300))\n"
        "for which, name, secret in (('third', sys.argv[6], sys.argv[7]), ('fourth', sys.argv[8], sys.argv[9])):\n"
        "    try:\n"
        "        print(which, work(name, secret))\n"
        "    except Exception as e:\n"
        "        print(which, 'failed', type(e).__name__, e)\n"
        "print('all held', all(t.is_active() for t, *rest in held),\n"
        "      sum(1 for t, files, *command in held if command and not command[0].exit_status_ready()))\n"
        "for t, *rest in held: t.close()\n",
        second.Name() + " \"" + second.Password() + "\" " + third.Name() + " \"" + third.Password() + "\" " +
            fourth.Name() + " \"" + fourth.Password() + "\"");
    // Each holds its logon's socket and its SFTP session's 12: the second 51 files, its share of 64; the first 83 to
    // 96, where 96 stay free for the two accounts that may still come; and the second no more past its share.
    EXPECT_EQ(output, "second 51 files\nfirst 83 files, refused\nsecond 51 files, refused\nthird running, 10 files\n"
                      "fourth running, 10 files\nall held True 2\n")
        << Log();
    EXPECT_NE(Log().find(second.Name() + " has reached its share of the server's descriptors: it holds 64, and an "
                                         "account holds more than 64 only while 96 stay free for the other accounts, "
                                         "so the SFTP handle is refused"),
              std::string::npos)
        << Log();
    EXPECT_NE(Log().find(m_account->Name() + " has reached its share of the server's descriptors: it holds 96, and "
                                              "an account holds more than 64 only while 96 stay free for the other "
                                              "accounts, so the SFTP handle is refused"),
              std::string::npos)
        << Log();
    EXPECT_EQ(Log().find("Could not start program"), std::string::npos) << Log();
}

// Each logged-on connection holds its socket from its account's share: under a limit of 400 (25 descriptors an
// account, 46 for one account alone, which leaves 18 for each of three more) 80 logons one after another each give
// theirs back, while 46 held at once are the most, and the next logon is refused with the share it reached.
TEST_F(DescriptorBudget, LogonsHoldTheirAccountsShareWhileTheyLast)
{
    m_server.SetLauncher({"prlimit", "--nofile=400:400", "--"});
    StartServer();
    EXPECT_EQ(RunPython("sequential.py",
                        "for i in range(80):\n"
                        "    logon().close()\n"
                        "print('one after another', i + 1)\n",
                        ""),
              "one after another 80\n")
        << Log();
    // The server has seen every one of them end, and given back what it held, before more come.
    ASSERT_TRUE(m_server.WaitForOutput("Connection closed", 80)) << Log();
    const std::string held = RunPython("held.py",
                                       "held = []\n"
                                       "while len(held) < 100:\n"
                                       // A refused logon's connection ends at once after its password was
                                       // accepted: the client may see the end as its answer, as a request it
                                       // cannot send, or as a request that is never answered.
                                       "    try:\n"
                                       "        t = logon()\n"
                                       "        t.global_request('unknown@example.com', wait=True)\n"
                                       "    except Exception:\n"
                                       "        break\n"
                                       "    if not t.is_active():\n"
                                       "        break\n"
                                       "    held.append(t)\n"
                                       "print('held', len(held))\n"
                                       "for t in held: t.close()\n",
                                       "");
    EXPECT_EQ(held, "held 46\n") << Log();
    EXPECT_TRUE(m_server.WaitForOutput(m_account->Name() + " has reached its share of the server's descriptors: it "
                                                           "holds 46, and an account holds more than 25 only while 54 "
                                                           "stay free for the other accounts, so the logon is refused"))
        << Log();
}

// A connection's forwarding channels stop at 256 open at once: the next open fails as a resource shortage with its
// reason, a channel closed makes room for one more, and the connection's session channels go on meanwhile.
TEST_F(DescriptorBudget, AConnectionsForwardingChannelsStopAtTheirBoundAndTheConnectionGoesOn)
{
    StartServer();
    const std::string output =
        RunPython("forwards.py",
                  "listener = socket.socket()\n"
                  "listener.bind(('127.0.0.1', 0))\n"
                  "listener.listen(512)\n"
                  "held = []\n"
                  "def serve():\n"
                  "    while True:\n"
                  "        connection, _ = listener.accept()\n"
                  "        held.append(connection)\n"
                  "threading.Thread(target=serve, daemon=True).start()\n"
                  "target = ('127.0.0.1', listener.getsockname()[1])\n"
                  "t = logon()\n"
                  "forwards = [t.open_channel('direct-tcpip', target, ('127.0.0.1', 0), timeout=60)\n"
                  "            for _ in range(256)]\n"
                  "print('open', len(forwards))\n"
                  "try:\n"
                  "    t.open_channel('direct-tcpip', target, ('127.0.0.1', 0), timeout=60)\n"
                  "    print('past the bound')\n"
                  "except paramiko.ChannelException as e:\n"
                  "    print('refused', refusal(e))\n"
                  "c = t.open_session(timeout=30)\n"
                  "c.exec_command('echo still here')\n"
                  "print(c.makefile().read().decode().strip())\n"
                  "forwards.pop().close()\n"
                  "f = t.open_channel('direct-tcpip', target, ('127.0.0.1', 0), timeout=60)\n"
                  "while len(held) < 257:\n"
                  "    time.sleep(0.05)\n"
                  "held[-1].sendall(b'through')\n"
                  "print('after a close', f.recv(64).decode())\n"
                  "t.close()\n",
                  "");
    EXPECT_NE(output.find("open 256\n"), std::string::npos) << output << Log();
    EXPECT_NE(output.find("refused 4 Resource shortage\n"), std::string::npos) << output;
    EXPECT_NE(output.find("The connection has 256 forwarding channels open, the most one connection may have at "
                          "once, so another is refused"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("still here\nafter a close through\n"), std::string::npos) << output << Log();
}

// Each remote forward's listener holds some thirty descriptors: under a limit of 1,024 an account's listeners stop
// at its share, each further request fails alone, and a listener cancelled gives its descriptors back.
TEST_F(DescriptorBudget, RemoteForwardListenersStopAtTheAccountsShare)
{
    SetConfigMultiString("Access Control", {"Everyone,allow,login shell exec remoteforward"});
    m_server.SetLauncher({"prlimit", "--nofile=1024:1024", "--"});
    StartServer();
    const std::string output =
        RunPython("listeners.py",
                  "t = logon()\n"
                  "ports = []\n"
                  "for _ in range(10):\n"
                  "    answer = t.global_request('tcpip-forward', ('127.0.0.1', 0), wait=True)\n"
                  "    if answer is not None:\n"
                  "        ports.append(answer.get_int())\n"
                  "print('bound', len(ports))\n"
                  "print('refused', t.global_request('tcpip-forward', ('127.0.0.1', 0), wait=True) is None)\n"
                  "print('cancelled', t.global_request('cancel-tcpip-forward', ('127.0.0.1', ports[0]), wait=True)"
                  " is not None)\n"
                  "print('bound again', t.global_request('tcpip-forward', ('127.0.0.1', 0), wait=True) is not None)\n"
                  "c = t.open_session(timeout=30)\n"
                  "c.exec_command('echo still here')\n"
                  "print(c.makefile().read().decode().strip())\n"
                  "t.close()\n",
                  "");
    // 112 of the pool's 256 for one account alone: its logon's socket, and 33 for each listener.
    EXPECT_EQ(output, "bound 3\nrefused True\ncancelled True\nbound again True\nstill here\n") << Log();
    EXPECT_NE(Log().find(m_account->Name() + " has reached its share of the server's descriptors: it holds 100, and "
                                              "an account holds more than 64 only while 144 stay free for the other "
                                              "accounts, so the remote forward is refused"),
              std::string::npos)
        << Log();
}

// A program whose file cannot be opened for want of descriptors is logged, and told, with that cause: before, the
// search for it took every failure for a missing file.
TEST_F(DescriptorBudget, AProgramThatCannotStartForWantOfDescriptorsSaysSo)
{
    const fs::path program = m_folder / "program";
    fs::copy_file("/bin/true", program);
    fs::permissions(program, fs::perms(0755));
    m_server.Start({std::string("LD_PRELOAD=") + OPEN_REFUSAL_LIBRARY, "OPEN_REFUSAL_PATH=" + program.string(),
                    AsanOptionsForAPreload()});
    ASSERT_TRUE(m_server.WaitForOutput("has started")) << Log();
    m_port = m_server.Port();
    const std::string output = RunPython("start.py",
                                         "t = logon()\n"
                                         "c = t.open_session(timeout=30)\n"
                                         "try:\n"
                                         "    c.exec_command(sys.argv[4])\n"
                                         "    print('started')\n"
                                         "except paramiko.SSHException:\n"
                                         "    print('refused')\n"
                                         "t.close()\n",
                                         program.string());
    EXPECT_EQ(output, "refused\n") << Log();
    EXPECT_NE(Log().find("Could not start program (" + program.string() + "): Too many files are open."),
              std::string::npos)
        << Log();
    EXPECT_EQ(Log().find("The file could not be found"), std::string::npos) << Log();
}
}
