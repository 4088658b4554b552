/*
 * Drives the combo box, browse and auto-completion helpers through a real dialog with an edit box,
 * a fixed combo box and an editable one. Where a user would choose a path, an answerer installed
 * by the test records the request and returns the choice, an empty string standing for cancel. The
 * tests then compare the recorded requests, the return values and the control texts.
 * Auto-completion is checked against real folders made under the test system root.
 */
#include "GuiTest.h"
#include "IO/VReportMessageParams.h"
#include "PanelKit/DataExchange.h"
#include "PanelKit/PathHelpers.h"
#include "TestSystemRoot.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QLineEdit>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

namespace
{
constexpr int kEdit = 401;
constexpr int kList = 402;
constexpr int kEditableCombo = 403;

void BuildBrowse(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* edit = new QLineEdit(window);
    SetDlgCtrlID(edit, kEdit);
    layout->addWidget(edit);
    auto* list = new QComboBox(window);
    SetDlgCtrlID(list, kList);
    layout->addWidget(list);
    auto* editable = new QComboBox(window);
    editable->setEditable(true);
    SetDlgCtrlID(editable, kEditableCombo);
    layout->addWidget(editable);
}
DRAVIK_DIALOG_TEMPLATE(6401, u"Browse", WS_CAPTION, BuildBrowse);

class BrowseDialog : public CDialog
{
public:
    BrowseDialog() : CDialog(6401)
    {
        TestApplication();
        Create(6401);
        GetWidget()->show();
    }
    ~BrowseDialog() override
    {
        // The tests' answerers capture local variables by reference; one left installed could be
        // called after those variables are gone.
        SetFileDialogAnswerer(nullptr);
        SetFolderBrowserAnswerer(nullptr);
    }

    void DoDataExchange(CDataExchange* exchange) override
    {
        // UpdateData(FALSE) carries the two strings into the boxes, UpdateData(TRUE) reads the
        // boxes back into the strings.
        DDX_CBStringExact(exchange, kList, listText);
        DDX_CBStringExact(exchange, kEditableCombo, editableText);
    }

    QLineEdit* Edit() { return Control<QLineEdit>(GetWidget(), kEdit); }
    QComboBox* Combo(int id) { return Control<QComboBox>(GetWidget(), id); }

    VUnicodeString listText;
    VUnicodeString editableText;
};

std::u16string U16(const std::string& text)
{
    // One byte becomes one UTF-16 unit, so this holds for ASCII paths.
    return std::u16string(text.begin(), text.end());
}

TEST(BrowseHelpers, ComboBoxesExchangeTheirExactItemText)
{
    BrowseDialog dialog;
    for (int id : {kList, kEditableCombo})
        dialog.Combo(id)->addItems({QStringLiteral("Alpha"), QStringLiteral("beta")});
    // The two strings take the two different ways: "BETA" has to match the item "beta", while
    // "gamma" matches no item and can live just in the box that accepts typing.
    dialog.listText = u"BETA";
    dialog.editableText = u"gamma";
    ASSERT_TRUE(dialog.UpdateData(FALSE));
    EXPECT_EQ(dialog.Combo(kList)->currentIndex(), 1) << "found without regard to case";
    EXPECT_EQ(dialog.Combo(kEditableCombo)->currentText(), QStringLiteral("gamma")) << "not an item: typed in";
    ASSERT_TRUE(dialog.UpdateData(TRUE));
    EXPECT_EQ(dialog.listText, VUnicodeString(u"beta")) << "the item's own text comes back";
    EXPECT_EQ(dialog.editableText, VUnicodeString(u"gamma"));

    // The selection left by the steps above is still "beta", so index 1 here shows that the
    // unknown text changed nothing.
    dialog.listText = u"delta";
    ASSERT_TRUE(dialog.UpdateData(FALSE));
    EXPECT_EQ(dialog.Combo(kList)->currentIndex(), 1) << "a list that cannot be typed into keeps its item";
}

TEST(BrowseHelpers, PopulatedComboSelectsTheFirstItemBeginningWithTheSelection)
{
    struct Case
    {
        const char16_t* selection;
        const char* selected;
    };
    // "BL" fits both "blueberry" and "Blackberry", and the one added first wins although it sorts
    // later. "zz" fits nothing and falls back to the first item.
    for (const Case& c : {Case {u"BL", "blueberry"}, Case {u"banana", "Banana"}, Case {u"zz", "Apple"}})
    {
        // A new dialog for each case, so that no items or selection carry over from the one
        // before.
        BrowseDialog dialog;
        VStringArray items;
        for (const char16_t* item : {u"Apple", u"Banana", u"blueberry", u"Blackberry"})
            items.Add(VUnicodeString(item));
        VPopulateComboBox(dialog.GetDlgItem(kList), items, VUnicodeString(c.selection));
        EXPECT_EQ(dialog.Combo(kList)->count(), 4);
        EXPECT_EQ(dialog.Combo(kList)->currentText().toStdString(), c.selected);
    }
}

TEST(BrowseHelpers, FileBrowseStartsAtTheExpandedTextAndTakesTheChoice)
{
    BrowseDialog dialog;
    std::vector<FileDialogRequest> requests;
    // Captured by reference below, so a later change of this variable changes what the next dialog
    // returns.
    std::u16string answer = u"/srv/logs/chosen.log";
    SetFileDialogAnswerer([&](const FileDialogRequest& request) {
        requests.push_back(request);
        return answer;
    });
    CWnd* edit = dialog.GetDlgItem(kEdit);
    // A doubled percent sign expands to a single literal one, hence the "%Y.log" expected as the
    // initial path.
    dialog.Edit()->setText(QStringLiteral("%%Y.log"));
    EXPECT_EQ(OnBrowseHelper(edit, false, nullptr, u"Select the log filename:", u"Use", u"log", 0,
                             u"Log Files (*.log)|*.log|All Files (*.*)|*.*||", &dialog),
              IDOK);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].initialPath, u"%Y.log");
    // The second argument of OnBrowseHelper was false, which asks for a save dialog; the cancelled
    // call further down passes true.
    EXPECT_FALSE(requests[0].open);
    EXPECT_EQ(requests[0].title, u"Select the log filename:");
    EXPECT_EQ(requests[0].okText, u"Use");
    EXPECT_EQ(requests[0].defaultExtension, u"log");
    // The "|"-separated pairs are rewritten in Qt's form: entries joined by ";;", and the "*.*"
    // pattern turned into "*", which in Qt also matches names without a dot.
    EXPECT_EQ(requests[0].filter, u"Log Files (*.log);;All Files (*)");
    EXPECT_EQ(dialog.Edit()->text(), QStringLiteral("/srv/logs/chosen.log"));

    // A text that does not expand starts the dialog empty; a cancelled dialog leaves the text.
    dialog.Edit()->setText(QStringLiteral("50%"));
    // The empty answer plays the cancelled dialog.
    answer.clear();
    EXPECT_EQ(OnBrowseHelper(edit, true, nullptr, nullptr, nullptr, nullptr, 0, u"", &dialog), IDCANCEL);
    EXPECT_EQ(requests.back().initialPath, u"");
    EXPECT_EQ(dialog.Edit()->text(), QStringLiteral("50%"));
}

TEST(BrowseHelpers, CertificateBrowseOpensPfxFiles)
{
    BrowseDialog dialog;
    std::vector<FileDialogRequest> requests;
    SetFileDialogAnswerer([&](const FileDialogRequest& request) {
        requests.push_back(request);
        return std::u16string(u"/etc/dravik/server.pfx");
    });
    // Starts with a marker text, so the check after the call proves that the choice was written
    // into it.
    VUnicodeString path(u"unchanged");
    EXPECT_EQ(BrowseForCertificateFile(u"/etc/dravik/old.p12", &dialog, path), IDOK);
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0].open);
    EXPECT_EQ(requests[0].title, u"Select Certificate File");
    EXPECT_EQ(requests[0].filter, u"PFX Files (*.pfx *.p12);;All Files (*)");
    EXPECT_EQ(requests[0].defaultExtension, u"pfx");
    EXPECT_EQ(path, VUnicodeString(u"/etc/dravik/server.pfx"));

    // After a cancel the path must still hold the earlier choice, not the empty answer.
    SetFileDialogAnswerer([](const FileDialogRequest&) { return std::u16string(); });
    EXPECT_EQ(BrowseForCertificateFile(u"", &dialog, OFN_SHOWHELP, path, false), IDCANCEL);
    EXPECT_EQ(path, VUnicodeString(u"/etc/dravik/server.pfx"));
}

TEST(BrowseHelpers, FolderBrowseStartsAtTheNearestExistingFolder)
{
    BrowseDialog dialog;
    const std::filesystem::path root = std::filesystem::path(TestSystemRoot()) / "browse";
    // Creates the root and "chosen" but not "missing", so the nearest existing folder above
    // "missing/deeper" is the root itself.
    std::filesystem::create_directories(root / "chosen");
    std::vector<FolderBrowserRequest> requests;
    std::u16string answer = U16((root / "chosen").string());
    SetFolderBrowserAnswerer([&](const FolderBrowserRequest& request) {
        requests.push_back(request);
        return answer;
    });
    CWnd* edit = dialog.GetDlgItem(kEdit);
    const QString typed = QString::fromStdString((root / "missing" / "deeper").string());
    struct Step
    {
        QString text;
        std::u16string answer;
        bool result;
        QString after;
    };
    const QString chosen = QString::fromStdString((root / "chosen").string());
    // The result tells whether the text changed, not whether a folder was picked: choosing the
    // folder already in the box gives false, just as a cancel does.
    const Step steps[] = {
        {typed, U16((root / "chosen").string()), true, chosen},
        {chosen, U16((root / "chosen").string()), false, chosen},
        {typed, u"", false, typed},
    };
    for (const Step& step : steps)
    {
        dialog.Edit()->setText(step.text);
        answer = step.answer;
        // Focus is moved away first, so the check below shows that the helper puts it on the edit
        // box, after a cancel as well.
        dialog.Combo(kList)->setFocus();
        VReportMessageParams error;
        EXPECT_EQ(OnBrowseLocalFolderHelper(&dialog, edit, u"Folder", error, nullptr, nullptr), step.result);
        EXPECT_EQ(dialog.Edit()->text(), step.after);
        EXPECT_EQ(dialog.GetWidget()->focusWidget(), dialog.Edit());
    }
    ASSERT_EQ(requests.size(), 3u);
    // The typed path had two missing levels, and both were dropped to reach the start folder.
    EXPECT_EQ(requests[0].startFolder, U16(root.string()));
    EXPECT_EQ(requests[0].title, u"Folder");

    // A text that does not expand shows no browser.
    dialog.Edit()->setText(QStringLiteral("/logs/%Q"));
    VReportMessageParams error;
    EXPECT_FALSE(OnBrowseLocalFolderHelper(&dialog, edit, u"Folder", error, nullptr, nullptr));
    EXPECT_EQ(error.GetMessageId(), 0xE1040065u);
    // Still the three requests of the steps above: the text was refused before the answerer was
    // asked.
    EXPECT_EQ(requests.size(), 3u);
}

// The names the edit box offers for the text typed, once the file system has been read.
QStringList Completions(QLineEdit* edit, const QString& typed, int expected)
{
    QCompleter* completer = edit->completer();
    edit->setText(typed);
    QStringList names;
    // The completer may fill its model in the background, so the prefix is set again and the rows
    // are read anew until enough names appear. At 10 ms a round the wait ends after about 20
    // seconds, and the names found so far are returned for the caller's check to fail on.
    for (int round = 0; round < 2000 && names.size() < expected; ++round)
    {
        completer->setCompletionPrefix(typed);
        names.clear();
        for (int row = 0; row < completer->completionModel()->rowCount(); ++row)
            names << completer->completionModel()->index(row, 0).data().toString();
        // qWait runs the event loop, which a plain sleep would not; queued model updates need it
        // to arrive.
        if (names.size() < expected)
            QTest::qWait(10);
    }
    // Sorted so that the comparison does not depend on the order of the model's rows.
    names.sort();
    return names;
}

TEST(BrowseHelpers, AutoCompletionOffersFoldersOrFilesAndFolders)
{
    const std::filesystem::path root = std::filesystem::path(TestSystemRoot()) / "complete";
    std::filesystem::create_directories(root / "alphadir");
    std::ofstream(root / "alpha.txt") << "x";
    std::ofstream(root / "beta.txt") << "x";
    // "alp" fits "alphadir" and "alpha.txt" but not "beta.txt", which is there to show that the
    // prefix filters.
    const QString typed = QString::fromStdString((root / "alp").string());
    {
        BrowseDialog dialog;
        AddAutoComplete(dialog.GetDlgItem(kEdit), true);
        // With true, folders alone are offered, so "alpha.txt" must be missing although it fits
        // the prefix.
        EXPECT_EQ(Completions(dialog.Edit(), typed, 1), QStringList {QStringLiteral("alphadir")});
    }
    BrowseDialog dialog;
    AddAutoComplete(dialog.GetDlgItem(kEdit), false);
    // The expected list is in sorted order: "." comes before "d", so "alpha.txt" stands first.
    EXPECT_EQ(Completions(dialog.Edit(), typed, 2), (QStringList {QStringLiteral("alpha.txt"), QStringLiteral("alphadir")}));
    AddAutoComplete(dialog.GetDlgItem(kEditableCombo), true);
    // For an editable combo box the completer sits on its inner line edit.
    EXPECT_NE(dialog.Combo(kEditableCombo)->lineEdit()->completer(), nullptr);
}
}
