// Uploads by OpenSSH's sftp fire the "Upload" trigger: the file is copied (into a sub-folder its name makes, not
// over an existing file, never out of the destination folder), moved, or copied as another account, and a
// command gets the event's codes.

#include "TriggerFixture.h"

#include <algorithm>
#include <sys/stat.h>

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
}

class TriggerUpload : public TriggerInterop
{
protected:
    int Upload(const std::string& local, const std::string& remote, std::string& out)
    {
        const std::string key = MakeKey("id_upload", "ecdsa", 256);
        Authorize(key);
        const fs::path batch = m_folder / "batch";
        std::ofstream(batch) << "put " << local << " \"" << remote << "\"\n";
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
    // The file system names the file in its Windows form.
    std::string eventPath = "Z:" + uploaded.string();
    std::replace(eventPath.begin(), eventPath.end(), '/', '\\');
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

TEST_F(TriggerUpload, ATransferStartsTheClientWithItsOptionLine)
{
    // A stand-in for the transfer client in the program folder: it records its arguments and its standard input.
    // The line has no end and the input stays open while the client runs, so it reads for a moment only.
    const fs::path client = fs::path(m_server.ProgramFolder()) / "skiff";
    fs::remove(client);
    std::ofstream(client) << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > " << Output("argv").string()
                          << "\ntimeout 3 cat > " << Output("stdin").string() << "\nexit 3\n";
    fs::permissions(client, fs::perms(0755));
    ActionSetting transfer;
    transfer.type = "Transfer";
    transfer.texts = {{"Hostname", "files.example.org"},
                      {"Destination Folder", "/in/%S"},
                      {"Destination Filename", ""},
                      {"Log File Name", (m_folder / "logs" / "%Y" / "skiff.log").string()},
                      {"Authentication Methods", "password"},
                      {"Publickey Filename", ""},
                      {"SFTP Transfer Username", "bob"},
                      {"SFTP Transfer Password", Protected("pass word")}};
    transfer.numbers = {{"Port", 2222},
                        {"Automatically Accept Hostkey", 0},
                        {"Delete Source File on Successful Transfer", 1},
                        {"Log File Transfer Output to a File", 1},
                        {"Publickey is Passphrase Protected", 0}};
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
