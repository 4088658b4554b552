/*
 * Tests the control panel from its command line to the settings and files it leaves behind. The
 * dialog tests prepare a PanelConfiguration, build a PanelDialog on it, and hand WhenRunning a
 * script that DoModal then runs; the script must end by closing the dialog, or DoModal would not
 * return. Checks inside the script look at the open dialog, and those after DoModal at what was
 * stored. Message boxes are collected in panel.messages and answered with panel.answer, so no test
 * waits for a person. Stored values are read through configuration.Dword, where 0xFFFFFFFF stands
 * for a value that is absent.
 */
#include "CommonPage.h"
#include "PanelCommandLine.h"
#include "PanelTestDialog.h"

#include "Config/CorvaneConfig.h"
#include "Config/UserDatabaseFile.h"
#include "ConfigTestStore.h"
#include "Core/VProfileStore.h"
#include "Mfc/MessageBox.h"
#include "TestSystemRoot.h"
#include "Win32/Synch.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace
{
// One row of the command line table: the arguments given, followed by what the parsed options must
// hold. A row names every expected field, so an option that wrongly changes a second field fails
// as well.
struct ConfigSpecCase
{
    // Without the program name, which the test puts in front. Each row needs at least one
    // argument, because the failure label reads argv[1].
    std::vector<const WCHAR*> arguments;
    const char* configurationName;
    const char* remoteHost;
    int traceLevel;
    const char* productName;
};

} // namespace

// Each row is parsed into a fresh PanelCommandLine, so the expected values of options that a row
// does not give are the defaults: configuration Server, no remote host, trace level 0 and product
// Dravik.
TEST(PanelCommandLine, OptionsAndConfigurationSpecifications)
{
    const ConfigSpecCase cases[] = {
        {{u"-config", u"Branch"}, "Branch", "", 0, "Dravik"},
        {{u"-config", u"ssh2://h1"}, "Server", "h1", 0, "Dravik"},
        {{u"-config", u"SSH2://h1/Branch"}, "Branch", "h1", 0, "Dravik"},
        {{u"-config", u"ssh2://h1/"}, "Server", "h1", 0, "Dravik"},
        {{u"-config", u"ssh2://h1/a/b"}, "a/b", "h1", 0, "Dravik"},
        {{u"-config", u"ftps://h1/Branch"}, "ftps://h1/Branch", "", 0, "Dravik"},
        // A missing value and an unknown option end the parsing; what came before stays.
        {{u"-trace", u"2", u"-config"}, "Server", "", 2, "Dravik"},
        {{u"-trace", u"3x", u"/unknown", u"-config", u"Branch"}, "Server", "", 3, "Dravik"},
        {{u"-TRACE", u"2"}, "Server", "", 0, "Dravik"},
        {{u"--product", u"Other", u"-config", u"B"}, "B", "", 0, "Other"},
    };
    for (const ConfigSpecCase& testCase : cases)
    {
        // ParseCommandLine takes argc and argv as main gets them, so the program name has to fill
        // the first place or the row's first option would be skipped.
        std::vector<const WCHAR*> argv {u"DravikPanel"};
        argv.insert(argv.end(), testCase.arguments.begin(), testCase.arguments.end());
        PanelCommandLine options;
        ParseCommandLine(static_cast<int>(argv.size()), argv.data(), options);
        const std::string label = Utf8(argv[1]) + " " + (argv.size() > 2 ? Utf8(argv[2]) : "");
        EXPECT_EQ(Utf8(options.configurationName), testCase.configurationName) << label;
        EXPECT_EQ(Utf8(options.remoteHost), testCase.remoteHost) << label;
        EXPECT_EQ(options.traceLevel, testCase.traceLevel) << label;
        EXPECT_EQ(Utf8(options.productName), testCase.productName) << label;
        // The service name is not always the product name: Dravik maps to DravikSSH2, while a
        // product given with --product, such as Other, is used unchanged. The std::string makes
        // this a comparison of text and not of pointers.
        EXPECT_EQ(Utf8(options.productServiceName), testCase.productName == std::string("Dravik") ? "DravikSSH2" : testCase.productName) << label;
    }
}

TEST(ControlPanelDialog, OpensOnTheCommonPageWithTheWholeTree)
{
    PanelConfiguration configuration;
    PanelDialog panel(configuration);
    WhenRunning([&] {
        EXPECT_EQ(panel.Window()->windowTitle(), QStringLiteral("Dravik"));
        // The labels come as one flat list in tree order. Listen Addresses occurs three times,
        // after SSH2, FTPS and HTTPS, so a label alone does not identify a page. User Database and
        // Domain Controller User are absent here because their switches are not set.
        EXPECT_EQ(panel.Labels(),
                  (QStringList {"Common", "Access Control", "Connection Filters", "Deny Host", "Virtual Roots",
                                "Triggers", "Email Server", "Logging", "Advanced", "SSH2", "Listen Addresses",
                                "Host Keys", "Key Exchange", "Cipher / MAC", "Port-Forward Filtering",
                                "RunAs Commands", "Authentication", "Certificate Options", "RADIUS",
                                "Subconfiguration", "Location", "User/Group", "FTPS", "Listen Addresses", "HTTPS",
                                "Listen Addresses", "About"}));
        EXPECT_FALSE(panel.Button(IDC_PROPERTY_APPLY)->isEnabled());
        // Any edit makes Apply available.
        panel.Type(IDC_BANDWIDTH_LIMIT, "5");
        EXPECT_TRUE(panel.Button(IDC_PROPERTY_APPLY)->isEnabled());
        panel.Click(IDCANCEL);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
}

TEST(ControlPanelDialog, TheUserDatabaseAndDomainControllerPagesFollowTheirSwitchesAtStart)
{
    PanelConfiguration configuration;
    // Both switches are stored before the PanelDialog is built, since the pages offered are those
    // for the switches as they stand at the start.
    configuration.Key()->SetDword(u"Enable User Database", 1);
    configuration.Key()->SetDword(u"Enable Domain Controller User", 1);
    PanelDialog panel(configuration);
    WhenRunning([&] {
        const QStringList labels = panel.Labels();
        EXPECT_EQ(labels.mid(1, 2), (QStringList {"Access Control", "User Database"}));
        // The position is looked up because User Database, higher in the list, moves all later
        // labels down by one.
        EXPECT_EQ(labels.mid(labels.indexOf("Authentication"), 4),
                  (QStringList {"Authentication", "Certificate Options", "RADIUS", "Domain Controller User"}));
        panel.Click(IDCANCEL);
    });
    panel.dialog.DoModal();
}

TEST(ControlPanelDialog, ApplyWritesEveryValueAndAFreshRecordReadsTheEdits)
{
    PanelConfiguration configuration;
    // A configuration that exists, without one of its values.
    configuration.Key()->SetMultiString(u"Listen Addresses", VStringArray());
    configuration.Key()->SetDword(u"Idle Timeout", 90);
    PanelDialog panel(configuration);
    // Makes sure the value is really missing beforehand; otherwise finding it after Apply would
    // prove nothing.
    ASSERT_EQ(configuration.Dword(u"Port Forward Buffer Size"), 0xFFFFFFFFu);
    WhenRunning([&] {
        // 90 seconds show as one minute; the connection limit of 0 as 1 in a disabled edit.
        EXPECT_EQ(panel.Edit(IDC_IDLE_TIMEOUT)->text(), QStringLiteral("1"));
        EXPECT_FALSE(panel.Edit(IDC_IDLE_TIMEOUT)->isEnabled());
        EXPECT_EQ(panel.Edit(IDC_CONNECTION_LIMIT)->text(), QStringLiteral("1"));
        EXPECT_FALSE(panel.Edit(IDC_CONNECTION_LIMIT)->isEnabled());
        // The click goes to a point near the left edge, where the box itself is drawn. The default
        // point is the widget's centre, which can lie beyond the box and its text and then toggles
        // nothing.
        QTest::mouseClick(panel.Check(IDC_CONNECTION_LIMIT_CHECK), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
        EXPECT_TRUE(panel.Edit(IDC_CONNECTION_LIMIT)->isEnabled());
        panel.Type(IDC_BANDWIDTH_LIMIT, "250");
        panel.Click(IDC_PROPERTY_APPLY);
        EXPECT_TRUE(panel.messages.empty());
        EXPECT_FALSE(panel.Button(IDC_PROPERTY_APPLY)->isEnabled());
        EXPECT_TRUE(panel.Button(IDOK)->isDefault());
        // Cancel after Apply keeps what Apply wrote.
        panel.Click(IDCANCEL);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
    // Read back into a fresh record, so the checks see what was stored and not what the panel
    // still holds in memory.
    CorvaneConfigRef saved = configuration.Reload();
    // Ticking the box was the only edit: the 1 that the disabled edit showed for a stored 0
    // becomes the real limit.
    EXPECT_EQ(saved->m_maximumConnectionsPerUser.GetValue(), 1u);
    EXPECT_EQ(saved->m_bandwidthLimit.GetValue(), 250u);
    // The 90 seconds come back as 60. The page holds whole minutes, and Apply writes the shown 1
    // as 1 * 60 although nobody touched that edit.
    EXPECT_EQ(saved->m_idleTimeout.GetValue(), 60);
    EXPECT_FALSE(saved->m_enableIdleTimeout.GetValue());
    // Apply writes the values nobody changed too.
    EXPECT_NE(configuration.Dword(u"Port Forward Buffer Size"), 0xFFFFFFFFu);
}

TEST(ControlPanelDialog, OkWritesOnlyTheChangedValues)
{
    PanelConfiguration configuration;
    PanelDialog panel(configuration);
    // Saving with true writes every value, which gives a complete configuration to take one value
    // out of. If OK wrote everything, the deleted value would return; it has to stay absent.
    panel.config->Save(configuration.Key(), true);
    ASSERT_TRUE(configuration.Key()->DeleteValue(u"Port Forward Buffer Size"));
    WhenRunning([&] {
        QTest::mouseClick(panel.Check(IDC_IDLE_TIMEOUT_CHECK), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
        panel.Type(IDC_IDLE_TIMEOUT, "15");
        panel.Click(IDOK);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    // The page takes minutes and the configuration stores seconds: 15 * 60 = 900.
    EXPECT_EQ(configuration.Dword(u"Idle Timeout"), 900u);
    EXPECT_EQ(configuration.Dword(u"Enable Idle Timeout"), 1u);
    EXPECT_EQ(configuration.Dword(u"Port Forward Buffer Size"), 0xFFFFFFFFu);
}

TEST(ControlPanelDialog, AnOutOfRangeNumberKeepsThePageAndReachesNoRegistry)
{
    struct Case
    {
        // The box that switches the edit on. The number is checked only while the box is ticked,
        // which is why clearing it later lets the same text pass.
        int check;
        int edit;
        const char* text;
    };
    for (const Case& testCase : {Case {IDC_IDLE_TIMEOUT_CHECK, IDC_IDLE_TIMEOUT, "43201"},
                                 Case {IDC_CONNECTION_LIMIT_CHECK, IDC_CONNECTION_LIMIT, "0"}})
    {
        // Both cases edit the test's one configuration: the first one's save is undone.
        PanelConfiguration configuration;
        configuration.Key()->SetDword(u"Bandwidth Limit", 0);
        PanelDialog panel(configuration);
        WhenRunning([&] {
            QTest::mouseClick(panel.Check(testCase.check), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
            panel.Type(testCase.edit, testCase.text);
            panel.Type(IDC_BANDWIDTH_LIMIT, "77");
            panel.Click(IDC_PROPERTY_APPLY);
            panel.Click(IDOK);
            // One message from Apply and one from OK: each attempt checks the page again and is
            // refused.
            EXPECT_EQ(panel.messages.size(), 2u) << testCase.text;
            EXPECT_TRUE(panel.Window()->isVisible());
            // The bandwidth edit was typed in last, so the focus can be on the refused edit only
            // because the failed check moved it there.
            EXPECT_EQ(panel.Window()->focusWidget(), panel.Edit(testCase.edit));
            // The valid 77 is held back too: one bad number stops the whole save.
            EXPECT_NE(configuration.Dword(u"Bandwidth Limit"), 77u);
            // The same number with its box cleared is taken without a check.
            QTest::mouseClick(panel.Check(testCase.check), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
            panel.Click(IDOK);
        });
        EXPECT_EQ(panel.dialog.DoModal(), IDOK) << testCase.text;
        EXPECT_EQ(configuration.Dword(u"Bandwidth Limit"), 77u) << testCase.text;
    }
}

TEST(ControlPanelDialog, ApplyWaitsForAnotherWriterOfTheConfiguration)
{
    PanelConfiguration configuration;
    PanelDialog panel(configuration);
    // Both flags are shared between the two threads, hence atomic: holding tells the script that
    // the lock is taken, and released tells it that the other writer has finished.
    std::atomic<bool> holding {false};
    std::atomic<bool> released {false};
    // The configuration tool's save, as another writer does it: it holds the write lock for half a second.
    std::thread otherWriter([&] {
        const HANDLE lock = CreateConfigWriteMutex();
        WaitForSingleObject(lock, INFINITE);
        holding = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        // Set before the mutex is released. The other way round, Apply could get the lock and
        // return before the flag was set, and the check in the script would fail now and then.
        released = true;
        ReleaseMutex(lock);
        CloseHandle(lock);
    });
    WhenRunning([&] {
        // Apply must meet a lock that is already held. Without this wait it could get in first and
        // the test would pass without any waiting.
        while (!holding)
            std::this_thread::yield();
        panel.Type(IDC_BANDWIDTH_LIMIT, "31");
        panel.Click(IDC_PROPERTY_APPLY);
        // The click returns only when the save is over, so a flag already set here shows that
        // Apply waited for the lock.
        EXPECT_TRUE(released.load());
        EXPECT_EQ(configuration.Dword(u"Bandwidth Limit"), 31u);
        panel.Click(IDCANCEL);
    });
    panel.dialog.DoModal();
    // The thread uses the flags of this function by reference, and destroying a std::thread that
    // was not joined ends the process.
    otherWriter.join();
}

// The key is restricted only after the dialog is open and edited, so it is the save that fails and
// not the opening. The failure costs one message and leaves the dialog up for another try or a
// Cancel.
TEST(ControlPanelDialog, AFailedSaveIsShownAndTheDialogStaysOpen)
{
    PanelConfiguration configuration;
    PanelDialog panel(configuration);
    WhenRunning([&] {
        panel.Type(IDC_BANDWIDTH_LIMIT, "12");
        // Somebody took the right to write the configuration away while the panel was open.
        configuration.key.Restrict(KEY_READ);
        panel.Click(IDOK);
        ASSERT_EQ(panel.messages.size(), 1u);
        EXPECT_NE(panel.messages[0].find("Nothing was saved"), std::string::npos) << panel.messages[0];
        EXPECT_TRUE(panel.Window()->isVisible());
        panel.Click(IDCANCEL);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
}

TEST(ControlPanelDialog, AUserDatabaseFileChangedOnDiskIsOverwrittenOnlyWhenTheUserSaysSo)
{
    const std::string path = TestSystemRoot() + "/panel-userdb.txt";
    ASSERT_TRUE(WriteUserDatabase(path, {u"jane"}));
    PanelConfiguration configuration;
    configuration.Key()->SetDword(u"Enable User Database", 1);
    configuration.Key()->SetString(u"User Database File", VUnicodeString(path.c_str()));
    PanelDialog panel(configuration);
    // This is the database object the panel itself saves, so a user added to it counts as an
    // unsaved edit, the same as one entered on a page.
    IUserDatabase* database = panel.config->m_userDatabaseFile.GetUserDatabaseNoAddRef();
    ASSERT_TRUE(database->UserExists(u"jane"));
    auto* added = new UserDatabaseUser;
    added->SetName(u"joe", nullptr);
    added->SetPassword(u"pw", nullptr);
    database->AddUser(added);
    // Another tool rewrote the file meanwhile.
    std::ofstream(path, std::ios::app) << "\n";
    WhenRunning([&] {
        panel.Type(IDC_BANDWIDTH_LIMIT, "9");
        // Cancel as the answer to the overwrite question gives up the whole save: the bandwidth
        // limit, which has nothing to do with the file, is not written either.
        panel.answer = IDCANCEL;
        panel.Click(IDC_PROPERTY_APPLY);
        ASSERT_EQ(panel.messages.size(), 1u);
        EXPECT_NE(panel.messages[0].find("modified outside of the Dravik Control Panel"), std::string::npos);
        EXPECT_NE(configuration.Dword(u"Bandwidth Limit"), 9u);
        panel.answer = IDOK;
        panel.Click(IDOK);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    // Apply and OK each asked once. No third message means that the save after the second question
    // went through.
    EXPECT_EQ(panel.messages.size(), 2u);
    EXPECT_EQ(configuration.Dword(u"Bandwidth Limit"), 9u);
    // A separate object reads the file from disk, so finding joe proves that he was written and is
    // not merely in the panel's memory.
    UserDatabaseFile reread;
    reread.SetFilename(VUnicodeString(path.c_str()));
    VReportMessageParams message;
    ASSERT_TRUE(reread.Read(message));
    EXPECT_TRUE(reread.UserExists(u"joe"));
}

namespace
{
// A configuration with the user database in a file of its own folder, jane in it, and a user added on the page.
struct UnsavedUserDatabase
{
    // Has to run before the PanelDialog is built, because it writes the file and points the
    // configuration at it. The stored bandwidth limit of 0 gives the tests a known value to
    // compare with after a failed save.
    explicit UnsavedUserDatabase(PanelConfiguration& configuration)
        : folder(TestSystemRoot() + "/panel-database"), path(folder + "/userdb.txt")
    {
        std::filesystem::create_directories(folder);
        EXPECT_TRUE(WriteUserDatabase(path, {u"jane"}));
        configuration.UseUserDatabase(path);
        configuration.Key()->SetDword(u"Bandwidth Limit", 0);
    }
    // Kept apart from the constructor because it needs the configuration record of a panel, which
    // is built only after this object.
    void AddUser(CorvaneConfig& config) const
    {
        auto* added = new UserDatabaseUser;
        added->SetName(u"joe", nullptr);
        added->SetPassword(u"pw", nullptr);
        config.m_userDatabaseFile.GetUserDatabaseNoAddRef()->AddUser(added);
    }
    // Reads the raw bytes, so that comparing two results shows any change to the file. A file that
    // cannot be opened gives an empty string.
    std::string Text() const
    {
        std::ifstream file(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }

    // Must stay declared before path: members are initialised in the order of declaration, and
    // path is built from folder.
    const std::string folder;
    const std::string path;
};
} // namespace

// A local save writes the settings and the user database file together or not at all; what it did not write keeps
// its changes, so that the next save writes it.
TEST(ControlPanelDialog, ASaveWhoseUserDatabaseFileCannotBeWrittenWritesNoSettings)
{
    PanelConfiguration configuration;
    const UnsavedUserDatabase database(configuration);
    PanelDialog panel(configuration);
    database.AddUser(*panel.config.Get());
    // The file's folder went, as a removed run folder takes it along.
    std::filesystem::remove_all(database.folder);
    WhenRunning([&] {
        panel.Type(IDC_BANDWIDTH_LIMIT, "12");
        panel.Click(IDC_PROPERTY_APPLY);
        // The file went outside of the panel, which the panel asks about first (answered OK).
        ASSERT_EQ(panel.messages.size(), 2u);
        EXPECT_NE(panel.messages[0].find("modified outside"), std::string::npos) << panel.messages[0];
        EXPECT_NE(panel.messages[1].find("could not be opened for writing"), std::string::npos) << panel.messages[1];
        EXPECT_NE(panel.messages[1].find("Nothing was saved"), std::string::npos) << panel.messages[1];
        EXPECT_TRUE(panel.Window()->isVisible());
        EXPECT_TRUE(panel.Button(IDC_PROPERTY_APPLY)->isEnabled());
        // Apply writes every value: none of them reached the registry.
        EXPECT_EQ(configuration.Dword(u"Bandwidth Limit"), 0u);
        // Absent from the start and still absent: Apply, which would have written this unchanged
        // value too, stopped before its first setting.
        EXPECT_EQ(configuration.Dword(u"Port Forward Buffer Size"), 0xFFFFFFFFu);
        // The change mark must survive the failure. OK writes only marked values, so without it
        // the 12 would be silently dropped by the next save.
        EXPECT_TRUE(panel.config->m_bandwidthLimit.IsChanged());
        // With the folder back, OK, which writes only what changed, writes both.
        std::filesystem::create_directories(database.folder);
        panel.Click(IDOK);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    // Two of these came from the failed Apply, so OK brought exactly one more and still saved.
    EXPECT_EQ(panel.messages.size(), 3u);
    EXPECT_EQ(configuration.Dword(u"Bandwidth Limit"), 12u);
    UserDatabaseFile reread;
    reread.SetFilename(VUnicodeString(database.path.c_str()));
    VReportMessageParams message;
    ASSERT_TRUE(reread.Read(message));
    EXPECT_TRUE(reread.UserExists(u"joe"));
}

// The reverse of the test before: here the settings are what fails, and the file, which could have
// been written, must keep its old bytes.
TEST(ControlPanelDialog, ASaveWhoseSettingsCannotBeWrittenLeavesTheUserDatabaseFile)
{
    PanelConfiguration configuration;
    const UnsavedUserDatabase database(configuration);
    // Taken before joe is added, so it is the file with jane alone.
    const std::string before = database.Text();
    PanelDialog panel(configuration);
    database.AddUser(*panel.config.Get());
    WhenRunning([&] {
        panel.Type(IDC_BANDWIDTH_LIMIT, "12");
        configuration.key.Restrict(KEY_READ);
        panel.Click(IDC_PROPERTY_APPLY);
        ASSERT_EQ(panel.messages.size(), 1u);
        EXPECT_NE(panel.messages[0].find("Nothing was saved"), std::string::npos) << panel.messages[0];
        EXPECT_EQ(database.Text(), before);
        EXPECT_TRUE(panel.config->m_bandwidthLimit.IsChanged());
        // The database still counts as modified, so joe is not lost to a later save.
        EXPECT_TRUE(panel.config->m_userDatabaseFile.GetUserDatabaseNoAddRef()->IsModified());
        EXPECT_TRUE(panel.Button(IDC_PROPERTY_APPLY)->isEnabled());
        panel.Click(IDCANCEL);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
    EXPECT_EQ(database.Text(), before);
    EXPECT_EQ(configuration.Dword(u"Bandwidth Limit"), 0u);
}

// A configuration that did not exist: leaving with Cancel writes nothing of it, OK writes all of it.
TEST(ControlPanelDialog, ANewConfigurationIsWrittenByOkAndNotByCancel)
{
    PanelConfiguration configuration;
    {
        // The inner block ends the first panel before the second is built, so the second one
        // starts from the stored state and takes over nothing from the cancelled one.
        PanelDialog panel(configuration);
        EXPECT_EQ(configuration.Dword(u"Idle Timeout"), 0xFFFFFFFFu) << "written before OK or Cancel";
        WhenRunning([&] { panel.Click(IDCANCEL); });
        EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
    }
    EXPECT_EQ(configuration.Dword(u"Idle Timeout"), 0xFFFFFFFFu);
    EXPECT_EQ(configuration.Dword(u"Security Fixup Done"), 0xFFFFFFFFu);
    VStringArray listen;
    // Only the presence of the value is tested, here and after OK; the addresses in the list do
    // not matter.
    EXPECT_FALSE(configuration.key.Reopen(true)->GetMultiString(u"Listen Addresses", listen));

    PanelDialog panel(configuration);
    WhenRunning([&] { panel.Click(IDOK); });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    EXPECT_TRUE(panel.messages.empty());
    // Nobody typed this: it is the default of the new configuration, 30 minutes in seconds. OK
    // wrote it although it was not changed, unlike OK on a configuration that already exists.
    EXPECT_EQ(configuration.Dword(u"Idle Timeout"), 1800u);
    EXPECT_EQ(configuration.Dword(u"Security Fixup Done"), 1u);
    EXPECT_TRUE(configuration.key.Reopen(true)->GetMultiString(u"Listen Addresses", listen));
}

// Without the configuration write lock nothing is saved, and the user is told; once the lock can be had, OK saves.
TEST(ControlPanelDialog, WithoutTheWriteLockNothingIsSavedAndThatIsShown)
{
    PanelConfiguration configuration;
    // A stored value makes this an existing configuration, so the final OK has only the bandwidth
    // limit to write.
    configuration.Key()->SetMultiString(u"Listen Addresses", VStringArray());
    configuration.Key()->SetDword(u"Bandwidth Limit", 0);
    PanelDialog panel(configuration);
    // The named locks live in the system root's "mutex" folder: a file in its place leaves the lock unmakeable.
    const std::string folder = TestSystemRoot() + "/mutex";
    WhenRunning([&] {
        panel.Type(IDC_BANDWIDTH_LIMIT, "12");
        // The folder has to go first, since a file cannot be created under a name that a folder
        // holds. The unnamed stream closes the file at the end of its statement.
        std::filesystem::remove_all(folder);
        std::ofstream(folder) << "not a folder";
        panel.Click(IDC_PROPERTY_APPLY);
        ASSERT_EQ(panel.messages.size(), 1u);
        EXPECT_NE(panel.messages[0].find("Nothing was saved"), std::string::npos) << panel.messages[0];
        EXPECT_EQ(configuration.Dword(u"Bandwidth Limit"), 0u);
        // Apply would have written every value, so the missing idle timeout shows that it wrote
        // none at all.
        EXPECT_EQ(configuration.Dword(u"Idle Timeout"), 0xFFFFFFFFu);
        // With the file out of the way the lock can be made again. The same open panel then saves,
        // so a failed attempt at the lock is not remembered.
        std::filesystem::remove(folder);
        panel.Click(IDOK);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    EXPECT_EQ(configuration.Dword(u"Bandwidth Limit"), 12u);
}

TEST(ControlPanelDialog, AConfigurationThatCannotBeWrittenIsNotOpened)
{
    PanelConfiguration configuration;
    configuration.key.Restrict(KEY_READ);
    std::vector<std::string> messages;
    // Stands in for the message box: it notes the text and answers OK at once. It holds a
    // reference to messages, so it must be taken out again before that vector goes out of scope.
    SetMessageBoxAnswerer([&messages](const MessageBoxRequest& request) {
        messages.push_back(QString::fromStdU16String(request.text).toStdString());
        return IDOK;
    });
    TestApplication();
    // Were the dialog opened, the test would wait in it.
    EditConfiguration(nullptr, PanelConfiguration::Name());
    SetMessageBoxAnswerer(nullptr);
    // Compares the whole list, so a second message would fail the test just as a missing one
    // would.
    EXPECT_EQ(messages, std::vector<std::string> {"You have insufficient privileges to run this configuration utility"});
    EXPECT_EQ(configuration.Dword(u"Idle Timeout"), 0xFFFFFFFFu);
}
