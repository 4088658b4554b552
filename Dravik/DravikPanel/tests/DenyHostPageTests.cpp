// The Deny Host page in the real dialog: the switch, the count and the file, which is created on request and
// secured for the server, on real files of the test's system root.

#include "DenyHostPage.h"
#include "PageHelpers.h"

#include "PanelTestDialog.h"
#include "TestSystemRoot.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace
{
// The text starts as "(missing)" so that a value the read leaves alone does not pass for a stored
// empty string, which is what the cases that are not saved expect to find.
std::string Stored(PanelConfiguration& configuration, const WCHAR* name)
{
    VUnicodeString text(u"(missing)");
    configuration.key.Reopen(true)->GetString(name, text);
    return QString::fromStdU16String(static_cast<const WCHAR*>(text)).toStdString();
}

// Masking with 07777 drops the file type and keeps the permission bits, so a regular file with
// mode 0100644 gives 0644. A path that cannot be read gives 0, the same as a file without any
// permission.
mode_t ModeOf(const std::string& path)
{
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}
} // namespace

TEST(DenyHostPage, TheFileIsCheckedCreatedAndSecuredBeforeItIsSaved)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "the server's files belong to root";
    const std::string root = TestSystemRoot();
    // A path that exists but is a directory, for the case that must be refused as a file name.
    std::filesystem::create_directories(root + "/folder");
    std::ofstream(root + "/open-to-all") << "10.0.0.1\n";
    // The mode is set explicitly because the one a new file gets depends on the umask of the
    // process. 0644 lets group and others read, which is what makes the page ask its question.
    chmod((root + "/open-to-all").c_str(), 0644);
    std::ofstream(root + "/refused") << "10.0.0.2\n";
    chmod((root + "/refused").c_str(), 0644);
    std::ofstream(root + "/secure") << "10.0.0.3\n";
    // 0600 gives group and others nothing, so this file is expected to be saved without any
    // message.
    chmod((root + "/secure").c_str(), 0600);
    struct Case
    {
        std::string path;
        // One answer serves for every message of a case. With IDYES the page goes on to create or
        // secure the file, with IDNO it stops there.
        int answer;
        // The messages shown, in order, by their first words; none for a page that was left.
        std::vector<std::string> messages;
        // True when OK closes the dialog and both the path and the count reach the registry; false
        // when the page stays open and the registry keeps its old values.
        bool saved;
    };
    // The cases share the files on disk, so their order matters: "/new" has to be declined before
    // it is accepted, because accepting creates the file and the question would not come again.
    // "/missing/new" gets a second message because its parent directory does not exist.
    const Case cases[] = {
        {"", IDYES, {"A blank deny hosts file is invalid."}, false},
        {root + "/folder", IDYES, {"'" + root + "/folder' is not a valid file name."}, false},
        {root + "/new", IDNO, {"The file you have specified does not exist."}, false},
        {root + "/new", IDYES, {"The file you have specified does not exist."}, true},
        {root + "/missing/new", IDYES, {"The file you have specified does not exist.", "Unable to create file"}, false},
        {root + "/refused", IDNO, {"May we set the permissions on:"}, false},
        {root + "/open-to-all", IDYES, {"May we set the permissions on:"}, true},
        {root + "/secure", IDYES, {}, true},
    };
    for (const Case& c : cases)
    {
        // Each case starts from its own configuration, with the count at 50 and no file, so that a
        // value saved by one case cannot satisfy the next.
        PanelConfiguration configuration;
        configuration.Key()->SetDword(u"Deny Host After Failure", 1);
        configuration.Key()->SetDword(u"Deny Host After Failure Count", 50);
        configuration.Key()->SetString(u"Deny Hosts File", u"");
        PanelDialog panel(configuration);
        panel.answer = c.answer;
        // The steps are handed over before DoModal, which returns only when the dialog has closed.
        WhenRunning([&] {
            panel.Show("Deny Host");
            panel.Type(IDC_DENY_HOST_COUNT, "7");
            panel.Type(IDC_DENY_HOST_FILE, c.path.c_str());
            panel.Click(IDOK);
            // A saved page has already ended the dialog with OK. A refused one is still open, so
            // its state can be examined, and it needs the Cancel below for DoModal to return.
            if (c.saved)
                return;
            EXPECT_EQ(panel.Window()->focusWidget(), panel.Edit(IDC_DENY_HOST_FILE)) << c.path;
            // The count reached the record before the file was checked, but not the registry.
            EXPECT_EQ(panel.config->m_denyHostAfterFailureCount.GetValue(), 7u) << c.path;
            EXPECT_EQ(configuration.Dword(u"Deny Host After Failure Count"), 50u) << c.path;
            panel.Click(IDCANCEL);
        });
        EXPECT_EQ(panel.dialog.DoModal(), c.saved ? IDOK : IDCANCEL) << c.path;
        ASSERT_EQ(panel.messages.size(), c.messages.size()) << c.path;
        // Searching backwards from position 0 can match only at the start, so this tests for a
        // prefix; the rest of the message, such as the path, is printed on failure but not
        // compared.
        for (size_t i = 0; i < c.messages.size(); ++i)
            EXPECT_EQ(panel.messages[i].rfind(c.messages[i], 0), 0u) << c.path << ": " << panel.messages[i];
        EXPECT_EQ(Stored(configuration, u"Deny Hosts File"), c.saved ? c.path : "") << c.path;
        EXPECT_EQ(configuration.Dword(u"Deny Host After Failure Count"), c.saved ? 7u : 50u) << c.path;
        if (c.saved)
        {
            // 077 covers all bits of group and others: 0644 would leave 044 here, 0600 leaves 0.
            EXPECT_EQ(ModeOf(c.path) & 077, 0u) << c.path;
            EXPECT_TRUE(HasSecureFilePermissions(QString::fromStdString(c.path).toStdU16String().c_str())) << c.path;
        }
    }
    // The failed creation must not have made the parent directory on its way.
    EXPECT_FALSE(std::filesystem::exists(root + "/missing"));
    // Answering no leaves the file's permissions as they were.
    EXPECT_EQ(ModeOf(root + "/refused"), 0644u);
}

TEST(DenyHostPage, TheSwitchDecidesWhatIsCheckedAndWritten)
{
    PanelConfiguration configuration;
    configuration.Key()->SetDword(u"Deny Host After Failure", 1);
    configuration.Key()->SetDword(u"Deny Host After Failure Count", 50);
    configuration.Key()->SetString(u"Deny Hosts File", u"");
    PanelDialog panel(configuration);
    WhenRunning([&] {
        panel.Show("Deny Host");
        EXPECT_EQ(panel.Edit(IDC_DENY_HOST_COUNT)->text(), QStringLiteral("50"));
        // 1000 is refused with a message, and Apply leaves the dialog open, so the same page can
        // go on with the switch cleared.
        panel.Type(IDC_DENY_HOST_COUNT, "1000");
        panel.Click(IDC_PROPERTY_APPLY);
        EXPECT_EQ(panel.messages.size(), 1u);
        EXPECT_EQ(panel.Window()->focusWidget(), panel.Edit(IDC_DENY_HOST_COUNT));
        // Cleared, neither the count nor the empty file is checked, and neither is written.
        QTest::mouseClick(panel.Check(IDC_DENY_HOST_CHECK), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
        EXPECT_FALSE(panel.Edit(IDC_DENY_HOST_FILE)->isEnabled());
        EXPECT_FALSE(FindDlgItem(panel.Page(), IDC_DENY_HOST_SPIN)->isEnabled());
        panel.Click(IDOK);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    // Still only the message from Apply: OK added none, although the field held the refused 1000
    // and the file was blank.
    EXPECT_EQ(panel.messages.size(), 1u);
    EXPECT_EQ(configuration.Dword(u"Deny Host After Failure"), 0u);
    // The old count is kept beside the cleared switch, so 1000 was written neither by Apply nor by
    // OK.
    EXPECT_EQ(configuration.Dword(u"Deny Host After Failure Count"), 50u);
}
