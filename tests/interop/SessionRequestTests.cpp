// The requests that shape a session: the client's variables and the server's own, the key's restrictions, the
// "bg::" prefix, configured and unknown subsystems.

#include "SessionFixture.h"

#include <algorithm>
#include <fstream>
#include <vector>

namespace
{
// The value of a variable in "env" output; "<unset>" when it is not there.
std::string Variable(const std::string& environment, const std::string& name)
{
    // The leading newline keeps a name from matching the tail of a longer one, and the first line,
    // which has none before it, is compared separately. For PATH in "A=1\nPATH=/bin\n" the newline
    // is at 3, so at is 4, end is 13, and the 13 - 4 - 5 = 4 characters from 9 are "/bin". A
    // variable set to nothing gives an empty string, not "<unset>".
    const std::string marker = name + "=";
    size_t at = environment.rfind("\n" + marker);
    at = environment.compare(0, marker.size(), marker) == 0 ? 0 : (at == std::string::npos ? at : at + 1);
    if (at == std::string::npos)
        return "<unset>";
    const size_t end = environment.find('\n', at);
    return environment.substr(at + marker.size(), end - at - marker.size());
}
}

TEST_F(SessionInterop, OnlyFilteredClientVariablesAndTheSessionsOwnReachTheProgram)
{
    // The names a client may set. The blank entry must not act as a match for everything:
    // LANG_OTHER, which no entry covers, has to stay out.
    SetConfigMultiString("Environment Variable Filter", {"ZEL_*", "", "SSH_*", "PATH"});
    StartServer();
    const CommandResult run = Ssh("/usr/bin/env", "-o SetEnv='ZEL_COLOUR=blue LANG_OTHER=no'");
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(Variable(run.output, "ZEL_COLOUR"), "blue");
    EXPECT_EQ(Variable(run.output, "LANG_OTHER"), "<unset>");
    EXPECT_EQ(Variable(run.output, "TERM"), "<unset>");
    // The client's own port changes from run to run, so the checks cover the address at the front
    // and the server's port after the last space.
    const std::string client = Variable(run.output, "SSH_CLIENT");
    EXPECT_EQ(client.rfind("127.0.0.1 ", 0), 0u) << client;
    EXPECT_EQ(client.substr(client.rfind(' ') + 1), std::to_string(Port()));
    const std::string connection = Variable(run.output, "SSH_CONNECTION");
    EXPECT_NE(connection.find(" 127.0.0.1 " + std::to_string(Port())), std::string::npos) << connection;
    EXPECT_NE(Variable(run.output, "DRAVIK_SESSION_ID"), "<unset>");
    const std::string pipe = Variable(run.output, "DRAVIK_PIPE");
    EXPECT_EQ(pipe.front(), '/') << pipe;
    EXPECT_NE(pipe.find("Dravik."), std::string::npos) << pipe;
    EXPECT_EQ(Variable(run.output, "HOMEDRIVE"), "<unset>");
    EXPECT_EQ(Variable(run.output, "HOME"), Account().Home());
    EXPECT_EQ(Variable(run.output, "USER"), Account().Name());

    // The block is in the order of the names, and a client's variable takes the place of the user's of the same
    // name in any case.
    const CommandResult path = Ssh("/usr/bin/env", "-o SetEnv='path=/custom'");
    // The filter's entry is PATH, so the client's "path" passing it shows that the filter ignores
    // case too.
    EXPECT_EQ(Variable(path.output, "path"), "/custom");
    EXPECT_EQ(Variable(path.output, "PATH"), "<unset>");
    std::vector<std::string> names;
    // Takes the text before "=" on each line. The loop ends because env finishes its last line
    // with a newline, which brings line to the size of the output.
    for (size_t line = 0; line < path.output.size(); line = path.output.find('\n', line) + 1)
        names.push_back(path.output.substr(line, path.output.find('=', line) - line));
    // std::sort compares byte values, so capitals come before small letters and the client's
    // "path" belongs after USER.
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(names, sorted) << path.output;

    // A client's value of a server variable does not survive.
    const CommandResult forged = Ssh("/usr/bin/env", "-o SetEnv='SSH_CLIENT=forged SSH_OTHER=kept'");
    // SSH_OTHER arriving proves that the filter's SSH_* lets such names in, so it is not the
    // filter that keeps the forged SSH_CLIENT from the program.
    EXPECT_EQ(Variable(forged.output, "SSH_OTHER"), "kept");
    EXPECT_EQ(Variable(forged.output, "SSH_CLIENT").rfind("127.0.0.1 ", 0), 0u);
}

TEST_F(SessionInterop, BackgroundPrefixAndMissingPrograms)
{
    StartServer();
    EXPECT_EQ(Ssh("bg::/bin/echo detached").output, "detached\n");
    // The prefix counts in small letters only. In capitals it stays part of the program's name, as
    // the whole text in the log line shows.
    const CommandResult upper = Ssh("BG::/bin/echo kept");
    EXPECT_NE(upper.status, 0);
    EXPECT_TRUE(m_server.WaitForOutput("Could not start program (BG::/bin/echo kept)"));
    const CommandResult missing = Ssh("no-such-program-here");
    EXPECT_NE(missing.status, 0);
    // OpenSSH's client may leave before it has written the reason; plink and paramiko show it.
    const CommandResult plink = Plink("no-such-program-here");
    EXPECT_NE(plink.output.find("no-such-program-here"), std::string::npos) << plink.output;
    // A refused exec raises in paramiko; catching it lets the script go on to read the reason,
    // which came as error output on the channel.
    const CommandResult paramiko = Paramiko("c = client.get_transport().open_session()\n"
                                            "try:\n"
                                            "    c.exec_command('no-such-program-here')\n"
                                            "except Exception as e:\n"
                                            "    print(type(e).__name__)\n"
                                            "print(c.recv_stderr(1000))\n");
    EXPECT_NE(paramiko.output.find("no-such-program-here"), std::string::npos) << paramiko.output;
    // A bare name is found in the system folder, a folder is no program.
    EXPECT_EQ(Ssh("echo found").output, "found\n");
    EXPECT_NE(Ssh("/usr").status, 0);
}

TEST_F(SessionInterop, ConfiguredSubsystemsServeAndUnknownOnesAreRefused)
{
    // One entry without a command, one real server, and one whose command contains a second "=".
    SetConfigMultiString("Subsystem List", {"nothing=", "sftp=/usr/lib/openssh/sftp-server", "echo=/bin/echo one=two"});
    StartServer();
    // The inner WriteFile runs first and supplies the path to upload. Client and server share this
    // machine, so the uploaded file can be read back directly.
    const std::string batch = WriteFile("batch.txt", "put " + WriteFile("sent.txt", "through sftp\n") + " " +
                                                         (Folder() / "received.txt").string() + "\nls\n");
    const CommandResult sftp = [&] {
        CommandResult result;
        result.status = RunShell("sftp -F /dev/null -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no "
                                 "-o BatchMode=yes -o IdentitiesOnly=yes -i " +
                                     (Folder() / "id_ecdsa").string() + " -P " + std::to_string(Port()) + " -b " +
                                     batch + " " + Account().Name() + "@127.0.0.1",
                                 result.output);
        return result;
    }();
    // In batch mode sftp stops with a failing status at the first command that fails, so 0 covers
    // both the put and the ls.
    EXPECT_EQ(sftp.status, 0) << sftp.output;
    std::string received;
    RunShell("cat " + (Folder() / "received.txt").string(), received);
    EXPECT_EQ(received, "through sftp\n");

    // Everything after the first "=" is the command line.
    EXPECT_EQ(Ssh("echo", "-s").output, "one=two\n");
    EXPECT_NE(Ssh("nosuch", "-s").status, 0);
    EXPECT_TRUE(m_server.WaitForOutput("Failed to start unknown subsystem nosuch"));
    // An entry with nothing after "=" does not make a usable subsystem, and the names are
    // case-sensitive: SFTP does not reach sftp.
    EXPECT_NE(Ssh("nothing", "-s").status, 0);
    EXPECT_NE(Ssh("SFTP", "-s").status, 0);
}

TEST_F(SessionInterop, TheKeysAttributesRestrictTheChannel)
{
    SetConfigMultiString("Subsystem List", {"sftp=/usr/lib/openssh/sftp-server", "other=/bin/echo other"});
    const std::string keyFolder = (Folder() / "keys" / Account().Name()).string();
    const std::string publicKey = keyFolder + "/id_ecdsa.pub";
    // The key in the RFC 4716 form, whose header lines carry the attributes.
    const auto restrict = [&](const std::string& header) {
        std::string exported;
        RunShell("ssh-keygen -e -f " + (Folder() / "id_ecdsa.pub").string(), exported);
        const size_t body = exported.find('\n') + 1;
        std::ofstream(publicKey, std::ios::trunc) << exported.substr(0, body) << header << "\n"
                                                  << exported.substr(body);
    };
    restrict("X-Command: /bin/echo forced");
    StartServer();
    // The forced command takes the place of the client's own command and, in the next check, of a
    // shell. A subsystem is refused instead, even though sftp is configured.
    EXPECT_EQ(Ssh("/bin/echo mine").output, "forced\n");
    EXPECT_EQ(Ssh("", "-T").output, "forced\n");
    EXPECT_NE(Ssh("sftp", "-s").status, 0);
    EXPECT_TRUE(m_server.WaitForOutput("sftp access has been denied by the public key used for authentication"));

    // The server is not restarted: the next connection has to follow the changed key file.
    restrict("X-Subsystem: other");
    EXPECT_EQ(Ssh("other", "-s").output, "other\n");
    EXPECT_NE(Ssh("sftp", "-s").status, 0);
    EXPECT_NE(Ssh("", "-T").status, 0);
    const CommandResult shell = Paramiko("c = client.get_transport().open_session()\n"
                                         "try:\n"
                                         "    c.invoke_shell()\n"
                                         "except Exception as e:\n"
                                         "    print(type(e).__name__)\n"
                                         "print(c.recv_stderr(1000))\n");
    EXPECT_NE(shell.output.find("shell access has been denied by the public key used for authentication"),
              std::string::npos)
        << shell.output;
    const CommandResult exec = Ssh("/bin/echo mine");
    EXPECT_NE(exec.status, 0);
    // Unlike the shell above, a refused command must not show the client a text about being
    // denied.
    EXPECT_EQ(exec.output.find("denied"), std::string::npos) << exec.output;
}

TEST_F(SessionInterop, RunAsAliasesRunTheirProgramAsTheirAccountWithTheClientsWordsAsArguments)
{
    TestAccount other;
    ASSERT_TRUE(other.Made());
    // Prints the account it runs as, then each argument in brackets, so the output shows where one
    // word ends and the next begins. Mode 0755 lets the other account execute it.
    const std::string program =
        WriteFile("runas.sh", "#!/bin/sh\nid -un\nfor word in \"$@\"; do echo \"[$word]\"; done\n", 0755);
    const char* entry = "RunAs Entries\\Entry [0]";
    SetConfigString("Alias", "as-other", entry);
    SetConfigString("Command Path", program, entry);
    SetConfigString("Command Arguments", "fixed", entry);
    SetConfigString("Username", other.Name(), entry);
    SetConfigString("Password", "", entry);
    // Grants the account that logs on the use of this entry; the program itself runs as the other
    // one.
    SetConfigMultiString("ACL", {Account().Name() + ",allow,use"}, entry);
    // Run-as commands are never handed to the command shell, whatever this says.
    SetConfigDword("Launch Remote Exec Using Command Shell", 1);
    StartServer();
    // Quoting carries the semicolon past the local shell to the server. The configured "fixed"
    // comes first, then the client's words split at spaces, with the semicolon still on "extra;".
    // A shell on the server would have ended the command there and printed a bare "injected".
    const CommandResult run = Ssh(ShellQuote("as-other extra; echo injected"));
    EXPECT_EQ(run.status, 0) << run.output << Log();
    EXPECT_EQ(run.output, other.Name() + "\n[fixed]\n[extra;]\n[echo]\n[injected]\n");
    // The alias is a whole first word only.
    EXPECT_NE(Ssh("as-othe").status, 0);
}
