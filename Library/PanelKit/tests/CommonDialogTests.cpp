/*
 * Checks the message box, file dialog and progress box of the panel kit by what they pass on and
 * what they give back. Some tests install an answerer that takes the place of the real box, copies
 * the request into a local and returns a fixed result; they set it back to nullptr before they
 * end, because it refers to their locals. The real file dialog and the progress box run modally,
 * so their checks are handed to WhenRunning before DoModal is called and act on the open window
 * from inside that call.
 */
#include "GuiTest.h"
#include "IO/VReportMessageParams.h"
#include "PanelKit/VFileDialog.h"
#include "PanelKit/VMessageBox.h"
#include "PanelKit/VProgressDialog.h"
#include "TestSystemRoot.h"
#include "Win32/Text.h"

#include <QApplication>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace
{
TEST(MessageBoxes, CaptionAndIconRules)
{
    TestApplication();
    MessageBoxRequest seen {};
    // IDNO comes back for each box, even one with only an OK button, so the loop can tell that the
    // answer is passed through unchanged.
    SetMessageBoxAnswerer([&](const MessageBoxRequest& request) {
        seen = request;
        return IDNO;
    });
    QLabel owner;
    CWnd parent;
    // The wrapper only borrows the label, so it is detached at the end of the test, before either
    // of them goes out of scope.
    parent.Attach(&owner);
    struct Case
    {
        CWnd* parent;
        UINT type;
        const char16_t* caption;
        UINT shownType;
        const char16_t* shownCaption;
    };
    // Yes/no types gain the question mark and OK types the exclamation mark; abort/retry/ignore
    // gains nothing, and a type that brings its own icon keeps it. With a parent, a null caption
    // becomes the application's name. For example MB_YESNO (4) is shown as 0x24, with
    // MB_ICONQUESTION (0x20) added.
    const Case cases[] = {
        {&parent, MB_YESNO, nullptr, MB_YESNO | MB_ICONQUESTION, u"Dravik Test"},
        {&parent, MB_YESNOCANCEL, u"Delete", MB_YESNOCANCEL | MB_ICONQUESTION, u"Delete"},
        {&parent, MB_OK, nullptr, MB_OK | MB_ICONEXCLAMATION, u"Dravik Test"},
        {&parent, MB_OKCANCEL, nullptr, MB_OKCANCEL | MB_ICONEXCLAMATION, u"Dravik Test"},
        {&parent, MB_ABORTRETRYIGNORE, nullptr, MB_ABORTRETRYIGNORE, u"Dravik Test"},
        {&parent, MB_YESNO | MB_ICONSTOP, nullptr, MB_YESNO | MB_ICONSTOP, u"Dravik Test"},
        // Without a parent: the application's box, as asked, under the application's name.
        {nullptr, MB_YESNO, u"Ignored", MB_YESNO, u"Dravik Test"},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(VMessageBox(c.parent, u"Text", c.type, c.caption), IDNO);
        EXPECT_EQ(seen.text, u"Text");
        EXPECT_EQ(seen.type, c.shownType) << c.type;
        EXPECT_EQ(seen.caption, c.shownCaption) << c.type;
    }
    // A report message shows its text.
    VReportMessageParams message(0xE1040066);
    VMessageBox(&parent, &message, MB_OK);
    EXPECT_EQ(seen.text, u"Unmatched percent character found.\r\n");
    SetMessageBoxAnswerer(nullptr);
    parent.Detach();
}

TEST(FileDialog, TheInitialNameIsRepaired)
{
    struct Case
    {
        const char16_t* fileName;
        const char16_t* defaultName;
        const char16_t* start;
    };
    // A path that ends in a slash is a folder and takes the default name, with slashes turned
    // round: C:/keys/server/ and host.pfx give C:\keys\server\host.pfx. Without a default name the
    // folder loses its last backslash. A bare drive, or separators and a colon alone, leave only
    // the default name or nothing. A path that names a file ignores the default.
    const Case cases[] = {
        {u"C:/keys/server/", u"host.pfx", u"C:\\keys\\server\\host.pfx"},
        {u"C:\\keys\\", nullptr, u"C:\\keys"},
        {u"C:", u"host.pfx", u"host.pfx"},
        {u"\\\\:\\", nullptr, u""},
        {u"", u"host.pfx", u"host.pfx"},
        {u"C:/keys/host.pfx", u"other.pfx", u"C:\\keys\\host.pfx"},
    };
    for (const Case& c : cases)
    {
        // The dialog is const and never run, so the name must be repaired by the time the
        // constructor ends.
        const VFileDialog dialog(true, c.defaultName, u"Select", nullptr, nullptr, c.fileName, 0, nullptr, nullptr);
        EXPECT_EQ(dialog.GetFileNameBuffer(), c.start);
        EXPECT_EQ(dialog.GetFlags() & OFN_ENABLESIZING, OFN_ENABLESIZING);
    }
}

TEST(FileDialog, TheChosenFileGivesItsFolder)
{
    TestApplication();
    FileDialogRequest seen {};
    SetFileDialogAnswerer([&](const FileDialogRequest& request) {
        seen = request;
        return std::u16string(u"/srv/keys/host.pfx");
    });
    VFileDialog dialog(false, u"host.pfx", u"Save Certificate", u"Save", u"pfx", u"", 0,
                       u"PFX Files (*.pfx;*.p12)|*.pfx;*.p12|All Files (*.*)|*.*||", nullptr);
    dialog.SetInitialDirectory(u"/srv");
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_FALSE(seen.open);
    EXPECT_EQ(seen.title, u"Save Certificate");
    EXPECT_EQ(seen.okText, u"Save");
    // The file name was empty, so the default name is joined to the initial directory.
    EXPECT_EQ(seen.initialPath, u"/srv/host.pfx");
    // The pairs split by bars become Qt's list split by double semicolons: the patterns are parted
    // by spaces, and *.* turns into *, which in Qt also matches names without a dot.
    EXPECT_EQ(seen.filter, u"PFX Files (*.pfx *.p12);;All Files (*)");
    EXPECT_EQ(dialog.GetPathName(), CStringW(u"/srv/keys/host.pfx"));
    EXPECT_EQ(dialog.GetDirectory(), VUnicodeString(u"/srv/keys"));

    // An empty path stands for a cancelled dialog. The same object is run a second time, so
    // DoModal must not depend on a first use.
    SetFileDialogAnswerer([](const FileDialogRequest&) { return std::u16string(); });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    SetFileDialogAnswerer(nullptr);
}

// The real dialog: it opens in the folder the Linux or Windows path names, and gives back the path and the filter
// the user chose.
TEST(FileDialog, TheRealDialogStartsInTheNamedFolderAndGivesBackTheChoice)
{
    TestApplication();
    const std::string linuxFolder = TestSystemRoot() + "/dialog";
    const std::string driveFolder = TestSystemRoot() + "/drive_c/keys";
    std::filesystem::create_directories(linuxFolder);
    std::filesystem::create_directories(driveFolder);
    struct Case
    {
        std::u16string fileName;
        std::string folder;
    };
    const Case cases[] = {{Utf8ToUtf16(linuxFolder + "/"), linuxFolder}, {u"C:\\keys\\", driveFolder}};
    for (const Case& c : cases)
    {
        VFileDialog dialog(false, u"host.pfx", u"Save Certificate", u"Save", u"pfx", c.fileName.c_str(), 0,
                           u"PFX Files (*.pfx;*.p12)|*.pfx;*.p12|PEM Files (*.pem)|*.pem|All Files (*.*)|*.*||", nullptr);
        std::string shownFolder;
        WhenRunning([&] {
            auto* box = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            shownFolder = box->directory().absolutePath().toStdString();
            auto* types = box->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
            auto* name = box->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
            if (types == nullptr || name == nullptr)
            {
                ADD_FAILURE() << "the dialog has no file type list or name field";
                // The dialog has to be closed before leaving, or DoModal would never return and
                // the test would hang.
                box->reject();
                return;
            }
            EXPECT_EQ(name->text(), QStringLiteral("host.pfx"));
            // One step down moves the list from the PFX filter to the PEM filter.
            QTest::keyClick(types, Qt::Key_Down);
            // The typed name must replace host.pfx, not be added to it.
            name->selectAll();
            QTest::keyClicks(name, QStringLiteral("chosen.pem"));
            QTest::keyClick(name, Qt::Key_Return);
        });
        EXPECT_EQ(dialog.DoModal(), IDOK);
        EXPECT_EQ(shownFolder, c.folder);
        // The result is a Linux path in both cases, also when the dialog was given a drive path.
        // The typed .pem stays as it is, with no default pfx added.
        EXPECT_EQ(Utf16ToUtf8(dialog.GetPathName().Text()), c.folder + "/chosen.pem");
        // Filters count from 1, so the second entry is 2.
        EXPECT_EQ(dialog.GetSelectedFilter(), 2u);
    }
}

// The worker closes the box; its close request waits until the box has been initialised, so it is not lost when
// the work ends first. Until then the box cannot be closed.
TEST(ProgressDialog, AWorkerClosesItAlsoBeforeItIsInitialised)
{
    for (const bool early : {true, false})
    {
        VProgressDialog progress(VUnicodeString(u"Making the key."), VUnicodeString(early ? u"" : u"Keys"));
        // The title picks the template: an empty one gives 3015, any other text here 5019.
        EXPECT_EQ(progress.GetTemplateId(), early ? 3015u : 5019u);
        std::thread worker;
        if (early)
            worker = std::thread([&] { progress.PostClose(); });
        WhenRunning([&] {
            QWidget* window = progress.GetWidget();
            EXPECT_EQ(Control<QLabel>(window, IDC_PROGRESS_TEXT)->text(), QStringLiteral("Making the key."));
            EXPECT_EQ(window->windowTitle(), early ? QString() : QStringLiteral("Keys"));
            // The worker is already running in this case. Going on would assign a new thread to
            // one not yet joined, which ends the program.
            if (early)
                return;
            QTest::keyClick(window, Qt::Key_Escape);
            window->close();
            // The wait lets pending events run, so a close that was merely delayed would show up
            // in the next check.
            QTest::qWait(50);
            EXPECT_TRUE(window->isVisible());
            // Started only after the checks, so the box cannot vanish while they look at it.
            worker = std::thread([&] { progress.PostClose(); });
        });
        EXPECT_EQ(progress.DoModal(), IDCANCEL);
        // The worker uses the box, so it must end before the box is destroyed at the end of this
        // pass; a thread destroyed without a join would end the program too.
        worker.join();
    }
}
}
