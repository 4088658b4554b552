/*
 * Runs the name and password checks inside a real dialog exchange and compares the message each
 * input produces. A test wraps one or more checks in a function, and ValidatedDialog calls it from
 * DoDataExchange after handling an ordinary first field. Save starts the exchange in the saving
 * direction, and a refusal shows a message box that an installed answerer records and confirms.
 * That answerer is shared by the whole program, so just one such dialog should exist at a time.
 */
#include "Validators.h"

#include "GuiTest.h"
#include "Mfc/Ddx.h"
#include "Mfc/MessageBox.h"

#include <QLineEdit>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace
{
constexpr int kFirst = 201;
constexpr int kChecked = 202;

// Two fields are needed so that focus on the checked one can be told from focus on the other.
void BuildValidated(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    for (int id : {kFirst, kChecked})
    {
        auto* edit = new QLineEdit(window);
        SetDlgCtrlID(edit, id);
        layout->addWidget(edit);
    }
}
DRAVIK_DIALOG_TEMPLATE(6201, u"Validated", WS_CAPTION, BuildValidated);

// A shown dialog whose saving exchange runs one check; the boxes it shows are kept and answered with OK.
class ValidatedDialog : public CDialog
{
public:
    explicit ValidatedDialog(std::function<void(CDataExchange*)> check) : CDialog(6201), m_check(std::move(check))
    {
        TestApplication();
        Create(6201);
        GetWidget()->show();
        // The answerer holds a pointer to this dialog, so the destructor has to remove it again;
        // otherwise a later message box would call into a destroyed object.
        SetMessageBoxAnswerer([this](const MessageBoxRequest& request) {
            boxes.push_back(QString::fromStdU16String(request.text).toStdString());
            return IDOK;
        });
    }
    ~ValidatedDialog() override { SetMessageBoxAnswerer(nullptr); }

    void DoDataExchange(CDataExchange* exchange) override
    {
        // Handled before the check so that another field is the latest one exchanged; the
        // validator has to direct the focus to kChecked itself.
        DDX_Text(exchange, kFirst, m_ignored);
        m_check(exchange);
    }

    // Runs the saving exchange; the message shown, empty when it passed.
    std::string Save()
    {
        // Takes the focus off the edit fields, so that finding it on kChecked afterwards is the
        // work of the refusal.
        GetWidget()->setFocus();
        const bool passed = UpdateData(TRUE) != FALSE;
        // A box must appear exactly when the exchange fails. Boxes are never cleared, so a second
        // call after a refusal would still see the first message; use a new dialog for each input.
        EXPECT_EQ(passed, boxes.empty());
        if (!passed)
        {
            EXPECT_EQ(GetWidget()->focusWidget(), Control<QLineEdit>(GetWidget(), kChecked));
        }
        return boxes.empty() ? std::string() : boxes.front();
    }

    std::vector<std::string> boxes;

private:
    std::function<void(CDataExchange*)> m_check;
    CStringW m_ignored;
};

// Compared in full, so the closing line break is part of the expected text.
const std::string kEmptyName = "The user name cannot be empty.\r\n";
const std::string kEmptyPassword = "Invalid password, a password cannot be empty.\r\n";
const std::string kBlankPassword = "Invalid password, a password cannot consist entirely of spaces.\r\n";
const std::string kMismatch = "The passwords do not match.\r\n";
} // namespace

TEST(Validators, NonEmptyNameRefusesBlankNamesAndKeepsTheBlanksOfOthers)
{
    const struct
    {
        const WCHAR* name;
        std::string message;
    } cases[] = {{u"", kEmptyName}, {u"   ", kEmptyName}, {u"\t \t", kEmptyName}, {u" admin ", ""}, {u"a", ""}};
    for (const auto& c : cases)
    {
        VUnicodeString name(c.name);
        ValidatedDialog dialog([&](CDataExchange* exchange) { DDV_NonEmptyName(exchange, name, kChecked); });
        EXPECT_EQ(dialog.Save(), c.message) << QString::fromStdU16String(c.name).toStdString();
        // The check must not trim its argument: " admin " passes and still has both blanks.
        EXPECT_TRUE(name == c.name);
    }
}

TEST(Validators, PasswordPairFollowsEachCallersRules)
{
    const struct
    {
        const WCHAR* password;
        const WCHAR* confirmation;
        // Accepts two empty fields; it does not excuse a single empty one, which is a mismatch.
        bool allowEmpty;
        // Accepts a password made up of spaces alone. Spaces around other characters pass either
        // way, as " pass " shows.
        bool allowBlank;
        // A mismatch is reported ahead of the other faults: an empty password confirmed as
        // "secret" gives the mismatch text even where empty passwords are refused.
        std::string message;
    } cases[] = {
        // The password properties dialog takes two empty fields; the public-key dialog does not.
        {u"", u"", true, true, ""},
        {u"", u"", false, true, kEmptyPassword},
        {u"secret", u"other", true, true, kMismatch},
        {u"secret", u"", true, true, kMismatch},
        {u"", u"secret", false, false, kMismatch},
        {u"Secret", u"secret", true, true, kMismatch},
        // Blanks: the certificate password takes them, the run-as dialogs do not.
        {u" ", u" ", false, true, ""},
        {u" ", u" ", true, false, kBlankPassword},
        {u" pass ", u" pass ", true, false, ""},
        {u"secret", u"secret", false, false, ""},
    };
    for (const auto& c : cases)
    {
        const VUnicodeString password(c.password);
        const VUnicodeString confirmation(c.confirmation);
        ValidatedDialog dialog([&](CDataExchange* exchange) {
            DDV_PasswordPair(exchange, password, confirmation, kChecked, c.allowEmpty, c.allowBlank);
        });
        EXPECT_EQ(dialog.Save(), c.message) << QString::fromStdU16String(c.password).toStdString() << "/"
                                            << QString::fromStdU16String(c.confirmation).toStdString();
    }
}

TEST(Validators, LoadingDirectionChecksNothing)
{
    const VUnicodeString blank(u" ");
    ValidatedDialog dialog([&](CDataExchange* exchange) {
        // Saving would refuse both inputs, a blank name here and an unequal pair below, so passing
        // without a box shows that the direction is what matters.
        DDV_NonEmptyName(exchange, blank, kChecked);
        DDV_PasswordPair(exchange, blank, VUnicodeString(u"x"), kChecked, false, false);
    });
    EXPECT_TRUE(dialog.UpdateData(FALSE));
    EXPECT_TRUE(dialog.boxes.empty());
}
