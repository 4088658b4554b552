// Uploads by OpenSSH's sftp fire the "Upload" trigger: the file is copied (into a sub-folder its name makes, not
// over an existing file, never out of the destination folder), moved, or copied as another account, and a
// command gets the event's codes.

#include "TriggerFixture.h"

#include "WaitUntil.h"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
ActionSetting FileOp(const std::string& operation, const fs::path& folder, const std::string& name,
                     bool overwrite = false)
{
    ActionSetting action;
    action.type = "FileOp";
    action.texts = {{"FileOp", operation}, {"Destination Folder", folder.string()}, {"Destination Filename", name}};
    action.numbers = {{"Overwrite", overwrite ? 1u : 0u}};
    return action;
}

// A password transfer of the uploaded file into the folder of host:port, accepting the host's key; tests change the
// values they look at.
ActionSetting Transfer(const std::string& host, unsigned port, const std::string& user, const std::string& password,
                       const std::string& folder)
{
    ActionSetting transfer;
    transfer.type = "Transfer";
    transfer.texts = {{"Hostname", host},
                      {"Destination Folder", folder},
                      {"Destination Filename", ""},
                      {"Log File Name", ""},
                      {"Authentication Methods", "password"},
                      {"Publickey Filename", ""},
                      {"SFTP Transfer Username", user},
                      {"SFTP Transfer Password", Protected(password)}};
    transfer.numbers = {{"Port", port},
                        {"Automatically Accept Hostkey", 1},
                        {"Delete Source File on Successful Transfer", 0},
                        {"Log File Transfer Output to a File", 0},
                        {"Publickey is Passphrase Protected", 0}};
    return transfer;
}
}

class TriggerUpload : public TriggerInterop
{
protected:
    int Upload(const std::string& local, const std::string& remote, std::string& out)
    {
        return Sftp("put " + local + " \"" + remote + "\"\n", out);
    }

    // OpenSSH's sftp runs the batch of commands as the account, from the test's folder.
    int Sftp(const std::string& commands, std::string& out)
    {
        const std::string key = MakeKey("id_upload", "ecdsa", 256);
        Authorize(key);
        const fs::path batch = m_folder / "batch";
        std::ofstream(batch) << commands;
        return RunShell("cd " + m_folder.string() + " && sftp -F /dev/null -o UserKnownHostsFile=/dev/null " +
                            "-o StrictHostKeyChecking=no -o IdentitiesOnly=yes -i " + key + " -P " +
                            std::to_string(m_port) + " -b " + batch.string() + " " + m_account->Name() +
                            "@127.0.0.1 2>&1",
                        out);
    }
};

TEST_F(TriggerUpload, AnUploadIsCopiedMovedAndDescribed)
{
    TestAccount other("Walnut-Harbour-71");
    ASSERT_TRUE(other.Made());
    const fs::path asOther = m_folder / "as-other";
    fs::create_directories(asOther);
    chown(asOther.c_str(), other.Uid(), other.Gid());
    const std::string record = Recorder();
    ActionSetting otherCopy = FileOp("Copy", asOther, "");
    otherCopy.runAs = true;
    otherCopy.user = other.Name();
    otherCopy.password = other.Password();
    AddTrigger("Upload", {Command(record + " " + Output("codes").string() + " 0 0 %P %B %R"),
                          FileOp("Copy", m_folder / "copies", "%S\\copy.txt"),
                          FileOp("Copy", m_folder / "copies", "%S\\copy.txt"),
                          FileOp("Copy", m_folder / "copies", "..\\..\\escape.txt"),
                          FileOp("move", m_folder / "lower", ""),
                          otherCopy,
                          FileOp("Move", m_folder / "moved", "")});
    StartServer();
    std::ofstream(m_folder / "report.txt") << "quarterly figures\n";
    std::string out;
    ASSERT_EQ(Upload("report.txt", "up load.txt", out), 0) << out << Log();
    const fs::path uploaded = fs::path(m_account->Home()) / "up load.txt";
    // Programs and the log get the machine's own path of the file.
    const std::string eventPath = uploaded.string();
    ASSERT_TRUE(m_server.WaitForOutput("Upload trigger executed command: 'Moved " + eventPath)) << Log();
    ASSERT_TRUE(m_server.WaitForOutput("trigger info: Trigger completed with following message", 6)) << Log();

    const std::string codes = ReadFile(Output("codes"));
    EXPECT_NE(codes.find("[" + eventPath + "]\n[18]\n[sftp]\n"), std::string::npos) << codes;
    // The sub-folder of the name is made; a second copy does not overwrite it.
    const std::vector<size_t> places = PlacesInOrder(
        {"Upload trigger info: Trigger completed with following message (0x00000000)",
         "Upload trigger info: Trigger completed with following message (0x61290135): Unable to copy",
         "Upload trigger info: Trigger completed with following message (0x61290135): Unable to copy",
         "Upload trigger executed command: 'Copied " + eventPath + " to " + (m_folder / "lower").string()});
    for (size_t place : places)
        EXPECT_NE(place, std::string::npos) << Log();
    bool copied = false;
    for (const auto& entry : fs::recursive_directory_iterator(m_folder / "copies"))
        copied = copied || entry.path().filename() == "copy.txt";
    EXPECT_TRUE(copied);
    EXPECT_FALSE(fs::exists(m_folder.parent_path() / "escape.txt"));
    EXPECT_FALSE(fs::exists(m_folder / "escape.txt"));
    // "move" in lower case copies; "Move" moves.
    EXPECT_EQ(ReadFile(m_folder / "lower" / "up load.txt"), "quarterly figures\n");
    EXPECT_EQ(ReadFile(m_folder / "moved" / "up load.txt"), "quarterly figures\n");
    EXPECT_FALSE(fs::exists(uploaded));
    struct stat info {};
    ASSERT_EQ(stat((asOther / "up load.txt").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, other.Uid());
}

// The service copies with its own rights: a link that the account plants where the copy writes, at a folder on the
// way there, or in place of the file the copy reads, must not make it write or read what the link points at. The
// account's own link to its own folder is still followed.
TEST_F(TriggerUpload, ACopyNeverFollowsALinkTheAccountPlanted)
{
    const fs::path victim = m_folder / "victim.txt";
    std::ofstream(victim) << "root's own\n";
    fs::permissions(victim, fs::perms(0600));
    const fs::path rootFolder = m_folder / "root-only";
    fs::create_directories(rootFolder);
    const auto plant = [&](const fs::path& target, const fs::path& link) {
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0) << link;
        ASSERT_EQ(lchown(link.c_str(), m_account->Uid(), m_account->Gid()), 0) << link;
    };
    const fs::path drop = m_folder / "drop";
    fs::create_directories(drop / "own");
    for (const fs::path& folder : {drop, drop / "own"})
        ASSERT_EQ(chown(folder.c_str(), m_account->Uid(), m_account->Gid()), 0);
    plant(victim, drop / "upload.txt");
    plant(rootFolder, drop / "sub");
    plant(drop / "own", drop / "mine");
    AddTrigger("Upload", {FileOp("Copy", drop, "", true), FileOp("Copy", drop, "sub\\upload.txt", true),
                          FileOp("Copy", drop, "sub/made/upload.txt", true),
                          FileOp("Copy", drop, "mine\\upload.txt", true)});
    AddTrigger("File Rename", {FileOp("Copy", m_folder / "renamed", "", true)});
    StartServer();

    std::ofstream(m_folder / "report.txt") << "figures\n";
    std::string out;
    ASSERT_EQ(Upload("report.txt", "upload.txt", out), 0) << out << Log();
    ASSERT_TRUE(m_server.WaitForOutput("trigger info: Trigger completed with following message", 4)) << Log();
    // Paths are told in the machine's form, joined with '/'.
    const std::vector<size_t> places =
        PlacesInOrder({"Unable to copy '" + drop.string() + "/upload.txt': Access was denied.",
                       "Unable to create destination folder '" + drop.string() + "/sub': Access was denied.",
                       "Unable to create destination folder '" + drop.string() + "/sub/made': Access was denied.",
                       "Upload trigger info: Trigger completed with following message (0x00000000)"});
    for (size_t place : places)
        EXPECT_NE(place, std::string::npos) << Log();
    EXPECT_TRUE(fs::is_empty(rootFolder));
    EXPECT_EQ(ReadFile(drop / "own" / "upload.txt"), "figures\n");

    // The account renames a link to the root file: the event's path is the link.
    const fs::path lure = fs::path(m_account->Home()) / "lure";
    plant(victim, lure);
    ASSERT_EQ(Sftp("rename lure renamed.txt\n", out), 0) << out << Log();
    EXPECT_TRUE(m_server.WaitForOutput("Unable to copy '" + (m_folder / "renamed").string() +
                                       "/renamed.txt': Access was denied."))
        << Log();

    EXPECT_EQ(ReadFile(victim), "root's own\n");
    EXPECT_TRUE(fs::is_symlink(drop / "upload.txt"));
    EXPECT_FALSE(fs::exists(m_folder / "renamed" / "renamed.txt"));
}

TEST_F(TriggerUpload, ATransferStartsTheClientWithItsOptionLine)
{
    // A stand-in for the transfer client in the program folder: it records its arguments and its standard input.
    // The line has no end and the input stays open while the client runs, so it reads for a moment only.
    const fs::path client = fs::path(m_server.ProgramFolder()) / "skiff";
    fs::remove(client);
    std::ofstream(client) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > " << Output("argv").string()
                          << "\ntimeout 3 cat > " << Output("stdin").string() << "\nexit 3\n";
    fs::permissions(client, fs::perms(0755));
    ActionSetting transfer = Transfer("files.example.org", 2222, "bob", "pass word", "/in/%S");
    transfer.texts["Log File Name"] = (m_folder / "logs" / "%Y" / "skiff.log").string();
    transfer.numbers["Automatically Accept Hostkey"] = 0;
    transfer.numbers["Delete Source File on Successful Transfer"] = 1;
    transfer.numbers["Log File Transfer Output to a File"] = 1;
    AddTrigger("Upload", {transfer});
    StartServer();
    std::ofstream(m_folder / "report.txt") << "figures\n";
    std::string out;
    ASSERT_EQ(Upload("report.txt", "sent.txt", out), 0) << out << Log();
    ASSERT_TRUE(m_server.WaitForOutput("Upload trigger info: Trigger completed with exit code 0x00000003")) << Log();
    EXPECT_EQ(ReadFile(Output("argv")), "[--stdin]\n");
    const std::string line = ReadFile(Output("stdin"));
    EXPECT_EQ(line.rfind("skiff --noprompt -v --log ", 0), 0u) << line;
    EXPECT_NE(line.find(" --move --pw \"pass word\" --auth password "), std::string::npos) << line;
    EXPECT_NE(line.find(" bob@files.example.org#2222:/in/00002"), std::string::npos) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    // The log's daily folder is made before the client starts; the action itself deletes nothing.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_folder / "logs"), fs::directory_iterator()), 1);
    EXPECT_TRUE(fs::exists(fs::path(m_account->Home()) / "sent.txt"));
    EXPECT_TRUE(m_server.WaitForOutput("Upload trigger executed command: 'Transfering \"")) << Log();
}

// The account's own root, named after it and placed in its documents folder (its XDG user folders, read as the
// account), fires the definitions whose condition names it with exact case; a condition without a root fires for
// the logon only.
TEST_F(TriggerUpload, ConditionsMatchTheAccountsOwnRootByItsExactName)
{
    const fs::path home = m_account->Home();
    fs::create_directories(home / ".config");
    fs::create_directories(home / "Papers");
    std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\n"
                                                          "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n";
    for (const fs::path& path : {home / ".config", home / ".config" / "user-dirs.dirs", home / "Papers"})
        chown(path.c_str(), m_account->Uid(), m_account->Gid());
    UseRoots({{"Home-%USER%", "%MYDOCUMENTS%"}});
    const std::string record = Recorder();
    const std::string name = m_account->Name();
    const std::vector<std::pair<std::string, ConditionSetting>> uploads = {
        {"own", {"Home-%USER%", {name}}}, {"case", {"home-%USER%", {}}}, {"none", {"", {}}}};
    for (size_t i = 0; i < uploads.size(); ++i)
    {
        AddTrigger("Upload", {Command(record + " " + Output(uploads[i].first).string())}, static_cast<int>(i));
        RestrictTrigger("Upload", static_cast<int>(i), {uploads[i].second});
    }
    AddTrigger("Login", {Command(record + " " + Output("login").string())});
    RestrictTrigger("Login", 0, {{"Home-%USER%", {}}, {"", {}}});
    // The matched conditions are logged as debugging messages.
    SetConfigDword("Log Topic Debug", 1);
    StartServer();
    std::ofstream(m_folder / "report.txt") << "figures\n";
    std::string out;
    ASSERT_EQ(Upload("report.txt", "report.txt", out), 0) << out << Log();
    EXPECT_EQ(ReadFile(home / "Papers" / "report.txt"), "figures\n");
    ASSERT_TRUE(WaitForFile(Output("own"))) << Log();
    // The account that the condition grants is named with its domain.
    const std::string matched = "Upload trigger matched condition: alias: Home-%USER% (Home-" + name + "), user/group: ";
    ASSERT_TRUE(m_server.WaitForOutput(matched)) << Log();
    const std::string log = Log();
    const size_t users = log.find(matched) + matched.size();
    const std::string granted = log.substr(users, log.find_first_of("\r\n", users) - users);
    EXPECT_EQ(granted.substr(granted.find('\\') + 1), name) << granted;
    ASSERT_TRUE(WaitForFile(Output("login"))) << Log();
    EXPECT_TRUE(m_server.WaitForOutput("Login trigger matched condition: alias: <Unrestricted>, user/group: Everyone"))
        << Log();
    // The conditions are tested when the event is raised: only the one definition matched.
    EXPECT_EQ(m_server.CountInOutput("Upload trigger matched condition"), 1) << Log();
    EXPECT_FALSE(fs::exists(Output("case")));
    EXPECT_FALSE(fs::exists(Output("none")));
}

// Client file names that a shell, a header or an option line would take apart reach the command as one argument,
// are copied into the destination folder only, and go through the real transfer client to the server itself
// (into a root the definition's condition leaves out, so the transfer fires nothing).
TEST_F(TriggerUpload, HostileNamesStayWholeAndTheTransferClientDeliversThemToTheServer)
{
    for (const char* folder : {"inbox", "outbox"})
    {
        fs::create_directories(m_folder / folder);
        chown((m_folder / folder).c_str(), m_account->Uid(), m_account->Gid());
    }
    UseRoots({{"inbox", (m_folder / "inbox").string()}, {"outbox", (m_folder / "outbox").string()}});
    const ActionSetting transfer = Transfer("127.0.0.1", static_cast<unsigned>(m_server.Port()), m_account->Name(),
                                            m_account->Password(), "/outbox");
    // Each file's size names the command's record.
    AddTrigger("Upload", {Command(Recorder() + " " + Output("args-%B").string() + " 0 0 %P"),
                          FileOp("Copy", m_folder / "copies", ""), transfer});
    RestrictTrigger("Upload", 0, {{"inbox", {}}});
    SetConfigDword("Log Topic Debug", 1);
    StartServer();

    const std::vector<std::string> names = {"say \"hi\".txt",   "two  blanks .txt", "$(touch pwned).txt",
                                            "a;touch pwned",    "..dots...txt",     "up\\..\\..\\slash.txt",
                                            "--move -v x.txt",  "cr\rBcc: x.txt",   "lf\nBcc: x.txt"};
    const CommandRun run = UploadNames(names);
    ASSERT_EQ(run.status, 0) << run.output;

    const std::string inbox = (m_folder / "inbox").string();
    size_t delivered = 0;
    for (size_t i = 0; i < names.size(); ++i)
    {
        const std::string& name = names[i];
        if (!fs::exists(m_folder / "inbox" / name))
        {
            // The file system takes a backslash for a separator: such a name must not reach the folder's parent.
            EXPECT_NE(name.find('\\'), std::string::npos) << "refused: " << name << run.output;
            continue;
        }
        const std::string content(100 + i, 'x');
        const fs::path record = Output("args-" + std::to_string(100 + i));
        ASSERT_TRUE(WaitForFile(record)) << name << Log();
        EXPECT_NE(ReadFile(record).find("\n[0]\n[0]\n[" + inbox + "/" + name + "]\n"), std::string::npos)
            << ReadFile(record);
        ASSERT_TRUE(WaitUntil([&] { return fs::exists(m_folder / "copies" / name); })) << name << Log();
        EXPECT_EQ(ReadFile(m_folder / "copies" / name), content);
        // A control character keeps a value off the transfer client's option line: that transfer fails.
        if (name.find_first_of("\r\n") != std::string::npos)
            continue;
        ASSERT_TRUE(WaitUntil([&] { return ReadFile(m_folder / "outbox" / name) == content; })) << name << Log();
        // No name turns into an option: the source stays.
        EXPECT_TRUE(fs::exists(m_folder / "inbox" / name)) << name;
        ++delivered;
    }
    EXPECT_EQ(delivered, 6u);
    EXPECT_TRUE(m_server.WaitForOutput("' failed: The data is not valid.", 2)) << Log();
    EXPECT_EQ(m_server.CountInOutput("Upload trigger matched condition"), 8) << Log();
    // Nothing left the three folders, and no name ran a command.
    for (const auto& entry : fs::recursive_directory_iterator(m_folder))
        EXPECT_NE(entry.path().filename(), "pwned") << entry.path();
    EXPECT_FALSE(fs::exists(m_folder / "slash.txt"));
    EXPECT_FALSE(fs::exists(fs::path(m_server.ProgramFolder()) / "pwned"));
}

TEST_F(TriggerUpload, AMissingTransferClientFailsTheActionAtOnce)
{
    fs::remove(fs::path(m_server.ProgramFolder()) / "skiff");
    const std::string record = Recorder();
    AddTrigger("Upload", {Transfer("127.0.0.1", static_cast<unsigned>(FreePort()), "bob", "pass word", "/in"),
                          Command(record + " " + Output("after").string())});
    StartServer();
    std::ofstream(m_folder / "report.txt") << "figures\n";
    std::string out;
    ASSERT_EQ(Upload("report.txt", "sent.txt", out), 0) << out << Log();
    EXPECT_TRUE(m_server.WaitForOutput("failed: The file could not be found.")) << Log();
    EXPECT_TRUE(WaitForFile(Output("after"))) << Log();
}
