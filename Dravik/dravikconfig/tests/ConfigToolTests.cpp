// The configuration tool as an administrator runs it: the real program on this test process's system root, its
// command line, its prompt and command files in, its standard output, standard error and exit code compared.
#include "ConfigToolRun.h"
#include "TestAccount.h"
#include "TestSystemRoot.h"

#include "Win32/Text.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace
{
// The two version lines that the usage and help texts end with, as this build prints them.
std::string VersionLines()
{
    // The help text comes out on standard error. The input ends after "help" without an "exit",
    // which is enough because the end of input also ends the prompt loop.
    const Outcome help = RunTool({}, "help\n");
    std::smatch found;
    // The text needs a name of its own: the match results keep iterators into the searched string,
    // and found.str() reads through them after the search. Searching a temporary would leave them
    // dangling.
    const std::string text = Lines(help.err);
    // In this regex syntax a dot does not match a line end, so each ".*" stays within its line and
    // the two version lines must stand directly under each other.
    if (!std::regex_search(text, found, std::regex("Dravik version .*\\.\nWireCore version .*\\.\n")))
        return "<no versions in: " + text + ">";
    // This is just the matched part, without the help before it. If nothing matches, the marker
    // text returned above carries the whole output, so the caller's failure message shows what the
    // tool really printed.
    return found.str();
}

// The comparison is exact, so a change of wording, indentation or blank lines in the tool must be
// repeated here. The text starts right after the opening parenthesis, which avoids a leading line
// end, and its last blank line separates the examples from the version lines appended by the test.
const char* const kUsage = R"(Usage: dravikconfig [--config <name>] [--install-dir <dir>] [<operation>]

  Where <operation> can be:
    exec <command-file>
      Where <command-file> is a text file that contains interactive
      configuration commands.

      For a list of commands that can be used interactively or
      within a command-file for the 'exec' operation, run "help"
      from within DravikConfig or see the "Use the DravikConfig
      Command-Line Application" topic in Dravik's help.

    export [--include|exclude <arg_list>] <xml-file>
    import [--overwrite] [--include|exclude <arg_list>] <xml-file>
      Where <arg_list> is a comma-separated list including one or
      more of the following:
        all,auth-banner,deny-hosts,ftp-ssl-cert,host-keys,
        motd,registry,saved-credentials,subconfigs,user-database

      For 'import' operations, use --overwrite to replace existing
      files (e.g. host keys) with those embedded in the XML file.

      Export/Import Examples:
        Export all non-sensitive config data to config.xml:
          DravikConfig export config.xml

        Export config, including sensitive data, to config.xml:
          DravikConfig export --include all config.xml

        Import all non-sensitive config data from config.xml:
          DravikConfig import config.xml

        Import config, including sensitive data, from config.xml:
          DravikConfig import --include all config.xml

        Import config, overwriting existing files (e.g. host keys):
          DravikConfig import --overwrite --include all config.xml

)";

// Spaces at line ends count too: the line that ends in "[dd] " has one, and "shell," ends in a
// comma. An editor that strips trailing blanks would break the help comparison.
const char* const kHelp = R"(GENERAL COMMANDS
  help
  save
  exit

ACL COMMANDS
  acl list
  acl add <user | group> [allow <access>] [deny <access>]
  acl remove [<user | group> [allow <access>] [deny <access>]]
  Where <access> can be:
    all, login, exec, portforward [pf], remoteforward [rf],
    scp, sftp, shell,

SFTP COMMANDS
  sftp list [<alias>]
  sftp add <alias> <path> [<"comment">]
  sftp remove [<alias> [<user | group>]]
  sftp allow <alias> <user | group>
  sftp deny <alias> <user | group>
  sftp togglehome <alias> <user | group>
  sftp perm <alias> [<user | group> <allow | deny> <operation>[,...] [...]]
  Where <operation> can be:
    all, allfile, alldir, read [r], write [w], deletefile [df], list [l],
    create [c], deletedir [dd] 

DATABASE COMMANDS
  database show
  database enable
  database disable
  database account <local account>

USER COMMANDS
  user list
  user add <user name> <password> [<fullname>]
  user remove <user name>
  user edit <user name> [password <password>] [fullname <fullname>]

GROUP COMMANDS
  group list [<group name>]
  group add <group name> [<description>]
  group remove <group name>
  group useradd <group name> <user name>
  group userdel <group name> <user name>

)";
}

TEST(ConfigToolCommandLine, UsageAndHelpTexts)
{
    // Versions are taken from the program itself rather than written down here, so a new version
    // number does not break the test. The check on the next line stops the test early if they were
    // not found, before the marker text can spoil the comparisons below.
    const std::string versions = VersionLines();
    ASSERT_EQ(versions.find("<no versions"), std::string::npos) << versions;
    EXPECT_EQ(Lines(RunTool({}, "help\n").err), kHelp + versions);
    // The usage text is the last insert of these messages, each line of its own ended: a blank line closes them.
    const std::string usage = kUsage + versions + "\n";
    // These three reach the usage text by different ways: a word that is no operation, an option
    // without its value, and two operations that exclude each other. The message names the
    // offending word in quotes as it was typed.
    EXPECT_EQ(Lines(RunTool({"bogus"}).err), "Invalid command line argument 'bogus'.\n" + usage);
    EXPECT_EQ(Lines(RunTool({"--config"}).err), "Missing command line argument after '--config'.\n" + usage);
    EXPECT_EQ(Lines(RunTool({"export", "a.xml", "import", "b.xml"}).err), "Cannot both import and export.\n" + usage);
}

TEST(ConfigToolCommandLine, OptionsAndTheirErrors)
{
    // This path exists but is an ordinary file, so as an --install-dir value it tests the "not a
    // directory" half of the error and not the "does not exist" half.
    const std::string file = Scratch("plain-file");
    WriteFile(file, "x");
    const struct
    {
        std::vector<std::string> arguments;
        int exitCode;
        // Just the beginning of the error text is listed, because a usage text can follow the
        // message and would have to be repeated in each row.
        std::string errorStart;
    } cases[] = {
        {{"-CONFIG", "Server", "EXEC"}, 255, "Missing command line argument after 'EXEC'."},
        {{"--Config", "\\Server"}, 255,
         "The config registry key \\Server is invalid because it begins with a '\\'.\nAll Dravik keys are relative to:\n"
         "\\HKEY_LOCAL_MACHINE\\Software\\Felmora\\Dravik \n"},
        {{"import", "a.xml", "export", "b.xml"}, 255, "Cannot both import and export."},
        {{"export", "a.xml", "EXPORT", "b.xml"}, 255, "Cannot both import and export."},
        {{"import", "--include"}, 255, "Missing command line argument after '--include'."},
        {{"import", "--include", "motd,bogus", "a.xml"}, 255, "Invalid command line argument 'motd,bogus'."},
        {{"import", "--exclude", "all", "a.xml"}, 255, "Invalid command line argument 'all'."},
        {{"import", "--include", "motd", "--overwrite", "a.xml"}, 255, "Invalid command line argument 'a.xml'."},
        {{"import", "--overwrite"}, 255, "Missing command line argument after '--overwrite'."},
        {{"--install-dir", file}, 255, "The install directory '" + file + "' does not exist or is not a directory."},
        {{"--install-dir", TestSystemRoot(), "--install-dir", TestSystemRoot()}, 255,
         "Option 'install-dir' already specified."},
        {{"--reg-key", "SOFTWARE\\NoSuchKey"}, 255, "Argument specified to the 'reg-key' option is invalid."},
        {{"-f", Scratch("missing.txt")}, 255, "The file could not be found."},
    };
    // The first row shows that one dash and capitals are accepted: "-CONFIG Server" passes, and
    // the complaint is about EXEC, which lacks its file. Naming the same operation twice, in
    // either case, gives the same error as mixing import and export. With --overwrite placed after
    // the --include list, the word reported as invalid is a.xml, so the order of the options
    // matters.
    for (const auto& test : cases)
    {
        const Outcome outcome = RunTool(test.arguments);
        std::string line;
        for (const auto& word : test.arguments)
            line += word + " ";
        EXPECT_EQ(outcome.exitCode, test.exitCode) << line;
        // Cutting the output to the length of the expected start makes this a prefix comparison.
        // The uncut output goes into the failure message, so the remainder can still be read
        // there.
        EXPECT_EQ(Lines(outcome.err).substr(0, test.errorStart.size()), test.errorStart) << line << "\n" << outcome.err;
        // An empty standard output also proves that the prompt was never reached, since the loop
        // would have written "> " there before reading a command.
        EXPECT_EQ(outcome.out, "") << line;
    }
}

TEST(ConfigToolCommandLine, NoArgumentsIsThePromptOnTheServerConfiguration)
{
    ASSERT_TRUE(EnableUserDatabase());
    // A command file would do the same work, but standard input is used here because the prompt
    // appears only for it.
    const Outcome outcome = RunTool({}, "user add ann Secret-1\nsave\nexit\n");
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    // One prompt is written before each line read: three lines, three prompts. After "exit" the
    // loop is left, so no fourth one follows. The exit passes without a warning because the save
    // came first.
    EXPECT_EQ(outcome.out, "> > > ");
    EXPECT_EQ(Lines(RunTool({"--CONFIG", "Server"}, "user list\n").err), "ann - <none> - <none>\n");
}

TEST(ConfigToolCommandLine, RegistryKeyOptionNamesTheStoreRoot)
{
    ASSERT_TRUE(EnableUserDatabase());
    // A plain run goes first, so that a tool that cannot start at all fails here and is not
    // mistaken for a fault of the --reg-key option.
    ASSERT_EQ(RunTool({}, "exit\n").exitCode, 0);
    // Both values are the same on purpose: the second occurrence is refused for being a repeat,
    // not because it contradicts the first.
    const Outcome twice = RunTool({"--reg-key", "SOFTWARE\\Felmora\\Dravik", "--reg-key", "SOFTWARE\\Felmora\\Dravik"});
    EXPECT_EQ(twice.exitCode, 255);
    EXPECT_EQ(Lines(twice.err), "Option 'reg-key' already specified.\n");
    // There is no "exit" here. The input ends after the save, with nothing unsaved, so the run
    // ends with 0 and no warning is due.
    const Outcome once = RunTool({"--reg-key", "SOFTWARE\\Felmora\\Dravik"}, "user add bob Secret-1\nsave\n");
    EXPECT_EQ(once.exitCode, 0) << once.err;
}

TEST(ConfigToolLoop, ExitGuardAndEndOfInput)
{
    ASSERT_TRUE(EnableUserDatabase());
    // This warning belongs to an "exit" typed with unsaved changes. It keeps the loop running and
    // a second "exit" directly after it leaves.
    const std::string atExit = "There are unsaved changes.  To exit without saving your changes, type \n"
                               "'exit' again.  To save your changes, type 'save'.\n";
    // This one belongs to input that ends with unsaved changes. There is nobody left to ask, so
    // the run ends and the changes are dropped.
    const std::string atEnd = "There are unsaved changes.  To save your changes, add 'save' to the end\n"
                              "of your input file.\n";
    const struct
    {
        std::string input;
        std::string err;
    } cases[] = {
        {"exit now please\n", ""},
        {"USER add ann Secret-1\nExit\nEXIT\n", atExit},
        {"user add bea Secret-1\nexit\nhelpless\nexit\nexit\n", atExit + "Command helpless not recognized.\n" + atExit},
        {"user add cat Secret-1\nsave\nexit\n", ""},
        {"user add dan Secret-1\n", atEnd},
        {"\n  , ,\t\nexit\n", ""},
        {"user add 'ann\nexit\n", "Mismatched quote character in the command.  A quote character by itself must be "
                                  "escaped with a backslash.\n"},
    };
    // Words after "exit" are ignored, and the first word of a command may be in capitals. In the
    // third case "exit" warns, "helpless" cancels that pending exit, the next "exit" warns again
    // and the last one leaves, hence two warnings. A line made of blanks, commas and tabs is no
    // command and gives no error.
    for (const auto& test : cases)
    {
        // The runs share one store, so a case that saves is seen by those after it. Each case
        // therefore adds a user of its own name; a reused name could fail as already existing.
        const Outcome outcome = RunTool({}, test.input);
        // Neither an unknown command, nor a mismatched quote, nor changes lost at the end of input
        // turns the exit code of the prompt into a failure.
        EXPECT_EQ(outcome.exitCode, 0) << test.input;
        EXPECT_EQ(Lines(outcome.err), test.err) << test.input;
    }
    // What was never saved is not there for the next run.
    EXPECT_EQ(Lines(RunTool({}, "user list\n").err), "cat - <none> - <none>\n");
}

TEST(ConfigToolLoop, SplitterCasesAsSeenByUserCommands)
{
    ASSERT_TRUE(EnableUserDatabase());
    // Every name below reaches the database as one word; the listing shows what it held.
    const Outcome outcome = RunCommands("user add \"Ann Lee\" Secret-1 'Ann, the admin'\n"
                                        "user add bob\\'s Secret-1 \"\"\n"
                                        "user add,cy,Secret-1,Cy\" \"Young\n"
                                        "user add dee Secret-1 \\\"q\\\"\n"
                                        "user list\n");
    // Both kinds of quotes hold blanks and commas together, as in 'Ann, the admin'. A backslash
    // makes a quote an ordinary character, giving bob's and "q". Outside quotes a comma separates
    // words like a blank, and a quoted piece joins its neighbours: Cy" "Young is the one word Cy
    // Young.
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(Lines(outcome.err), "Ann Lee - Ann, the admin - <none>\n"
                                  "bob's - <none> - <none>\n"
                                  "cy - Cy Young - <none>\n"
                                  "dee - \"q\" - <none>\n"
                                  "There are unsaved changes.  To save your changes, add 'save' to the end\n"
                                  "of your input file.\n");
}

TEST(ConfigToolLoop, CommandFileStopsAtAFailingCommandOnly)
{
    ASSERT_TRUE(EnableUserDatabase());
    // An unknown command and a line that cannot be split are reported and passed over, so the
    // later lines still add and save ann.
    const Outcome goesOn = RunCommands("frobnicate\nuser add 'x\nuser add ann Secret-1\nsave\n");
    EXPECT_EQ(goesOn.exitCode, 0) << goesOn.err;
    // A known command that fails ends the file at once. The save after it is not reached, so bob,
    // added one line earlier, is lost, and no warning about unsaved changes is added to the error.
    const Outcome stops = RunCommands("user add bob Secret-1\nuser remove nobody\nsave\n");
    EXPECT_EQ(stops.exitCode, 255);
    EXPECT_EQ(Lines(stops.err), "User does not exist.\n");
    // A family name without its subcommand counts as a failing command, unlike an unknown first
    // word such as "frobnicate", and so stops the file.
    for (const std::string family : {"acl", "user", "group"})
    {
        const Outcome failing = RunCommands(family + "\nsave\n");
        EXPECT_EQ(failing.exitCode, 255) << family;
    }
    // Only ann is listed: the first file ran through to its save, while the second ended before
    // it.
    EXPECT_EQ(Lines(RunTool({}, "user list\n").err), "ann - <none> - <none>\n");
}

TEST(ConfigToolLoop, Utf16CommandFileWithoutFinalLineEnd)
{
    ASSERT_TRUE(EnableUserDatabase());
    // The lines end in CR LF, and the CR must not become part of a word, or "save" would not be
    // recognized. The last command has no line end at all; its listing in the output proves that
    // it ran.
    const std::u16string text = u"user add J\u00f6rg Secret-1 \"J\u00f6rg M\u00fcller\"\r\nsave\r\nuser list";
    // FF FE is the UTF-16 byte order mark for low byte first, so the loop below must write the
    // bytes in that order.
    std::string bytes = "\xff\xfe";
    for (const char16_t c : text)
    {
        // For the letter U+00F6 this appends F6 and then 00. Plain letters bring zero bytes as
        // well, which std::string holds without ending there.
        bytes += static_cast<char>(c & 0xff);
        bytes += static_cast<char>(c >> 8);
    }
    const std::string path = Scratch("utf16.txt");
    WriteFile(path, bytes);
    const Outcome outcome = RunTool({"exec", path});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    // The output is UTF-8, where U+00F6 becomes the bytes C3 B6. The hex escapes end here because
    // r and l are no hex digits; a following letter from a to f would be read as part of the
    // escape.
    EXPECT_EQ(Lines(outcome.err), "J\xc3\xb6rg - J\xc3\xb6rg M\xc3\xbcller - <none>\n");
}

// A command file that is a pipe (bash's "<(...)") is read to its writer's end, over many reads when it is long,
// and the exit code is that of its commands.
TEST(ConfigToolLoop, CommandFileThatIsAPipe)
{
    ASSERT_TRUE(EnableUserDatabase());
    // The lines are 24, 25 or 26 bytes long depending on the digits of the number: 10 * 24 + 90 *
    // 25 + 300 * 26 makes 10290 bytes, so the input is much longer than a few short commands.
    std::string many;
    for (int i = 0; i < 400; ++i)
        many += "user add many" + std::to_string(i) + " Secret-1\n";
    const struct
    {
        std::string commands;
        int exitCode;
        std::string err;
    } cases[] = {
        {"user add ann Secret-1\nsave\nuser list\n", 0, "ann - <none> - <none>\n"},
        {many + "save\nuser list", 0, "many399 - <none> - <none>\n"},
        {"user remove nobody-here\n", 255, "User does not exist.\n"},
    };
    // The words of the third argument are placed before the tool's own command line. For "bash -c"
    // the next two words, the program and "exec", become $0 and $1, and the shell adds the pipe's
    // path as the command file.
    for (const auto& c : cases)
    {
        // bash hands the tool the pipe as /dev/fd/N; the pipe's writer copies the run's input into it.
        const Outcome outcome = RunTool({"exec"}, c.commands, {"bash", "-c", "exec \"$0\" \"$1\" <(cat)"});
        // The shell replaces itself with the tool through its own "exec", so the code seen here is
        // the tool's and not one that bash made. Messages are cut short because the second case is
        // thousands of characters long.
        EXPECT_EQ(outcome.exitCode, c.exitCode) << c.commands.substr(0, 60) << "\n" << outcome.err.substr(0, 400);
        // A search instead of an exact comparison, since the second listing holds 400 new users
        // besides the ann saved by the first case. Finding many399, the last one added, shows that
        // the long input was read to its end.
        EXPECT_NE(Lines(outcome.err).find(c.err), std::string::npos) << outcome.err.substr(0, 400);
        // The search above would still pass with extra lines around the expected one, so a
        // complaint about overlapped reading has to be ruled out separately.
        EXPECT_EQ(outcome.err.find("overlapped"), std::string::npos) << outcome.err.substr(0, 400);
    }
}

TEST(ConfigToolLoop, JunkAndLongLinesOnStandardInput)
{
    ASSERT_TRUE(EnableUserDatabase());
    // As 37 is odd, i * 37 modulo 256 runs through each byte value once in 256 steps: 0, 37, 74,
    // 111, 148, 185, 222, 3 and so on. The 4096 steps give 16 of each value, among them zero
    // bytes, quotes, backslashes and line feeds, so the junk falls into several lines.
    std::string junk;
    for (int i = 0; i < 4096; ++i)
        junk += static_cast<char>((i * 37) & 0xff);
    const std::string longName(100000, 'n');
    // The line feed after the junk closes its last line; without it "user add" would be swallowed
    // by the junk. Two exits are needed because the first one is expected to warn.
    const Outcome outcome = RunTool({}, junk + "\nuser add " + longName + " Secret-1\nexit\nexit\n");
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err.substr(0, 200);
    // The junk is reported line by line; the 100 kB name was taken whole, so the first exit warns.
    const std::string err = Lines(outcome.err);
    EXPECT_NE(err.find("Mismatched quote character in the command."), std::string::npos);
    EXPECT_NE(err.find("There are unsaved changes.  To exit without saving"), std::string::npos);
}

TEST(ConfigToolUsers, CommandsAndTheirErrors)
{
    ASSERT_TRUE(EnableUserDatabase());
    // The whole error text is compared in this table, so a row fails on an additional line as well
    // as on a different one.
    const struct
    {
        std::string command;
        std::string err;
    } cases[] = {
        {"user", "Command user requires a subcommand.\nValid subcommands are: list, add, remove, edit.\n"},
        {"group", "Command group requires a subcommand.\nValid subcommands are: list, add, remove, useradd, userdel.\n"},
        {"user List", "Command user List not recognized.\n"},
        {"user add ann", "Invalid 'user add' command.\nUsage:\nuser add <user name> <password> [<fullname>]\n"},
        {"user add ann pw full extra", "Invalid 'user add' command.\nUsage:\nuser add <user name> <password> [<fullname>]\n"},
        {"user add ann Secret-1", "'ann' already exists in the internal database.\n"},
        {"user add staff Secret-1", "'staff' already exists in the internal database.\n"},
        {"user add \"\" Secret-1", "The user name cannot be empty.\n"},
        {"user add \"  \" Secret-1", "Invalid user name, a user name cannot consist entirely of spaces.\n"},
        {"user add a:b Secret-1", "The user name contains an illegal character.\n"},
        {"user add carl \" \"", "Invalid password, a password cannot consist entirely of spaces.\n"},
        {"user add carl Secret-1 a:b", "The full name contains an illegal character.\n"},
        {"user remove", "Invalid 'user remove' command.\nUsage:\nuser remove <user name>\n"},
        {"user remove nobody", "User does not exist.\n"},
        {"user edit nobody password x", "User does not exist.\n"},
        {"user edit ann password x password y", "Invalid 'user edit' command.\nUsage:\nuser edit <user name> "
                                                "[password <new password>] [fullname <new fullname>]\n\n  one of "
                                                "'password' or 'fullname' is required\n"},
        {"user edit ann Password x", "Invalid 'user edit' command.\nUsage:\nuser edit <user name> "
                                     "[password <new password>] [fullname <new fullname>]\n\n  one of "
                                     "'password' or 'fullname' is required\n"},
        {"user edit ann password", "Invalid 'user edit' command.\nUsage:\nuser edit <user name> "
                                   "[password <new password>] [fullname <new fullname>]\n\n  one of "
                                   "'password' or 'fullname' is required\n"},
        {"user edit ann fullname a:b", "The full name contains an illegal character.\n"},
        {"group list a b", "Invalid 'group list' command.\nUsage:\ngroup list [<group name>]\n"},
        {"group list nogroup", "Group does not exist.\n"},
        {"group add", "Invalid 'group add' command.\nUsage:\ngroup add <group name> [<description>]\n"},
        {"group add ann", "'ann' already exists in the internal database.\n"},
        {"group remove", "Invalid 'group remove' command.\nUsage:\ngroup remove <group name>\n"},
        {"group remove ALL_USERS", "'ALL_USERS' is not removable.\n"},
        {"group remove nogroup", "Group does not exist.\n"},
        {"group useradd staff", "Invalid 'group useradd' command.\nUsage:\ngroup useradd <group name> <username>\n"},
        {"group userdel staff", "Invalid 'group userdel' command.\nUsage:\ngroup userdel <group name> <username>\n"},
        {"group useradd staff nobody", "User does not exist.\n"},
        {"group useradd nogroup nobody", "Group does not exist.\n"},
    };
    // This saved state is what the rows rely on: ann and staff exist, while nobody and nogroup do
    // not.
    ASSERT_EQ(RunCommands("user add ann Secret-1\ngroup add staff\nsave\n").exitCode, 0);
    // Users and groups share one set of names, so "user add staff" and "group add ann" are both
    // refused. The subcommand and the words "password" and "fullname" must be in small letters
    // here, though the family word may be in capitals. For "group useradd" with both names
    // unknown, the group is the one reported.
    for (const auto& test : cases)
    {
        // Each row's command is followed by a user that must not appear. If the command failed to
        // stop the file, "never" would be saved, the exit code would be 0, and the final listing
        // would show it.
        const Outcome outcome = RunCommands(test.command + "\nuser add never Secret-1\nsave\n");
        EXPECT_EQ(outcome.exitCode, 255) << test.command;
        EXPECT_EQ(Lines(outcome.err), test.err) << test.command;
    }
    // The refused full name left no user behind: the name is free for a correct try.
    EXPECT_EQ(RunCommands("user add carl Secret-1 Carl\n").exitCode, 0);
    // Carl is missing because the run above had no "save". Ann and staff are unchanged, so none of
    // the refused commands left a trace.
    EXPECT_EQ(Lines(RunTool({}, "user list\ngroup list\n").err), "ann - <none> - <none>\nstaff - <none>\n");
}

TEST(ConfigToolUsers, SavedDatabaseListsTheSameInTheNextRun)
{
    ASSERT_TRUE(EnableUserDatabase());
    // Some steps are harmless repeats that must not fail: anna joins admins twice and is listed
    // there once, and adam is taken out of Staff without having been in it. An empty full name is
    // allowed in an edit, and the name of a removed user can be used again.
    const Outcome first = RunCommands("user add adam Secret-1 \"Adam A\"\n"
                                      "user add Zed Secret-1\n"
                                      "user add anna Secret-1\n"
                                      "user add ann Secret-1\n"
                                      "group add admins \"The admins\"\n"
                                      "group add Staff\n"
                                      "group useradd admins anna\n"
                                      "group useradd admins anna\n"
                                      "group useradd Staff anna\n"
                                      "group useradd admins Zed\n"
                                      "group userdel Staff adam\n"
                                      "user edit adam password New-Secret fullname \"\"\n"
                                      "user edit ann fullname \"Ann B\"\n"
                                      "user remove adam\n"
                                      "user add adam Secret-2 Adam\n"
                                      "save\n");
    ASSERT_EQ(first.exitCode, 0) << first.err;
    EXPECT_EQ(Lines(first.err), "");
    // Names sort by character value, capitals first: Zed before adam, Staff before admins. The
    // groups in a user's line are not sorted that way: anna shows admins,Staff, the order in which
    // she joined them. A group listed by name gives just its members, one on each line.
    const std::string listing = "Zed - <none> - admins\n"
                                "adam - Adam - <none>\n"
                                "ann - Ann B - <none>\n"
                                "anna - <none> - admins,Staff\n"
                                "Staff - <none>\n"
                                "admins - The admins\n"
                                "Zed\n"
                                "anna\n";
    // The same three commands run once from a command file and once at the prompt, and must give
    // the same text on standard error both ways.
    EXPECT_EQ(Lines(RunCommands("user list\ngroup list\ngroup list admins\n").err),
              listing);
    EXPECT_EQ(Lines(RunTool({}, "user list\ngroup list\ngroup list admins\n").err), listing);
}

TEST(ConfigToolAcl, CommandsAndTheirErrors)
{
    ASSERT_TRUE(EnableUserDatabase());
    const std::string addUsage = "Invalid 'acl add' command.\nUsage:\n"
                                 "acl add <user name> [allow <access-type-list>] [deny <access-type-list>]\n\n"
                                 "Either allow or deny must be specified, and at least one\n"
                                 "access-type must be specified.\n\n"
                                 "access-type-list is list of one or more of the following:\n"
                                 "  login shell exec scp sftp portforward pf remoteforward rf all\n\n"
                                 "pf is an alias for portforward.\nrf is an alias for remoteforward.\n";
    const std::string removeUsage = "Invalid 'acl remove' command.\nUsage:\nacl remove <user name>\n"
                                    "acl remove <user name> [allow <access-type-list>] [deny <access-type-list>]\n\n"
                                    "If either allow or deny is specified, at least one\n"
                                    "access-type must be specified.\n\n"
                                    "access-type-list is list of one or more of the following:\n"
                                    "  login shell exec scp sftp portforward pf remoteforward rf all\n\n"
                                    "pf is an alias for portforward.\nrf is an alias for remoteforward.\n";
    const struct
    {
        std::string command;
        std::string err;
    } cases[] = {
        {"acl", "Command acl requires a subcommand.\nValid subcommands are: list, add, remove.\n"},
        {"acl show", "Command acl show not recognized.\n"},
        {"acl add ann", addUsage},
        {"acl add ann allow", addUsage},
        {"acl add ann login allow shell", addUsage},
        {"acl add ann allow bogus words", addUsage},
        {"acl add ann allow login shell deny login", "Cannot both allow and deny ann login access.\n"},
        {"acl add ann allow all deny all", "Cannot both allow and deny ann all access.\n"},
        {"acl remove ann allow", removeUsage},
        {"acl add nosuchaccount allow login",
         "Could not change access for user nosuchaccount.  The system error was:\n"
         "The specified user or group was not found on the system.\n"},
        {"acl remove ann@nodomain", "Could not change access for user nodomain\\ann.  The system error was:\n"
                                    "The specified user or group was not found on the system.\n"},
    };
    // Ann exists, so the refusals of the rows that use her plain name come from their arguments
    // and not from an unknown account.
    ASSERT_EQ(RunCommands("user add ann Secret-1\nsave\n").exitCode, 0);
    // Access words must follow "allow" or "deny", so "login allow shell" is refused. An access
    // type on both sides is a conflict even when one side lists more, as with "login shell"
    // against "login". A name written ann@nodomain is reported as nodomain\ann, the form it is
    // turned into for the lookup.
    for (const auto& test : cases)
    {
        const Outcome outcome = RunCommands(test.command + "\nsave\n");
        EXPECT_EQ(outcome.exitCode, 255) << test.command;
        EXPECT_EQ(Lines(outcome.err), test.err) << test.command;
    }
}

TEST(ConfigToolAcl, GrantsDenialsAndRemovals)
{
    ASSERT_TRUE(EnableUserDatabase());
    // The bare "acl remove" clears the rules that are already there, so the listing holds just
    // what this file adds. Ann is first denied exec and later allowed it: the later command moves
    // the right to the allowed side, which the checks below look for.
    const Outcome made = RunCommands("user add ann Secret-1\nuser add bob Secret-1\ngroup add staff\n"
                                     "acl remove\n"
                                     "acl add ann allow login shell pf deny exec\n"
                                     "acl add bob deny scp allow sftp\n"
                                     "ACL ADD staff ALLOW ALL\n"
                                     "acl add ann allow exec\n"
                                     "acl list\nsave\n");
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // This listing comes on standard output, unlike those of users and groups. It is kept whole
    // because the next run must repeat it exactly, between the prompts.
    const std::string listing = made.out;
    // The alias pf is listed under its full name, and exec stands last because it was allowed
    // last. The line end in the searched text makes sure that no further right follows.
    EXPECT_NE(listing.find(" allow login shell portforward exec\n"), std::string::npos) << listing;
    EXPECT_EQ(listing.find(" deny exec"), std::string::npos) << listing;
    EXPECT_NE(listing.find(" deny scp\n"), std::string::npos) << listing;
    EXPECT_NE(listing.find(" allow all\n"), std::string::npos) << listing;
    // Saved: the next run lists the same; removing an account's rights leaves the others.
    EXPECT_EQ(RunTool({}, "acl list\n").out, "> " + listing + "> ");
    // Staff was allowed everything. Removing a denial of login that does not exist leaves the
    // allowed login alone, while removing shell and sftp turns "all" into a list of the rights
    // that remain.
    const Outcome removed = RunCommands("acl remove ann\nacl remove staff deny login\nacl remove staff allow shell sftp\n"
                                        "acl list\n");
    EXPECT_EQ(removed.exitCode, 0) << removed.err;
    // The name is searched in the whole output, which also holds the rules of the other accounts;
    // a test account whose name contains "ann" would break this check.
    EXPECT_EQ(removed.out.find("ann"), std::string::npos) << removed.out;
    // The remaining rights include ftps and https, which "all" covers although the usage text does
    // not name them as access types.
    EXPECT_NE(removed.out.find(" allow login scp ftps https portforward remoteforward exec\n"), std::string::npos)
        << removed.out;
    // Without a name, "acl remove" takes away the rules of every account, and an empty list prints
    // nothing at all.
    EXPECT_EQ(RunCommands("acl remove\nacl list\n").out, "");
}

TEST(ConfigToolAccess, AnotherAccountCannotWriteTheConfiguration)
{
    if (!TestAccount::Available())
        GTEST_SKIP() << "needs root and the account tools";
    // A run under the present account goes first and must succeed, so the refusal below is due to
    // the other account and not to a configuration that cannot be opened.
    ASSERT_EQ(RunTool({}, "exit\n").exitCode, 0);
    TestAccount account;
    ASSERT_TRUE(account.Made());
    // The account can reach the program and the system root, as an administrator's colleague would.
    chmod(TestSystemRoot().c_str(), 0755);
    // Mode 0755 lets other accounts enter and read the system root folder but not write in it. The
    // words given last go before the program, and "--" ends the options of runuser, so what
    // follows is taken as the command to run.
    const Outcome outcome = RunTool({}, "exit\n", {"runuser", "-u", account.Name(), "--"});
    // The input holds nothing but "exit", so no write was asked for: write access is checked when
    // the tool starts, before the first command.
    EXPECT_EQ(outcome.exitCode, 255);
    EXPECT_EQ(Lines(outcome.err), "Config SOFTWARE\\Felmora\\Dravik cannot be written.\n");
}

TEST(ConfigToolSftp, RootsAccountsPermissionsAndHomes)
{
    ASSERT_TRUE(EnableUserDatabase());
    // The first "sftp perm docs" prints nothing, since no account has access yet. The two
    // togglehome commands show that an account has one home: toggling pub moves it there from
    // docs. The alias PUB finds pub and is answered with the stored spelling.
    const Outcome outcome = RunCommands("user add ann Secret-1\n"
                                        "sftp add docs \"/srv/my docs\" \"Shared docs\"\n"
                                        "sftp add pub /srv/pub\n"
                                        "sftp perm docs\n"
                                        "sftp allow docs ann\n"
                                        "sftp perm docs ann deny write\n"
                                        "sftp perm docs\n"
                                        "sftp allow pub ann\n"
                                        "sftp togglehome docs ann\n"
                                        "sftp togglehome PUB ann\n"
                                        "sftp list\n"
                                        "sftp list docs\n"
                                        "save\n");
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    // Denying write leaves the other five operations allowed, as access starts with all of them. A
    // path with a blank is listed in quotes and one without is not. Listing one alias uses another
    // form, "allow <alias> <account>", in place of the indented lines below the root.
    EXPECT_EQ(outcome.out, "docs <internal>\\ann allow: read, deletefile, list, create, deletedir deny: write\n"
                           "Home directory for <internal>\\ann now: docs\n"
                           "Home directory for <internal>\\ann now: pub\n"
                           "<Unrestricted> *\n"
                           "  allow Everyone\n"
                           "docs \"/srv/my docs\" \"Shared docs\"\n"
                           "  allow <internal>\\ann\n"
                           "pub /srv/pub\n"
                           "  allow <internal>\\ann\n"
                           "allow docs <internal>\\ann\n");
    // Saved: the next run sees the same roots, and the home moves back without a question.
    const Outcome again = RunCommands("sftp list\nsftp togglehome docs ann\nsftp togglehome docs ann\n"
                                      "sftp deny pub ann\nsftp list pub\n");
    // The saved home was pub. The first toggle of docs moves it there; the second, on the root
    // that is already the home, clears it, and the answer ends with an empty name. "sftp deny pub
    // ann" replaces the earlier allowance instead of adding a second entry.
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.out, "<Unrestricted> *\n"
                         "  allow Everyone\n"
                         "docs \"/srv/my docs\" \"Shared docs\"\n"
                         "  allow <internal>\\ann\n"
                         "pub /srv/pub\n"
                         "  allow <internal>\\ann\n"
                         "Home directory for <internal>\\ann now: docs\n"
                         "Home directory for <internal>\\ann now: \n"
                         "deny pub <internal>\\ann\n");
}

TEST(ConfigToolSftp, ErrorsStopTheCommandFile)
{
    ASSERT_TRUE(EnableUserDatabase());
    // A row's command may hold two lines. The first then gives ann the access which the second
    // needs to get as far as the error under test.
    const struct
    {
        std::string command;
        std::string err;
    } cases[] = {
        {"sftp", "Command sftp requires a subcommand.\nValid subcommands are: list, add, remove, allow, deny.\n"},
        {"sftp show", "Command sftp show not recognized.\n"},
        {"sftp add \"a b\" /x", "The alias cannot contain whitespace or any of the following characters: \n"
                                "\\ / : * ? \" < > |\n"},
        {"sftp add a?b /x", "The alias cannot contain whitespace or any of the following characters: \n"
                            "\\ / : * ? \" < > |\n"},
        {"sftp add DOCS /x", "The alias 'DOCS' already exists.\n"},
        {"sftp add \"\" /x", "The alias '<Unrestricted>' already exists.\n"},
        {"sftp add docs", "Invalid 'sftp add' command.\nUsage:\nsftp add <alias> <path> [<\"comment\">]\n"
                          "  List available aliases.\n"},
        {"sftp list nothere", "The alias 'nothere' does not exist.\n"},
        {"sftp remove *", "The alias '*' does not exist.\n"},
        {"sftp allow docs", "Invalid 'sftp allow' command.\nUsage:\nsftp allow <alias> <user>\n"},
        {"sftp perm docs ann allow read", "The user ann does not have access to the Virtual Root.  \n"
                                          "The user must first be given access to the root using the \"sftp allow\" "
                                          "command.\n"},
        {"sftp allow docs ann\nsftp perm docs ann allow read deny read", "Cannot both allow and deny ann read access.\n"},
        {"sftp allow docs ann\nsftp perm docs ann allow all deny write", "Cannot both allow and deny ann write access.\n"},
        {"sftp togglehome <UNRESTRICTED> ann",
         "Setting the home directory is not supported on the unrestricted root.\n"},
        {"sftp togglehome docs ann", "'ann' does not have access to 'docs'.\n"},
    };
    // Ann is saved without access to docs. Since a failing file never reaches its save, access
    // granted in one row is gone in the next, which is why the last row can still expect that she
    // has none.
    ASSERT_EQ(RunCommands("user add ann Secret-1\nsftp add docs /srv/docs\nsave\n").exitCode, 0);
    // Aliases are compared without regard to case, so DOCS collides with docs, and an empty alias
    // means the unrestricted root. With "allow all deny write" the conflict is reported for write,
    // the operation found on both sides, and not for "all".
    for (const auto& test : cases)
    {
        const Outcome outcome = RunCommands(test.command + "\nsftp add never /x\nsave\n");
        EXPECT_EQ(outcome.exitCode, 255) << test.command;
        EXPECT_EQ(Lines(outcome.err), test.err) << test.command;
    }
    // The listing shows the setup and nothing else: no "never" root was added and docs has no
    // account below it.
    EXPECT_EQ(RunCommands("sftp list\n").out, "<Unrestricted> *\n  allow Everyone\ndocs /srv/docs\n");
}

TEST(ConfigToolSftp, RemovingRootsAndAccess)
{
    ASSERT_TRUE(EnableUserDatabase());
    // This starting point is saved because two separate runs below begin from it. The unrestricted
    // root gets an allowed and a denied entry, so that removing the one kind can be told from
    // removing both.
    ASSERT_EQ(RunCommands("user add ann Secret-1\nsftp add docs /srv/docs\nsftp allow docs ann\n"
                          "sftp allow * ann\nsftp deny * Everyone\nsave\n").exitCode, 0);
    // One account's access, then the unrestricted root's allowed entries (its denials stay), then every root but
    // the first.
    const Outcome outcome = RunCommands("sftp remove docs ann\nsftp list docs\n"
                                        "sftp remove <Unrestricted>\nsftp list *\n"
                                        "sftp remove\nsftp list\n");
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    // "sftp list docs" prints nothing once ann's access is gone. The first line is the
    // unrestricted root with ann removed and the denial of Everyone kept. After the bare "sftp
    // remove" docs is gone too, and the last listing shows the first root alone.
    EXPECT_EQ(outcome.out, "deny * Everyone\n<Unrestricted> *\n  deny Everyone\n");
    // Named in another case than "<Unrestricted>", the unrestricted root itself goes; without it, removing all
    // roots fails and keeps them.
    const Outcome none = RunTool({}, "sftp remove <unrestricted>\nsftp add a /a\nsftp add b /b\nsftp remove\n"
                                     "sftp list\nexit\nexit\n");
    // The failed "sftp remove" is reported and the prompt goes on, whereas a command file would
    // have stopped there with 255.
    EXPECT_EQ(none.exitCode, 0);
    EXPECT_EQ(Lines(none.err), "The alias '<Unrestricted>' does not exist.\n" + std::string(
                                   "There are unsaved changes.  To exit without saving your changes, type \n"
                                   "'exit' again.  To save your changes, type 'save'.\n"));
    // The run above did not save, so docs still has ann's access here. Seven input lines give
    // seven prompts: five up to the listing, then two for the exits, the first of which warns
    // about unsaved changes.
    EXPECT_EQ(none.out, "> > > > > docs /srv/docs\n  allow <internal>\\ann\na /a\nb /b\n> > ");
}

TEST(ConfigToolLoop, SaveWaitsForTheConfigurationWriteLock)
{
    ASSERT_TRUE(EnableUserDatabase());
    // A first save has to succeed while nothing holds the lock, so that the waiting seen later can
    // be put down to the lock. The lock's file is expected in the mutex folder after it.
    ASSERT_EQ(RunTool({}, "save\n").exitCode, 0);
    // Another program holds the lock that the service, the panel and this tool share while they write.
    std::string lockPath;
    // The lock's file is recognized by an opening brace in its name, either as it is or
    // percent-encoded as %7B. If several names match, the last one visited is used.
    for (const auto& entry : std::filesystem::directory_iterator(TestSystemRoot() + "/mutex"))
        if (entry.path().filename().string().find("%7B") != std::string::npos ||
            entry.path().filename().string().find('{') != std::string::npos)
            lockPath = entry.path().string();
    ASSERT_FALSE(lockPath.empty());
    // A write lock needs a descriptor that is open for writing, so opening the file for reading
    // alone would not do.
    const int fd = open(lockPath.c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    // The braces set the remaining fields to zero. That matters for l_pid, which must be 0 for the
    // F_OFD commands, or the call fails.
    struct flock held {};
    held.l_type = F_WRLCK;
    held.l_whence = SEEK_SET;
    held.l_start = 0;
    // The lock covers one byte at offset 0, and it holds up the tool only if the tool locks a
    // range that includes this byte.
    held.l_len = 1;
    // This kind of lock belongs to the open file description and not to the process. F_OFD_SETLK
    // does not wait: if something else held the lock, the call would fail here at once instead of
    // hanging the test.
    ASSERT_EQ(fcntl(fd, F_OFD_SETLK, &held), 0);
    // The tool is started without waiting for its end, because the test must go on to release the
    // lock. Its output and exit code are collected by FinishTool further down.
    const ToolRun saving = StartTool({}, "user add ann Secret-1\nsave\nexit\n");
    // These 1.5 seconds give the tool time to start and get as far as its save. Shortened too
    // much, the check below would pass merely because the tool had not got there yet.
    usleep(1500 * 1000);
    int status = 0;
    // With WNOHANG a result of 0 means that the child is still running. It is not reaped in that
    // case, so FinishTool can still wait for it and read its exit code.
    EXPECT_EQ(waitpid(saving.pid, &status, WNOHANG), 0) << "the save did not wait for the lock";
    // Unlocking comes before closing on purpose: a copy of the descriptor in another process would
    // keep this lock alive after a mere close, while the explicit unlock ends it for all copies.
    held.l_type = F_UNLCK;
    fcntl(fd, F_OFD_SETLK, &held);
    close(fd);
    const Outcome saved = FinishTool(saving);
    EXPECT_EQ(saved.exitCode, 0) << saved.err;
    // The save must have been completed after the wait, not given up: ann is in the database for a
    // new run.
    EXPECT_EQ(Lines(RunTool({}, "user list\n").err), "ann - <none> - <none>\n");
}

TEST(ConfigToolLoop, SaveThatCannotWriteTheUserDatabaseStopsTheCommandFile)
{
    ASSERT_TRUE(EnableUserDatabase());
    ASSERT_EQ(RunCommands("user add ann Secret-1\nsave\n").exitCode, 0);
    // The database is written beside itself first and then moved over; a folder in that place blocks the write.
    std::filesystem::create_directories(TestSystemRoot() + "/program/userdb.txt.new/blocked");
    // The file must stop at the first save. Otherwise the second one would be tried with "never"
    // added as well.
    const Outcome outcome = RunCommands("user add bob Secret-1\nsave\nuser add never Secret-1\nsave\n");
    EXPECT_EQ(outcome.exitCode, 255);
    EXPECT_NE(Lines(outcome.err).find("could not be opened for writing"), std::string::npos) << outcome.err;
    // The obstacle is taken away before the database is read again, so the listing below depends
    // on nothing but the file itself.
    std::filesystem::remove_all(TestSystemRoot() + "/program/userdb.txt.new");
    // The failed write left the old database as it was: ann is still there and bob did not get in.
    EXPECT_EQ(Lines(RunTool({}, "user list\n").err), "ann - <none> - <none>\n");
}

TEST(ConfigToolLoop, SaveThatCannotWriteTheUserDatabaseWritesNoSettings)
{
    ASSERT_TRUE(EnableUserDatabase());
    // The database's file in a folder of its own, which then goes, as a removed run folder takes it along.
    const std::string folder = Scratch("database-folder");
    std::filesystem::create_directories(folder);
    // The path is set in the store before the first command, so the run below already creates its
    // database in this folder.
    SetProductValue(u"Server", u"User Database File", Utf8ToUtf16(folder + "/userdb.txt"));
    ASSERT_EQ(RunCommands("user add ann Secret-1\nsave\n").exitCode, 0);
    std::filesystem::remove_all(folder);
    // These listings are taken after the folder is gone, which also shows that the tool can still
    // start and list settings then. They hold the prompts too, so they are compared later with
    // runs given the same input.
    const std::string rules = RunTool({}, "acl list\n").out;
    const std::string roots = RunTool({}, "sftp list\n").out;

    // The rest of this test compares complete error texts, so the reason and the "Nothing was
    // saved" line must come together and in this order.
    const std::string refused = "The User Database file '" + folder +
                                "/userdb.txt' could not be opened for writing\n"
                                "Nothing was saved: the settings are saved together with the user database file or "
                                "not at all.\n";
    // Both edits concern settings and not users. They could be stored without the database file,
    // and the test demands that they are not.
    const Outcome file = RunCommands("acl add root allow shell\nsftp add gone /tmp\nsave\n");
    EXPECT_EQ(file.exitCode, 255);
    EXPECT_EQ(Lines(file.err), refused);
    // At the prompt the edits stay unsaved changes, which the exit guard warns of.
    const Outcome prompt = RunTool({}, "acl add root allow shell\nsave\nexit\n");
    EXPECT_EQ(prompt.exitCode, 0);
    // The first warning answers "exit", which then waits for a second one. The input ends instead,
    // so the end-of-input warning follows. A save that had cleared the unsaved state despite its
    // failure would give neither.
    EXPECT_EQ(Lines(prompt.err), refused + "There are unsaved changes.  To exit without saving your changes, type \n"
                                           "'exit' again.  To save your changes, type 'save'.\n"
                                           "There are unsaved changes.  To save your changes, add 'save' to the end\n"
                                           "of your input file.\n");
    // Two refused saves lie between these listings and the ones taken before, one from a command
    // file and one at the prompt. Neither may have left a rule or a root behind.
    EXPECT_EQ(RunTool({}, "acl list\n").out, rules);
    EXPECT_EQ(RunTool({}, "sftp list\n").out, roots);

    // With the folder back, the same save writes both.
    std::filesystem::create_directories(folder);
    // The edit is entered again because the refused ones ended with their runs. No user is changed
    // here, yet the file must exist afterwards, so a save writes the database in that case too.
    const Outcome saved = RunCommands("acl add root allow shell\nsave\n");
    EXPECT_EQ(saved.exitCode, 0) << saved.err;
    EXPECT_NE(RunTool({}, "acl list\n").out, rules);
    EXPECT_TRUE(std::filesystem::exists(folder + "/userdb.txt"));
}

TEST(ConfigToolCommandLine, ExportFileIsNamedXmlAndCheckedFirst)
{
    const std::string folder = Scratch("exports");
    std::filesystem::create_directories(folder);
    // The old file is named conf.xml while the export below asks for conf.txt. They collide only
    // because the tool replaces the extension with .xml.
    WriteFile(folder + "/conf.xml", "<old/>");
    const Outcome existing = RunTool({"export", folder + "/conf.txt"});
    EXPECT_EQ(existing.exitCode, 255);
    // Just the first line is compared, line end included. Should the output have no line end, find
    // gives npos, adding 1 makes it 0, and the empty string fails the comparison instead of
    // passing by chance.
    EXPECT_EQ(Lines(existing.err).substr(0, Lines(existing.err).find('\n') + 1),
              "Export file '" + folder + "/conf.xml' already exists and will be renamed to '" + folder +
                  "/conf.bak'.\n");
    // The message speaks of a renaming to conf.bak, but a run that ends with 255 must leave the
    // old file under its name and with its content.
    EXPECT_EQ(ReadFile(folder + "/conf.xml"), "<old/>");
    // The name has no extension, so .xml is added, as the message shows. The folder "missing" does
    // not exist and is not created for the export; the complete error text is this one line.
    const Outcome unwritable = RunTool({"export", "--include", "all", folder + "/missing/conf"});
    EXPECT_EQ(unwritable.exitCode, 255);
    EXPECT_EQ(Lines(unwritable.err),
              "File specified for export cannot be created: '" + folder + "/missing/conf.xml'\n");
}
