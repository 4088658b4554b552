/*
 * Edits one user/group entry: a subconfiguration path and the accounts it applies to. The template
 * function builds the controls, the data exchange ties them to the members, and OnInitDialog fills
 * the account list from the entry. While the dialog is open, the path and the account list are
 * worked on here, and the saving exchange copies both back to the entry. Clicks and selection
 * changes end in UpdateButtons, which keeps the buttons in step with the list.
 */
#include "SubconfigUserDialog.h"

#include "SubconfigFile.h"
#include "TemplateParts.h"

#include "Config/SubconfigurationMaps.h"
#include "Mfc/Ddx.h"
#include "PanelKit/DataExchange.h"
#include "PanelKit/PathHelpers.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace
{
void BuildUserDialog(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* fileRow = new QHBoxLayout();
    auto* file = new QLineEdit(window);
    SetDlgCtrlID(file, IDC_SUBCONFIG_USER_FILE);
    auto* fileLabel = new QLabel(QStringLiteral("&Subconfiguration:"), window);
    fileLabel->setBuddy(file);
    auto* browse = new QPushButton(QStringLiteral("..."), window);
    SetDlgCtrlID(browse, IDC_SUBCONFIG_USER_BROWSE);
    fileRow->addWidget(fileLabel);
    fileRow->addWidget(file, 1);
    fileRow->addWidget(browse);
    layout->addLayout(fileRow);
    layout->addLayout(AddListBesideButtons(window, IDC_SUBCONFIG_USER_ACCOUNTS,
                                           LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS,
                                           {{"&Add Windows User/Group...", IDC_SUBCONFIG_USER_ADD_WINDOWS},
                                            {"Add Database &User/Group...", IDC_SUBCONFIG_USER_ADD_DATABASE},
                                            {"&Remove", IDC_SUBCONFIG_USER_REMOVE}}));
    layout->addLayout(AddOkCancelRow(window));
    window->resize(520, 320);
}
DRAVIK_DIALOG_TEMPLATE(1169, u"User/Group Subconfiguration", WS_CAPTION, BuildUserDialog);
} // namespace

// The availability flag is asked of m_accounts, so m_accounts must stay declared before
// m_databaseAvailable in the class: members are initialised in declaration order. The entry is
// kept as a bare pointer and must outlive the dialog.
SubconfigUserDialog::SubconfigUserDialog(CWnd* parent, CorvaneConfig* config, UserConfigEntry* entry,
                                         int selectAccount)
    : VDialog(IDD_SUBCONFIG_USER, nullptr, parent), m_entry(entry), m_selectAccount(selectAccount),
      m_path(entry->m_path), m_accounts(config, false, 1), m_databaseAvailable(m_accounts.IsUserDatabaseAvailable())
{
}

BOOL SubconfigUserDialog::OnInitDialog()
{
    VDialog::OnInitDialog();
    m_accounts.InitColumns(nullptr);
    m_accounts.LoadSecurityDescriptor(m_entry->m_users.GetValue(), nullptr);
    // The row was chosen in the caller's list, so it is checked against this list before use. With
    // 3 accounts, rows 0 to 2 are selected, while -1 or 3 leaves the selection alone.
    if (m_selectAccount >= 0 && m_selectAccount < m_accounts.GetItemCount())
        m_accounts.SelectItem(m_selectAccount);
    UpdateButtons();
    AddAutoComplete(GetDlgItem(IDC_SUBCONFIG_USER_FILE), false);
    return TRUE;
}

void SubconfigUserDialog::UpdateButtons()
{
    GetDlgItem(IDC_SUBCONFIG_USER_REMOVE)->EnableWindow(m_accounts.GetSelectedCount() == 1 ? TRUE : FALSE);
    GetDlgItem(IDC_SUBCONFIG_USER_ADD_DATABASE)->EnableWindow(m_databaseAvailable ? TRUE : FALSE);
}

void SubconfigUserDialog::DoDataExchange(CDataExchange* exchange)
{
    VDialog::DoDataExchange(exchange);
    DDX_Control(exchange, IDC_SUBCONFIG_USER_ACCOUNTS, m_accounts);
    DDX_Text(exchange, IDC_SUBCONFIG_USER_FILE, m_path);
    if (!exchange->m_bSaveAndValidate)
        return;
    // The path is checked before the first write, so that a check that ends the exchange leaves
    // the entry as it was.
    DDV_SubconfigFile(exchange, m_path, IDC_SUBCONFIG_USER_FILE);
    m_entry->m_path = m_path;
    m_entry->m_users.Set(m_accounts.GetSecurityDescriptor());
}

BOOL SubconfigUserDialog::OnCommand(WPARAM wParam, LPARAM lParam)
{
    if (HIWORD(wParam) != BN_CLICKED)
        return VDialog::OnCommand(wParam, lParam);
    switch (LOWORD(wParam))
    {
    // Browsing concerns the file field alone and returns at once; the account commands break out
    // of the switch because they can change the selection that UpdateButtons reads.
    case IDC_SUBCONFIG_USER_BROWSE: BrowseForSubconfigFile(GetDlgItem(IDC_SUBCONFIG_USER_FILE), this); return TRUE;
    case IDC_SUBCONFIG_USER_ADD_WINDOWS: m_accounts.AddWindowsAccounts(); break;
    case IDC_SUBCONFIG_USER_ADD_DATABASE: m_accounts.AddDatabaseAccounts(); break;
    case IDC_SUBCONFIG_USER_REMOVE: m_accounts.RemoveSelected(); break;
    default: return VDialog::OnCommand(wParam, lParam);
    }
    UpdateButtons();
    return TRUE;
}

BOOL SubconfigUserDialog::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    // Selecting a row by mouse or keyboard sends no button click, so Remove has to be updated from
    // the list's own notification as well.
    if (wParam == IDC_SUBCONFIG_USER_ACCOUNTS && reinterpret_cast<const NMHDR*>(lParam)->code == LVN_ITEMCHANGED)
    {
        UpdateButtons();
        *result = 0;
        return TRUE;
    }
    return VDialog::OnNotify(wParam, lParam, result);
}
