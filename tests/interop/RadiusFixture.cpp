/*
 * Gives the RADIUS tests their settings, a RADIUS server running as a background command, and two
 * SSH clients whose results come back as text to compare. Starting either RADIUS server picks a
 * new m_radiusPort, so that call comes before ConfigureRadius, which writes the port into the
 * configuration. The clients connect to m_port and so need the SSH server up first. The scripted
 * server reports through scripted.log in the test's folder, from which both the wait for its start
 * and the request readers take their data.
 */
#include "RadiusFixture.h"

#include "WaitUntil.h"

#include "Win32/Text.h"

#include <csignal>
#include <cstdio>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

void RadiusInterop::SetRadiusSecret(const std::string& secret)
{
    SetConfigString("Radius Shared Secret", Protected(secret));
}

// Order 2 asks for the RADIUS password alone, 0 for the Windows password first and 1 for the
// RADIUS password first. A test that needs another timeout or retry count sets it after this call,
// which would otherwise overwrite it with 1 and 2.
void RadiusInterop::ConfigureRadius(int port, unsigned order)
{
    SetConfigMultiString("Authentications Allowed", {"keyboard-interactive"});
    SetConfigString("Radius Server Address", "127.0.0.1");
    SetConfigDword("Radius Server Port", static_cast<unsigned>(port));
    SetConfigDword("Radius Authentication Order", order);
    SetConfigString("Radius NAS Address", "127.0.0.1");
    SetConfigDword("Radius NAS Port", 3);
    SetConfigDword("Radius Timeout", 1);
    SetConfigDword("Radius Retries", 2);
    SetRadiusSecret(kSecret);
}

// The ASSERT at the end leaves only this function: on failure the calling test is marked failed
// but runs on.
void RadiusInterop::StartFreeRadius(bool challenge, const std::vector<std::string>& otherAccounts)
{
    m_radiusPort = FreePort();
    const fs::path folder = m_folder / "freeradius";
    fs::create_directories(folder);
    const std::string dir = folder.string();
    std::ofstream users(folder / "users");
    for (const std::string& name : otherAccounts)
        users << name << " Cleartext-Password := \"" << kRadiusPassword << "\"\n";
    users << m_account->Name() << " Cleartext-Password := \"" << kRadiusPassword << "\"\n";
    users.close();
    // These rules stand before files and pap, so the first password of a challenge logon is never
    // checked: "anything" brings the challenge, and only the answer to "Token code: " is compared
    // with the users file. 0x746f6b656e is "token" in ASCII.
    const std::string challengeRule =
        challenge ? "\t\tif (!&State) {\n"
                    "\t\t\tupdate reply {\n\t\t\t\tReply-Message := \"Token code: \"\n\t\t\t\tState := 0x746f6b656e\n\t\t\t}\n"
                    "\t\t\tupdate control {\n\t\t\t\tResponse-Packet-Type := Access-Challenge\n\t\t\t}\n"
                    "\t\t\thandled\n\t\t}\n"
                    "\t\tif (&State != 0x746f6b656e) {\n\t\t\treject\n\t\t}\n"
                  : "";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // FreeRADIUS reads it. The two "always" modules define the handled and reject that the
    // challenge rules call.
    std::ofstream(folder / "radiusd.conf")
        << "prefix = /usr\nexec_prefix = /usr\nsysconfdir = /etc\nlocalstatedir = /var\nsbindir = /usr/sbin\n"
        << "logdir = " << dir << "\nraddbdir = " << dir << "\nradacctdir = " << dir << "\nname = freeradius\n"
        << "confdir = " << dir << "\nmodconfdir = " << dir << "\nrun_dir = " << dir << "\ndb_dir = " << dir << "\n"
        << "libdir = /usr/lib/freeradius\npidfile = " << dir << "/radiusd.pid\nmax_request_time = 30\n"
        << "cleanup_delay = 0\nmax_requests = 1024\nhostname_lookups = no\n"
        << "log {\n\tdestination = stderr\n\tauth = yes\n}\n"
        << "security {\n\tallow_core_dumps = no\n\tallow_vulnerable_openssl = yes\n}\n"
        << "thread pool {\n\tstart_servers = 1\n\tmax_servers = 4\n\tmin_spare_servers = 1\n\tmax_spare_servers = 4\n}\n"
        << "client local {\n\tipaddr = 127.0.0.1\n\tsecret = " << kSecret << "\n"
        << "\trequire_message_authenticator = yes\n}\n"
        << "modules {\n\tfiles {\n\t\tfilename = " << dir << "/users\n\t}\n\tpap {\n\t}\n"
        << "\talways handled {\n\t\trcode = handled\n\t}\n\talways reject {\n\t\trcode = reject\n\t}\n}\n"
        << "server default {\n\tlisten {\n\t\ttype = auth\n\t\tipaddr = 127.0.0.1\n\t\tport = " << m_radiusPort
        << "\n\t}\n\tauthorize {\n"
        << challengeRule << "\t\tfiles\n\t\tpap\n\t}\n\tauthenticate {\n\t\tAuth-Type PAP {\n\t\t\tpap\n\t\t}\n\t}\n}\n";
    m_radius = std::make_unique<BackgroundCommand>("freeradius -X -d " + dir, dir + "/output.log");
    ASSERT_TRUE(m_radius->WaitForOutput("Ready to process requests")) << m_radius->Output();
}

void RadiusInterop::StartScriptedServer(const std::string& mode)
{
    m_radiusPort = FreePort();
    const std::string log = (m_folder / "scripted.log").string();
    m_radius = std::make_unique<BackgroundCommand>("/usr/bin/python3 " DRAVIK_INTEROP_SOURCE
                                                   "/radius_scripted_server.py " +
                                                       std::to_string(m_radiusPort) + " " + kSecret + " " + mode +
                                                       " " + log,
                                                   (m_folder / "scripted.out").string());
    // A log that does not exist yet reads as empty text, so the wait simply goes on.
    ASSERT_TRUE(WaitUntil([&] {
        std::ifstream file(log);
        return std::string(std::istreambuf_iterator<char>(file), {}).find("ready") != std::string::npos;
    })) << m_radius->Output();
}

// Reads word by word: "request 128 0a1b from 40000" gives {128, "0a1b"}, and the words after it
// are passed over. Resends stay in the list as entries of their own, in the order logged.
std::vector<std::pair<int, std::string>> RadiusInterop::ScriptedRequests() const
{
    std::ifstream file(m_folder / "scripted.log");
    std::vector<std::pair<int, std::string>> requests;
    std::string word;
    while (file >> word)
    {
        if (word != "request")
            continue;
        int identifier = 0;
        std::string bytes;
        file >> identifier >> bytes;
        requests.emplace_back(identifier, bytes);
    }
    return requests;
}

std::vector<std::pair<int, int>> RadiusInterop::ScriptedSenders() const
{
    std::ifstream file(m_folder / "scripted.log");
    std::vector<std::pair<int, int>> senders;
    std::string line;
    while (std::getline(file, line))
    {
        int identifier = 0;
        int port = 0;
        // %*s skips the hex bytes and does not count towards the result, so 2 means that both
        // numbers were read. The same line gives {40000, 128}, port first.
        if (std::sscanf(line.c_str(), "request %d %*s from %d", &identifier, &port) == 2)
            senders.emplace_back(port, identifier);
    }
    return senders;
}

std::string RadiusInterop::Paramiko(const std::string& mode, const std::vector<std::string>& answers)
{
    std::string command = "/usr/bin/python3 " DRAVIK_INTEROP_SOURCE "/kbdint_logon.py " + std::to_string(m_port) +
                          " " + m_account->Name() + " " + mode;
    // The quotes keep an answer such as "RADIUS=any password" one argument; an answer must not
    // contain a single quote itself.
    for (const std::string& answer : answers)
        command += " '" + answer + "'";
    return RunCommand(command).output;
}

// ssh runs the generated script once for each prompt, with the prompt as $1. The script records it
// and prints the answer of the first pair whose text occurs in it, or nothing if none does.
std::string RadiusInterop::OpenSsh(const std::vector<std::pair<std::string, std::string>>& answers)
{
    const std::string askpass = (m_folder / "askpass-by-prompt.sh").string();
    const std::string prompts = (m_folder / "askpass-prompts.txt").string();
    // Emptied on each call, so that a second logon in one test does not return the prompts of the
    // first.
    std::ofstream(prompts, std::ios::trunc).close();
    std::ofstream script(askpass);
    script << "#!/bin/sh\necho \"$1\" >> " << prompts << "\ncase \"$1\" in\n";
    for (const auto& [part, answer] : answers)
        script << "  *\"" << part << "\"*) echo \"" << answer << "\" ;;\n";
    script << "esac\n";
    script.close();
    chmod(askpass.c_str(), 0755);
    const std::string errors = (m_folder / "ssh-errors.txt").string();
    // One password prompt at most keeps a refused logon from asking everything again. ssh's own
    // messages go to a file, out of the text that tests compare.
    const CommandRun run =
        RunCommand("(SSH_ASKPASS=" + askpass + " SSH_ASKPASS_REQUIRE=force DISPLAY=:0 setsid ssh -F /dev/null " +
                   "-o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o ConnectTimeout=10 " +
                   "-o PreferredAuthentications=keyboard-interactive -o NumberOfPasswordPrompts=1 -p " +
                   std::to_string(m_port) + " " + m_account->Name() + "@127.0.0.1 id 2>" + errors + ")");
    // OpenSSH puts the account and host before each prompt.
    std::ifstream asked(prompts);
    std::string text = "asked " + std::string(std::istreambuf_iterator<char>(asked), {});
    const std::string prefix = "(" + m_account->Name() + "@127.0.0.1) ";
    for (size_t at = text.find(prefix); at != std::string::npos; at = text.find(prefix))
        text.erase(at, prefix.size());
    return text + run.output;
}

std::string RadiusInterop::LocalId()
{
    std::string output = RunCommand("id " + m_account->Name()).output;
    // Callers add the newline they expect themselves.
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}
