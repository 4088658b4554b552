// The internal user database from the configuration tool: turned on and off, the local account its users run as
// with that account's password (read from the console, stored enciphered), and the user and group commands that
// wait for the database to be on.
#include "ConfigToolRun.h"
#include "TestSystemRoot.h"

#include "Core/VBlowfishString.h"
#include "IO/ProductInfo.h"
#include "Win32/Errors.h"
#include "Win32/Registry.h"
#include "Win32/Text.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
const std::string kDatabaseOff =
    "The internal user database is off: turn it on with 'database enable', and name the local account its users "
    "run as with 'database account <local account>', before using its users and groups.\n";

// A text value of the server's configuration key; "<none>" when it has none.
std::string ServerValue(const std::u16string& name)
{
    const VUnicodeString path = GetProductRegistryPath(u"Dravik") + VUnicodeString(u"\\Server");
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return "<none>";
    WCHAR text[1024] = {};
    DWORD size = sizeof(text) - sizeof(WCHAR);
    DWORD type = 0;
    const LONG read = RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(key);
    return read == ERROR_SUCCESS && type == REG_SZ ? Utf16ToUtf8(std::u16string(text)) : "<none>";
}

// A command file run with the given standard input (where "database account" reads its password).
Outcome RunCommandsWithInput(const std::string& commands, const std::string& input)
{
    const std::string path = Scratch("with-input.txt");
    WriteFile(path, commands);
    return RunTool({"exec", path}, input);
}
}

TEST(ConfigToolDatabase, UserAndGroupCommandsWaitForTheDatabase)
{
    // Off, as a new configuration is: every user and group command is refused, ends the command file and writes
    // nothing.
    for (const std::string command : {"user list", "user add ann Secret-1", "USER edit ann fullname A", "group list",
                                      "group add staff"})
    {
        const Outcome outcome = RunCommands(command + "\nsftp add never /x\nsave\n");
        EXPECT_EQ(outcome.exitCode, 255) << command;
        EXPECT_EQ(Lines(outcome.err), kDatabaseOff) << command;
    }
    const Outcome prompt = RunTool({}, "user add bob Secret-1\nexit\n");
    EXPECT_EQ(prompt.exitCode, 0);
    EXPECT_EQ(Lines(prompt.err), kDatabaseOff);
    EXPECT_EQ(RunCommands("sftp list\n").out.find("never"), std::string::npos);

    ASSERT_TRUE(EnableUserDatabase());
    ASSERT_EQ(RunCommands("user add ann Secret-1\nsave\n").exitCode, 0);
    // Turned off again, the users stay in the file for the next time it is on; meanwhile the access commands name
    // the system's accounts alone, as the server does, and a name only the database knows says what to do.
    ASSERT_EQ(RunCommands("database disable\nsave\n").exitCode, 0);
    EXPECT_EQ(Lines(RunCommands("user list\n").err), kDatabaseOff);
    for (const std::string command : {"acl add ann allow login", "sftp allow * ann", "sftp deny * <internal>\\ann"})
    {
        const Outcome outcome = RunCommands(command + "\nsave\n");
        EXPECT_EQ(outcome.exitCode, 255) << command;
        EXPECT_EQ(Lines(outcome.err), kDatabaseOff) << command;
    }
    const Outcome system = RunCommands("acl add root allow login\nsftp allow * root\nsave\n");
    EXPECT_EQ(system.exitCode, 0) << system.err;
    EXPECT_EQ(Lines(RunCommands("database enable\nuser list\n").err),
              "ann - <none> - <none>\nThere are unsaved changes.  To save your changes, add 'save' to the end\n"
              "of your input file.\n");
}

TEST(ConfigToolDatabase, TheLocalAccountAndItsPasswordAreStoredAsTheServerReadsThem)
{
    // Users but no account to run them as: the save goes on and says what is missing.
    const Outcome unnamed = RunCommands("database enable\nuser add ann Secret-1\nsave\n");
    EXPECT_EQ(unnamed.exitCode, 0);
    EXPECT_EQ(Lines(unnamed.err), "The internal users cannot log on until the local account they run as is named: "
                                  "'database account <local account>', then 'save'.\n");

    const Outcome named =
        RunCommandsWithInput("database account root\nsave\ndatabase show\n", "Orchard-Pass-7\nnot read\n");
    ASSERT_EQ(named.exitCode, 0) << named.err;
    EXPECT_EQ(Lines(named.err), "");
    // Standard input is no terminal: no prompt, the password is its next line.
    EXPECT_EQ(named.out, "Enable User Database: on\n"
                         "User Database File: " + TestSystemRoot() + "/program/userdb.txt\n"
                         "User Database Local User Name: root\n"
                         "User Database Local User Password: stored\n");
    EXPECT_EQ(ServerValue(u"User Database Local User Name"), "root");
    const std::string stored = ServerValue(u"User Database Local User Password");
    EXPECT_EQ(stored.find("Orchard-Pass-7"), std::string::npos) << stored;
    EXPECT_EQ(Utf16ToUtf8(std::u16string(
                  static_cast<const WCHAR*>(VDecryptBlowfishString(Utf8ToUtf16(stored).c_str())))),
              "Orchard-Pass-7");

    const std::string usage = "Invalid 'database' command.\nUsage:\ndatabase show\n"
                              "  Show whether the internal user database is on, its file and the local account its "
                              "users run as.\n\ndatabase enable\ndatabase disable\n"
                              "  Turn the internal user database on or off.\n\n"
                              "database account <local account>\n"
                              "  Run the internal users as this local account; its password is read next\n"
                              "  (typed without echo at a terminal, else one line of standard input).\n";
    const struct
    {
        std::string command;
        std::string input;
        std::string err;
    } cases[] = {
        {"database", "", "Command database requires a subcommand.\nValid subcommands are: show, enable, disable, "
                         "account.\n"},
        {"database frob", "", "Command database frob not recognized.\n"},
        {"database enable now", "", usage},
        // The password never comes from the command line.
        {"database account root Orchard-Pass-8", "", usage},
        {"database account nosuch-account-77", "Orchard-Pass-8\n",
         "'nosuch-account-77' cannot be the local account the internal users run as: The specified user or group "
         "was not found on the system.\n"},
        {"database account tty", "Orchard-Pass-8\n",
         "'tty' cannot be the local account the internal users run as: it is a group or a built-in account, not a "
         "user's account.\n"},
        {"database account root", "", "No password was given for 'root': its password must follow the command, "
                                      "typed at the prompt or as the next line of standard input.\n"},
        {"database account root", "\n", "No password was given for 'root': its password must follow the command, "
                                        "typed at the prompt or as the next line of standard input.\n"},
    };
    for (const auto& test : cases)
    {
        const Outcome outcome = RunCommandsWithInput(test.command + "\nsave\n", test.input);
        EXPECT_EQ(outcome.exitCode, 255) << test.command;
        EXPECT_EQ(Lines(outcome.err), test.err) << test.command;
    }
    EXPECT_EQ(Utf16ToUtf8(std::u16string(static_cast<const WCHAR*>(
                  VDecryptBlowfishString(Utf8ToUtf16(ServerValue(u"User Database Local User Password")).c_str())))),
              "Orchard-Pass-7");
}

TEST(ConfigToolDatabase, APasswordTypedAtATerminalIsNotEchoed)
{
    // The tool at the prompt on a terminal of its own; the password is typed once the tool asks for it, and the
    // terminal shows everything else typed.
    const std::string script = Scratch("terminal.py");
    WriteFile(script, "import os, pty, select, sys, time\n"
                      "pid, fd = pty.fork()\n"
                      "if pid == 0:\n"
                      "    os.execv(sys.argv[1], [sys.argv[1]])\n"
                      "seen = b''\n"
                      "def until(text):\n"
                      "    global seen\n"
                      "    deadline = time.time() + 60\n"
                      "    while text not in seen and time.time() < deadline:\n"
                      "        if select.select([fd], [], [], 1)[0]:\n"
                      "            try:\n"
                      "                seen += os.read(fd, 4096)\n"
                      "            except OSError:\n"
                      "                break\n"
                      "until(b'> ')\n"
                      "os.write(fd, b'database account root\\n')\n"
                      "until(b'Password for root: ')\n"
                      "os.write(fd, b'Quiet-Pass-9\\n')\n"
                      "until(b'\\n> ')\n"
                      "os.write(fd, b'save\\n')\n"
                      "until(b'save\\r\\n> ')\n"
                      "os.write(fd, b'exit\\n')\n"
                      "until(b'exit')\n"
                      "os.waitpid(pid, 0)\n"
                      "sys.stdout.write(seen.decode('utf-8', 'replace'))\n");
    std::string shown;
    FILE* pipe = popen(("/usr/bin/python3 " + script + " " + Program()).c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) != 0;)
        shown.append(buffer, n);
    pclose(pipe);
    EXPECT_NE(shown.find("database account root\r\nPassword for root: \r\n> "), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Quiet-Pass-9"), std::string::npos) << shown;
    EXPECT_NE(shown.find("save\r\n> "), std::string::npos) << shown;
    EXPECT_EQ(Utf16ToUtf8(std::u16string(static_cast<const WCHAR*>(
                  VDecryptBlowfishString(Utf8ToUtf16(ServerValue(u"User Database Local User Password")).c_str())))),
              "Quiet-Pass-9");
}
