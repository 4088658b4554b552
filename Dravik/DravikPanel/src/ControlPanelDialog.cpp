/*
 * Shows the settings pages as a tree over one CorvaneConfig record and writes that record to the
 * named configuration key. The constructor makes the pages and nests them, and OnInitDialog then
 * sets up the window and may queue a question about missing certificates. OK and Apply both go
 * through SaveAfterLeavingPage, which first has the current page hand over its data, then asks
 * about a user database file changed on disk, and only then writes. A step that fails there ends
 * the save and leaves the dialog open. Cancel reverts the record instead.
 */
#include "ControlPanelDialog.h"

#include "AboutPage.h"
#include "AccessControlPage.h"
#include "AdvancedPage.h"
#include "AuthenticationPage.h"
#include "CertificateOptionsPage.h"
#include "CertificatePromptDialog.h"
#include "CipherMacPage.h"
#include "CommonPage.h"
#include "ConnectionFilterDialog.h"
#include "ConnectionFilterPage.h"
#include "DenyHostPage.h"
#include "DomainUserPage.h"
#include "DravikPanelMessages.h"
#include "DualListenAddressesPage.h"
#include "EmailServerSettingsPage.h"
#include "FtpsPage.h"
#include "HostKeyPage.h"
#include "KeyExchangePage.h"
#include "ListenAddressesPage.h"
#include "LoggingPage.h"
#include "RadiusPage.h"
#include "RunAsCommandsPage.h"
#include "SSH2Page.h"
#include "ServerControlPanelApp.h"
#include "SubconfigLocationPage.h"
#include "SubconfigPage.h"
#include "SubconfigUserPage.h"
#include "TriggerPage.h"
#include "UserDbPage.h"
#include "VirtualRootsPage.h"

#include "Config/CorvaneConfig.h"
#include "Core/VPath.h"
#include "Core/VProfileStore.h"
#include "IO/VIpcLock.h"
#include "IO/VReportMessageParams.h"
#include "Mfc/MessageBox.h"
#include "PanelKit/VMessageBox.h"
#include "SSH2/WireCore.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QUrl>

// The order of making matters: a page that takes another page as an argument has to come after it,
// as the advanced page does after the user database and virtual roots pages. The place in the tree
// is settled separately by the AddPage calls further down.
ControlPanelDialog::ControlPanelDialog(CorvaneConfig* config, VIpcLock* lock, const WCHAR* productName,
                                       const WCHAR* configurationName)
    : VPropertyTreeDialog(productName, 1, nullptr), m_config(config), m_lock(lock),
      m_configurationName(configurationName), m_commonPage(new CommonPage(config))
{
    // Hands ownership to m_pages and gives the same pointer back in its concrete type, so the
    // constructor can still call what only that page type has, such as AddDisplaySink.
    auto own = [this](auto* made) {
        m_pages.emplace_back(made);
        return made;
    };
    AccessControlPage* accessControl = own(new AccessControlPage(config));
    m_userDatabasePage = own(new UserDbPage(config));
    m_userDatabasePage->AddDisplaySink(accessControl);
    VPropertyTreePage* connectionFilters = own(new ConnectionFilterPage(config, ConnectionFilterMode));
    VPropertyTreePage* denyHost = own(new DenyHostPage(config));
    VirtualRootsPage* virtualRoots = own(new VirtualRootsPage(config));
    TriggerPage* triggers = own(new TriggerPage(config));
    m_userDatabasePage->AddDisplaySink(triggers);
    VPropertyTreePage* emailServer = own(new EmailServerSettingsPage(config));
    VPropertyTreePage* logging = own(new LoggingPage(config));
    VPropertyTreePage* advanced = own(new AdvancedPage(config, m_userDatabasePage, virtualRoots, this));
    VPropertyTreePage* ssh2 = own(new SSH2Page(config));
    VPropertyTreePage* listenAddresses = own(new ListenAddressesPage(config));
    VPropertyTreePage* hostKeys = own(new HostKeyPage(config));
    VPropertyTreePage* keyExchange = own(new KeyExchangePage(config));
    VPropertyTreePage* cipherMac = own(new CipherMacPage(config));
    VPropertyTreePage* portForwardFiltering = own(new ConnectionFilterPage(config, PortForwardFilterMode));
    VPropertyTreePage* runAsCommands = own(new RunAsCommandsPage(config));
    VPropertyTreePage* authentication = own(new AuthenticationPage(config));
    VPropertyTreePage* certificateOptions = own(new CertificateOptionsPage(config));
    VPropertyTreePage* radius = own(new RadiusPage(config));
    // Made whether or not the switch is on; with the switch off it is owned by m_pages but never
    // joins the tree.
    VPropertyTreePage* domainControllerUser = own(new DomainControllerUserPage(config));
    VPropertyTreePage* subconfiguration = own(new SubconfigPage());
    VPropertyTreePage* location = own(new SubconfigLocationPage(config));
    SubconfigUserPage* userGroup = own(new SubconfigUserPage(config));
    m_userDatabasePage->AddDisplaySink(userGroup);
    // Kept as an FtpsPage because the FTPS listen addresses page asks it for the encryption level
    // that new records get.
    FtpsPage* ftps = own(new FtpsPage(config));
    VPropertyTreePage* ftpsListenAddresses = own(new FtpsListenAddressesPage(config, ftps));
    VPropertyTreePage* https = own(new HttpsPage());
    VPropertyTreePage* httpsListenAddresses = own(new HttpsListenAddressesPage(config));
    VPropertyTreePage* about = own(new AboutPage(SSH2::IsFipsMode()));

    CorvaneConfig::ApplyPublicKeyAlgorithms();

    AddPage(m_commonPage.get());
    using Pages = std::initializer_list<VPropertyTreePage*>;
    for (VPropertyTreePage* child : Pages {accessControl, m_userDatabasePage, connectionFilters, denyHost, virtualRoots,
                                           triggers, logging, advanced})
        m_commonPage->AddPage(child);
    // The e-mail server page hangs below the triggers page, not beside it, so it is left out of
    // the list above.
    triggers->AddPage(emailServer);
    AddPage(ssh2);
    for (VPropertyTreePage* child : Pages {listenAddresses, hostKeys, keyExchange, cipherMac, portForwardFiltering,
                                           runAsCommands, authentication, subconfiguration})
        ssh2->AddPage(child);
    authentication->AddPage(certificateOptions);
    authentication->AddPage(radius);
    // Only a restart brings the page once the switch is turned on.
    if (m_config->m_enableDomainControllerUser.GetValue())
        authentication->AddPage(domainControllerUser);
    subconfiguration->AddPage(location);
    subconfiguration->AddPage(userGroup);
    AddPage(ftps);
    ftps->AddPage(ftpsListenAddresses);
    AddPage(https);
    https->AddPage(httpsListenAddresses);
    AddPage(about);
    // Remembered so that PromptForMissingCertificate can select the right page in the tree.
    m_ftpsListenAddressesPage = ftpsListenAddresses;
    m_httpsListenAddressesPage = httpsListenAddresses;
}

// The order is spelled out because a vector does not promise in which order it destroys its
// elements. Later pages hold pointers to earlier ones, for example the FTPS listen addresses page
// to the FTPS page, so the later ones have to go first.
ControlPanelDialog::~ControlPanelDialog()
{
    // Pages go in the reverse order of their making, while the dialog's window still holds theirs.
    while (!m_pages.empty())
        m_pages.pop_back();
    // The Common page is the parent of several pages in m_pages and goes after them.
    m_commonPage.reset();
}

BOOL ControlPanelDialog::OnInitDialog()
{
    VPropertyTreeDialog::OnInitDialog();
    // Only a lock that is still held is released.
    if (m_lock != nullptr && m_lock->IsLocked())
        m_lock->Unlock();
    // Nothing has been changed yet; SetModified enables the button with the first change.
    if (CWnd* apply = GetApplyButton())
        apply->EnableWindow(FALSE);
    // The page is hidden, not destroyed: the advanced page was given a pointer to it.
    if (!m_config->m_enableUserDatabase.GetValue())
        HidePage(m_userDatabasePage);
    // Done even when no question will be asked, so that GetCertificatePromptKind has an answer
    // once the dialog is up.
    CheckListenCertificates();
    // Asked once the window is up, in turn with whatever its event loop was given to do first; a window gone by
    // then is not asked about.
    if (m_certificatePromptEnabled && m_certificatePromptKind != CertificatePromptNone &&
        m_config->m_ftpsPromptForCertificatePath.GetValue())
        QTimer::singleShot(0, [this, window = QPointer<QWidget>(GetWidget())] {
            // The QPointer turns null when the widget is destroyed. It is tested first, so that
            // IsWindowVisible is not called on a dialog that went away with its window.
            if (window && IsWindowVisible())
                PromptForMissingCertificate();
        });
    return TRUE;
}

namespace
{
// Works for the FTPS and the HTTPS arrays alike, whose records both carry m_certificatePath. An
// empty list gives false: with no address there is nothing lacking a certificate.
template <class Addresses>
bool AnyWithoutCertificate(const Addresses& addresses)
{
    for (size_t i = 0; i < addresses.GetCount(); ++i)
        if (addresses.GetAt(i).m_certificatePath.IsEmpty())
            return true;
    return false;
}
} // namespace

// Keeps one kind only, the first that applies. If an explicit FTPS address and an HTTPS address
// both lack a certificate, the result is CertificatePromptFtps. The plain HTTP addresses are not
// looked at, as they need no certificate.
void ControlPanelDialog::CheckListenCertificates()
{
    if (AnyWithoutCertificate(m_config->m_ftpsImplicitListenAddressesV2.GetValue()) ||
        AnyWithoutCertificate(m_config->m_ftpsExplicitListenAddressesV2.GetValue()))
        m_certificatePromptKind = CertificatePromptFtps;
    else if (AnyWithoutCertificate(m_config->m_httpsListenAddresses.GetValue()))
        m_certificatePromptKind = CertificatePromptHttps;
    else
        m_certificatePromptKind = CertificatePromptNone;
}

// Expects a kind other than CertificatePromptNone, which OnInitDialog checks before queueing the
// call. The prompt dialog works on the same record, so the setting is read again after it closes
// to learn whether the user wants to be asked in future.
void ControlPanelDialog::PromptForMissingCertificate()
{
    CertificatePromptDialog prompt(m_config, this);
    if (prompt.DoModal() == IDYES)
    {
        VPropertyTreePage* page =
            m_certificatePromptKind == CertificatePromptFtps ? m_ftpsListenAddressesPage : m_httpsListenAddressesPage;
        // Selecting the tree item brings the page up, so the user lands where the certificate can
        // be set.
        GetTree().SelectItem(page->GetTreeItem());
    }
    // The answer not to be asked again holds from now on, whatever becomes of the other changes.
    if (!m_config->m_ftpsPromptForCertificatePath.GetValue())
        SaveAfterLeavingPage(true);
}

namespace
{
// Why a save of the key failed: the key's own record where it has one (another machine's store names its host and
// reason), else the thread's last error.
void AddWhy(VReportMessageParams& message, VProfileKey& key)
{
    // The thread's last error is picked up before the key is asked for its record, since a call in
    // between could replace it.
    VReportMessageParams why(GetLastError());
    if (key.GetError()->GetMessageId() != 0)
        why.Assign(key.GetError());
    message.AddString(why.GetText());
}
} // namespace

// False means that the save did not complete, and both OnOK and OnApply then keep the dialog as it
// is. The order protects the data: the page's input is checked and the user's answer is known
// before the first write.
bool ControlPanelDialog::SaveAfterLeavingPage(bool force)
{
    // Edits on the visible page reach the record only when the page is left, so a save without
    // this step would miss them. A page that refuses its data stops the save here.
    if (!OnCurrentPageKillActive())
        return false;
    VProfileStore store(GetPanelStoreFactory());
    VProfileKey key(store.GetRootKey(), m_configurationName);
    // Filled in by ConfirmUserDatabaseSave and passed on to whichever save follows, so that an
    // unmodified user database is not written.
    bool writeDatabase = false;
    if (!ConfirmUserDatabaseSave(writeDatabase))
        return false;
    if (key.IsRemote())
        return SaveRemote(key, force, writeDatabase);
    // This machine's settings and user database file are written together or not at all; what was not written
    // keeps its changes.
    VReportMessageParams error;
    // The result tells which of the two parts was written, and the message below is chosen by it.
    const ConfigSaveResult result = SaveConfigWithUserDatabase(*m_config, &key, force, writeDatabase, error);
    if (result == ConfigSaveResult::Saved)
        return true;
    // The two messages take different parameters, so the order of the AddString calls counts: the
    // "only database" message gets the file name and then the reason, the other one the reason
    // alone.
    const bool onlyDatabase = result == ConfigSaveResult::OnlyDatabaseWritten;
    VReportMessageParams failed(onlyDatabase ? MSG_PANEL_ONLY_DATABASE_SAVED : MSG_PANEL_NOTHING_SAVED);
    if (onlyDatabase)
        failed.AddString(m_config->m_userDatabaseFile.GetUserDatabaseNoAddRef()->GetFilename());
    // When the database file was what failed, the reason is in error; otherwise it is looked up
    // from the key or the last error.
    if (result == ConfigSaveResult::DatabaseNotWritten)
        failed.AddString(error.GetText());
    else
        AddWhy(failed, key);
    VMessageBox(this, &failed, MB_OK | MB_ICONERROR);
    return false;
}

// The database write comes first, and its failure returns before the settings are touched.
// writeDatabase is true only when ConfirmUserDatabaseSave found a database, so the pointer needs
// no test here.
bool ControlPanelDialog::SaveRemote(VProfileKey& key, bool force, bool writeDatabase)
{
    if (writeDatabase)
    {
        VReportMessageParams error;
        if (!m_config->m_userDatabaseFile.GetUserDatabaseNoAddRef()->Write(error))
        {
            VMessageBox(this, &error, MB_OK | MB_ICONEXCLAMATION);
            return false;
        }
    }
    if (SaveConfigLocked(*m_config, &key, force))
        return true;
    VReportMessageParams failed(MSG_PANEL_SAVE_FAILED);
    AddWhy(failed, key);
    VMessageBox(this, &failed, MB_OK | MB_ICONERROR);
    return false;
}

// Saves without force, where Apply saves with it, and closes the dialog only after a successful
// save, so that a refused page or a failed write can still be corrected.
void ControlPanelDialog::OnOK()
{
    if (SaveAfterLeavingPage(false))
        EndDialog(IDOK);
}

// Apply is disabled only once the save has succeeded; after a failure it stays as it was and the
// user can try again.
void ControlPanelDialog::OnApply()
{
    if (!SaveAfterLeavingPage(true))
        return;
    if (CWnd* apply = GetApplyButton())
        apply->EnableWindow(FALSE);
    MakeOkTheDefault();
}

// Pages write into the shared record when they are left, so closing the window alone would leave
// their changes in it. Revert takes them back.
void ControlPanelDialog::OnCancel()
{
    m_config->Revert();
    EndDialog(IDCANCEL);
}

void ControlPanelDialog::SetModified(bool modified)
{
    if (CWnd* apply = GetApplyButton())
        apply->EnableWindow(modified ? TRUE : FALSE);
    MakeOkTheDefault();
}

// Enter should press OK, whatever was clicked last. The mark is taken from Apply before OK gets
// it, and a button that is absent or is not a QPushButton is passed over.
void ControlPanelDialog::MakeOkTheDefault()
{
    if (CWnd* apply = GetApplyButton())
        if (auto* button = qobject_cast<QPushButton*>(apply->GetWidget()))
            button->setDefault(false);
    if (CWnd* ok = GetDlgItem(IDOK))
        if (auto* button = qobject_cast<QPushButton*>(ok->GetWidget()))
            button->setDefault(true);
}

// The low word of wParam is the control's id and the high word the notification code; anything but
// a click on Help goes to the base class.
BOOL ControlPanelDialog::OnCommand(WPARAM wParam, LPARAM lParam)
{
    if (LOWORD(wParam) == IDC_PROPERTY_HELP && HIWORD(wParam) == BN_CLICKED)
    {
        ShowHelp();
        return TRUE;
    }
    return VPropertyTreeDialog::OnCommand(wParam, lParam);
}

void ControlPanelDialog::ShowHelp()
{
    const std::u16string path = std::u16string(VGetModuleDirectory()) + u"/Dravik.html";
    const QString file = QString::fromStdU16String(path);
    // The file is checked first because openUrl only tells whether the request was handed to the
    // system, not whether a document was shown.
    if (QFileInfo(file).isFile() && QDesktopServices::openUrl(QUrl::fromLocalFile(file)))
        return;
    const std::u16string text = u"Unable to open help file: " + path;
    ShowMessageBox(nullptr, text.c_str(), VGetAppName(), MB_OK);
}

// Both results matter, and the return value comes first: after a Cancel, writeDatabase is still
// true although nothing may be written. With no database or an unmodified one, the answer is true
// with writeDatabase false.
bool ControlPanelDialog::ConfirmUserDatabaseSave(bool& writeDatabase)
{
    IUserDatabase* database = m_config->m_userDatabaseFile.GetUserDatabaseNoAddRef();
    writeDatabase = database != nullptr && database->IsModified();
    // A file changed on disk is no conflict when there is nothing to write over it, so the
    // question is skipped in that case.
    if (!writeDatabase || !database->HasFileChanged())
        return true;
    // The second button, Cancel, is the default, so that pressing Enter by habit does not
    // overwrite the other changes.
    VReportMessageParams question(MSG_PANEL_USER_DATABASE_CHANGED);
    return VMessageBox(this, &question, MB_OKCANCEL | MB_ICONEXCLAMATION | MB_DEFBUTTON2) == IDOK;
}
