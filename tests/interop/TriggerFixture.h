#pragma once
// The triggers of the real server as the tests configure them: definitions for everyone written into the
// configuration as the administration tools write them, a recording command, and the log in order.

#include "LogonInteropFixture.h"

#include "Win32/Text.h"

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <vector>

struct ActionSetting
{
    std::string type = "Command";
    unsigned wait = 30;
    bool runAs = false;
    std::string user;
    std::string password;
    // The kind's own values.
    std::map<std::string, std::string> texts;
    std::map<std::string, unsigned> numbers;
};

inline std::string ReadFile(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline bool WaitForFile(const fs::path& path, int milliseconds = 30000)
{
    for (int waited = 0; waited < milliseconds; waited += 100)
    {
        if (fs::exists(path))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// A condition of a definition: the virtual root it names ("" for events that come through none) and the accounts
// it grants (none: everyone).
struct ConditionSetting
{
    std::string root;
    std::vector<std::string> users;
};

class TriggerInterop : public LogonInterop
{
protected:
    static std::string TriggerKey(const std::string& event, int index)
    {
        return "Triggers\\" + event + " Trigger [" + std::to_string(index) + "]";
    }

    // One enabled definition of the event, for everyone, with the actions in order.
    void AddTrigger(const std::string& event, const std::vector<ActionSetting>& actions, int index = 0)
    {
        const std::string key = TriggerKey(event, index);
        SetConfigDword("Enabled", 1, key.c_str());
        SetConfigDword("Fire Trigger For All", 1, key.c_str());
        for (size_t i = 0; i < actions.size(); ++i)
        {
            const std::string action = key + "\\Action [" + std::to_string(i) + "]";
            SetConfigString("Type", actions[i].type, action.c_str());
            SetConfigDword("Wait", actions[i].wait, action.c_str());
            SetConfigDword("Sequence", static_cast<unsigned>(i), action.c_str());
            for (const auto& [name, value] : actions[i].texts)
                SetConfigString(name.c_str(), value, action.c_str());
            for (const auto& [name, value] : actions[i].numbers)
                SetConfigDword(name.c_str(), value, action.c_str());
            SetConfigDword("Run Command as a Different User", actions[i].runAs ? 1 : 0, action.c_str());
            SetConfigString("Username", actions[i].user, action.c_str());
            SetConfigString("Password", actions[i].password.empty() ? "" : Protected(actions[i].password),
                            action.c_str());
        }
    }

    // The definition fires only where one of its conditions matches.
    void RestrictTrigger(const std::string& event, int index, const std::vector<ConditionSetting>& conditions)
    {
        const std::string key = TriggerKey(event, index);
        SetConfigDword("Fire Trigger For All", 0, key.c_str());
        for (size_t i = 0; i < conditions.size(); ++i)
        {
            const std::string condition = key + "\\Condition [" + std::to_string(i) + "]";
            std::vector<std::string> users;
            for (const std::string& user : conditions[i].users)
                users.push_back(user + ",allow,use");
            SetConfigString("Virtual Root", conditions[i].root, condition.c_str());
            SetConfigDword("Fire Trigger For All Virtual Roots", 0, condition.c_str());
            SetConfigMultiString("Users", users.empty() ? std::vector<std::string> {"Everyone,allow,use"} : users,
                                 condition.c_str());
            SetConfigDword("Fire Trigger For All Users", users.empty() ? 1 : 0, condition.c_str());
        }
    }

    // The account's virtual roots as the configuration tool makes them, in place of the unrestricted one: each
    // (alias, path) with every right, the first its home.
    void UseRoots(const std::vector<std::pair<std::string, std::string>>& roots)
    {
        const fs::path commands = m_folder / "roots.txt";
        std::ofstream file(commands);
        file << "sftp remove <Unrestricted>\n";
        for (const auto& [alias, path] : roots)
            file << "sftp add " << alias << " " << path << "\nsftp allow " << alias << " " << m_account->Name()
                 << "\nsftp perm " << alias << " " << m_account->Name() << " allow all\n";
        file << "sftp togglehome " << roots.front().first << " " << m_account->Name() << "\nsave\n";
        file.close();
        std::string output;
        ASSERT_EQ(RunShell(std::string(DRAVIKCONFIG_PROGRAM) + " exec " + commands.string() + " 2>&1", output), 0)
            << output;
    }

    // A program that writes its uid, its arguments (one per line, in brackets) and its environment to the file
    // named by its first argument, then sleeps its second argument's seconds and exits with its third.
    std::string Recorder()
    {
        const fs::path script = m_folder / "record.sh";
        std::ofstream(script) << "#!/bin/sh\nout=\"$1\"\n{ id -u; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; "
                                 "env; } > \"$out.tmp\"\nmv \"$out.tmp\" \"$out\"\nsleep \"${2:-0}\"\nexit \"${3:-0}\"\n";
        fs::permissions(script, fs::perms(0755));
        return script.string();
    }

    static ActionSetting Command(const std::string& line, unsigned wait = 30)
    {
        ActionSetting action;
        action.texts["Action"] = line;
        action.wait = wait;
        return action;
    }

    // The place of each text in the log, in order; npos for one that is missing or out of order.
    std::vector<size_t> PlacesInOrder(const std::vector<std::string>& texts)
    {
        const std::string log = Log();
        std::vector<size_t> places;
        size_t from = 0;
        for (const std::string& text : texts)
        {
            const size_t at = from == std::string::npos ? std::string::npos : log.find(text, from);
            places.push_back(at);
            from = at == std::string::npos ? at : at + text.size();
        }
        return places;
    }

    fs::path Output(const std::string& name)
    {
        return m_folder / name;
    }

    // Paramiko uploads files of these names by password, the i-th of 100 + i bytes, into the account's home
    // root; a name the server refuses is reported and the next one tried.
    CommandRun UploadNames(const std::vector<std::string>& names)
    {
        const fs::path list = m_folder / "names";
        {
            std::ofstream file(list, std::ios::binary);
            for (const std::string& name : names)
                file << name << '\0';
        }
        const std::string script = (m_folder / "upload_names.py").string();
        std::ofstream(script) << "import sys, paramiko\n"
                                 "t = paramiko.Transport(('127.0.0.1', int(sys.argv[1])))\n"
                                 "t.connect(username=sys.argv[2], password=sys.argv[3])\n"
                                 "sftp = paramiko.SFTPClient.from_transport(t)\n"
                                 "names = open(sys.argv[4], 'rb').read().split(b'\\0')[:-1]\n"
                                 "for i, name in enumerate(names):\n"
                                 "    try:\n"
                                 "        with sftp.open(name.decode(), 'wb') as f:\n"
                                 "            f.write(b'x' * (100 + i))\n"
                                 "        print('sent', i)\n"
                                 "    except IOError as e:\n"
                                 "        print('refused', i, e)\n"
                                 "t.close()\n";
        return RunCommand("/usr/bin/python3 " + script + " " + std::to_string(m_port) + " " + m_account->Name() +
                          " '" + m_account->Password() + "' " + list.string());
    }
};

