// Many clients logging on at once, as after a network outage or at the start of a working day: what the log shows
// of them is what an administrator reads after an incident, so none of it may be lost, torn or reordered while the
// log's writer is late on a busy machine.

#include "LogonInteropFixture.h"
#include "WaitUntil.h"

#include <map>
#include <regex>
#include <sstream>

namespace
{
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
