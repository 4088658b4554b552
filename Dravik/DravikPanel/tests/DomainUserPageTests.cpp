// The domain-controller user page in the panel's dialog: the stored password stays behind "********" until a new
// one is typed twice alike.
#include "DomainUserPage.h"
#include "PanelTestDialog.h"

#include "DravikProcess.h"

#include "Core/VBlowfishString.h"

namespace
{
// A panel configuration with the domain user switched on and its name and password stored
// encrypted, as the page expects to read them. Being a PanelConfiguration, it can be handed
// straight to PanelDialog.
struct DomainUserConfiguration : PanelConfiguration
{
    // An empty string means that no password is stored: the value is deleted instead of being
    // written as an encrypted empty text. The pointer is read at once, so it must not be null.
    explicit DomainUserConfiguration(const char* storedPassword)
    {
        Key()->SetDword(u"Enable Domain Controller User", 1);
        Key()->SetString(u"Domain Controller Username", VUnicodeString(Protected("CORP\\svc").c_str()));
        if (*storedPassword != 0)
            Key()->SetString(u"Domain Controller Password", VUnicodeString(Protected(storedPassword).c_str()));
        else
            Key()->DeleteValue(u"Domain Controller Password");
    }
    // Reads the registry value and decrypts it, so that the tests can compare plain text and not
    // depend on the encrypted form.
    std::string Plain(const WCHAR* name)
    {
        VUnicodeString stored;
        key.Reopen(true)->GetString(name, stored);
        return Utf8(VDecryptBlowfishString(stored));
    }
};
} // namespace

TEST(DomainUserPage, TheStoredPasswordStaysBehindThePlaceholderUntilANewOneIsTyped)
{
    DomainUserConfiguration configuration("old pass");
    PanelDialog panel(configuration);
    WhenRunning([&] {
        panel.Show("Domain Controller User");
        QLineEdit* password = panel.Edit(IDC_DOMAIN_USER_PASSWORD);
        QLineEdit* confirmation = panel.Edit(IDC_DOMAIN_USER_CONFIRM);
        EXPECT_EQ(panel.Edit(IDC_DOMAIN_USER_NAME)->text(), QStringLiteral("CORP\\svc"));
        // text() returns the real content of a line edit whatever its echo mode, so the field
        // truly holds eight asterisks and the stored password has not been put into the window.
        EXPECT_EQ(password->text(), QStringLiteral("********"));
        EXPECT_EQ(confirmation->text(), QStringLiteral("********"));
        EXPECT_EQ(password->echoMode(), QLineEdit::Password);
        // Entering a field empties both and counts as a change; leaving them untouched brings the placeholder back.
        confirmation->setFocus();
        EXPECT_EQ(password->text(), QString());
        EXPECT_EQ(confirmation->text(), QString());
        EXPECT_TRUE(panel.Button(IDC_PROPERTY_APPLY)->isEnabled());
        // Moving to the user name takes the focus out of the password pair, which is what restores
        // the placeholder.
        panel.Edit(IDC_DOMAIN_USER_NAME)->setFocus();
        EXPECT_EQ(password->text(), QStringLiteral("********"));
        EXPECT_EQ(confirmation->text(), QStringLiteral("********"));
        // Both fields hold the placeholder when this saves. The page has to recognise it as
        // "unchanged"; otherwise "********" would be stored as the new password.
        panel.Click(IDC_PROPERTY_APPLY);
        EXPECT_TRUE(panel.messages.empty());
        panel.Click(IDCANCEL);
    });
    // Apply has already saved and left the dialog open, so the result is that of the later Cancel,
    // while the values checked below are those Apply left behind.
    EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
    EXPECT_EQ(configuration.Plain(u"Domain Controller Password"), "old pass");
    // The user name is written on every save, changed or not.
    EXPECT_EQ(configuration.Plain(u"Domain Controller Username"), "CORP\\svc");
}

TEST(DomainUserPage, PasswordFieldsEditedAndSaved)
{
    struct Case
    {
        // Names the case in failure messages.
        const char* what;
        const char* stored;
        const char* password;
        // Null leaves the confirmation untouched, while an empty string means that something was
        // typed there and then removed.
        const char* confirmation;
        bool saved;
        // The decrypted password expected in the registry after the dialog has closed; for a
        // refused pair it is the stored one.
        const char* result;
    };
    // A pair must be equal to the letter, so "New Pass" and "new pass" are refused. Two fields
    // emptied by the user are an equal pair too, and they replace "old pass" with nothing.
    const Case cases[] = {
        {"a new pair", "old pass", "New Pass", "New Pass", true, "New Pass"},
        {"both emptied", "old pass", "", "", true, ""},
        {"only the first typed", "old pass", "New Pass", nullptr, false, "old pass"},
        {"a pair differing in case", "old pass", "New Pass", "new pass", false, "old pass"},
        {"nothing stored", "", "first", "first", true, "first"},
    };
    for (const Case& testCase : cases)
    {
        DomainUserConfiguration configuration(testCase.stored);
        PanelDialog panel(configuration);
        WhenRunning([&] {
            panel.Show("Domain Controller User");
            if (*testCase.stored == 0)
            {
                // Without a stored password no placeholder is ever shown.
                EXPECT_EQ(panel.Edit(IDC_DOMAIN_USER_PASSWORD)->text(), QString()) << testCase.what;
                // The same way in and out of the field that brings the placeholder back when a
                // password is stored; here it must leave the field empty.
                panel.Edit(IDC_DOMAIN_USER_PASSWORD)->setFocus();
                panel.Edit(IDC_DOMAIN_USER_NAME)->setFocus();
                EXPECT_EQ(panel.Edit(IDC_DOMAIN_USER_PASSWORD)->text(), QString()) << testCase.what;
            }
            // Typed and then deleted, an empty field is the user's own.
            panel.Type(IDC_DOMAIN_USER_PASSWORD, "x");
            // Type replaces what the field holds: after "x" the first case saves "New Pass", not
            // "xNew Pass". For the empty text the earlier "x" is what makes the field count as
            // edited.
            panel.Type(IDC_DOMAIN_USER_PASSWORD, testCase.password);
            if (testCase.confirmation != nullptr)
            {
                panel.Type(IDC_DOMAIN_USER_CONFIRM, "x");
                panel.Type(IDC_DOMAIN_USER_CONFIRM, testCase.confirmation);
            }
            panel.Click(IDOK);
            if (!testCase.saved)
            {
                // Comparing the whole list also proves that no second message followed.
                EXPECT_EQ(panel.messages,
                          std::vector<std::string> {"The new passwords do not match.  Please re-enter passwords."})
                    << testCase.what;
                EXPECT_EQ(panel.Window()->focusWidget(), panel.Edit(IDC_DOMAIN_USER_PASSWORD)) << testCase.what;
                // The refused OK left the dialog open, and DoModal would not return without this.
                panel.Click(IDCANCEL);
            }
        });
        EXPECT_EQ(panel.dialog.DoModal(), testCase.saved ? IDOK : IDCANCEL) << testCase.what;
        EXPECT_EQ(configuration.Plain(u"Domain Controller Password"), testCase.result) << testCase.what;
    }
}
