// Export and import as an administrator runs them: the real tool on this test process's system root (and on fresh
// roots of its own), the export files read back with xmllint, the files an import writes read back from disk.
#include "ConfigToolRun.h"
#include "TestSystemRoot.h"

#include "Core/VBlowfishString.h"
#include "Core/VProfileStore.h"
#include "IO/VReportMessageRouter.h"
#include "Win32/Errors.h"
#include "Win32/Registry.h"
#include "Win32/Text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <sys/stat.h>

// The test reads and writes the registry of its system root directly; it routes nothing and opens no store.
VReportMessageRouter* GetReportMessageRouter()
{
    return nullptr;
}

VProfileStoreFactory* GetProfileStoreFactory()
{
    return nullptr;
}

namespace
{
// The command goes through the shell and its standard output alone comes back. The exit status
// from pclose is dropped, so a caller that needs success tested appends "&& echo ok" and compares
// the output. A pipe that cannot be opened gives the same empty string as a command that prints
// nothing.
std::string Run(const std::string& command)
{
    std::string output;
    if (FILE* pipe = popen(command.c_str(), "r"))
    {
        char buffer[4096];
        // The loop ends when fread returns zero, at the end of the output or on an error.
        // Appending by count keeps zero bytes that a plain C string would cut at.
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) != 0;)
            output.append(buffer, n);
        pclose(pipe);
    }
    return output;
}

// The XPath expression's value in the file, as xmllint prints it.
std::string XPath(const std::string& file, const std::string& expression)
{
    // The shell sees the expression and the path between single quotes, so neither may hold one;
    // the expressions below quote their strings with double quotes for that reason. With the error
    // output thrown away, a missing or malformed file gives an empty string, just as an empty
    // value does.
    std::string value = Run("xmllint --xpath '" + expression + "' '" + file + "' 2>/dev/null");
    // xmllint ends what it prints with a line end of its own.
    if (!value.empty() && value.back() == '\n')
        value.pop_back();
    // Just one line end is taken off, so a value that ends in LF itself keeps it: the base64 text
    // checked below still ends in '\n'.
    return value;
}

bool WellFormed(const std::string& file)
{
    // Run drops the exit status, so the shell turns it into text: "ok" is printed when xmllint
    // accepts the file, and nothing otherwise.
    return Run("xmllint --noout '" + file + "' >/dev/null 2>&1 && echo ok") == "ok\n";
}

// The mask keeps the permission, set-id and sticky bits and drops the file type, so the result
// compares directly with octal values such as 0600. A path that stat cannot read gives -1, which
// no masked mode can equal.
int Mode(const std::string& path)
{
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? static_cast<int>(status.st_mode & 07777) : -1;
}

// Gives the same bytes on each run, so results can be compared exactly. The cast keeps the low
// eight bits: the values go 11, 48, 85, 122, 159, 196, 233, and then 270 becomes 14. They include
// values above 127, so the content is not plain ASCII.
std::string Bytes(size_t count)
{
    std::string bytes;
    for (size_t i = 0; i < count; ++i)
        bytes += static_cast<char>(i * 37 + 11);
    return bytes;
}

// A file in the export format holding the given elements under its root.
std::string ExportFile(const std::string& name, const std::string& body)
{
    // The body goes in as it stands, with no escaping, so callers pass finished markup. That lets
    // them write character references and CDATA sections of their own, but a stray '&' or '<' in a
    // value would make the file malformed.
    const std::string path = Scratch(name);
    WriteFile(path, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Dravik Version=\"4.1\">" + body + "</Dravik>\r\n");
    return path;
}

// Another machine for an import: a system root and an install folder of its own, both new and named after the
// file, the import run there with --install-dir naming the folder.
struct Elsewhere
{
    std::string root;
    std::string folder;
    // The outcome is handed back unchecked; each caller asserts the exit code before it looks at
    // what the import left in the two folders.
    Outcome imported;
};

Elsewhere ImportElsewhere(const std::string& name, const std::string& file)
{
    // The outcome starts empty because the import can run only after both folders exist. The new
    // root has no configuration of its own, so whatever a test later reads from it was put there
    // by this import.
    Elsewhere there {Scratch(name + "-root"), Scratch(name + "-install"), {}};
    std::filesystem::create_directories(there.root);
    std::filesystem::create_directories(there.folder);
    there.imported = RunToolIn(there.root, {"--install-dir", there.folder, "import", "--include", "all", file});
    return there;
}

// The name becomes the element's tag, so it is written without the spaces of the registry name:
// "MOTDPath" here is "MOTD Path" in the tool's messages. The value is not escaped.
std::string StringValue(const std::string& name, const std::string& value)
{
    return "<" + name + " Type=\"string\">" + value + "</" + name + ">";
}

std::u16string Wide(const std::string& text)
{
    return Utf8ToUtf16(text);
}

// A configuration whose settings name files of every kind in the folder "inst": the message of the day (CR LF
// text), the deny-hosts list (UTF-8 with its mark), the banner (holding the end of a CDATA section and the text
// of a character reference), host keys (a key pair without its public half, and two binary files of 51 and 52
// bytes), the user database and a subconfiguration; a stored password; and a virtual root.
struct Installation
{
    std::string folder = Scratch("inst");

    // The checks in here are EXPECT and not ASSERT because a failing ASSERT returns from the
    // function with a value, which a constructor does not allow. Setup therefore runs on after a
    // failure, and the tests must cope with a half-built installation.
    Installation()
    {
        std::filesystem::create_directories(folder + "/keys");
        WriteFile(folder + "/motd.txt", "a\r\nb");
        // The literal is split after the mark because a hex escape takes in as many hex digits as
        // follow it: written as one piece, "\xBF10" would be read as a single, too large
        // character.
        WriteFile(folder + "/deny.txt", "\xEF\xBB\xBF" "10.0.0.1\n");
        WriteFile(folder + "/banner.txt", "x]]>y &#13;\n");
        WriteFile(folder + "/keys/host", "KEY\n");
        // The two sizes sit on either side of a line of base64: 51 bytes make exactly 68
        // characters with no padding, and one byte more spills into a second line that ends in
        // "==".
        WriteFile(folder + "/keys/k.pfx", Bytes(51));
        WriteFile(folder + "/keys/l.PFX", Bytes(52));
        WriteFile(folder + "/sub.xml", "<Dravik/>\n");
        const std::string settings = ExportFile(
            "settings.xml",
            StringValue("MOTDPath", folder + "/motd.txt") + StringValue("DenyHostsFile", folder + "/deny.txt") +
                StringValue("AuthenticationBannerPath", folder + "/banner.txt") +
                "<HostKeyFilenames Type=\"array\"><Item Type=\"string\">" + folder +
                "/keys/host</Item><Item Type=\"string\">" + folder + "/keys/k.pfx</Item><Item Type=\"string\">" +
                folder + "/keys/l.PFX</Item></HostKeyFilenames>" +
                StringValue("UserDatabaseFile", folder + "/userdb.txt") +
                "<SubconfigurationNetworkMap Type=\"array\"><Item Type=\"string\">N,10.0.0.0/255.0.0.0," + folder +
                "/sub.xml</Item></SubconfigurationNetworkMap>");
        // The settings must be in place before the commands below run, since the user database
        // file they name is the one that "save" then writes into this folder. Importing the
        // registry alone is enough, as the other files are already on disk.
        const Outcome imported = RunTool({"import", "--include", "registry", settings});
        EXPECT_EQ(imported.exitCode, 0) << imported.err;
        // "database enable" has to come first, because user commands are refused while the
        // database is off. The save creates userdb.txt, which the counts of embedded files below
        // rely on.
        const Outcome commands =
            RunCommands("database enable\nuser add ann Secret-1\nsftp add pub " + folder + " \"files\"\nsave\n");
        EXPECT_EQ(commands.exitCode, 0) << commands.err;
        VBlowfishString secret;
        secret.Set(u"smtp-secret");
        storedSecret = Utf16ToUtf8(std::u16string(static_cast<const char16_t*>(secret.Encrypt())));
        // The password is put into the registry directly and after the tool's save, so the value
        // the tests look for does not depend on how that save treats a password it was not asked
        // to change.
        SetProductValue(u"Server", u"SMTP Password", Wide(storedSecret));
    }

    // Holds the enciphered text, not the password. An export is expected to carry this same text
    // unchanged, so the tests can search for it literally.
    std::string storedSecret;
};
}

TEST(ConfigToolExport, SelectionsDecideWhatTheFileHolds)
{
    const Installation installation;
    // The password's XPath test compares with this text, so an empty one would make the counts
    // below meaningless.
    ASSERT_FALSE(installation.storedSecret.empty());
    const std::string file = Scratch("default.xml");
    // With everything selected eight files are embedded: the message of the day, the deny-hosts
    // list, the banner, three host key files, the user database and the subconfiguration; the
    // missing host.pub adds none. Host keys and user database together make 3 + 1 = 4, and the
    // default selection holds the other four. An exclusion starts from everything, not from the
    // default: leaving out the virtual roots still gives the password and all eight files.
    const struct
    {
        std::vector<std::string> selection;
        // Counts of: settings (ListenAddresses), virtual roots, the stored password, the embedded files.
        const char* settings;
        const char* virtualRoots;
        const char* secret;
        const char* files;
    } cases[] = {
        {{}, "1", "1", "0", "4"},
        {{"--include", "registry"}, "1", "1", "0", "0"},
        {{"--include", "saved-credentials"}, "0", "0", "0", "0"},
        {{"--include", "virtual-roots"}, "0", "1", "0", "0"},
        {{"--exclude", "virtual-roots"}, "1", "0", "1", "8"},
        {{"--include", "host-keys,user-database"}, "0", "0", "0", "4"},
        {{"--include", "all"}, "1", "1", "1", "8"},
    };
    // Each pass exports to the same path, so from the second one on the tool has to move the
    // earlier file aside before it writes.
    for (const auto& test : cases)
    {
        std::vector<std::string> arguments = {"export"};
        arguments.insert(arguments.end(), test.selection.begin(), test.selection.end());
        arguments.push_back(file);
        const Outcome outcome = RunTool(arguments);
        const std::string label = test.selection.empty() ? "default" : test.selection.back();
        EXPECT_EQ(outcome.exitCode, 0) << label << outcome.err;
        // Stops at once on a malformed file: XPath would return empty strings for it, and the
        // counts below would then fail without showing why.
        ASSERT_TRUE(WellFormed(file)) << label;
        EXPECT_EQ(XPath(file, "count(/Dravik/ListenAddresses)"), test.settings) << label;
        EXPECT_EQ(XPath(file, "count(/Dravik/VirtualRoots)"), test.virtualRoots) << label;
        // Counts the element only when its text equals the enciphered password, so a password
        // written in the clear or enciphered anew would give 0 as well.
        EXPECT_EQ(XPath(file, "count(/Dravik/SMTPPassword[text()=\"" + installation.storedSecret + "\"])"),
                  test.secret)
            << label;
        EXPECT_EQ(XPath(file, "count(/Dravik/Files/*)"), test.files) << label;
        EXPECT_EQ(XPath(file, "string(/Dravik/@Version)"), "4.1") << label;
        // The install folder is recorded whatever was selected, even for the saved credentials
        // alone, because an import compares it with its own folder and needs it to move paths.
        EXPECT_EQ(XPath(file, "count(/Dravik/Install[@Type=\"subkey\"]/MainDirectory[@Type=\"string\"])"), "1")
            << label;
    }
    // The public half of the key pair is missing: reported in the log, and the export goes on.
    EXPECT_NE(ReadFile(Scratch("default.log"))
                  .find("The file \"" + installation.folder + "/keys/host.pub\" for the key \"Host Key Filenames\" "
                        "could not be opened for reading: "),
              std::string::npos);
}

TEST(ConfigToolExport, EmbeddedFilesKeepTheirTextAndBytes)
{
    const Installation installation;
    const std::string file = Scratch("all.xml");
    ASSERT_EQ(RunTool({"export", "--include", "all", file}).exitCode, 0);
    const std::string& inst = installation.folder;
    // Builds the path of one embedded file from its element name and its recorded location.
    // Several files share a name, as the host keys do, so the location is what tells them apart. A
    // Files element without the type "subkey" matches nothing, and the checks then see an empty
    // string.
    const auto element = [&](const std::string& name, const std::string& location) {
        return "/Dravik/Files[@Type=\"subkey\"]/" + name + "[@Location=\"" + location + "\"]";
    };
    // Text in CDATA with LF line ends, its encoding recorded; the end of a CDATA section split over two.
    EXPECT_EQ(XPath(file, "string(" + element("MOTDPath", inst + "/motd.txt") + ")"), "a\nb");
    EXPECT_EQ(XPath(file, "string(" + element("MOTDPath", inst + "/motd.txt") + "/@Encoding)"), "ansi");
    EXPECT_EQ(XPath(file, "string(" + element("DenyHostsFile", inst + "/deny.txt") + "/@Encoding)"), "utf-8");
    // Inside CDATA "&#13;" is plain text and not a reference, so it has to come back as the same
    // five characters and not as a carriage return.
    EXPECT_EQ(XPath(file, "string(" + element("AuthenticationBannerPath", inst + "/banner.txt") + ")"),
              "x]]>y &#13;\n");
    // A CDATA section ends at the first "]]>", so the text cannot hold one whole. The writer puts
    // "]]" at the end of one section and ">" at the start of the next, and a parser joins them to
    // the original "]]>".
    EXPECT_NE(ReadFile(file).find("<![CDATA[x]]]]><![CDATA[>y &#13;\n]]>"), std::string::npos);
    // Binary files in base64 lines of at most 68 characters, each ended by LF.
    EXPECT_EQ(XPath(file, "string(" + element("HostKeyFilenames", inst + "/keys/k.pfx") + "/@Type)"), "binary-file");
    const std::string k = XPath(file, "string(" + element("HostKeyFilenames", inst + "/keys/k.pfx") + ")");
    // 51 bytes are 17 groups of three, which give 17 * 4 = 68 characters; with the LF that is 69.
    // A full last line gets its one LF and no empty line after it.
    ASSERT_EQ(k.size(), 69u) << k;
    EXPECT_EQ(k.back(), '\n');
    const std::string l = XPath(file, "string(" + element("HostKeyFilenames", inst + "/keys/l.PFX") + ")");
    // 52 bytes leave one over after 17 groups, so there are 72 characters: 68 and an LF, then 4
    // and an LF, 74 in all. The last group holds two characters and "==", which puts the padding
    // at 71 and 72 and the final LF at 73.
    ASSERT_EQ(l.size(), 74u) << l;
    EXPECT_EQ(l[68], '\n');
    EXPECT_EQ(l.substr(71), "==\n");
    EXPECT_EQ(XPath(file, "string(" + element("HostKeyFilenames", inst + "/keys/host") + "/@Type)"), "text-file");
    EXPECT_EQ(XPath(file, "count(/Dravik/Files/UserDatabaseFile)"), "1");
    EXPECT_EQ(XPath(file, "count(" + element("Subconfigurations", inst + "/sub.xml") + ")"), "1");

    // Owner-only files; a second export keeps the first as ".bak".
    EXPECT_EQ(Mode(file), 0600);
    EXPECT_EQ(Mode(Scratch("all.log")), 0600);
    const std::string first = ReadFile(file);
    // The name is given as "all.txt", yet the export goes to all.xml: the extension is replaced,
    // so this run meets the file of the first export. The log and the backup take their names from
    // the same stem.
    const Outcome again = RunTool({"export", "--include", "registry", Scratch("all.txt")});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(Lines(again.err), "Export file '" + file + "' already exists and will be renamed to '" +
                                    Scratch("all.bak") + "'.\n");
    EXPECT_EQ(ReadFile(Scratch("all.bak")), first);
    EXPECT_EQ(Mode(Scratch("all.bak")), 0600);
    // An export without files leaves out the Files element itself; it does not write an empty one.
    EXPECT_EQ(XPath(file, "count(/Dravik/Files)"), "0");
    // An earlier export that cannot make way stays whole, and nothing is written.
    std::filesystem::create_directories(Scratch("all.bak.d"));
    // The backup file has to go first, since a folder cannot be renamed onto a file. Afterwards a
    // folder stands where the tool wants to put its backup.
    std::filesystem::remove(Scratch("all.bak"));
    std::filesystem::rename(Scratch("all.bak.d"), Scratch("all.bak"));
    // A file inside keeps the folder from being empty, so it can be neither replaced by a rename
    // nor taken away by a plain remove, and the earlier export has nowhere to go.
    WriteFile(Scratch("all.bak") + "/taken", "");
    const std::string kept = ReadFile(file);
    const Outcome stuck = RunTool({"export", "--include", "registry", file});
    EXPECT_EQ(stuck.exitCode, 255);
    EXPECT_NE(Lines(stuck.err).find("Invalid path specified for export: " + file + "\n"), std::string::npos)
        << stuck.err;
    EXPECT_EQ(ReadFile(file), kept);
    // A failed export never claims to be complete.
    const std::string log = ReadFile(Scratch("all.log"));
    // The log keeps the lines of the earlier runs, whose exports did complete. The search runs
    // from the end to find where the failed run began, and only the text after that point is
    // checked for a completion message.
    const size_t started = log.rfind(",info,Starting export from Server to " + file);
    // Has to stop the test when nothing is found: a search that starts at npos finds nothing
    // either, and the check below would pass without looking at any text.
    ASSERT_NE(started, std::string::npos) << log;
    EXPECT_EQ(log.find(" complete", started), std::string::npos) << log;
}

TEST(ConfigToolExport, ARootWithoutAConfigurationSaysSoAndExportsNothing)
{
    const std::string fresh = Scratch("empty-root");
    std::filesystem::create_directories(fresh);
    const std::string file = Scratch("nothing.xml");
    const Outcome outcome = RunToolIn(fresh, {"export", "--include", "registry", file});
    EXPECT_EQ(outcome.exitCode, 255);
    EXPECT_NE(Lines(outcome.err).find("There is no configuration \"Server\" to export"), std::string::npos)
        << outcome.err;
    // The missing configuration is noticed before the export file is created, so not even an empty
    // one is left behind. The log is written all the same and holds the error.
    EXPECT_FALSE(std::filesystem::exists(file));
    const std::string log = ReadFile(Scratch("nothing.log"));
    EXPECT_NE(log.find(",err,There is no configuration"), std::string::npos) << log;
    EXPECT_EQ(log.find(" complete"), std::string::npos) << log;
}

TEST(ConfigToolImport, IntoAFreshRootGivesTheSameExport)
{
    const Installation installation;
    const std::string first = Scratch("first.xml");
    ASSERT_EQ(RunTool({"export", "--include", "all", first}).exitCode, 0);
    const std::string fresh = Scratch("fresh-root");
    std::filesystem::create_directories(fresh);
    // The files are on this machine already: without "--overwrite" each is left alone.
    const Outcome imported = RunToolIn(fresh, {"import", "--include", "all", first});
    EXPECT_EQ(imported.exitCode, 0) << imported.err;
    EXPECT_NE(ReadFile(Scratch("first.log"))
                  .find("The file \"" + installation.folder + "/motd.txt\" for the key \"MOTD Path\" already exists.  "
                        "The file was not imported"),
              std::string::npos);
    const std::string second = Scratch("second.xml");
    ASSERT_EQ(RunToolIn(fresh, {"export", "--include", "all", second}).exitCode, 0);
    // The comparison takes in the whole file, so an export may hold nothing that changes from run
    // to run or from root to root, such as a time. It also needs both roots to fall back on the
    // same install folder, as neither has one recorded.
    EXPECT_EQ(ReadFile(second), ReadFile(first));
    // The user is found because the imported settings switch the database on and name the
    // userdb.txt that already lies in the installation's folder.
    EXPECT_EQ(Lines(RunToolIn(fresh, {}, "user list\n").err), "ann - <none> - <none>\n");
}

TEST(ConfigToolImport, FilesAreWrittenOnlyWhereTheSettingsNameThem)
{
    const std::string target = Scratch("target");
    const std::string outside = Scratch("outside.txt");
    // Three of the five elements match the location their setting names. The other two aim at
    // outside.txt: one names it openly, the other climbs there through "deny/../..", which leads
    // from the target folder to its parent. Neither is the path of its setting, so neither may be
    // written.
    const std::string file = ExportFile(
        "placed.xml",
        StringValue("MOTDPath", target + "/motd.txt") + StringValue("DenyHostsFile", target + "/deny/hosts") +
            StringValue("AuthenticationBannerPath", target + "/banner.txt") +
            "<Files Type=\"subkey\">"
            "<MOTDPath Type=\"text-file\" Location=\"" + target + "/motd.txt\" Encoding=\"utf-8\">"
            "<![CDATA[one\ntwo]]]]><![CDATA[>]]></MOTDPath>"
            "<MOTDPath Type=\"text-file\" Location=\"" + outside + "\" Encoding=\"utf-8\"><![CDATA[x]]></MOTDPath>"
            "<DenyHostsFile Type=\"text-file\" Location=\"" + target + "/deny/../../outside.txt\">"
            "<![CDATA[x]]></DenyHostsFile>"
            "<DenyHostsFile Type=\"text-file\" Location=\"" + target + "/deny/hosts\" Encoding=\"undefined\">"
            "<![CDATA[1.2.3.4\n]]></DenyHostsFile>"
            "<AuthenticationBannerPath Type=\"text-file\" Location=\"" + target + "/banner.txt\"><![CDATA[é]]>"
            "</AuthenticationBannerPath>"
            "</Files>");
    const Outcome outcome = RunTool({"import", file});
    // A file that is refused does not fail the import: the exit code stays 0 and the console stays
    // quiet, and the refusal shows up in the log alone.
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(Lines(outcome.err), "");
    // Each in the encoding it recorded, lines ended by CR LF, the sections joined.
    EXPECT_EQ(ReadFile(target + "/motd.txt"), "\xEF\xBB\xBF" "one\r\ntwo]]>");
    EXPECT_EQ(ReadFile(target + "/deny/hosts"), std::string("\xFF\xFE" "1\0.\0" "2\0.\0" "3\0.\0" "4\0\r\0\n\0", 20));
    // No encoding was recorded for the banner, and the result is UTF-8 without a mark, unlike the
    // message of the day, whose recorded "utf-8" brings one.
    EXPECT_EQ(ReadFile(target + "/banner.txt"), "\xC3\xA9");
    EXPECT_EQ(Mode(target + "/motd.txt"), 0600);
    // The target folders did not exist before; the import creates what is missing on the way to a
    // file and opens it to the owner alone.
    EXPECT_EQ(Mode(target + "/deny"), 0700);
    EXPECT_FALSE(std::filesystem::exists(outside));
    const std::string log = ReadFile(Scratch("placed.log"));
    EXPECT_NE(log.find("The file \"" + outside + "\" for the key \"MOTD Path\" could not be created: Path is invalid "
                       "or cannot be created."),
              std::string::npos)
        << log;

    // Existing files stay unless "--overwrite" comes first.
    WriteFile(target + "/motd.txt", "kept");
    EXPECT_EQ(RunTool({"import", "--include", "motd", file}).exitCode, 0);
    EXPECT_EQ(ReadFile(target + "/motd.txt"), "kept");
    EXPECT_NE(ReadFile(Scratch("placed.log")).find("already exists.  The file was not imported"), std::string::npos);
    // The same file and selection as before, now with "--overwrite": the kept text gives way to
    // the full content, mark and line ends included.
    EXPECT_EQ(RunTool({"import", "--overwrite", "--include", "motd", file}).exitCode, 0);
    EXPECT_EQ(ReadFile(target + "/motd.txt"), "\xEF\xBB\xBF" "one\r\ntwo]]>");
    // Files of items that were not selected are not written.
    std::filesystem::remove(target + "/banner.txt");
    EXPECT_EQ(RunTool({"import", "--overwrite", "--include", "motd", file}).exitCode, 0);
    EXPECT_FALSE(std::filesystem::exists(target + "/banner.txt"));
    // A folder that is a file takes nothing.
    WriteFile(target + "/plain", "a file");
    const std::string blocked = ExportFile(
        "blocked.xml", StringValue("MOTDPath", target + "/plain/motd.txt") +
                           "<Files Type=\"subkey\"><MOTDPath Type=\"text-file\" Location=\"" + target +
                           "/plain/motd.txt\"><![CDATA[x]]></MOTDPath></Files>");
    // As with a refused location, a file that cannot be created leaves the exit code at 0.
    EXPECT_EQ(RunTool({"import", blocked}).exitCode, 0);
    EXPECT_EQ(ReadFile(target + "/plain"), "a file");
    EXPECT_NE(ReadFile(Scratch("blocked.log"))
                  .find("The file \"" + target + "/plain/motd.txt\" for the key \"MOTD Path\" could not be created: "
                        "Path is invalid or cannot be created."),
              std::string::npos);
}

// A real host key pair (LF lines), a CR LF message of the day and a UTF-16 deny-hosts list of LF lines come back
// from export and import byte for byte;
// the key still reads, its public half stays readable by all.
TEST(ConfigToolImport, FilesComeBackAsTheyWereExported)
{
    const std::string folder = Scratch("as-exported");
    std::filesystem::create_directories(folder);
    const std::string key = folder + "/hostkey";
    // The leading "::" is needed because a test body is a member of a class derived from
    // testing::Test, whose own private Run would be found first and hide the helper.
    ASSERT_EQ(::Run("ssh-keygen -q -t rsa -b 2048 -N '' -f '" + key + "' >/dev/null 2>&1 && echo ok"), "ok\n");
    // The mode is set explicitly because the one ssh-keygen leaves depends on the umask, and the
    // last check expects exactly 0644.
    chmod((key + ".pub").c_str(), 0644);
    WriteFile(folder + "/motd.txt", "one\r\ntwo\r\n");
    // Two bytes of mark and four for each of the two lines make 10. The lines end in LF alone,
    // while the message of the day uses CR LF, so an import that wrote one kind of line end for
    // all would change one of the two.
    WriteFile(folder + "/deny.txt", std::string("\xFF\xFE" "1\0\n\0" "2\0\n\0", 10));
    ASSERT_EQ(RunTool({"import", "--include", "registry",
                       ExportFile("as-exported-settings.xml",
                                  StringValue("MOTDPath", folder + "/motd.txt") +
                                      StringValue("DenyHostsFile", folder + "/deny.txt") +
                                      "<HostKeyFilenames Type=\"array\"><Item Type=\"string\">" + key +
                                      "</Item></HostKeyFilenames>")})
                  .exitCode,
              0);
    // The bytes are read before anything is exported, and the loop below then removes every one of
    // these files. Without that, the comparison could pass on originals the import never touched.
    const std::map<std::string, std::string> before = {{key, ReadFile(key)},
                                                       {key + ".pub", ReadFile(key + ".pub")},
                                                       {folder + "/motd.txt", ReadFile(folder + "/motd.txt")},
                                                       {folder + "/deny.txt", ReadFile(folder + "/deny.txt")}};
    const std::string file = Scratch("as-exported.xml");
    ASSERT_EQ(RunTool({"export", "--include", "all", file}).exitCode, 0);
    for (const auto& entry : before)
        std::filesystem::remove(entry.first);
    const Outcome imported = RunTool({"import", "--overwrite", "--include", "all", file});
    EXPECT_EQ(imported.exitCode, 0) << imported.err;
    for (const auto& [path, bytes] : before)
        EXPECT_EQ(ReadFile(path), bytes) << path;
    // The key's type and base64 text, without its comment.
    const auto keyText = [](const std::string& line) { return line.substr(0, line.find(' ', line.find(' ') + 1)); };
    // "ssh-keygen -y" works the public half out from the private key, so this proves that the key
    // file is still usable and still belongs to its pair. The error output is joined in so that a
    // failure shows its reason in the message.
    EXPECT_EQ(keyText(::Run("ssh-keygen -y -f '" + key + "' 2>&1")), keyText(before.at(key + ".pub")));
    // ssh-keygen refuses a private key that others can read, so the import has to restore the
    // narrow mode along with the bytes.
    EXPECT_EQ(Mode(key), 0600);
    EXPECT_EQ(Mode(key + ".pub"), 0644);
}

// Two imports each bring one setting, and the export at the end must show both: a setting absent
// from the file means "leave it as it is", not "remove it".
TEST(ConfigToolImport, ImportNeverDeletesWhatTheFileLacks)
{
    const std::string motd = Scratch("kept-motd.txt");
    ASSERT_EQ(RunTool({"import", "--include", "registry", ExportFile("one.xml", StringValue("MOTDPath", motd))})
                  .exitCode,
              0);
    // The deny-hosts file named here does not exist. The check of the settings reports that in the
    // log, but the value is stored and the exit code stays 0.
    ASSERT_EQ(RunTool({"import", "--include", "registry",
                       ExportFile("two.xml", StringValue("DenyHostsFile", Scratch("deny.txt")))})
                  .exitCode,
              0);
    // What the checks of the imported settings find is in the log, under its own topic.
    EXPECT_NE(ReadFile(Scratch("two.log")).find(",valid,Invalid path specified for key 'Deny Hosts File': '" +
                                                 Scratch("deny.txt") + "'"),
              std::string::npos);
    const std::string file = Scratch("both.xml");
    ASSERT_EQ(RunTool({"export", "--include", "registry", file}).exitCode, 0);
    EXPECT_EQ(XPath(file, "string(/Dravik/MOTDPath)"), motd);
    EXPECT_EQ(XPath(file, "string(/Dravik/DenyHostsFile)"), Scratch("deny.txt"));
}

TEST(ConfigToolImport, BadFilesAreRefusedAndChangeNothing)
{
    const std::string motd = Scratch("motd.txt");
    // A good value is imported first so that there is something to lose; the export at the end
    // must still show it after every bad file has been tried.
    ASSERT_EQ(RunTool({"import", "--include", "registry", ExportFile("good.xml", StringValue("MOTDPath", motd))})
                  .exitCode,
              0);
    std::filesystem::create_directories(Scratch("folder.xml"));
    // The root element is never closed. The setting before that point reads well, so an importer
    // that applied values while it parsed would already have stored "x".
    WriteFile(Scratch("broken.xml"), "<Dravik Version=\"4.1\"><MOTDPath Type=\"string\">x</MOTDPath>");
    WriteFile(Scratch("other.xml"), "<Other><MOTDPath Type=\"string\">x</MOTDPath></Other>");
    const struct
    {
        std::string file;
        std::string log;
        // Holds only the start of the expected message where the parser adds its own words after
        // the file name, so the comparison below cuts the real output to this length.
        std::string err;
    } cases[] = {
        {Scratch("missing.txt"), Scratch("missing.log"),
         "Invalid filename specified for import: " + Scratch("missing.xml") + "\n"},
        {Scratch("folder"), Scratch("folder.log"),
         "Invalid filename specified for import: " + Scratch("folder.xml") + "\n"},
        {Scratch("broken.xml"), Scratch("broken.log"), "Error parsing XML file \"" + Scratch("broken.xml") + "\": "},
        {Scratch("other.xml"), Scratch("other.log"),
         "Error parsing XML file \"" + Scratch("other.xml") +
             "\": Incorrect Root Element \"Other\", expected \"Dravik\""},
    };
    for (const auto& test : cases)
    {
        const Outcome outcome = RunTool({"import", "--include", "all", test.file});
        EXPECT_EQ(outcome.exitCode, 255) << test.file;
        EXPECT_EQ(Lines(outcome.err).substr(0, test.err.size()), test.err) << test.file;
        // No completion message follows the error.
        const std::string log = ReadFile(test.log);
        EXPECT_NE(log.find(",err,"), std::string::npos) << test.file;
        EXPECT_EQ(log.find(" to Server complete"), std::string::npos) << test.file;
    }
    const std::string check = Scratch("check.xml");
    ASSERT_EQ(RunTool({"export", "--include", "registry", check}).exitCode, 0);
    EXPECT_EQ(XPath(check, "string(/Dravik/MOTDPath)"), motd);
}

TEST(ConfigToolImport, ACarriageReturnInAValueSurvivesTheRoundTrip)
{
    // A parser turns a bare carriage return in a file into a line feed, so the value survives only
    // as the reference "&#13;". The expected value holds the real character, while the file
    // written for the import holds the reference.
    const std::string motd = Scratch("cr") + "\r" + "path.txt";
    ASSERT_EQ(RunTool({"import", "--include", "registry",
                       ExportFile("cr.xml", StringValue("MOTDPath", Scratch("cr") + "&#13;path.txt"))})
                  .exitCode,
              0);
    const std::string file = Scratch("cr-again.xml");
    ASSERT_EQ(RunTool({"export", "--include", "registry", file}).exitCode, 0);
    // Looks at the raw text of the export, where the reference itself must stand; the check after
    // it reads the parsed value and must find the real carriage return.
    EXPECT_NE(ReadFile(file).find("cr&#13;path.txt</MOTDPath>"), std::string::npos);
    EXPECT_EQ(XPath(file, "string(/Dravik/MOTDPath)"), motd);
}

TEST(ConfigToolImport, AnAccountThisMachineCannotResolveStopsTheImport)
{
    const std::string motd = Scratch("kept-motd.txt");
    ASSERT_EQ(RunTool({"import", "--include", "registry", ExportFile("kept.xml", StringValue("MOTDPath", motd))})
                  .exitCode,
              0);
    // The only access line names an account this machine does not have: without it nobody could log on.
    const std::string file = ExportFile(
        "unknown.xml", StringValue("MOTDPath", Scratch("other-motd.txt")) +
                           "<AccessControl Type=\"array\"><Item Type=\"string\">nosuch-account-39,allow,login</Item>"
                           "</AccessControl>");
    // The file also carries a harmless new MOTDPath. It must not be stored either: one account
    // that cannot be resolved stops the whole import before any setting changes, as the export at
    // the end shows.
    const Outcome outcome = RunTool({"import", "--include", "registry", file});
    EXPECT_EQ(outcome.exitCode, 255);
    const std::string err = Lines(outcome.err);
    EXPECT_NE(err.find("\"nosuch-account-39,allow,login\""), std::string::npos) << err;
    EXPECT_NE(err.find("Nothing was imported: 1 value(s) name an account"), std::string::npos) << err;
    EXPECT_EQ(ReadFile(Scratch("unknown.log")).find(" complete"), std::string::npos);
    const std::string check = Scratch("after-unknown.xml");
    ASSERT_EQ(RunTool({"export", "--include", "registry", check}).exitCode, 0);
    EXPECT_EQ(XPath(check, "string(/Dravik/MOTDPath)"), motd);
}

TEST(ConfigToolImport, InstallFoldersMoveThePaths)
{
    // The second host key lies in "old-installation", which begins with the same letters as this
    // folder. It must stay where it is, so paths may be moved only where the folder's name ends at
    // a separator.
    const std::string old = "/nowhere/old-install";
    const std::string body =
        StringValue("MOTDPath", old + "/etc/motd.txt") +
        "<HostKeyFilenames Type=\"array\"><Item Type=\"string\">" + old +
        "/hostkey</Item><Item Type=\"string\">/nowhere/old-installation/hostkey</Item></HostKeyFilenames>" +
        "<Files Type=\"subkey\"><MOTDPath Type=\"text-file\" Location=\"" + old +
        "/etc/motd.txt\" Encoding=\"ansi\"><![CDATA[moved\n]]></MOTDPath></Files>";
    const std::string recorded =
        ExportFile("recorded.xml", body + "<Install Type=\"subkey\">" + StringValue("MainDirectory", old) + "</Install>");
    const std::string unrecorded = ExportFile("unrecorded.xml", body);
    const std::string target = Scratch("new-install");
    std::filesystem::create_directories(target);

    // The file records an install folder that is not this root's. The tool does not guess whether
    // the paths should move: it stops and asks for "--install-dir".
    const Outcome mismatch = RunTool({"import", recorded});
    EXPECT_EQ(mismatch.exitCode, 255);
    EXPECT_EQ(Lines(mismatch.err), "The install directory specified in file \"" + recorded +
                                       "\" does not match the target install directory.  Please specify a target "
                                       "install directory with the --install-dir option\n");
    // Knowing the target is not enough: without a recorded old folder there is no telling which
    // part of each path to replace, so this is refused too.
    const Outcome without = RunTool({"--install-dir", target, "import", unrecorded});
    EXPECT_EQ(without.exitCode, 255);
    EXPECT_EQ(Lines(without.err),
              "The import file \"" + unrecorded + "\" does not contain a valid install directory\n");

    const Outcome moved = RunTool({"--install-dir", target, "import", recorded});
    EXPECT_EQ(moved.exitCode, 0) << moved.err;
    // The embedded file moves along with its setting: /nowhere/old-install/etc/motd.txt becomes
    // etc/motd.txt under the target, and the "etc" folder is created on the way.
    EXPECT_EQ(ReadFile(target + "/etc/motd.txt"), "moved\r\n");
    const std::string check = Scratch("moved.xml");
    ASSERT_EQ(RunTool({"export", "--include", "registry", check}).exitCode, 0);
    EXPECT_EQ(XPath(check, "string(/Dravik/MOTDPath)"), target + "/etc/motd.txt");
    EXPECT_EQ(XPath(check, "string(/Dravik/HostKeyFilenames/Item[1])"), target + "/hostkey");
    EXPECT_EQ(XPath(check, "string(/Dravik/HostKeyFilenames/Item[2])"), "/nowhere/old-installation/hostkey");

    // The same folder on both sides: nothing to ask, nothing moved.
    SetProductValue(u"Install", u"Main Directory", Wide(target));
    ASSERT_EQ(RunTool({"export", "--include", "registry", check}).exitCode, 0);
    EXPECT_EQ(XPath(check, "string(/Dravik/Install/MainDirectory)"), target);
    const Outcome same = RunTool({"import", check});
    EXPECT_EQ(same.exitCode, 0) << same.err;
    ASSERT_EQ(RunTool({"export", "--include", "registry", check}).exitCode, 0);
    EXPECT_EQ(XPath(check, "string(/Dravik/MOTDPath)"), target + "/etc/motd.txt");
}

// A tree never installed (no recorded install folder) records the folder of its programs, where the defaults of its
// files lie: the file imports there again as it is, and into another folder with --install-dir, its paths moved.
TEST(ConfigToolImport, ATreeNeverInstalledRecordsTheFolderOfItsPrograms)
{
    // Takes the folder from the path of the program under test, which is where the tool falls back
    // when no install folder is recorded.
    const std::string own = std::filesystem::path(Program()).parent_path();
    ASSERT_TRUE(EnableUserDatabase());
    ASSERT_EQ(RunCommands("user add ann Secret-1\nsave\n").exitCode, 0);
    const std::string file = Scratch("never-installed.xml");
    ASSERT_EQ(RunTool({"export", "--include", "all", file}).exitCode, 0);
    EXPECT_EQ(XPath(file, "string(/Dravik/Install/MainDirectory)"), own);
    EXPECT_EQ(XPath(file, "string(/Dravik/HostKeyFilenames/Item)"), own + "/hostkey");

    // No "--install-dir" is needed, because this root still has no recorded folder and falls back
    // to the same one the file names.
    const Outcome again = RunTool({"import", "--overwrite", "--include", "all", file});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    const std::string check = Scratch("never-installed-again.xml");
    ASSERT_EQ(RunTool({"export", "--include", "registry", check}).exitCode, 0);
    EXPECT_EQ(XPath(check, "string(/Dravik/HostKeyFilenames/Item)"), own + "/hostkey");

    const Elsewhere moved = ImportElsewhere("never", file);
    ASSERT_EQ(moved.imported.exitCode, 0) << moved.imported.err;
    const std::string& fresh = moved.root;
    const std::string& target = moved.folder;
    // The database had its default place beside the programs, so the move of the install folder
    // takes it to the target, and both the file and its setting must follow.
    EXPECT_TRUE(std::filesystem::exists(target + "/userdb.txt"));
    const Outcome listed = RunToolIn(fresh, {}, "database show\nuser list\n");
    EXPECT_EQ(Lines(listed.err), "ann - <none> - <none>\n");
    EXPECT_NE(listed.out.find("User Database File: " + target + "/userdb.txt\n"), std::string::npos) << listed.out;
    ASSERT_EQ(RunToolIn(fresh, {"export", "--include", "registry", check}).exitCode, 0);
    EXPECT_EQ(XPath(check, "string(/Dravik/HostKeyFilenames/Item)"), target + "/hostkey");
}

TEST(ConfigToolSave, DefaultsNameFilesInTheServersFolder)
{
    // The recorded install folder holds the server's files.
    const std::string installed = Scratch("installed");
    std::filesystem::create_directories(installed);
    // Has to be set before the database is switched on and a user saved, since the default place
    // of userdb.txt is taken from this folder.
    SetProductValue(u"Install", u"Main Directory", Wide(installed));
    ASSERT_TRUE(EnableUserDatabase());
    ASSERT_EQ(RunCommands("user add ann Secret-1\nsave\n").exitCode, 0);
    EXPECT_TRUE(std::filesystem::exists(installed + "/userdb.txt"));
    const std::string file = Scratch("defaults.xml");
    ASSERT_EQ(RunTool({"export", "--include", "registry", file}).exitCode, 0);
    EXPECT_EQ(XPath(file, "string(/Dravik/HostKeyFilenames/Item)"), installed + "/hostkey");
    EXPECT_EQ(XPath(file, "string(/Dravik/LogFolder)"), installed + "/Log");

    // Without one, the folder of the programs is the server's: they are installed side by side.
    const std::string own = std::filesystem::path(Program()).parent_path();
    const std::string fresh = Scratch("fresh-root");
    std::filesystem::create_directories(fresh);
    // This root has no recorded install folder, so the same steps now have to end up beside the
    // programs.
    ASSERT_TRUE(EnableUserDatabase(fresh));
    ASSERT_EQ(RunToolIn(fresh, {}, "user add bob Secret-1\nsave\n").exitCode, 0);
    EXPECT_TRUE(std::filesystem::exists(own + "/userdb.txt"));
    ASSERT_EQ(RunToolIn(fresh, {"export", "--include", "registry", file}).exitCode, 0);
    EXPECT_EQ(XPath(file, "string(/Dravik/HostKeyFilenames/Item)"), own + "/hostkey");
}

TEST(ConfigToolImport, DatabaseUsersResolveThroughTheDatabaseTheFileCarries)
{
    // A configuration whose access list and virtual root name the database's user and group.
    const std::string installed = Scratch("db-install");
    std::filesystem::create_directories(installed);
    SetProductValue(u"Install", u"Main Directory", Wide(installed));
    ASSERT_TRUE(EnableUserDatabase());
    // The order matters: the user and the group must exist before the access commands name them,
    // and the virtual root "Ann" before it is allowed to anyone. The root and the user differ only
    // in case, which keeps them apart in the listings below.
    const Outcome made = RunCommands("user add ann Secret-1\ngroup add staff\ngroup useradd staff ann\n"
                                     "acl add ann allow login sftp\nsftp add Ann " + installed + "/ann\n"
                                     "sftp allow Ann ann\nsftp allow Ann staff\nsave\n");
    ASSERT_EQ(made.exitCode, 0) << made.err;
    const std::string file = Scratch("carried.xml");
    ASSERT_EQ(RunTool({"export", "--include", "all", file}).exitCode, 0);

    // Another machine, installed elsewhere, where no database file is: it is on disk only once the import wrote
    // it, and the accounts resolve through the one the file carries.
    std::filesystem::rename(installed, installed + ".moved");
    const Elsewhere there = ImportElsewhere("db", file);
    ASSERT_EQ(there.imported.exitCode, 0) << there.imported.err;
    const std::string& fresh = there.root;
    const std::string& target = there.folder;
    EXPECT_TRUE(std::filesystem::exists(target + "/userdb.txt"));
    const Outcome listed = RunToolIn(fresh, {}, "database show\nuser list\ngroup list staff\nsftp list Ann\nacl list\n");
    // The user and group listings go to the error output, the rest to standard output. The first
    // line is the user with her group, the second the member list of "staff".
    EXPECT_EQ(Lines(listed.err), "ann - <none> - staff\nann\n");
    EXPECT_NE(listed.out.find("Enable User Database: on\nUser Database File: " + target + "/userdb.txt\n"),
              std::string::npos)
        << listed.out;
    // The "<internal>" prefix shows that both names were resolved in the database and not among
    // the system's accounts.
    EXPECT_NE(listed.out.find("allow Ann <internal>\\ann\nallow Ann <internal>\\staff\n"), std::string::npos)
        << listed.out;
    EXPECT_NE(listed.out.find("<internal>\\ann allow login sftp\n"), std::string::npos) << listed.out;
}

TEST(ConfigToolImport, ADatabaseTurnedOffExportsItsAccountsByNameAndAnImportTurnsItOn)
{
    ASSERT_TRUE(EnableUserDatabase());
    ASSERT_EQ(RunCommands("user add ann Secret-1\nsftp add Ann /srv/ann\nsftp allow Ann ann\nsave\n").exitCode, 0);
    ASSERT_EQ(RunCommands("database disable\nsave\n").exitCode, 0);
    const std::string file = Scratch("off.xml");
    ASSERT_EQ(RunTool({"export", "--include", "registry", file}).exitCode, 0);
    EXPECT_EQ(XPath(file, "string(/Dravik/EnableUserDatabase)"), "0");
    // The name stands in the export with its prefix although the database is off, so the access
    // entry is not lost. Its angle brackets are escaped, as this is the raw text of the file.
    EXPECT_NE(ReadFile(file).find("&lt;internal&gt;\\ann,allow,"), std::string::npos);

    // The administrator's edit of the file turns the database on again.
    std::string text = ReadFile(file);
    // The "<" at the end takes in the start of the closing tag, so the text matches only a value
    // that is exactly 0.
    const std::string off = "<EnableUserDatabase Type=\"dword\">0<";
    text.replace(text.find(off), off.size(), "<EnableUserDatabase Type=\"dword\">1<");
    WriteFile(file, text);
    // The switch and the access entry that depends on it arrive in the same file, so the import
    // has to resolve the name by the setting it brings and not by the one still stored.
    const Outcome imported = RunTool({"import", "--include", "registry", file});
    ASSERT_EQ(imported.exitCode, 0) << imported.err;
    const Outcome listed = RunTool({}, "sftp list Ann\nuser list\n");
    // The prompt is printed before each command is read and once more at the end of the input. The
    // user listing goes to the error output, so nothing separates the last two prompts.
    EXPECT_EQ(listed.out, "> allow Ann <internal>\\ann\n> > ");
    EXPECT_EQ(Lines(listed.err), "ann - <none> - <none>\n");
}
