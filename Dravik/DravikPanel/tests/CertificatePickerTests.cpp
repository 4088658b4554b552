// The certificate picker over the machine's authority store filled by openssl: the rows it offers, the choice by
// OK or by a double-click, an empty store and a store that cannot be opened.
#include "CertificatePicker.h"
#include "TestAuthorityStore.h"

#include "GuiTest.h"

#include "Mfc/MessageBox.h"
#include "SSH2/ICertificate.h"
#include "Win32/Errors.h"

#include <QApplication>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <memory>
#include <vector>

namespace
{
// Holds one picker and the texts of the message boxes shown while it exists. Each box is answered
// with OK at once, so a message cannot block a test.
struct Picker
{
    Picker()
    {
        TestApplication();
        SetMessageBoxAnswerer([this](const MessageBoxRequest& request) {
            messages.push_back(QString::fromStdU16String(request.text).toStdString());
            return IDOK;
        });
    }
    // The answerer holds a pointer to this object and must be taken out before the object goes.
    ~Picker() { SetMessageBoxAnswerer(nullptr); }

    QWidget* Window() { return dialog.GetWidget(); }
    QTreeWidget* List() { return Control<QTreeWidget>(Window(), IDC_CERTIFICATE_PICKER_LIST); }
    QPushButton* Ok() { return Control<QPushButton>(Window(), IDOK); }
    std::vector<std::string> Rows() { return CertificateRows(List()); }
    std::string Chosen()
    {
        // The caller owns the certificate returned, and the unique_ptr frees it after the name is
        // read. A null result gives "none".
        std::unique_ptr<SSH2::ICertificate> certificate(dialog.GetSelectedCertificate());
        return certificate ? certificate->GetSubjectDisplayName() : "none";
    }

    CertificatePicker dialog;
    std::vector<std::string> messages;
};
} // namespace

TEST(CertificatePicker, OffersTheAuthoritiesInOrderAndOkTakesTheSelectedOne)
{
    TestAuthorityStore store;
    // The file names a, b and c follow neither the order of the names nor their case, so the
    // sorted rows must come from the names themselves.
    store.Add("Zulu Root", "0A", "a");
    store.Add("alpha Root", "0B", "b");
    store.Add("Mike Root", "0C", "c");
    Picker picker;
    WhenRunning([&] {
        EXPECT_EQ(picker.Window()->windowTitle(), QStringLiteral("Select Certificate"));
        EXPECT_EQ(picker.Rows(), (std::vector<std::string> {"alpha Root | alpha Root", "Mike Root | Mike Root",
                                                            "Zulu Root | Zulu Root"}));
        EXPECT_TRUE(picker.List()->topLevelItem(0)->isSelected());
        EXPECT_TRUE(picker.Ok()->isEnabled());
        // No row selected, no choice; a row selected again, OK again.
        picker.List()->clearSelection();
        EXPECT_FALSE(picker.Ok()->isEnabled());
        // Row 1 is Mike Root and not the row selected at the start, so the result shows that the
        // choice follows the selection.
        picker.List()->topLevelItem(1)->setSelected(true);
        EXPECT_TRUE(picker.Ok()->isEnabled());
        QTest::mouseClick(picker.Ok(), Qt::LeftButton);
    });
    EXPECT_EQ(picker.dialog.DoModal(), IDOK);
    // Read after DoModal has returned: the choice outlasts the run of the dialog.
    EXPECT_EQ(picker.Chosen(), "Mike Root");
    // Handed out once.
    EXPECT_EQ(picker.Chosen(), "none");
    EXPECT_TRUE(picker.messages.empty());
}

TEST(CertificatePicker, ADoubleClickedRowIsChosenAndCancelChoosesNothing)
{
    TestAuthorityStore store;
    store.Add("First Root", "01", "first");
    store.Add("Second Root", "02", "second");
    {
        // The inner block ends this picker before the next is made. Its destructor clears the
        // message answerer and would otherwise take away the one set by the second picker.
        Picker picker;
        WhenRunning([&] {
            QTreeWidget* list = picker.List();
            // The rectangle is in viewport coordinates, so the clicks below go to the viewport and
            // not to the list itself.
            const QRect row = list->visualItemRect(list->topLevelItem(1));
            QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, row.center());
            QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, row.center());
            // Still open when the double-click did not choose: ended so that the test goes on.
            QTimer::singleShot(0, [window = QPointer<QWidget>(picker.Window())] {
                // The pointer turns null if the window is gone. If the picker is still open,
                // Cancel makes DoModal return IDCANCEL, so the test fails instead of hanging.
                if (window && window->isVisible())
                    QTest::mouseClick(Control<QPushButton>(window, IDCANCEL), Qt::LeftButton);
            });
        });
        EXPECT_EQ(picker.dialog.DoModal(), IDOK);
        EXPECT_EQ(picker.Chosen(), "Second Root");
    }
    Picker picker;
    // Cancelled without touching the list, where the first row is selected from the start, so that
    // selection must not count as a choice.
    WhenRunning([&] { QTest::mouseClick(Control<QPushButton>(picker.Window(), IDCANCEL), Qt::LeftButton); });
    EXPECT_EQ(picker.dialog.DoModal(), IDCANCEL);
    EXPECT_EQ(picker.Chosen(), "none");
}

TEST(CertificatePicker, AnEmptyStoreLeavesOnlyCancel)
{
    TestAuthorityStore store;
    Picker picker;
    WhenRunning([&] {
        // An empty store is no error: the picker opens as usual, but with no row to select OK
        // stays disabled.
        EXPECT_EQ(picker.List()->topLevelItemCount(), 0);
        EXPECT_FALSE(picker.Ok()->isEnabled());
        QTest::mouseClick(Control<QPushButton>(picker.Window(), IDCANCEL), Qt::LeftButton);
    });
    EXPECT_EQ(picker.dialog.DoModal(), IDCANCEL);
}

TEST(CertificatePicker, AStoreThatCannotBeOpenedEndsThePickerWithItsMessage)
{
    TestAuthorityStore store;
    // A plain file takes the place of the folder, which must be removed first for the file to be
    // created.
    std::filesystem::remove_all(TestAuthorityStore::Folder());
    std::ofstream(TestAuthorityStore::Folder()) << "not a folder";
    Picker picker;
    // Nothing is queued to close the picker, because it ends by itself with -1.
    EXPECT_EQ(picker.dialog.DoModal(), -1);
    // Read straight after DoModal, before another call can change the last error.
    EXPECT_EQ(GetLastError(), 0xE1100054u);
    ASSERT_EQ(picker.messages.size(), 1u);
    // Only the beginning is compared, as the cause after the colon is left open.
    EXPECT_EQ(picker.messages[0].rfind("The certificate store capi::local::CA could not be opened: ", 0), 0u)
        << picker.messages[0];
    EXPECT_EQ(picker.Chosen(), "none");
    std::filesystem::remove(TestAuthorityStore::Folder());
}
