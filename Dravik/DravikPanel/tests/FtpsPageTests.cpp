// The FTPS options page: the encryption level it shows and gives every FTPS listen address, the passive port range
// and the alternate passive address with their checks.
#include "FtpsPage.h"

#include "PanelPageTest.h"

#include "Config/ListenAddress.h"

#include <QComboBox>

namespace
{
// Sets just the address and the level; the other members keep the defaults of a new record.
FtpsListenAddress Record(const WCHAR* address, DWORD level)
{
    FtpsListenAddress record;
    record.m_address = address;
    record.m_requiredEncryptionLevel = level;
    return record;
}

// Implicit records of levels 1 and 2, an explicit one of level 0.
void StoreMixedLevels(CorvaneConfig& config)
{
    // Both lists are emptied first, since the configuration may already hold records, and the
    // tests compare the complete list of levels.
    auto& implicitRecords = config.m_ftpsImplicitListenAddressesV2.GetValue();
    auto& explicitRecords = config.m_ftpsExplicitListenAddressesV2.GetValue();
    implicitRecords.RemoveAll();
    explicitRecords.RemoveAll();
    implicitRecords.Add(Record(u"10.0.0.1:990", 1));
    implicitRecords.Add(Record(u"10.0.0.2:990", 2));
    explicitRecords.Add(Record(u"10.0.0.1:21", 0));
}

// Implicit records come before explicit ones, each list in its own order, so StoreMixedLevels
// reads back as {1, 2, 0}. The first element is the level the page shows.
std::vector<DWORD> Levels(CorvaneConfig& config)
{
    std::vector<DWORD> levels;
    for (const FtpsListenAddressArray* records :
         {&config.m_ftpsImplicitListenAddressesV2.GetValue(), &config.m_ftpsExplicitListenAddressesV2.GetValue()})
        for (size_t i = 0; i < records->GetCount(); ++i)
            levels.push_back(records->GetAt(i).m_requiredEncryptionLevel);
    return levels;
}
} // namespace

// One level is shown for records that may differ, so saving must tell a choice made by the user
// from the value the page merely displayed. The three blocks cover no records, no new choice and a
// new choice.
TEST(FtpsPage, TheLevelShownIsTheFirstRecordsAndOnlyANewChoiceRewritesEveryRecord)
{
    {
        PanelPageTest panel(nullptr, [](CorvaneConfig& config) {
            config.m_ftpsImplicitListenAddressesV2.GetValue().RemoveAll();
            config.m_ftpsExplicitListenAddressesV2.GetValue().RemoveAll();
        });
        WhenRunning([&] {
            ASSERT_TRUE(panel.Open("FTPS"));
            auto* encryption = panel.Get<QComboBox>(IDC_FTPS_ENCRYPTION);
            ASSERT_EQ(encryption->count(), 3);
            EXPECT_EQ(encryption->itemText(1).toStdString(), "Require encrypted authentication");
            EXPECT_EQ(encryption->itemText(2).toStdString(), "Do not require encryption");
            // With both lists empty there is no level to show, and the page falls back to its
            // first entry, the one not named by the two checks above.
            EXPECT_EQ(encryption->currentText().toStdString(), "Require encrypted connections");
            EXPECT_FALSE(Control<QPushButton>(panel.dialog.GetWidget(), IDC_PROPERTY_APPLY)->isEnabled());
            panel.dialog.EndDialog(IDCANCEL);
        });
        panel.dialog.DoModal();
    }
    // Saved without a new choice: every record keeps its own level.
    {
        PanelPageTest panel(nullptr, StoreMixedLevels);
        WhenRunning([&] {
            ASSERT_TRUE(panel.Open("FTPS"));
            EXPECT_EQ(panel.Get<QComboBox>(IDC_FTPS_ENCRYPTION)->currentText().toStdString(),
                      "Require encrypted authentication");
            // An unrelated option is ticked to give Apply something to save while the level stays
            // untouched.
            panel.Tick(IDC_FTPS_RESTRICT_PORTS);
            panel.ClickDialogButton(IDC_PROPERTY_APPLY);
            EXPECT_TRUE(panel.messages.empty());
            panel.dialog.EndDialog(IDCANCEL);
        });
        panel.dialog.DoModal();
        // The page showed level 1. Writing the shown level back would have given {1, 1, 1} and
        // changed two records nobody had touched.
        EXPECT_EQ(Levels(*panel.config.Get()), (std::vector<DWORD> {1, 2, 0}));
    }
    // A new choice goes to every record of both lists, and to a record added afterwards.
    {
        PanelPageTest panel(nullptr, StoreMixedLevels);
        WhenRunning([&] {
            ASSERT_TRUE(panel.Open("FTPS"));
            // The index is not the level: entry 2, "Do not require encryption", is stored as level
            // 0, as the levels read back below show.
            panel.Get<QComboBox>(IDC_FTPS_ENCRYPTION)->setCurrentIndex(2);
            EXPECT_TRUE(Control<QPushButton>(panel.dialog.GetWidget(), IDC_PROPERTY_APPLY)->isEnabled());
            panel.ClickDialogButton(IDC_PROPERTY_APPLY);
            EXPECT_TRUE(panel.messages.empty());
            panel.dialog.EndDialog(IDCANCEL);
        });
        panel.dialog.DoModal();
        EXPECT_EQ(Levels(*panel.config.Get()), (std::vector<DWORD> {0, 0, 0}));
    }
}

TEST(FtpsPage, ThePortRangeAndTheAlternateAddressAreCheckedOnlyWhileSwitchedOn)
{
    struct Case
    {
        bool restrict;
        const char* minimum;
        const char* maximum;
        bool alternate;
        const char* address;
        // Part of the expected message, or null where Apply must succeed; the focus is then not
        // looked at.
        const char* message;
        int focus;
    };
    const char* const reversed =
        "The minimum value for the port range must be less than or equal to the maximum value.\r\n";
    const char* const notIpv4 = "The IP address is not a valid IPv4 numeric address.";
    // 5000 to 4000 is reversed and refused at the minimum, while 4000 to 4000 is a valid range of
    // one port. 70000 is refused at the maximum, the field that is wrong. fe80::1 is a proper
    // address but not IPv4, so it fails like a host name does.
    const Case cases[] = {
        {true, "5000", "4000", false, "", reversed, IDC_FTPS_PORT_MINIMUM},
        {true, "4000", "4000", false, "", nullptr, 0},
        {true, "0", "4000", false, "", "from 1 to 65535", IDC_FTPS_PORT_MINIMUM},
        {true, "4000", "70000", false, "", "from 1 to 65535", IDC_FTPS_PORT_MAXIMUM},
        // Switched off, the fields are taken as they stand.
        {false, "0", "9", false, "", nullptr, 0},
        {false, "1025", "65535", true, "", "The alternate PASV address cannot be blank.\r\n",
         IDC_FTPS_ALTERNATE_ADDRESS},
        {false, "1025", "65535", true, "fe80::1", notIpv4, IDC_FTPS_ALTERNATE_ADDRESS},
        {false, "1025", "65535", true, "ftp.example.org", notIpv4, IDC_FTPS_ALTERNATE_ADDRESS},
        {false, "1025", "65535", true, "192.0.2.7", nullptr, 0},
        {false, "1025", "65535", false, "not checked", nullptr, 0},
    };
    for (const Case& testCase : cases)
    {
        // The cases share the test's configuration: each starts from the settings' defaults.
        PanelPageTest panel(nullptr, [](CorvaneConfig& config) {
            config.m_ftpsEnablePassivePortRange.Set(false);
            config.m_ftpsPassivePortRangeMinimum.Set(1025);
            config.m_ftpsPassivePortRangeMaximum.Set(65535);
            config.m_ftpsUseAlternatePasvAddress.Set(false);
            config.m_ftpsAlternatePasvAddress.Set(VUnicodeString());
        });
        WhenRunning([&] {
            QApplication::setActiveWindow(panel.dialog.GetWidget());
            ASSERT_TRUE(panel.Open("FTPS"));
            EXPECT_FALSE(panel.Get<QLineEdit>(IDC_FTPS_PORT_MINIMUM)->isEnabled());
            EXPECT_FALSE(panel.Get<QLineEdit>(IDC_FTPS_ALTERNATE_ADDRESS)->isEnabled());
            // Tick clicks the box and so turns it over. It switches the range on only because the
            // defaults set above have it off.
            if (testCase.restrict)
                panel.Tick(IDC_FTPS_RESTRICT_PORTS);
            EXPECT_EQ(panel.Get<QLineEdit>(IDC_FTPS_PORT_MAXIMUM)->isEnabled(), testCase.restrict);
            // setText also works on a disabled field, which is how the rows with the option
            // switched off get their values in.
            panel.Get<QLineEdit>(IDC_FTPS_PORT_MINIMUM)->setText(QString::fromUtf8(testCase.minimum));
            panel.Get<QLineEdit>(IDC_FTPS_PORT_MAXIMUM)->setText(QString::fromUtf8(testCase.maximum));
            // Ticked and unticked when not wanted: the page has a change to save either way.
            panel.Tick(IDC_FTPS_USE_ALTERNATE_ADDRESS);
            if (!testCase.alternate)
                panel.Tick(IDC_FTPS_USE_ALTERNATE_ADDRESS);
            panel.Get<QLineEdit>(IDC_FTPS_ALTERNATE_ADDRESS)->setText(QString::fromUtf8(testCase.address));
            panel.ClickDialogButton(IDC_PROPERTY_APPLY);
            ASSERT_EQ(panel.messages.size(), testCase.message != nullptr ? 1u : 0u) << testCase.minimum;
            if (testCase.message != nullptr)
            {
                // A part is enough, as "from 1 to 65535" is just a piece of the message it stands
                // in.
                EXPECT_NE(panel.messages[0].find(testCase.message), std::string::npos) << panel.messages[0];
                EXPECT_EQ(panel.dialog.GetWidget()->focusWidget(), FindDlgItem(panel.Page(), testCase.focus))
                    << panel.messages[0];
            }
            panel.dialog.EndDialog(IDCANCEL);
        });
        panel.dialog.DoModal();
        // Nothing is written before every check has passed.
        CorvaneConfig* saved = panel.config.Get();
        if (testCase.message != nullptr)
        {
            // In the row 4000 to 70000 the minimum is valid by itself, yet 1025 must still be
            // stored. A page that wrote each field as soon as it had passed would fail here.
            EXPECT_FALSE(saved->m_ftpsEnablePassivePortRange.GetValue()) << testCase.minimum;
            EXPECT_FALSE(saved->m_ftpsUseAlternatePasvAddress.GetValue()) << testCase.address;
            EXPECT_EQ(saved->m_ftpsPassivePortRangeMinimum.GetValue(), 1025) << testCase.minimum;
            continue;
        }
        // The texts are saved even when their option is off: the row with 0 and 9 stores both
        // numbers, and "not checked" is kept as the address with its flag false.
        EXPECT_EQ(saved->m_ftpsEnablePassivePortRange.GetValue(), testCase.restrict);
        EXPECT_EQ(saved->m_ftpsPassivePortRangeMinimum.GetValue(), std::stoi(testCase.minimum));
        EXPECT_EQ(saved->m_ftpsPassivePortRangeMaximum.GetValue(), std::stoi(testCase.maximum));
        EXPECT_EQ(saved->m_ftpsUseAlternatePasvAddress.GetValue(), testCase.alternate);
        EXPECT_EQ(QString::fromUtf16(static_cast<const WCHAR*>(saved->m_ftpsAlternatePasvAddress.GetValue())).toStdString(),
                  testCase.address);
    }
}
