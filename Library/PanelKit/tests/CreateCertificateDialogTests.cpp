/*
 * Runs the certificate dialog modally on folders below the test system root and then looks at the
 * files it left there. Both tests build the dialog, let Answers reply to its message boxes, hand
 * their input and checks to WhenRunning and call DoModal, whose result tells how the dialog was
 * left. One follows a successful run to its two files; the other goes through the refusals that
 * keep the dialog open and must leave the folder untouched.
 */
#include "GuiTest.h"
#include "PanelKit/CreateCertificateDialog.h"
#include "TestSystemRoot.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace
{
namespace fs = std::filesystem;

// Replies to every message box with one answer while it lives, and keeps the texts in order. The
// answerer holds the address of this object, so the object must stay where it was made, and its
// destructor takes the answerer off.
struct Answers
{
    explicit Answers(int answer)
    {
        SetMessageBoxAnswerer([this, answer](const MessageBoxRequest& request) {
            texts.push_back(request.text);
            return answer;
        });
    }
    ~Answers() { SetMessageBoxAnswerer(nullptr); }
    std::vector<std::u16string> texts;
};

QLineEdit* Field(CreateCertificateDialog& dialog, int id)
{
    return Control<QLineEdit>(dialog.GetWidget(), id);
}

void Generate(CreateCertificateDialog& dialog)
{
    QTest::mouseClick(Control<QPushButton>(dialog.GetWidget(), IDOK), Qt::LeftButton);
}

TEST(CreateCertificateDialog, GenerateWritesThePfxAndItsRequest)
{
    const fs::path folder = fs::path(TestSystemRoot()) / "made";
    fs::create_directories(folder);
    // No extension is given: the dialog must add .pfx itself and put the .csr beside it.
    const std::u16string path = (folder / "server").u16string();
    CreateCertificateDialog dialog(path.c_str(), 6);
    Answers answers(IDOK);
    WhenRunning([&] {
        QWidget* window = dialog.GetWidget();
        EXPECT_EQ(window->focusWidget(), Field(dialog, IDC_CERTIFICATE_COMMON_NAME));
        EXPECT_TRUE(Control<QLabel>(window, IDC_CERTIFICATE_EXPLANATION)->text().startsWith("Common Name is"));
        EXPECT_EQ(Control<QComboBox>(window, IDC_CERTIFICATE_KEY_SIZE)->currentText(), QStringLiteral("2048"));
        window->activateWindow();
        // Fields get focus events only in an active window, and the explanation text follows the
        // focus.
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        Field(dialog, IDC_CERTIFICATE_COUNTRY)->setFocus();
        EXPECT_TRUE(Control<QLabel>(window, IDC_CERTIFICATE_EXPLANATION)->text().startsWith("The Country field"));
        // The field takes two characters, so the N is dropped.
        QTest::keyClicks(Field(dialog, IDC_CERTIFICATE_COUNTRY), "CAN");
        EXPECT_EQ(Field(dialog, IDC_CERTIFICATE_COUNTRY)->text(), QStringLiteral("CA"));
        Field(dialog, IDC_CERTIFICATE_COMMON_NAME)->setText(QStringLiteral("server.example"));
        Field(dialog, IDC_CERTIFICATE_ORGANIZATION)->setText(QStringLiteral("Example"));
        Generate(dialog);
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_TRUE(answers.texts.empty());
    EXPECT_EQ(std::u16string(dialog.GetPath()), path + u".pfx");
    EXPECT_TRUE(fs::exists(folder / "server.pfx"));
    EXPECT_TRUE(fs::exists(folder / "server.csr"));
}

TEST(CreateCertificateDialog, NoToOverwriteWritesNothingAndBadNamesStopAtTheirField)
{
    const fs::path folder = fs::path(TestSystemRoot()) / "kept";
    fs::create_directories(folder);
    // The extension in capitals must count as one: the existing file is noticed, and no second
    // name is made from it.
    const fs::path existing = folder / "server.P12";
    std::ofstream(existing) << "old";
    CreateCertificateDialog dialog(existing.u16string().c_str(), 4);
    Answers answers(IDNO);
    WhenRunning([&] {
        QWidget* window = dialog.GetWidget();
        Field(dialog, IDC_CERTIFICATE_COMMON_NAME)->setText(QStringLiteral("host"));
        Generate(dialog);
        // Lets pending events run, so a dialog that was about to close after the No would be gone
        // by the next check.
        QTest::qWait(20);
        EXPECT_TRUE(window->isVisible());
        ASSERT_EQ(answers.texts.size(), 1u);
        EXPECT_EQ(answers.texts[0], u"The certificate file already exists.  Do you want to overwrite it?");

        Field(dialog, IDC_CERTIFICATE_UNIT)->setText(QStringLiteral("Sales;East"));
        Generate(dialog);
        // Only one box is added and the focus is on the unit, so the bad name ends the run before
        // the overwrite question comes again.
        EXPECT_EQ(answers.texts.size(), 2u);
        EXPECT_EQ(window->focusWidget(), Field(dialog, IDC_CERTIFICATE_UNIT));
        QTest::mouseClick(Control<QPushButton>(window, IDCANCEL), Qt::LeftButton);
    });
    EXPECT_EQ(dialog.DoModal(), IDCANCEL);
    std::ifstream file(existing);
    std::string content;
    file >> content;
    EXPECT_EQ(content, "old");
    EXPECT_FALSE(fs::exists(folder / "server.csr"));
    // Counts the entries of the folder: the old file is the only one.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
}
}
