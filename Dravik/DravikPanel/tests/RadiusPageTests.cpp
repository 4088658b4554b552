// The RADIUS page in the panel's dialog: what it shows of the stored settings, what Apply writes to the
// configuration key, and the input it refuses before anything is written.
#include "PanelTestDialog.h"
#include "RadiusPage.h"

#include "DravikProcess.h"

#include "Core/VBlowfishString.h"

#include <QComboBox>
#include <QToolButton>

namespace
{
// Reads through a reopened key, as PanelConfiguration::Dword does, and hands back the raw text in
// the store. A secret therefore comes back in its enciphered form, unlike CorvaneConfig's
// GetValue, which gives it in plain text.
VUnicodeString StoredString(PanelConfiguration& configuration, const WCHAR* name)
{
    VUnicodeString value;
    configuration.key.Reopen(true)->GetString(name, value);
    return value;
}

// A configuration with every RADIUS setting stored, the secret in its enciphered form.
void StoreRadiusSettings(PanelConfiguration& configuration)
{
    // Has to run before a PanelDialog is constructed, because that constructor loads the
    // configuration from this key. The five numbers all differ, and so do the two addresses, so an
    // edit showing another setting's value fails its check.
    VProfileKey* key = configuration.Key();
    key->SetDword(u"Radius Authentication Order", 1);
    key->SetString(u"Radius Shared Secret", VUnicodeString(Protected("s3cret").c_str()));
    key->SetString(u"Radius NAS Address", u"10.0.0.1");
    key->SetDword(u"Radius NAS Port", 7);
    key->SetString(u"Radius Server Address", u"10.0.0.2");
    key->SetDword(u"Radius Server Port", 1645);
    key->SetDword(u"Radius Retries", 2);
    key->SetDword(u"Radius Timeout", 9);
}
} // namespace

TEST(RadiusPage, ShowsTheSettingsAndApplyWritesTheEditsWithTheStoredSecretKept)
{
    PanelConfiguration configuration;
    StoreRadiusSettings(configuration);
    PanelDialog panel(configuration);
    // The steps are only handed over here and run inside DoModal below. They can capture by
    // reference because the panel and the configuration outlive that call.
    WhenRunning([&] {
        panel.Show("RADIUS");
        // The stored order is the combo box's index itself: 1 selects index 1, and index 2 chosen
        // below is saved as 2.
        EXPECT_EQ(Control<QComboBox>(panel.Page(), IDC_RADIUS_ORDER)->currentIndex(), 1);
        // The stored secret never reaches its edit.
        EXPECT_EQ(panel.Edit(IDC_RADIUS_SECRET)->text(), QStringLiteral("********"));
        EXPECT_EQ(panel.Edit(IDC_RADIUS_SECRET)->echoMode(), QLineEdit::Password);
        EXPECT_EQ(panel.Edit(IDC_RADIUS_NAS_ADDRESS)->text(), QStringLiteral("10.0.0.1"));
        EXPECT_EQ(panel.Edit(IDC_RADIUS_NAS_PORT)->text(), QStringLiteral("7"));
        EXPECT_EQ(panel.Edit(IDC_RADIUS_SERVER_PORT)->text(), QStringLiteral("1645"));
        EXPECT_EQ(panel.Edit(IDC_RADIUS_RETRIES)->text(), QStringLiteral("2"));
        EXPECT_EQ(panel.Edit(IDC_RADIUS_TIMEOUT)->text(), QStringLiteral("9"));
        // Filling the edits from the stored settings must not count as a change.
        EXPECT_FALSE(panel.Button(IDC_PROPERTY_APPLY)->isEnabled());

        // The focus passing through the secret's edit leaves the stored secret in force.
        panel.Edit(IDC_RADIUS_SECRET)->setFocus();
        // Gaining the focus clears the mask, so typing starts from an empty edit instead of adding
        // to the asterisks. The clearing already enables Apply, although no new secret has been
        // entered.
        EXPECT_EQ(panel.Edit(IDC_RADIUS_SECRET)->text(), QString());
        EXPECT_TRUE(panel.Button(IDC_PROPERTY_APPLY)->isEnabled());
        // An empty NAS address passes and is saved empty; a whole IPv6 address is numeric.
        panel.Type(IDC_RADIUS_NAS_ADDRESS, "");
        // Typing into the NAS address took the focus from the secret's edit, and an edit left
        // empty gets its mask back.
        EXPECT_EQ(panel.Edit(IDC_RADIUS_SECRET)->text(), QStringLiteral("********"));
        Control<QComboBox>(panel.Page(), IDC_RADIUS_ORDER)->setCurrentIndex(2);
        panel.Type(IDC_RADIUS_SERVER_ADDRESS, "fd00::1:2");
        panel.Type(IDC_RADIUS_NAS_PORT, "0");
        // A retry count of 0 is taken; the up-down control steps the time-out.
        panel.Type(IDC_RADIUS_RETRIES, "0");
        // One click steps the stored time-out from 9 to 10.
        QTest::mouseClick(Control<QWidget>(panel.Page(), IDC_RADIUS_TIMEOUT_SPIN)->findChild<QToolButton*>("up"),
                          Qt::LeftButton);
        EXPECT_EQ(panel.Edit(IDC_RADIUS_TIMEOUT)->text(), QStringLiteral("10"));
        // Apply saves and leaves the dialog open. The Cancel after it makes DoModal return
        // IDCANCEL, so the values checked below were written by Apply alone.
        panel.Click(IDC_PROPERTY_APPLY);
        EXPECT_TRUE(panel.messages.empty());
        panel.Click(IDCANCEL);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
    CorvaneConfigRef saved = configuration.Reload();
    EXPECT_EQ(saved->m_radiusAuthenticationOrder.GetValue(), 2u);
    // Neither the mask nor the emptied edit was saved as the secret.
    EXPECT_EQ(Utf8(saved->m_radiusSharedSecret.GetValue()), "s3cret");
    EXPECT_EQ(Utf8(saved->m_radiusNasAddress.GetValue()), "");
    EXPECT_EQ(saved->m_radiusNasPort.GetValue(), 0u);
    EXPECT_EQ(Utf8(saved->m_radiusServerAddress.GetValue()), "fd00::1:2");
    // The server port was never edited and must survive an Apply that saves the settings around
    // it.
    EXPECT_EQ(saved->m_radiusServerPort.GetValue(), 1645);
    EXPECT_EQ(saved->m_radiusRetries.GetValue(), 0);
    EXPECT_EQ(saved->m_radiusTimeout.GetValue(), 10);
}

TEST(RadiusPage, ATypedSecretReachesTheKeyOnlyEnciphered)
{
    PanelConfiguration configuration;
    PanelDialog panel(configuration);
    WhenRunning([&] {
        panel.Show("RADIUS");
        // Without a stored secret the edit starts empty.
        EXPECT_EQ(panel.Edit(IDC_RADIUS_SECRET)->text(), QString());
        panel.Type(IDC_RADIUS_SECRET, "new secret");
        panel.Click(IDOK);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    // The raw value is needed here: a reloaded configuration would give the secret already
    // deciphered and could not show how it was stored.
    const VUnicodeString stored = StoredString(configuration, u"Radius Shared Secret");
    EXPECT_EQ(Utf8(stored).find("new secret"), std::string::npos);
    EXPECT_EQ(Utf8(VDecryptBlowfishString(stored)), "new secret");
}

TEST(RadiusPage, BadInputKeepsThePageWithOneMessageAndReachesNoRegistry)
{
    // The edit is both where the text is typed and where the focus must be after the refusal. The
    // message is matched as a part of the box's text, so "from 1 to 100" is enough.
    struct Case
    {
        int edit;
        const char* text;
        const char* message;
    };
    // One byte over what the RADIUS client carries.
    const std::string longSecret(257, 's');
    // The numeric cases sit just outside their ranges: 0 and 101 for 1 to 100, 101 for 0 to 100,
    // 65536 for 0 to 65535. The last entry points into longSecret, which must outlive the array.
    const Case cases[] = {
        {IDC_RADIUS_SERVER_ADDRESS, "10.0.0", "The IP address is not a valid numeric address."},
        {IDC_RADIUS_NAS_ADDRESS, "radius.example", "The IP address is not a valid numeric address."},
        {IDC_RADIUS_TIMEOUT, "0", "from 1 to 100"},
        {IDC_RADIUS_TIMEOUT, "101", "from 1 to 100"},
        {IDC_RADIUS_RETRIES, "101", "from 0 to 100"},
        {IDC_RADIUS_SERVER_PORT, "65536", "from 0 to 65535"},
        {IDC_RADIUS_NAS_PORT, "port", "Enter a whole number of 0 or more."},
        {IDC_RADIUS_SECRET, longSecret.c_str(), "The shared secret must not be longer than 256 bytes."},
    };
    // Each round stores the settings again and builds a new panel, so its message list starts
    // empty and no edit carries over from the round before.
    for (const Case& testCase : cases)
    {
        PanelConfiguration configuration;
        StoreRadiusSettings(configuration);
        PanelDialog panel(configuration);
        WhenRunning([&] {
            panel.Show("RADIUS");
            panel.Type(testCase.edit, testCase.text);
            panel.Click(IDC_PROPERTY_APPLY);
            ASSERT_EQ(panel.messages.size(), 1u) << testCase.text;
            EXPECT_NE(panel.messages[0].find(testCase.message), std::string::npos) << panel.messages[0];
            // The refused edit holds the focus again, although Apply was clicked after typing.
            EXPECT_EQ(panel.Window()->focusWidget(), panel.Edit(testCase.edit)) << testCase.text;
            EXPECT_EQ(panel.dialog.GetCurrentPage()->GetResourceID(), static_cast<UINT>(IDD_RADIUS_PAGE));
            panel.Click(IDCANCEL);
        });
        EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
        // These are the values from StoreRadiusSettings. A refused time-out of 101 that was
        // written anyway would show here as 101, and a missing value as 0xFFFFFFFF.
        EXPECT_EQ(configuration.Dword(u"Radius Timeout"), 9u) << testCase.text;
        EXPECT_EQ(Utf8(StoredString(configuration, u"Radius Server Address")), "10.0.0.2") << testCase.text;
    }
}

TEST(RadiusPage, ASecretOfTheLongestLengthIsTaken)
{
    PanelConfiguration configuration;
    PanelDialog panel(configuration);
    // Exactly at the limit: 256 one-byte characters pass, while the 257 in the test above are
    // refused.
    const std::string secret(256, 's');
    WhenRunning([&] {
        panel.Show("RADIUS");
        panel.Type(IDC_RADIUS_SECRET, secret.c_str());
        panel.Click(IDOK);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    EXPECT_TRUE(panel.messages.empty());
    // Comparing the whole text also shows that the secret was not cut short on its way to the key.
    EXPECT_EQ(Utf8(VDecryptBlowfishString(StoredString(configuration, u"Radius Shared Secret"))), secret);
}
