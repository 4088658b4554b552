// Many clients logging on at once, as after a network outage or at the start of a working day: what the log shows
// of them is what an administrator reads after an incident, so none of it may be lost, torn or reordered while the
// log's writer is late on a busy machine.

#include "LogonInteropFixture.h"
#include "WaitUntil.h"

#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

namespace
{
// The lines a log's notices say were dropped, all their counts together.
int DroppedLinesNoted(const std::string& text)
{
    static const std::regex notice("([0-9]+) log lines were dropped while the log was behind");
    int dropped = 0;
    for (std::sregex_iterator at(text.begin(), text.end(), notice), end; at != end; ++at)
        dropped += std::stoi((*at)[1]);
    return dropped;
}

// Each line of each session, by the session's number: its message, from the number on.
std::map<std::string, std::vector<std::string>> LinesBySession(const std::string& text)
{
    static const std::regex session("(^|[^0-9])([0-9]{5}): ");
    std::map<std::string, std::vector<std::string>> sessions;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::smatch match;
        if (!std::regex_search(line, match, session))
            continue;
        // The log file quotes the message.
        const size_t start = static_cast<size_t>(match.position(2));
        const bool quoted = start > 0 && line[start - 1] == '"' && line.back() == '"';
        sessions[match[2]].push_back(line.substr(start, line.size() - start - (quoted ? 1 : 0)));
    }
    return sessions;
}
}

class LogBurst : public LogonInterop
{
protected:
    // Lets the console be read again once gone, or at reset.
    struct Resume
    {
        fs::path hold;
        void reset()
        {
            std::error_code ignored;
            fs::remove(hold, ignored);
        }
        ~Resume() { reset(); }
    };

    // Starts the server with its console's pipe read by a reader of its own, which then stops reading: the console
    // is unread until the guard lets the reader go on, which it does however the test ends (the server writes its
    // console before it can exit). The reader waits, rather than being stopped by a signal: a stopped process in a
    // group without a parent outside it (a test run from a detached shell) has the kernel hang up the whole group,
    // the server with it.
    Resume StartWithAnUnreadConsole()
    {
        const fs::path reader = m_folder / "reader.py";
        const fs::path hold = m_folder / "hold";
        std::ofstream(reader) << "import os, sys, time\n"
                                 "while True:\n"
                                 "    while os.path.exists(sys.argv[1]):\n"
                                 "        time.sleep(0.05)\n"
                                 "    chunk = os.read(0, 65536)\n"
                                 "    if not chunk:\n"
                                 "        break\n"
                                 "    os.write(1, chunk)\n";
        m_server.SetLauncher({"/bin/sh", "-c",
                              "\"$0\" \"$@\" | exec /usr/bin/python3 " + reader.string() + " " + hold.string()});
        StartServer();
        std::ofstream(hold).close();
        return Resume {hold};
    }
};

// Two hundred clients log on with a password at once and leave: the console and the log file each show every line of
// every session, whole and in the session's order, and nothing dropped.
TEST_F(LogBurst, TwoHundredLogonsAtOnceReachTheConsoleAndTheLogFileWholeAndInOrder)
{
    constexpr int kClients = 200;
    StartServer();
    const size_t logAtStart = AllLogFiles().size();
    const std::string script = (m_folder / "burst.py").string();
    std::ofstream(script) << "import sys, threading, paramiko\n"
                             "port, user, password, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], "
                             "int(sys.argv[4])\n"
                             "ready = threading.Barrier(count)\n"
                             "answers = []\n"
                             "def logon():\n"
                             "    t = paramiko.Transport(('127.0.0.1', port))\n"
                             "    t.banner_timeout = t.handshake_timeout = t.auth_timeout = 240\n"
                             "    try:\n"
                             "        t.start_client(timeout=240)\n"
                             "        ready.wait()\n"
                             "        t.auth_password(user, password)\n"
                             "        answers.append('ok' if t.is_authenticated() else 'refused')\n"
                             "    except Exception as e:\n"
                             "        answers.append(type(e).__name__)\n"
                             "        ready.abort()\n"
                             "    t.close()\n"
                             "threads = [threading.Thread(target=logon) for _ in range(count)]\n"
                             "for thread in threads: thread.start()\n"
                             "for thread in threads: thread.join()\n"
                             "print(answers.count('ok'), sorted(set(answers)))\n";
    const CommandRun run = RunCommand("/usr/bin/python3 " + script + " " + std::to_string(m_port) + " " +
                                      m_account->Name() + " '" + m_account->Password() + "' " +
                                      std::to_string(kClients));
    ASSERT_EQ(run.output, std::to_string(kClients) + " ['ok']\n") << Log();

    // Every session ends with its closing line; the wait is for the last of them.
    const std::string closed = "Connection closed";
    ASSERT_TRUE(m_server.WaitForOutput(closed, kClients)) << Log();
    ASSERT_TRUE(WaitUntil([&] { return CountOf(AllLogFiles().substr(logAtStart), closed) >= kClients; }, 120000))
        << AllLogFiles().substr(logAtStart);
    const std::string console = Log();
    const std::string file = AllLogFiles().substr(logAtStart);
    // What each session shows, whole lines in this order: a line torn apart, run into another, lost or written out
    // of turn fails its session.
    const std::string name = m_account->Name();
    const std::vector<std::regex> expected = {
        std::regex("[0-9]{5}: Connection accepted from 127\\.0\\.0\\.1:[0-9]+"),
        std::regex("[0-9]{5}: Client specified user name " + name + ", resolved as [^ ]+\\\\" + name),
        std::regex("[0-9]{5}: password for user [^ ]+\\\\" + name + " accepted"),
        std::regex("[0-9]{5}: Connection closed( with an error: [^:]+\\.)?"),
    };
    for (const auto& [what, text] : {std::pair<const char*, const std::string&>("console", console),
                                     std::pair<const char*, const std::string&>("log file", file)})
    {
        const auto sessions = LinesBySession(text);
        EXPECT_EQ(sessions.size(), static_cast<size_t>(kClients)) << what;
        int whole = 0;
        std::string first;
        for (const auto& [id, lines] : sessions)
        {
            bool same = lines.size() == expected.size();
            for (size_t i = 0; same && i < lines.size(); ++i)
                same = std::regex_match(lines[i], expected[i]);
            whole += same ? 1 : 0;
            if (!same && first.empty())
                for (const std::string& line : lines)
                    first += line + "\n";
        }
        EXPECT_EQ(whole, kClients) << what << ": the first session that differs:\n" << first;
        EXPECT_EQ(text.find("were dropped"), std::string::npos) << what;
    }
}

// A console nobody reads (its pipe left unread, as by a terminal that hangs) falls behind a stream of lines and drops
// some of them, but not those an administrator must see: once it is read again every logon, every refusal and the
// administrator's disconnect made meanwhile are there, as in the log file, and the notice says how many lines were
// dropped.
TEST_F(LogBurst, AConsoleLeftUnreadKeepsEveryLogonRefusalAndDisconnect)
{
    constexpr int kLogons = 10;
    Resume resume = StartWithAnUnreadConsole();
    const size_t logAtStart = AllLogFiles().size();
    // Thirty thousand requests the session does not know, each logged with its name of 250 letters, more than the
    // console's queue holds; the subsystem request after them is answered once they all were logged. Then logons,
    // refusals, and a connection that the control pipe's disconnect ends, found by its port in the log file.
    const std::string script = (m_folder / "stream.py").string();
    std::ofstream(script) << "import glob, re, socket, struct, sys, time, paramiko\n"
                             "from paramiko.common import cMSG_CHANNEL_REQUEST\n"
                             "from paramiko.message import Message\n"
                             "port, user, password, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], "
                             "int(sys.argv[4])\n"
                             "t = paramiko.Transport(('127.0.0.1', port))\n"
                             "t.start_client(timeout=60)\n"
                             "t.auth_password(user, password)\n"
                             "channel = t.open_session(timeout=60)\n"
                             "for i in range(30000):\n"
                             "    message = Message()\n"
                             "    message.add_byte(cMSG_CHANNEL_REQUEST)\n"
                             "    message.add_int(channel.remote_chanid)\n"
                             "    message.add_string('%05d' % i + 'r' * 245)\n"
                             "    message.add_boolean(False)\n"
                             "    t._send_user_message(message)\n"
                             "try:\n"
                             "    channel.invoke_subsystem('end-of-stream')\n"
                             "except paramiko.SSHException:\n"
                             "    print('streamed')\n"
                             "t.close()\n"
                             "answers = []\n"
                             "for attempt in [password] * count + ['not the password'] * count:\n"
                             "    t = paramiko.Transport(('127.0.0.1', port))\n"
                             "    t.start_client(timeout=60)\n"
                             "    try:\n"
                             "        t.auth_password(user, attempt)\n"
                             "        answers.append('ok')\n"
                             "    except paramiko.AuthenticationException:\n"
                             "        answers.append('refused')\n"
                             "    t.close()\n"
                             "print(answers.count('ok'), answers.count('refused'))\n"
                             "t = paramiko.Transport(('127.0.0.1', port))\n"
                             "t.start_client(timeout=60)\n"
                             "t.auth_password(user, password)\n"
                             "accepted = re.compile(r'([0-9]{5}): Connection accepted from 127\\.0\\.0\\.1:%d\\b' % "
                             "t.sock.getsockname()[1])\n"
                             "deadline = time.time() + 60\n"
                             "number = None\n"
                             "while number is None and time.time() < deadline:\n"
                             "    for name in glob.glob(sys.argv[5] + '/*.log'):\n"
                             "        found = accepted.search(open(name, errors='replace').read())\n"
                             "        number = number or (found and int(found.group(1)))\n"
                             "pipe = socket.socket(socket.AF_UNIX)\n"
                             "pipe.connect(sys.argv[6])\n"
                             "body = struct.pack('>BI', 3, number)\n"
                             "pipe.sendall(struct.pack('>I', len(body)) + body)\n"
                             "pipe.recv(64)\n"
                             "while t.is_active() and time.time() < deadline:\n"
                             "    time.sleep(0.1)\n"
                             "print('disconnected' if not t.is_active() else 'still up')\n";
    const CommandRun run = RunCommand("/usr/bin/python3 " + script + " " + std::to_string(m_port) + " " +
                                      m_account->Name() + " '" + m_account->Password() + "' " +
                                      std::to_string(kLogons) + " " + m_server.ProgramFolder() + "/Log " +
                                      TestSystemRoot() + "/pipe/Felmora/DravikSSH2");
    const std::string accepted = m_account->Name() + " accepted";
    const std::string rejected = m_account->Name() + " rejected";
    const std::string disconnected = "Connection closed by an administrator";
    // The log file keeps every line.
    EXPECT_TRUE(WaitUntil([&] { return CountOf(AllLogFiles().substr(logAtStart), disconnected) == 1; }, 60000));
    resume.reset();
    EXPECT_EQ(run.output,
              "streamed\n" + std::to_string(kLogons) + " " + std::to_string(kLogons) + "\ndisconnected\n");
    ASSERT_TRUE(m_server.WaitForOutput("were dropped while the log was behind")) << m_server.Output().substr(0, 4000);
    const std::string file = AllLogFiles().substr(logAtStart);
    // The stream's own logon, the logons, and the connection disconnected.
    ASSERT_EQ(CountOf(file, accepted), kLogons + 2) << file.substr(0, 4000);
    ASSERT_EQ(CountOf(file, rejected), kLogons);
    const std::string console = m_server.Output();
    EXPECT_EQ(CountOf(console, accepted), kLogons + 2);
    EXPECT_EQ(CountOf(console, rejected), kLogons);
    EXPECT_EQ(CountOf(console, disconnected), 1);
    // The stream itself was cut: the console dropped some of its lines. The file's queue has its own bound, which a
    // slow writer (the sanitizer build's) may reach in the stream too: every stream line is in the file or counted
    // in the file's notice.
    EXPECT_LT(CountOf(console, "rrrrr request"), 30000);
    EXPECT_EQ(CountOf(file, "rrrrr request") + DroppedLinesNoted(file), 30000) << DroppedLinesNoted(file);
}

// A console nobody reads, beside clients that never log on and ask again and again for what they are refused: each
// connection's first refusal, and every logon and refusal of the people meanwhile, reach the console once it is
// read again, while the flood's repeats are dropped and counted. Before, every line of the authentication topic
// took the room kept for the lines an administrator must see, and the flood's own lines filled it.
TEST_F(LogBurst, AnUnreadConsoleKeepsEveryLogonOfARefusalFloodAndEachConnectionsFirstRefusal)
{
    constexpr int kLogons = 10;
    Resume resume = StartWithAnUnreadConsole();
    const size_t logAtStart = AllLogFiles().size();
    // Four connections each ask 6,000 times for "none" under a name of 200 letters, no account's, that changes each
    // time (some 24 MB of lines on the console, more than its queue and the room of its urgent lines together), and
    // two more each try a method the server does not offer until they are ended; then people log on and are
    // refused, each on a connection of their own, at once.
    const std::string script = (m_folder / "flood.py").string();
    std::ofstream(script) << "import sys, threading, paramiko\n"
                             "port, user, password, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], "
                             "int(sys.argv[4])\n"
                             "def connect():\n"
                             "    t = paramiko.Transport(('127.0.0.1', port))\n"
                             "    t.start_client(timeout=60)\n"
                             "    return t\n"
                             "def nones(which):\n"
                             "    t = connect()\n"
                             "    for i in range(6000):\n"
                             "        try:\n"
                             "            t.auth_none('%d-%05d' % (which, i) + 'n' * 192)\n"
                             "        except paramiko.BadAuthenticationType:\n"
                             "            pass\n"
                             "    t.close()\n"
                             "def unknown(which):\n"
                             "    t = connect()\n"
                             "    try:\n"
                             "        for i in range(100):\n"
                             "            t.auth_interactive('nobody-%d' % which, lambda *a: ['x'])\n"
                             "    except Exception:\n"
                             "        pass\n"
                             "    t.close()\n"
                             "flood = [threading.Thread(target=nones, args=(i,)) for i in range(4)]\n"
                             "flood += [threading.Thread(target=unknown, args=(i,)) for i in range(2)]\n"
                             "for thread in flood: thread.start()\n"
                             "for thread in flood: thread.join()\n"
                             "print('flooded')\n"
                             "answers = []\n"
                             "def attempt(secret):\n"
                             "    t = connect()\n"
                             "    try:\n"
                             "        t.auth_password(user, secret)\n"
                             "        answers.append('ok')\n"
                             "    except paramiko.AuthenticationException:\n"
                             "        answers.append('refused')\n"
                             "    t.close()\n"
                             "people = [threading.Thread(target=attempt, args=(secret,))\n"
                             "          for secret in [password] * count + ['not the password'] * count]\n"
                             "for thread in people: thread.start()\n"
                             "for thread in people: thread.join()\n"
                             "print(answers.count('ok'), answers.count('refused'))\n";
    const CommandRun run = RunCommand("/usr/bin/python3 " + script + " " + std::to_string(m_port) + " " +
                                      m_account->Name() + " '" + m_account->Password() + "' " +
                                      std::to_string(kLogons));
    const std::string accepted = m_account->Name() + " accepted";
    const std::string rejected = m_account->Name() + " rejected";
    EXPECT_TRUE(WaitUntil([&] { return CountOf(AllLogFiles().substr(logAtStart), rejected) == kLogons; }, 60000));
    resume.reset();
    EXPECT_EQ(run.output, "flooded\n" + std::to_string(kLogons) + " " + std::to_string(kLogons) + "\n");
    ASSERT_TRUE(m_server.WaitForOutput("were dropped while the log was behind")) << m_server.Output().substr(0, 4000);
    // The console saw the end of every connection's lines once its notice is there; the file keeps every line.
    const std::string file = AllLogFiles().substr(logAtStart);
    const std::string console = m_server.Output();
    ASSERT_EQ(CountOf(file, accepted), kLogons) << file.substr(0, 4000);
    EXPECT_EQ(CountOf(console, accepted), kLogons);
    EXPECT_EQ(CountOf(console, rejected), kLogons);
    // Every connection's first refusal is there: those of the flood that asks for "none", and those of the methods
    // it does not offer.
    const auto firstRefusals = [](const std::string& text) {
        std::set<std::string> sessions;
        static const std::regex refusal("([0-9]{5}): (none|keyboard-interactive) for user [^ ]+ rejected");
        for (std::sregex_iterator at(text.begin(), text.end(), refusal), end; at != end; ++at)
            sessions.insert((*at)[1]);
        return sessions;
    };
    EXPECT_EQ(firstRefusals(console), firstRefusals(file));
    EXPECT_GE(firstRefusals(file).size(), 6u) << file.substr(0, 6000);
    // The flood itself was cut.
    EXPECT_LT(CountOf(console, ": none for user "), 24000);
}

// A console nobody reads, beside forty thousand connections that are each refused once: their first refusals, each
// a line of the room kept before the others, are more than the console holds, but every logon made meanwhile, and
// after them with the console's rooms full, reaches the console once it is read again, while the flood's own
// refusals are dropped and counted. Before, the refusals took the room of the logons too, and none after them was
// kept.
TEST_F(LogBurst, AnUnreadConsoleKeepsEveryLogonBesideFortyThousandConnectionsRefusedOnce)
{
    constexpr int kRefused = 40000;
    Resume resume = StartWithAnUnreadConsole();
    const size_t logAtStart = AllLogFiles().size();
    // The flood (refusal_flood.py, under names of 200 characters) in a process of its own; paramiko logs on every
    // half second while it runs, and five times once it has ended.
    const std::string script = (m_folder / "beside.py").string();
    std::ofstream(script) << "import subprocess, sys, time, paramiko\n"
                             "port, user, password, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]\n"
                             "flood = subprocess.Popen([sys.executable, '" DRAVIK_INTEROP_SOURCE
                             "/refusal_flood.py', str(port), count, '8', 'flood', '200'],\n"
                             "                         stdout=subprocess.PIPE, text=True)\n"
                             "answers = []\n"
                             "def logon():\n"
                             "    t = paramiko.Transport(('127.0.0.1', port))\n"
                             "    t.banner_timeout = t.handshake_timeout = t.auth_timeout = 120\n"
                             "    try:\n"
                             "        t.start_client(timeout=120)\n"
                             "        t.auth_password(user, password)\n"
                             "        answers.append('ok')\n"
                             "    except Exception as e:\n"
                             "        answers.append(type(e).__name__)\n"
                             "    t.close()\n"
                             "while flood.poll() is None:\n"
                             "    logon()\n"
                             "    time.sleep(0.5)\n"
                             "during = len(answers)\n"
                             "for _ in range(5):\n"
                             "    logon()\n"
                             "print(flood.stdout.read().strip())\n"
                             "print(answers.count('ok'), len(answers), sorted(set(answers)), during > 0)\n";
    const CommandRun run = RunCommand("/usr/bin/python3 " + script + " " + std::to_string(m_port) + " " +
                                      m_account->Name() + " '" + m_account->Password() + "' " +
                                      std::to_string(kRefused));
    static const std::regex ran("refused ([0-9]+) failed ([0-9]+)\n([0-9]+) ([0-9]+) \\['ok'\\] True\n");
    std::smatch figures;
    ASSERT_TRUE(std::regex_match(run.output, figures, ran)) << run.output;
    EXPECT_EQ(std::stoi(figures[1]), kRefused) << run.output;
    const int logons = std::stoi(figures[3]);
    const std::string accepted = m_account->Name() + " accepted";
    const std::string refused = "xxxxx rejected";
    // The log file keeps every line.
    EXPECT_TRUE(WaitUntil([&] { return CountOf(AllLogFiles().substr(logAtStart), accepted) == logons; }, 60000));
    resume.reset();
    ASSERT_TRUE(m_server.WaitForOutput("were dropped while the log was behind")) << m_server.Output().substr(0, 4000);
    const std::string console = m_server.Output();
    EXPECT_EQ(CountOf(console, accepted), logons);
    // The flood's refusals filled the rooms: some of them were dropped, and the notices count them among the kept.
    static const std::regex keptNotice("([0-9]+) of them of the kinds kept first");
    int keptDropped = 0;
    for (std::sregex_iterator at(console.begin(), console.end(), keptNotice), end; at != end; ++at)
        keptDropped += std::stoi((*at)[1]);
    EXPECT_LT(CountOf(console, refused), kRefused);
    EXPECT_GT(keptDropped, 0);
}
