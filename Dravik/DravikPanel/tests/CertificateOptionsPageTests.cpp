// The Certificate Options page over authorities made by openssl in the machine's store: the maps it shows and
// saves, authorities missing from the store or a store that cannot be opened, the map-file rule with its
// questions, adding through the picker, deleting, and the revocation options.
#include "CertificateOptionsPage.h"
#include "CertificatePicker.h"
#include "PanelPageTest.h"
#include "PanelTestDialog.h"
#include "TestAuthorityStore.h"

#include "DravikProcess.h"
#include "TestAccount.h"

#include "SSH2/ICertificate.h"
#include "SSH2/KeyStore.h"
#include "SSH2/PublicKey.h"
#include "Win32/Paths.h"
#include "Win32/Text.h"

#include <QRadioButton>

#include <memory>

namespace
{
// The map of the stored authority issued to that name.
CertificateMap MapOf(const std::string& issuedTo, const std::string& mapFile, bool usernameFromCertificate = false)
{
    CertificateMap map;
    // The loop has no early exit and the blobs are appended, so two stored authorities with the
    // same display name would run together into one wrong map. Give each authority in a test its
    // own name.
    std::unique_ptr<SSH2::KeyStore> store(
        SSH2::KeyStore::Create(SSH2::KeyStore::CertificateStoreInterface, kCertificateAuthorityStore));
    while (store->Next())
    {
        std::unique_ptr<SSH2::PublicKey> key(store->GetCurrentKey());
        const auto* certificate = dynamic_cast<const SSH2::ICertificate*>(key.get());
        if (certificate->GetSubjectDisplayName() != issuedTo)
            continue;
        // The bytes go in one at a time with an explicit length of 1, so a zero byte inside the
        // issuer or the serial number is kept instead of ending the text.
        for (BYTE b : certificate->GetIssuerBlob())
            map.m_issuerBlob.Append(reinterpret_cast<const char*>(&b), 1);
        for (BYTE b : certificate->GetSerialNumber())
            map.m_serialNumber.Append(reinterpret_cast<const char*>(&b), 1);
    }
    // An empty issuer blob means that no stored authority had this name. The check is an EXPECT
    // because an ASSERT returns without a value and will not compile in a function that returns a
    // map.
    EXPECT_NE(map.m_issuerBlob.GetLength(), 0u) << issuedTo;
    map.m_mapFile = Utf8ToUtf16(mapFile).c_str();
    map.m_usernameFromCertificate = usernameFromCertificate;
    return map;
}

void StoreMaps(PanelConfiguration& configuration, std::initializer_list<CertificateMap> maps)
{
    // Writes straight to the configuration key, so the tests call this before they build the panel
    // that is to show the maps. The order of the list is the stored order.
    CertificateMapArray array;
    for (const CertificateMap& map : maps)
        array.Add(map);
    ProfileCertificateMaps::WriteMaps(configuration.Key(), u"Certificate Map List V2", array);
}

std::vector<std::string> SavedMapFiles(PanelConfiguration& configuration)
{
    // Reads the maps back through a reload, so the result is what was saved and not what the page
    // still holds. A map with no file and the username taken from the certificate comes out as "
    // (from certificate)".
    std::vector<std::string> files;
    CorvaneConfigRef saved = configuration.Reload();
    const CertificateMapArray& maps = saved->m_certificateMapListV2.GetValue();
    for (size_t i = 0; i < maps.GetCount(); ++i)
        files.push_back(Utf8(maps[i].m_mapFile) + (maps[i].m_usernameFromCertificate ? " (from certificate)" : ""));
    return files;
}

// An existing file of the test to map certificates with.
std::string MapFile(const std::string& name)
{
    const std::string path = TestFolder() + "/" + name;
    // The unnamed stream is closed at the end of this statement, so the file is complete on disk
    // before its path is returned.
    std::ofstream(path) << "# certificate map\n";
    return path;
}

// Chooses the authority issued to that name in the picker about to open.
void PickWhenOpen(const char* issuedTo)
{
    // Only queues the choice. It has to be called before the click that opens the picker, because
    // that click does not return until the picker has closed.
    WhenRunning([issuedTo] {
        // The panel is modal too, but the picker was opened later and on top of it, so the picker
        // is the active modal widget here.
        QWidget* picker = QApplication::activeModalWidget();
        auto* list = Control<QTreeWidget>(picker, IDC_CERTIFICATE_PICKER_LIST);
        const QList<QTreeWidgetItem*> rows = list->findItems(QString::fromUtf8(issuedTo), Qt::MatchExactly);
        // Exactly one row may carry the name, as the first match is the one chosen below.
        ASSERT_EQ(rows.size(), 1);
        list->setCurrentItem(rows.first());
        QTest::mouseClick(Control<QPushButton>(picker, IDOK), Qt::LeftButton);
    });
}

// Drives the page through its real controls. They are looked up again on each call, so the helpers
// work only once the page has been shown.
struct CertificatePanel : PanelDialog
{
    using PanelDialog::PanelDialog;

    QTreeWidget* List() { return Control<QTreeWidget>(Page(), IDC_CERTIFICATE_MAP_LIST); }
    std::vector<std::string> Rows() { return CertificateRows(List()); }
    // Gives the row index of the selected authority, or -1 when nothing is selected.
    int Selected()
    {
        const QList<QTreeWidgetItem*> selected = List()->selectedItems();
        return selected.isEmpty() ? -1 : List()->indexOfTopLevelItem(selected.first());
    }
    // Making a row current also selects it, so the page reacts as it does to a user moving through
    // the list.
    void Select(int row) { List()->setCurrentItem(List()->topLevelItem(row)); }
    // The page's own button: other pages use the same ids.
    QPushButton* PageButton(int id) { return Control<QPushButton>(Page(), id); }
    void Press(int id) { QTest::mouseClick(PageButton(id), Qt::LeftButton); }
    std::string FileText() { return Edit(IDC_CERTIFICATE_MAP_FILE)->text().toStdString(); }
    // Clicks near the top left corner, where the box or the radio mark is drawn. The default is
    // the centre of the widget, which in a wide control with a short text can miss the part that
    // reacts. The click toggles a check box, so the result depends on its state before.
    void Tick(int id) { QTest::mouseClick(Control<QAbstractButton>(Page(), id), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5)); }
    // Picks the authority issued to that name in the picker that the Add button opens.
    void AddThroughPicker(const char* issuedTo)
    {
        // Queued first: the press on the next line blocks while the picker is open, and the queued
        // choice is what closes it.
        PickWhenOpen(issuedTo);
        Press(IDC_CERTIFICATE_MAP_ADD);
    }
};
} // namespace

TEST(CertificateOptionsPage, ShowsTheStoredMapsByTheirAuthoritiesAndSavesThemInThatOrder)
{
    TestAuthorityStore store;
    // The names mix upper and lower case and are added out of order. A plain byte comparison would
    // put "alpha" after "Zulu", while the page is expected to list it first.
    store.Add("Zulu Root", "0A", "zulu");
    store.Add("alpha Root", "04030201", "alpha");
    store.Add("Mike Root", "0C", "mike");
    PanelConfiguration configuration;
    const std::string zulu = MapFile("zulu.map");
    const std::string mike = MapFile("mike.map");
    // Stored as Zulu, alpha, Mike, which differs from the order shown, so the check at the end can
    // tell which of the two orders was saved.
    StoreMaps(configuration, {MapOf("Zulu Root", zulu), MapOf("alpha Root", "", true), MapOf("Mike Root", mike)});
    CertificatePanel panel(configuration);
    WhenRunning([&] {
        panel.Show("Certificate Options");
        // The serial number is shown in groups of two bytes: 04030201 becomes "0403 0201", and the
        // single byte 0A stays as it is.
        EXPECT_EQ(panel.Rows(), (std::vector<std::string> {"alpha Root | 0403 0201", "Mike Root | 0C",
                                                           "Zulu Root | 0A"}));
        // The first row is the current one.
        EXPECT_EQ(panel.Selected(), 0);
        EXPECT_EQ(panel.FileText(), "");
        EXPECT_TRUE(panel.Check(IDC_CERTIFICATE_USERNAME_FROM_CERTIFICATE)->isChecked());
        // Shown once, the page counts as changed.
        EXPECT_TRUE(panel.Button(IDC_PROPERTY_APPLY)->isEnabled());
        // Row 2 is Zulu Root, whose stored map has a file and does not take the username from the
        // certificate, the opposite of the first row in both controls.
        panel.Select(2);
        EXPECT_EQ(panel.FileText(), zulu);
        EXPECT_FALSE(panel.Check(IDC_CERTIFICATE_USERNAME_FROM_CERTIFICATE)->isChecked());
        // A text typed for one row stays with it when another is selected.
        panel.Type(IDC_CERTIFICATE_MAP_FILE, mike.c_str());
        // Row 1 is Mike Root. The two files are now swapped, Zulu having mike.map and Mike having
        // zulu.map, so text saved with the wrong row would show up in the final check.
        panel.Select(1);
        panel.Type(IDC_CERTIFICATE_MAP_FILE, zulu.c_str());
        panel.Tick(IDC_CERTIFICATE_USERNAME_FROM_CERTIFICATE);
        // Apply saves while the dialog stays open. The Cancel that follows only closes it, so the
        // maps must be saved although DoModal returns IDCANCEL.
        panel.Click(IDC_PROPERTY_APPLY);
        // The first message is read only when the check fails, which means that there is one; on
        // success the streamed part is not evaluated.
        EXPECT_TRUE(panel.messages.empty()) << panel.messages[0];
        panel.Click(IDCANCEL);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDCANCEL);
    // In the order of the rows: alpha with no file, Mike with zulu.map and the new tick, Zulu with
    // mike.map.
    EXPECT_EQ(SavedMapFiles(configuration),
              (std::vector<std::string> {" (from certificate)", zulu + " (from certificate)", mike}));
}

TEST(CertificateOptionsPage, AnAuthorityGoneFromTheStoreKeepsItsMapUntilItIsDeleted)
{
    TestAuthorityStore store;
    store.Add("Kept Root", "11", "kept");
    store.Add("Gone Root", "22", "gone");
    PanelConfiguration configuration;
    const std::string kept = MapFile("kept.map");
    const std::string gone = MapFile("gone.map");
    StoreMaps(configuration, {MapOf("Gone Root", gone), MapOf("Kept Root", kept)});
    // Removed only after MapOf has read the authority's issuer and serial number from the store;
    // done earlier, there would be no map to build.
    std::filesystem::remove(TestAuthorityStore::Folder() / "gone.pem");
    // Both passes share one configuration. The first saves without deleting and so shows that the
    // map survives an OK; the second finds that same map again and deletes it.
    for (const bool deleteIt : {false, true})
    {
        CertificatePanel panel(configuration);
        WhenRunning([&] {
            panel.Show("Certificate Options");
            ASSERT_EQ(panel.messages.size(), 1u);
            EXPECT_EQ(panel.messages[0], "The following certificate authority no longer exists:\n\nSerial Number: "
                                         "22\nIssuer: O=Dravik Tests, CN=Gone Root");
            // The missing authority was stored first but is listed second, under the issuer and
            // serial number held in its map, since there is no certificate left to take a name
            // from.
            EXPECT_EQ(panel.Rows(), (std::vector<std::string> {
                                        "Kept Root | 11", "O=Dravik Tests, CN=Gone Root (not in the certificate store) | 22"}));
            if (deleteIt)
            {
                panel.Select(1);
                panel.Press(IDC_CERTIFICATE_MAP_DELETE);
            }
            panel.Click(IDOK);
        });
        EXPECT_EQ(panel.dialog.DoModal(), IDOK);
        // The kept authority comes first in both results, because the maps are saved in the order
        // of the rows.
        const std::vector<std::string> expected = deleteIt ? std::vector<std::string> {kept}
                                                           : std::vector<std::string> {kept, gone};
        EXPECT_EQ(SavedMapFiles(configuration), expected);
    }
}

TEST(CertificateOptionsPage, AStoreThatCannotBeOpenedLeavesTheStoredMapsAsTheyAre)
{
    TestAuthorityStore store;
    store.Add("Some Root", "33", "some");
    PanelConfiguration configuration;
    StoreMaps(configuration, {MapOf("Some Root", MapFile("some.map"))});
    // Takes the stored strings as they are, without turning them into maps, so the comparison at
    // the end notices a rewrite that changes their text.
    VStringArray before;
    configuration.Key()->GetMultiString(u"Certificate Map List V2", before);
    // The folder has to go before a plain file can be created under the same path. With that file
    // in its place the store cannot be opened, though the path still exists.
    std::filesystem::remove_all(TestAuthorityStore::Folder());
    std::ofstream(TestAuthorityStore::Folder()) << "not a folder";
    CertificatePanel panel(configuration);
    WhenRunning([&] {
        panel.Show("Certificate Options");
        ASSERT_EQ(panel.messages.size(), 1u);
        // Searching backwards from position 0 can match only at the start, so this checks the
        // beginning of the message and leaves the cause that follows it open.
        EXPECT_EQ(panel.messages[0].rfind("The Certificate Authority store could not be opened:\r\n\r\nThe "
                                          "certificate store capi::local::CA could not be opened: ",
                                          0),
                  0u)
            << panel.messages[0];
        EXPECT_EQ(panel.List()->topLevelItemCount(), 0);
        EXPECT_FALSE(panel.Edit(IDC_CERTIFICATE_MAP_FILE)->isEnabled());
        // The revocation settings are still the page's.
        panel.Tick(IDC_CRL_CHECKING);
        panel.Click(IDOK);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    VStringArray after;
    configuration.key.Reopen(true)->GetMultiString(u"Certificate Map List V2", after);
    ASSERT_EQ(after.GetCount(), before.GetCount());
    for (size_t i = 0; i < after.GetCount(); ++i)
        EXPECT_EQ(Utf8(after[i]), Utf8(before[i]));
    EXPECT_EQ(configuration.Dword(u"CRL Checking Enabled"), 0u);
    // Takes away the plain file that stood in for the folder while the store object still exists.
    std::filesystem::remove(TestAuthorityStore::Folder());
}

TEST(CertificateOptionsPage, TheMapFileRuleSelectsTheRowItFailsOn)
{
    TestAuthorityStore store;
    store.Add("Checked Root", "44", "checked");
    const std::string existing = MapFile("existing.map");
    // The search finds a bare name in the folders of PATH, as the system's search does.
    WCHAR found[MAX_PATH] = {};
    // The same lookup is made here to learn the full path of "sh" on this machine, which is what
    // the page is expected to save when the user accepts the path found.
    ASSERT_NE(SearchPathW(nullptr, u"sh", nullptr, MAX_PATH, found, nullptr), 0u);
    const std::string foundSh = Utf16ToUtf8(found);
    // One text typed for the map file, the answer given to the message box, and the outcome. The
    // message is compared by its beginning, and null means that none may appear.
    struct Case
    {
        std::string file;
        bool fromCertificate;
        int answer;
        const char* message;
        // The map file saved, or empty when the page stays.
        std::string saved;
    };
    // An empty file passes only when the username comes from the certificate. The yes and no cases
    // run opposite ways: for "sh", yes saves the path found and no stays on the page; for a
    // folder, no saves the path as typed and yes stays.
    const Case cases[] = {
        {"", true, IDOK, nullptr, ""},
        {existing, false, IDOK, nullptr, existing},
        {"", false, IDOK, "A filename must be provided for each certificate authority.", ""},
        {TestFolder() + "/none.map", false, IDOK, "File not found:\n", ""},
        {"sh", false, IDYES, "Dravik requires a full path to the certificate map file.\nThe path found was:\n\n",
         foundSh},
        {"sh", false, IDNO, "Dravik requires a full path to the certificate map file.", ""},
        {TestFolder(), false, IDNO, "The certificate map file '", TestFolder()},
        {TestFolder(), false, IDYES, "The certificate map file '", ""},
    };
    for (const Case& testCase : cases)
    {
        PanelConfiguration configuration;
        // Each case starts from a valid stored file in a fresh configuration, so a refusal can
        // come only from the text typed in that case.
        StoreMaps(configuration, {MapOf("Checked Root", existing)});
        CertificatePanel panel(configuration);
        panel.answer = testCase.answer;
        // An empty saved file alone is not enough: the first case saves an empty file without a
        // message, and its dialog closes. Only a message together with nothing saved means that
        // the page stays.
        const bool stays = testCase.message != nullptr && testCase.saved.empty();
        WhenRunning([&] {
            panel.Show("Certificate Options");
            panel.Type(IDC_CERTIFICATE_MAP_FILE, testCase.file.c_str());
            if (testCase.fromCertificate)
                panel.Tick(IDC_CERTIFICATE_USERNAME_FROM_CERTIFICATE);
            panel.Click(IDOK);
            // When OK is refused, the page must still be open with the failing row selected and
            // the cursor in the file box. Cancel then ends the dialog, as DoModal would not return
            // otherwise.
            if (stays)
            {
                EXPECT_EQ(panel.dialog.GetCurrentPage()->GetResourceID(),
                          static_cast<UINT>(IDD_CERTIFICATE_OPTIONS_PAGE));
                EXPECT_EQ(panel.Selected(), 0);
                EXPECT_EQ(panel.Window()->focusWidget(), panel.Edit(IDC_CERTIFICATE_MAP_FILE)) << testCase.file;
                panel.Click(IDCANCEL);
            }
        });
        const bool saved = panel.dialog.DoModal() == IDOK;
        EXPECT_EQ(saved, !stays) << testCase.file;
        if (testCase.message == nullptr)
            EXPECT_TRUE(panel.messages.empty()) << testCase.file;
        else
        {
            ASSERT_EQ(panel.messages.size(), 1u) << testCase.file;
            EXPECT_EQ(panel.messages[0].rfind(testCase.message, 0), 0u) << panel.messages[0];
        }
        if (saved)
        {
            // For the first case this is the bare " (from certificate)", with no file name before
            // it.
            const std::string expected = testCase.saved + (testCase.fromCertificate ? " (from certificate)" : "");
            EXPECT_EQ(SavedMapFiles(configuration), std::vector<std::string> {expected}) << testCase.file;
        }
    }
}

TEST(CertificateOptionsPage, AddingTakesTheAuthorityOnceAndDeletingSelectsTheNeighbour)
{
    TestAuthorityStore store;
    store.Add("Alpha Root", "01", "alpha");
    store.Add("Bravo Root", "02", "bravo");
    store.Add("Charlie Root", "03", "charlie");
    PanelConfiguration configuration;
    const std::string bravo = MapFile("bravo.map");
    StoreMaps(configuration, {MapOf("Bravo Root", bravo)});
    CertificatePanel panel(configuration);
    WhenRunning([&] {
        panel.Show("Certificate Options");
        // Charlie sorts after Bravo and so becomes row 1, with an empty file and the focus in the
        // file box, ready for typing.
        panel.AddThroughPicker("Charlie Root");
        EXPECT_EQ(panel.Rows(), (std::vector<std::string> {"Bravo Root | 02", "Charlie Root | 03"}));
        EXPECT_EQ(panel.Selected(), 1);
        EXPECT_EQ(panel.FileText(), "");
        EXPECT_EQ(panel.Window()->focusWidget(), panel.Edit(IDC_CERTIFICATE_MAP_FILE));
        // Alpha sorts before the others and takes row 0, which moves Bravo to row 1 and Charlie to
        // row 2. The checks below count on these positions.
        panel.AddThroughPicker("Alpha Root");
        EXPECT_EQ(panel.Selected(), 0);
        // Listed already: its row is selected, nothing is added.
        panel.AddThroughPicker("Bravo Root");
        EXPECT_EQ(panel.Rows().size(), 3u);
        EXPECT_EQ(panel.Selected(), 1);
        // Bravo still shows its stored file, so choosing it a second time did not replace its map
        // with an empty one.
        EXPECT_EQ(panel.FileText(), bravo);

        // The last of three goes: the new last is selected.
        panel.Select(2);
        panel.Press(IDC_CERTIFICATE_MAP_DELETE);
        EXPECT_EQ(panel.Rows(), (std::vector<std::string> {"Alpha Root | 01", "Bravo Root | 02"}));
        EXPECT_EQ(panel.Selected(), 1);
        EXPECT_EQ(panel.FileText(), bravo);
        // Bravo is selected and goes first, then Alpha, which the page has to select by itself for
        // the second press to work.
        panel.Press(IDC_CERTIFICATE_MAP_DELETE);
        panel.Press(IDC_CERTIFICATE_MAP_DELETE);
        EXPECT_EQ(panel.List()->topLevelItemCount(), 0);
        EXPECT_EQ(panel.FileText(), "");
        EXPECT_FALSE(panel.Edit(IDC_CERTIFICATE_MAP_FILE)->isEnabled());
        EXPECT_FALSE(panel.PageButton(IDC_CERTIFICATE_MAP_DELETE)->isEnabled());
        // Alpha and Charlie never got a map file, but they are deleted by now, so OK has nothing
        // to complain about and saves an empty list.
        panel.Click(IDOK);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    EXPECT_TRUE(panel.messages.empty());
    EXPECT_TRUE(SavedMapFiles(configuration).empty());
}

TEST(CertificateOptionsPage, TheRevocationBoxEnablesTheChainOptionsThatAreSaved)
{
    TestAuthorityStore store;
    PanelConfiguration configuration;
    configuration.Key()->SetDword(u"CRL Checking Enabled", 0);
    // The value 1 goes with the "all but root" button, and 2, expected after OK, with "user only".
    configuration.Key()->SetDword(u"CRL Chain Options", 1);
    CertificatePanel panel(configuration);
    WhenRunning([&] {
        panel.Show("Certificate Options");
        // The texts beside the buttons are controls of their own and have to be enabled and
        // disabled along with them.
        const int options[] = {IDC_CRL_CHECK_ALL, IDC_CRL_CHECK_ALL_BUT_ROOT, IDC_CRL_CHECK_USER_ONLY,
                               IDC_CRL_CHECK_ALL_TEXT, IDC_CRL_CHECK_ALL_BUT_ROOT_TEXT, IDC_CRL_CHECK_USER_ONLY_TEXT};
        // The stored choice is shown even while checking is off and the buttons are disabled.
        EXPECT_TRUE(Control<QRadioButton>(panel.Page(), IDC_CRL_CHECK_ALL_BUT_ROOT)->isChecked());
        for (int id : options)
            EXPECT_FALSE(Control<QWidget>(panel.Page(), id)->isEnabled()) << id;
        panel.Tick(IDC_CRL_CHECKING);
        for (int id : options)
            EXPECT_TRUE(Control<QWidget>(panel.Page(), id)->isEnabled()) << id;
        // Possible only after the box above has been ticked, because a disabled radio button
        // ignores clicks.
        panel.Tick(IDC_CRL_CHECK_USER_ONLY);
        // No authority: the map-file controls wait for one.
        EXPECT_FALSE(panel.PageButton(IDC_CERTIFICATE_MAP_BROWSE)->isEnabled());
        panel.Click(IDOK);
    });
    EXPECT_EQ(panel.dialog.DoModal(), IDOK);
    EXPECT_EQ(configuration.Dword(u"CRL Checking Enabled"), 1u);
    EXPECT_EQ(configuration.Dword(u"CRL Chain Options"), 2u);
}

// A map saved by the page lets the real server take an X.509 logon of a client certificate the map file names,
// and refuse one it does not name.
TEST(CertificateOptionsPage, AMapSavedHereLetsTheServerTakeACertificateLogon)
{
    if (!TestAccount::Available())
        GTEST_SKIP() << "needs root and the account tools";
    TestPamService pam;
    TestAccount account;
    ASSERT_TRUE(account.Made());
    TestAuthorityStore store;
    const std::string made = TestFolder() + "/x509";
    std::filesystem::create_directories(made);
    const std::string script = "cd " + made + " && sh " DRAVIK_INTEROP_SOURCE "/make_certificates.sh ";
    // Both client certificates are made with the same name argument, so the thumbprint in the map
    // file is what tells the listed one from the unlisted one.
    for (const std::string& step : {script + "ca", script + "client listed nobody@example.com",
                                    script + "client unlisted nobody@example.com"})
    {
        const CommandResult result = RunCommand(step, 120);
        ASSERT_EQ(result.status, 0) << result.output;
    }
    std::filesystem::copy_file(made + "/ca.pem", TestAuthorityStore::Folder() / "ca.pem");
    // The tool prints a label, an equals sign, the digest and a line end. "Fingerprint=AB:CD" with
    // its line end is cut to "AB:CD" by the next two lines.
    std::string thumbprint = RunCommand("openssl x509 -noout -fingerprint -sha1 -in " + made + "/listed.pem").output;
    thumbprint = thumbprint.substr(thumbprint.find('=') + 1);
    thumbprint.pop_back();
    const std::string mapFile = made + "/users.map";
    std::ofstream(mapFile) << "username " << account.Name() << " thumbprint " << thumbprint << "\n";
    std::filesystem::permissions(mapFile, std::filesystem::perms(0644));

    // The map file names the account without its domain.
    SetConfigDword("Use Short Username for Certificate Map", 1);
    DravikProcess server;
    server.Start();
    ASSERT_TRUE(server.WaitForOutput("has started")) << server.Output();
    // The first start saves the new key's settings, a change of its own: the page's save is a reload after it.
    ASSERT_TRUE(server.WaitForReloads(1)) << server.Output();
    // Returns the first line the script prints, which is "ok" after a successful logon and an
    // exception name after a refused one. Output without a line end is returned whole.
    const auto logon = [&](const std::string& name) {
        const CommandResult result =
            RunCommand("/usr/bin/python3 " DRAVIK_INTEROP_SOURCE "/x509_logon.py " + std::to_string(server.Port()) +
                           " " + account.Name() + " " + made + "/" + name + ".key " + made + "/" + name + ".pem",
                       60);
        return result.output.substr(0, result.output.find('\n'));
    };
    // Without a map the listed certificate must fail too; otherwise the success further down would
    // prove nothing about the page.
    EXPECT_NE(logon("listed"), "ok");
    // Counted before the page is opened, so the reload caused by its OK cannot be missed, however
    // soon the server makes it.
    const int changes = server.Reloads();
    {
        PanelPageTest panel(u"Server");
        WhenRunning([&] {
            ASSERT_TRUE(panel.Open("Certificate Options"));
            PickWhenOpen("Dravik Test CA");
            QTest::mouseClick(Control<QPushButton>(panel.Page(), IDC_CERTIFICATE_MAP_ADD), Qt::LeftButton);
            panel.Type(IDC_CERTIFICATE_MAP_FILE, QString::fromStdString(mapFile));
            // The test authority publishes no revocation list.
            panel.Tick(IDC_CRL_CHECKING);
            panel.ClickDialogButton(IDOK);
        });
        EXPECT_EQ(panel.dialog.DoModal(), IDOK);
        EXPECT_TRUE(panel.messages.empty());
    }
    // The logons have to wait for this reload, or they could still meet the settings from before
    // the save.
    ASSERT_TRUE(server.WaitForReloads(changes + 1)) << server.Output();
    EXPECT_EQ(logon("listed"), "ok") << server.Output();
    // Issued by the same authority as the listed certificate, so having a mapped authority is not
    // enough without an entry in the map file.
    EXPECT_EQ(logon("unlisted"), "AuthenticationException");
    EXPECT_EQ(server.Exit(), 0);
}
