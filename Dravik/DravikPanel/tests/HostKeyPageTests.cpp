/*
 * Drives the Host Keys page and its key generation dialog, and compares what they show and store
 * with OpenSSH's own tools and finally with the keys a running server offers. HostKeyPanel opens
 * the control panel over a configuration key, and the steps given to Run act on the page from
 * inside the modal dialog. Message boxes and file dialogs go to answerers it installs, which
 * record each box and reply from prepared values. Steps for a modal window must be queued before
 * the call that opens it, because that call returns only when the window has closed.
 */
#include "ControlPanelDialog.h"
#include "HostKeyPage.h"
#include "KeyGenerationDialog.h"
#include "ServerControlPanelApp.h"

#include "ConfigTestStore.h"
#include "DravikProcess.h"
#include "GuiTest.h"
#include "TestSystemRoot.h"
#include "TestTools.h"
#include "WaitUntil.h"

#include "Config/CorvaneConfig.h"
#include "Core/VPath.h"
#include "Mfc/MessageBox.h"
#include "PanelKit/VPropertyTreePage.h"
#include "PanelKit/VProgressDialog.h"
#include "Server/ServiceFileSecurity.h"

#include <QApplication>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace
{
std::string Narrow(const VUnicodeString& text)
{
    return QString::fromStdU16String(static_cast<const WCHAR*>(text)).toStdString();
}

// The string is returned by value, so Wide(x).c_str() is valid only to the end of the full
// expression; callers pass it on at once and do not keep the pointer.
std::u16string Wide(const std::string& text)
{
    return QString::fromStdString(text).toStdU16String();
}

std::vector<std::string> Strings(const VStringArray& array)
{
    std::vector<std::string> strings;
    for (size_t i = 0; i < array.GetCount(); ++i)
        strings.push_back(Narrow(array[i]));
    return strings;
}

// The MD5 fingerprint as OpenSSH's tool gives it, without its "MD5:".
std::string OpenSshMd5(const std::string& keyFile)
{
    const std::string listed = RunCommand("ssh-keygen -l -E md5 -f " + keyFile).output;
    // In "3072 MD5:ab:cd name (RSA)" the tag is at 5, so start is 9; the next space is at 14, and
    // the five characters between are "ab:cd".
    const std::size_t start = listed.find("MD5:") + 4;
    return listed.substr(start, listed.find(' ', start) - start);
}

// The control panel over a configuration key, on its Host Keys page; message boxes are kept and answered as the
// test says, file dialogs answered with the test's path.
struct HostKeyPanel
{
    // The answerers capture this object and are set globally, so only one panel can be in use at a
    // time.
    explicit HostKeyPanel(VProfileKey& key, const WCHAR* configurationName)
        : config(LoadPanelConfiguration(key)), dialog(config.Get(), nullptr, u"Dravik", configurationName)
    {
        // Text, thread and owner are recorded before the answer is given, so the same index in the
        // three lists means the same box. Prepared answers are used up from the front; with none
        // left, a box is answered OK.
        SetMessageBoxAnswerer([this](const MessageBoxRequest& request) {
            boxes.push_back(QString::fromStdU16String(request.text).toStdString());
            boxThreads.push_back(std::this_thread::get_id());
            // The title of the modal window standing when the box is asked for, or an empty string
            // when there is none.
            auto* shown = QApplication::activeModalWidget();
            boxOwners.push_back(shown != nullptr ? shown->windowTitle().toStdString() : std::string());
            return answers.empty() ? IDOK : Next();
        });
        // chosenFile is read when the dialog is asked for, so Add can set it just before its
        // click.
        SetFileDialogAnswerer([this](const FileDialogRequest&) { return Wide(chosenFile); });
    }
    ~HostKeyPanel()
    {
        // Both answerers point into this object and must be gone before it is, or a later box
        // would call into a destroyed panel.
        SetMessageBoxAnswerer(nullptr);
        SetFileDialogAnswerer(nullptr);
    }

    // Needs at least one answer in the list; its caller checks that first.
    int Next()
    {
        const int answer = answers.front();
        answers.erase(answers.begin());
        return answer;
    }

    // Runs the dialog with the steps acting on the Host Keys page.
    void Run(const std::function<void()>& steps)
    {
        // Queued before DoModal and run by its event loop. Capturing by reference is fine, as Run
        // does not return until the dialog has ended.
        WhenRunning([&] {
            QTreeWidget* tree = dialog.GetTree().Tree();
            // The search covers all depths of the tree, and the name must be found exactly once.
            const auto found = tree->findItems(QStringLiteral("Host Keys"), Qt::MatchExactly | Qt::MatchRecursive);
            ASSERT_EQ(found.size(), 1);
            tree->setCurrentItem(found.front());
            // Set here and not earlier, so List, Column, Field and Click can be used only from
            // within the steps.
            page = dialog.GetCurrentPage()->GetWidget();
            ASSERT_NE(Control<QTreeWidget>(page, IDC_HOST_KEY_LIST), nullptr);
            steps();
            // The dialog always ends as cancelled, so steps that want their changes stored must
            // click Apply themselves.
            dialog.EndDialog(IDCANCEL);
        });
        dialog.DoModal();
    }

    QTreeWidget* List() { return Control<QTreeWidget>(page, IDC_HOST_KEY_LIST); }
    std::vector<std::string> Column(int column)
    {
        std::vector<std::string> texts;
        for (int row = 0; row < List()->topLevelItemCount(); ++row)
            texts.push_back(List()->topLevelItem(row)->text(column).toStdString());
        return texts;
    }
    std::string Field(int id) { return Control<QLineEdit>(page, id)->text().toStdString(); }
    void Click(int id) { Control<QPushButton>(page, id)->click(); }
    void Add(const std::string& file)
    {
        chosenFile = file;
        Click(IDC_HOST_KEY_ADD);
    }
    bool ApplyAvailable() { return Control<QPushButton>(dialog.GetWidget(), IDC_PROPERTY_APPLY)->isEnabled(); }

    // Declared before the dialog on purpose: members are built in this order and the dialog is
    // given config.Get(), and on destruction the dialog goes first.
    CorvaneConfigRef config;
    ControlPanelDialog dialog;
    QWidget* page = nullptr;
    std::string chosenFile;
    std::vector<int> answers;
    std::vector<std::string> boxes;
    std::vector<std::thread::id> boxThreads;
    std::vector<std::string> boxOwners;
};

// Fills the generation dialog that is about to open, then presses OK; a dialog still open after OK is cancelled.
void WhenGenerationDialogOpens(const char* type, const char* length, const std::string& file,
                               const std::function<void(QWidget*)>& check = nullptr)
{
    // Everything is captured by copy because this function returns before the dialog opens. For
    // type and length only the pointers are copied, so pass string literals or text that lives
    // long enough.
    WhenRunning([=] {
        QWidget* window = QApplication::activeModalWidget();
        ASSERT_NE(window, nullptr);
        auto* types = Control<QComboBox>(window, IDC_KEY_TYPE);
        types->setCurrentText(QString::fromUtf8(type));
        // An empty length leaves the field as the dialog set it; ECDSA keys take their size from
        // another control.
        if (*length != '\0')
        {
            Control<QLineEdit>(window, IDC_KEY_LENGTH)->setText(QString::fromUtf8(length));
        }
        Control<QLineEdit>(window, IDC_KEY_FILE)->setText(QString::fromStdString(file));
        Control<QPushButton>(window, IDOK)->click();
        // Runs after OK has been handled and before the cancel below, so it can see whether the
        // dialog stayed open.
        if (check)
            check(window);
        // After a refusal the modal dialog is still up, and the click on Create that opened it
        // would not return.
        if (window->isVisible())
            Control<QPushButton>(window, IDCANCEL)->click();
    });
}

// Ends at the bracket because the path of the listed key follows it in the message.
const std::string kReplaceQuestion = "The host key list already contains a key (";
} // namespace

// The settings hold two lists matched by position, and the page may show fewer rows than they have
// entries. The test checks that each change reaches the right position in both.
TEST(HostKeyPage, ListsTheUsableKeysAndKeepsBothSettingsInStep)
{
    const std::string rsa = MakeKey("first-rsa", "rsa", 2048);
    const std::string secondRsa = MakeKey("second-rsa", "rsa", 2048);
    const std::string ecdsa = MakeKey("ecdsa", "ecdsa");
    const std::string missing = TestFolder() + "/gone";
    const std::string notAKey = TestFolder() + "/not-a-key";
    std::ofstream(notAKey) << "not a key\n";
    TestConfigurationKey key;
    VStringArray files;
    VStringArray fingerprints;
    // The missing file comes first, so row 0 of the page is entry 1 of the settings. The made-up
    // fingerprints f0 to f2 show which entry was taken out.
    for (const std::string& file : {missing, rsa, ecdsa})
        files.Add(VUnicodeString(Wide(file).c_str()));
    for (const WCHAR* fingerprint : {u"f0", u"f1", u"f2"})
        fingerprints.Add(VUnicodeString(fingerprint));
    ASSERT_TRUE(key.Get()->SetMultiString(u"Host Key Filenames", files));
    ASSERT_TRUE(key.Get()->SetMultiString(u"Host Key Fingerprints", fingerprints));
    HostKeyPanel panel(*key.Get(), u"HostKeyPage.ListsTheUsableKeysAndKeepsBothSettingsInStep");
    CorvaneConfig& config = *panel.config.Get();
    panel.Run([&] {
        // The missing file is not listed; the first row is selected and its fingerprints shown.
        EXPECT_EQ(panel.Column(0), (std::vector<std::string> {rsa, ecdsa}));
        EXPECT_EQ(panel.Column(1), (std::vector<std::string> {"ssh-rsa", "ecdsa-sha2-nistp256"}));
        EXPECT_TRUE(panel.List()->topLevelItem(0)->isSelected());
        EXPECT_EQ(panel.Field(IDC_HOST_KEY_MD5), OpenSshMd5(rsa));
        // A SHA-1 hash has 20 bytes: 40 hex digits and 19 separators make 59 characters.
        EXPECT_EQ(panel.Field(IDC_HOST_KEY_SHA1).size(), 59u);
        panel.List()->setCurrentItem(panel.List()->topLevelItem(1));
        EXPECT_EQ(panel.Field(IDC_HOST_KEY_MD5), OpenSshMd5(ecdsa));

        // Removing a key takes its own entries out, not the hidden one's.
        panel.Click(IDC_HOST_KEY_REMOVE);
        EXPECT_EQ(panel.Column(0), std::vector<std::string> {rsa});
        // The removed key was row 1 but entry 2. Removing by row number would have taken out the
        // RSA key and left the ECDSA one.
        EXPECT_EQ(Strings(config.m_hostKeyFilenames.GetValue()), (std::vector<std::string> {missing, rsa}));
        EXPECT_EQ(Strings(config.m_hostKeyFingerprints.GetValue()), (std::vector<std::string> {"f0", "f1"}));
        EXPECT_EQ(panel.Field(IDC_HOST_KEY_MD5), OpenSshMd5(rsa));
        EXPECT_TRUE(panel.ApplyAvailable());

        // A second RSA key asks first; No leaves everything as it was.
        panel.answers = {IDNO};
        panel.Add(secondRsa);
        ASSERT_EQ(panel.boxes.size(), 1u);
        EXPECT_EQ(panel.boxes[0], kReplaceQuestion + rsa +
                                      ") for the algorithm used by the key you have selected.\n\nDo you want to "
                                      "replace this key in the list?");
        EXPECT_EQ(panel.Column(0), std::vector<std::string> {rsa});
        panel.answers = {IDYES};
        panel.Add(secondRsa);
        EXPECT_EQ(panel.Column(0), std::vector<std::string> {secondRsa});
        EXPECT_EQ(Strings(config.m_hostKeyFilenames.GetValue()), (std::vector<std::string> {missing, secondRsa}));
        // The new key takes over the old one's position. f1 belonged to the replaced key, so its
        // entry becomes empty rather than being dropped, which keeps both lists equally long.
        EXPECT_EQ(Strings(config.m_hostKeyFingerprints.GetValue()), (std::vector<std::string> {"f0", ""}));

        // The same file under another name replaces its row without a question.
        const std::string link = TestFolder() + "/link-to-second";
        std::filesystem::create_symlink(secondRsa, link);
        panel.Add(link);
        // Still the two questions from before: adding the link has asked nothing.
        EXPECT_EQ(panel.boxes.size(), 2u);
        EXPECT_EQ(panel.Column(0), std::vector<std::string> {link});
        EXPECT_EQ(Strings(config.m_hostKeyFilenames.GetValue()), (std::vector<std::string> {missing, link}));

        // Refused files leave list and settings alone.
        panel.boxes.clear();
        // The file dialog gives no empty path; the page is asked for one directly.
        static_cast<HostKeyPage*>(panel.dialog.GetCurrentPage())->AddHostKeyFile(VUnicodeString());
        for (const std::string& refused : {missing, notAKey})
            panel.Add(refused);
        // One message for each attempt, in the order empty path, missing file, file that is no
        // key.
        EXPECT_EQ(panel.boxes, (std::vector<std::string> {"A host key file must be specified to use Dravik.",
                                                          "The host key specified could not be opened.",
                                                          "The host key specified is not valid."}));
        EXPECT_EQ(Strings(config.m_hostKeyFilenames.GetValue()), (std::vector<std::string> {missing, link}));
    });
}

TEST(KeyGenerationDialog, StartsOnRsa3072AndHoldsTheLengthRules)
{
    TestApplication();
    // A box raised while the lengths are checked is answered at once instead of waiting for a
    // user.
    SetMessageBoxAnswerer([](const MessageBoxRequest&) { return IDOK; });
    KeyGenerationDialog dialog(nullptr);
    WhenRunning([&] {
        QWidget* window = dialog.GetWidget();
        auto* types = Control<QComboBox>(window, IDC_KEY_TYPE);
        auto* length = Control<QLineEdit>(window, IDC_KEY_LENGTH);
        auto* sizes = Control<QComboBox>(window, IDC_KEY_ECDSA_SIZE);
        EXPECT_EQ(types->currentText(), "RSA");
        EXPECT_EQ(length->text(), "3072");
        EXPECT_TRUE(length->isEnabled());
        EXPECT_TRUE(sizes->isHidden());
        EXPECT_EQ(Control<QLineEdit>(window, IDC_KEY_FILE)->text().toStdU16String(),
                  std::u16string(VGetModuleDirectory()) + u"/HostKey");
        types->setCurrentText("DSA");
        EXPECT_EQ(length->text(), "1024");
        EXPECT_FALSE(length->isEnabled());
        types->setCurrentText("ECDSA");
        EXPECT_TRUE(length->isHidden());
        EXPECT_FALSE(sizes->isHidden());
        EXPECT_EQ(sizes->currentText(), "256");
        // DSA had put 1024 into the length; going back to RSA must bring 3072 again and not keep
        // that value.
        types->setCurrentText("RSA");
        EXPECT_EQ(length->text(), "3072");
        // Clients refuse RSA host keys under 1024 bits.
        const struct
        {
            const char* length;
            bool valid;
        } cases[] = {{"511", false}, {"1023", false}, {"1024", true}, {"16384", true}, {"16385", false}};
        // The values stand on both sides of each limit: 1023 and 1024 below, 16384 and 16385
        // above.
        for (const auto& c : cases)
        {
            length->setText(c.length);
            // UpdateData(TRUE) reads the controls and runs their checks, returning FALSE on a
            // refusal. Calling it directly leaves the dialog open for all five lengths, where a
            // valid one confirmed with OK would close it.
            EXPECT_EQ(dialog.UpdateData(TRUE) != FALSE, c.valid) << c.length;
        }
        dialog.EndDialog(IDCANCEL);
    });
    dialog.DoModal();
    SetMessageBoxAnswerer(nullptr);
}

// Three attempts share one panel, so the boxes add up: one for the folder, a second for the
// question answered No, a third for the one answered Yes.
TEST(KeyGenerationDialog, GeneratesBehindTheProgressBoxAsksBeforeOverwritingAndRefusesAFolder)
{
    const std::string folder = TestFolder() + "/generated";
    std::filesystem::create_directories(folder + "/a-folder");
    const std::string keyFile = folder + "/ecdsa-key";
    // Known content lets the test prove that answering No left the file untouched.
    std::ofstream(keyFile) << "an older file\n";
    TestConfigurationKey key;
    HostKeyPanel panel(*key.Get(), u"KeyGenerationDialog.GeneratesBehindTheProgressBoxAsksBeforeOverwritingAndRefusesAFolder");
    panel.Run([&] {
        // A folder is no key file: the dialog stays open.
        WhenGenerationDialogOpens("ECDSA", "", folder + "/a-folder", [&](QWidget* window) {
            EXPECT_TRUE(window->isVisible());
        });
        panel.Click(IDC_HOST_KEY_CREATE);
        ASSERT_EQ(panel.boxes.size(), 1u);
        EXPECT_EQ(panel.boxes[0], "Could not create a host key file at the specified path:\r\n" + folder +
                                      "/a-folder\r\n");

        // The question comes while the progress box stands, from the window's thread; No keeps the older file.
        panel.answers = {IDNO};
        WhenGenerationDialogOpens("ECDSA", "", keyFile, [&](QWidget* window) { EXPECT_TRUE(window->isVisible()); });
        panel.Click(IDC_HOST_KEY_CREATE);
        ASSERT_EQ(panel.boxes.size(), 2u);
        EXPECT_EQ(panel.boxes[1], "The specified file already exists:\r\n" + keyFile +
                                      "\r\n\r\nDo you want to overwrite this file?\r\n");
        EXPECT_EQ(panel.boxOwners[1], "Host Key Generation");
        // Qt allows widgets only in the application's main thread, so a question that arises while
        // the key is generated must still be asked from there.
        EXPECT_EQ(panel.boxThreads[1], std::this_thread::get_id());
        EXPECT_EQ(RunCommand("cat " + keyFile).output, "an older file\n");
        EXPECT_TRUE(panel.Column(0).empty());

        panel.answers = {IDYES};
        WhenGenerationDialogOpens("ECDSA", "", keyFile);
        panel.Click(IDC_HOST_KEY_CREATE);
        EXPECT_EQ(panel.boxes.size(), 3u);
        EXPECT_EQ(panel.Column(0), std::vector<std::string> {keyFile});
        EXPECT_EQ(panel.Column(1), std::vector<std::string> {"ecdsa-sha2-nistp256"});
    });
    // Both files are the server's alone, so it takes the key.
    for (const std::string& file : {keyFile, keyFile + ".pub"})
    {
        EXPECT_TRUE(IsServiceFileSecure(Wide(file).c_str())) << file;
        struct stat status {};
        ASSERT_EQ(stat(file.c_str(), &status), 0);
        // The mask 077 covers all rights of group and others: mode 0600 gives 0 and passes, 0644
        // gives 044 and fails.
        EXPECT_EQ(status.st_mode & 077, 0u) << file;
    }
    // With -y the tool reads the private key and prints its public half, so status 0 means OpenSSH
    // accepts the new file.
    EXPECT_EQ(RunCommand("ssh-keygen -y -f " + keyFile).status, 0);
}

// Keys made on the page are the ones the real server offers, with the fingerprints the page shows.
TEST(HostKeyPage, TheServerOffersTheKeysMadeHere)
{
    DravikProcess server;
    // With automatic generation off, the keys the server offers are those listed in its settings.
    SetConfigDword("Auto Generate Host Key", 0);
    const std::string folder = TestFolder() + "/server-keys";
    const std::string rsa = folder + "/rsa";
    const std::string ecdsa = folder + "/ecdsa";
    std::vector<std::string> shownMd5;
    {
        // This block closes the panel, the key and the store before the server is started.
        VProfileStore store;
        VProfileKey key(store.GetRootKey(), u"Server");
        HostKeyPanel panel(key, u"Server");
        panel.Run([&] {
            WhenGenerationDialogOpens("RSA", "3072", rsa);
            panel.Click(IDC_HOST_KEY_CREATE);
            // A new key's row becomes the selected one, so the field already shows its
            // fingerprint.
            shownMd5.push_back(panel.Field(IDC_HOST_KEY_MD5));
            WhenGenerationDialogOpens("ECDSA", "", ecdsa);
            panel.Click(IDC_HOST_KEY_CREATE);
            shownMd5.push_back(panel.Field(IDC_HOST_KEY_MD5));
            // No box at all: the files are new, and the two keys use different algorithms, so
            // there is nothing to overwrite or replace.
            EXPECT_TRUE(panel.boxes.empty());
            EXPECT_EQ(panel.Column(0), (std::vector<std::string> {rsa, ecdsa}));
            // Needed because Run cancels the dialog at the end, and the server works from the
            // stored settings.
            Control<QPushButton>(panel.dialog.GetWidget(), IDC_PROPERTY_APPLY)->click();
            EXPECT_FALSE(panel.ApplyAvailable());
        });
    }
    EXPECT_EQ(shownMd5, (std::vector<std::string> {OpenSshMd5(rsa), OpenSshMd5(ecdsa)}));
    // The listing starts with the key's length in bits.
    EXPECT_NE(RunCommand("ssh-keygen -l -f " + rsa).output.find("3072 "), std::string::npos);

    server.Start();
    const std::string port = std::to_string(server.Port());
    for (const auto& [type, file] : {std::pair {"rsa", rsa}, std::pair {"ecdsa", ecdsa}})
    {
        std::string offered;
        // The server may not listen yet. The scan's errors are dropped, so empty output means no
        // key so far and the scan is repeated; -T 5 keeps a single try to five seconds.
        EXPECT_TRUE(WaitUntil([&] {
            offered = RunCommand(std::string("ssh-keyscan -T 5 -t ") + type + " -p " + port + " 127.0.0.1 2>/dev/null")
                          .output;
            return !offered.empty();
        }));
        std::string made = RunCommand("ssh-keygen -y -f " + file).output;
        // Cuts at the second space, which drops the comment: "ssh-rsa AAAA name" becomes "ssh-rsa
        // AAAA".
        made = made.substr(0, made.find(' ', made.find(' ') + 1));
        // The scan puts the host before the key, so the comparison starts after the first space
        // and covers as many characters as the type and key made here.
        EXPECT_EQ(offered.substr(offered.find(' ') + 1, made.size()), made) << type;
    }
}
