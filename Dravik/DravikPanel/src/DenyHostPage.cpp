/*
 * Edits the deny-hosts switch, the number of failures and the path of the file. The page works on
 * its own copies, which DoDataExchange moves to and from the controls and stores in the shared
 * record only when saving. With the switch on, saving also checks the count and makes sure that
 * the file exists, offering to create it. The tick box governs both which controls are usable and
 * what is checked and stored.
 */
#include "DenyHostPage.h"

#include "DravikPanelMessages.h"
#include "PageHelpers.h"

#include "Config/CorvaneConfig.h"
#include "IO/VReportMessageParams.h"
#include "Mfc/Ddx.h"
#include "PanelKit/DataExchange.h"
#include "PanelKit/PathHelpers.h"
#include "PanelKit/VFileDialog.h"
#include "PanelKit/VMessageBox.h"
#include "Win32/File.h"
#include "Win32/Errors.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace
{
// The same limits serve the spin button and the check on saving, as a number typed by hand does
// not pass through the spin button.
constexpr unsigned int kFewestFailures = 1;
constexpr unsigned int kMostFailures = 999;

// Each control that the page looks up later gets its id here, as GetDlgItem and the data exchange
// find controls by id. The grid has four columns; in the file row the edit field takes columns 1
// and 2 so that the browse button lines up in column 3.
void BuildDenyHostPage(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* group = new QGroupBox(QStringLiteral("Deny host options"), window);
    auto* grid = new QGridLayout(group);
    auto* check = new QCheckBox(QStringLiteral("&Enable deny hosts"), group);
    SetDlgCtrlID(check, IDC_DENY_HOST_CHECK);
    grid->addWidget(check, 0, 0, 1, 4);
    auto* countLabel = new QLabel(QStringLiteral("&Add IP address to deny host file after"), group);
    SetDlgCtrlID(countLabel, IDC_DENY_HOST_COUNT_LABEL);
    auto* count = new QLineEdit(group);
    SetDlgCtrlID(count, IDC_DENY_HOST_COUNT);
    countLabel->setBuddy(count);
    QWidget* spin = CSpinButtonCtrl::CreateSpinButton(group, count);
    SetDlgCtrlID(spin, IDC_DENY_HOST_SPIN);
    auto* failures = new QLabel(QStringLiteral("failures"), group);
    SetDlgCtrlID(failures, IDC_DENY_HOST_FAILURES_LABEL);
    grid->addWidget(countLabel, 1, 0);
    grid->addWidget(count, 1, 1);
    grid->addWidget(spin, 1, 2);
    grid->addWidget(failures, 1, 3);
    auto* fileLabel = new QLabel(QStringLiteral("&Deny host file:"), group);
    SetDlgCtrlID(fileLabel, IDC_DENY_HOST_FILE_LABEL);
    auto* file = new QLineEdit(group);
    SetDlgCtrlID(file, IDC_DENY_HOST_FILE);
    fileLabel->setBuddy(file);
    auto* browse = new QPushButton(QStringLiteral("..."), group);
    SetDlgCtrlID(browse, IDC_DENY_HOST_BROWSE);
    grid->addWidget(fileLabel, 2, 0);
    grid->addWidget(file, 2, 1, 1, 2);
    grid->addWidget(browse, 2, 3);
    layout->addWidget(group);
    layout->addStretch();
}
// The number has to equal IDD_DENY_HOST_PAGE, which the constructor passes to the base class.
DRAVIK_DIALOG_TEMPLATE(1059, u"Deny Host\nDeny Host", WS_CHILD, BuildDenyHostPage);
} // namespace

// Takes copies of the three settings, so typing on the page leaves the record alone until the data
// is saved.
DenyHostPage::DenyHostPage(CorvaneConfig* config)
    : VPropertyTreePage(IDD_DENY_HOST_PAGE), m_config(config), m_enabled(config->m_denyHostAfterFailure.GetValue()),
      m_count(config->m_denyHostAfterFailureCount.GetValue()), m_path(config->m_denyHostsFile.GetValue())
{
}

BOOL DenyHostPage::OnInitDialog()
{
    VPropertyTreePage::OnInitDialog();
    // The range can only be set once the spin member is attached to its control.
    m_spin.Attach(FindDlgItem(GetWidget(), IDC_DENY_HOST_SPIN));
    m_spin.SetRange32(static_cast<int>(kFewestFailures), static_cast<int>(kMostFailures));
    // Reads the tick box itself and not m_enabled, so it has to come after the base class has
    // filled the controls.
    UpdateEnabling();
    AddAutoComplete(GetDlgItem(IDC_DENY_HOST_FILE), false);
    return TRUE;
}

// Runs in both directions: it fills the controls from the members, or reads and checks them when
// m_bSaveAndValidate is set.
void DenyHostPage::DoDataExchange(CDataExchange* exchange)
{
    VPropertyTreePage::DoDataExchange(exchange);
    DDX_Text(exchange, IDC_DENY_HOST_FILE, m_path);
    VDDX_EnabledText(exchange, IDC_DENY_HOST_COUNT, m_count);
    DDX_Check(exchange, IDC_DENY_HOST_CHECK, m_enabled);
    if (m_enabled)
    {
        // The exchange for the tick box came last, so the count is made the current control again;
        // a count out of range, such as 0 or 1000, then puts the user back into the count field.
        exchange->PrepareEditCtrl(IDC_DENY_HOST_COUNT);
        DDV_MinMaxUInt(exchange, m_count, kFewestFailures, kMostFailures);
    }
    if (!exchange->m_bSaveAndValidate)
        return;
    // With the switch off, only the switch is stored; the count and path already in the record
    // stay, and no file is asked for.
    m_config->m_denyHostAfterFailure.Set(m_enabled);
    if (!m_enabled)
        return;
    m_config->m_denyHostAfterFailureCount.Set(m_count);
    // Comes before the path is stored, so that a path that fails the check does not get into the
    // record.
    CheckDenyHostsFile(exchange);
    m_config->m_denyHostsFile.Set(m_path);
}

void DenyHostPage::CheckDenyHostsFile(CDataExchange* exchange)
{
    // Leaves the function for good: Fail throws, as in MFC, and the code after each call relies on
    // that. A null message is for the case where the user has just answered a question and needs
    // no second box.
    const auto fail = [this, exchange](VReportMessageParams* message) {
        if (message != nullptr)
            VMessageBox(this, message, MB_OK);
        exchange->PrepareEditCtrl(IDC_DENY_HOST_FILE);
        exchange->Fail();
    };
    if (m_path.IsEmpty())
    {
        VReportMessageParams blank(MSG_PANEL_DENY_HOSTS_FILE_BLANK);
        fail(&blank);
    }
    // One call sorts out three cases: no file that can be reached, a folder, or an existing file.
    const DWORD attributes = GetFileAttributesW(m_path);
    if (attributes == INVALID_FILE_ATTRIBUTES)
    {
        VReportMessageParams question(MSG_PANEL_DENY_HOSTS_FILE_CREATE);
        if (VMessageBox(this, &question, MB_YESNO | MB_ICONQUESTION) != IDYES)
            fail(nullptr);
        // CREATE_NEW fails if the file has appeared since the check above, so an existing file is
        // never emptied here. A share mode of 0 keeps others from opening it while this handle is
        // open.
        const HANDLE file = CreateFileW(m_path, GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
        {
            // The error code is fetched before anything else is called that might change it.
            VReportMessageParams why(GetLastError());
            VReportMessageParams failed(MSG_PANEL_CREATE_FILE_FAILED);
            failed.AddString(m_path);
            failed.AddString(why.GetText());
            fail(&failed);
        }
        CloseHandle(file);
        // A new file is secured at once; nothing else has had it open.
        SetSecureFilePermissions(exchange, m_path, IDC_DENY_HOST_FILE);
        return;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
    {
        VReportMessageParams folder(MSG_PANEL_DENY_HOSTS_FILE_FOLDER);
        folder.AddString(m_path);
        fail(&folder);
    }
    DDV_SecureFilePermissions(exchange, m_path, IDC_DENY_HOST_FILE);
}

BOOL DenyHostPage::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const int id = LOWORD(wParam);
    const UINT code = HIWORD(wParam);
    // A click changes which controls are usable and is itself a change to be saved.
    if (id == IDC_DENY_HOST_CHECK && code == BN_CLICKED)
    {
        UpdateEnabling();
        OnChange();
    }
    else if ((id == IDC_DENY_HOST_COUNT || id == IDC_DENY_HOST_FILE) && code == EN_CHANGE)
        OnChange();
    else if (id == IDC_DENY_HOST_BROWSE && code == BN_CLICKED)
    {
        // The dialog starts from the path now in the edit field, which may not be stored yet;
        // cancelling leaves the field untouched.
        CWnd* edit = GetDlgItem(IDC_DENY_HOST_FILE);
        VFileDialog dialog(true, nullptr, edit->GetWindowText(), OFN_HIDEREADONLY | OFN_SHOWHELP,
                           u"All Files (*.*)|*.*||", this);
        if (dialog.DoModal() == IDOK)
        {
            edit->SetWindowText(dialog.GetPathName());
            OnChange();
        }
    }
    else
        return VPropertyTreePage::OnCommand(wParam, lParam);
    return TRUE;
}

// Follows the tick box as it stands on the screen, so it is right straight after a click, before
// any data exchange.
void DenyHostPage::UpdateEnabling()
{
    const BOOL enabled = IsBoxTicked(this, IDC_DENY_HOST_CHECK) ? TRUE : FALSE;
    for (int id : {IDC_DENY_HOST_COUNT_LABEL, IDC_DENY_HOST_COUNT, IDC_DENY_HOST_SPIN, IDC_DENY_HOST_FAILURES_LABEL,
                   IDC_DENY_HOST_FILE_LABEL, IDC_DENY_HOST_FILE, IDC_DENY_HOST_BROWSE})
        if (CWnd* control = GetDlgItem(id))
            control->EnableWindow(enabled);
}
