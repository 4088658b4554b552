/*
 * Shows the accounts a trigger applies to and writes them back into its definition. The list
 * control translates between a definition's first condition and the security descriptor its base
 * class displays; the plugin dialog wraps that list with buttons and forwards loading and saving
 * to it. Loading keeps a copy of the condition in m_heldCondition, and saving consumes that copy,
 * so a load should precede each save. A failed authentication trigger has no accounts and shows a
 * fixed message instead.
 */
#include "TriggerUserListCtrl.h"

#include "TriggerPanelLayout.h"

#include "Config/CorvaneConfig.h"
#include "Mfc/Ddx.h"

namespace
{
void BuildUserPanel(QWidget* window)
{
    BuildListPanel(window, IDC_TRIGGER_USER_LIST, LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS,
                   {{"&Add Windows User/Group...", IDC_TRIGGER_USER_ADD_WINDOWS},
                    {"Add Database &User/Group...", IDC_TRIGGER_USER_ADD_DATABASE},
                    {"&Remove", IDC_TRIGGER_USER_REMOVE}});
}
// The number has to match IDD_TRIGGER_USER_PANEL, which the plugin's constructor passes on.
DRAVIK_DIALOG_TEMPLATE(5016, u"", WS_CHILD, BuildUserPanel);

// The images of the two fixed rows in the account image list.
constexpr int kGroupImage = 0;
constexpr int kFixedMessageImage = 3;
} // namespace

TriggerUserListCtrl::TriggerUserListCtrl(CorvaneConfig* config, bool everyoneRow)
    : UserListCtrl(config, false, 1), m_config(config), m_everyoneRow(everyoneRow)
{
}

// The first case that applies wins: the failed authentication message, then the "Everyone" row if
// this list was made to show it, then the accounts of condition 0. A definition with no condition
// leaves the list empty.
void TriggerUserListCtrl::LoadTriggerUsers(const TriggerInfo& definition, bool failedAuthentication)
{
    Empty();
    if (failedAuthentication)
        InsertRow(u"The authentication failed trigger must fire for all failed authentications.", kFixedMessageImage);
    else if (m_everyoneRow && definition.m_fireForAll != 0)
        InsertRow(u"Everyone", kGroupImage);
    else if (definition.GetConditionCount() > 0)
    {
        // Working on a copy leaves the definition untouched until the save and preserves the
        // condition's other settings for it.
        m_heldCondition = std::make_unique<TriggerCondition>(*definition.GetCondition(0));
        LoadSecurityDescriptor(m_heldCondition->m_users, nullptr);
    }
}

void TriggerUserListCtrl::SaveTriggerUsers(TriggerInfo& definition, bool failedAuthentication)
{
    // Deleting the old conditions first is possible because the held condition is a copy of its
    // own. Further conditions of the definition are not kept: a save leaves one, or none for
    // failed authentication.
    definition.DeleteConditions();
    if (failedAuthentication)
    {
        definition.m_fireForAll = 1;
        return;
    }
    // The move empties m_heldCondition, so a second save without a load in between starts from a
    // new condition.
    std::unique_ptr<TriggerCondition> condition =
        m_heldCondition ? std::move(m_heldCondition) : std::make_unique<TriggerCondition>(m_config);
    condition->m_fireForAllVirtualRoots = true;
    // The descriptor names the accounts, so the condition must not also claim to fire for all
    // users. The definition's own m_fireForAll is left alone on this path.
    condition->m_fireForAllUsers = false;
    condition->m_users = GetSecurityDescriptor();
    // release() hands the condition over to the definition.
    definition.AddCondition(condition.release());
}

// This pair serves a condition that the caller holds, so m_heldCondition plays no part and the
// caller keeps the remaining fields.
void TriggerUserListCtrl::LoadConditionUsers(const VSecurityDescriptor& users)
{
    DeleteAllItems();
    LoadSecurityDescriptor(users, nullptr);
}

void TriggerUserListCtrl::SaveConditionUsers(TriggerCondition& condition)
{
    condition.m_users = GetSecurityDescriptor();
}

void TriggerUserListCtrl::Empty()
{
    DeleteAllItems();
    m_heldCondition.reset();
    // Loading a default descriptor replaces the previous trigger's accounts, so that they cannot
    // turn up in a later GetSecurityDescriptor.
    VSecurityDescriptor none;
    InitDefaultSecurityDescriptor(none);
    LoadSecurityDescriptor(none, nullptr);
}

// The list gets no "Everyone" row here, so the accounts of a trigger that fires for all remain
// visible for editing. Whether the user database is available is asked once, at construction.
TriggerUserListPlugin::TriggerUserListPlugin(CorvaneConfig* config, CWnd* parent)
    : VPluginDialog(IDD_TRIGGER_USER_PANEL, nullptr, parent), m_list(config, false),
      m_databaseAvailable(m_list.IsUserDatabaseAvailable())
{
}

void TriggerUserListPlugin::LayOut()
{
    m_list.InitColumns(nullptr);
}

void TriggerUserListPlugin::LoadTriggerUsers(const TriggerInfo& definition, bool failedAuthentication,
                                             int initialSelection)
{
    m_list.LoadTriggerUsers(definition, failedAuthentication);
    // The only row of a failed authentication trigger is a message, so there is nothing to select;
    // a negative index asks for no selection.
    if (failedAuthentication || initialSelection < 0)
        return;
    m_list.SetItemState(initialSelection, LVIS_SELECTED | LVIS_FOCUSED, LVIS_SELECTED | LVIS_FOCUSED);
    m_list.EnsureVisible(initialSelection, FALSE);
}

void TriggerUserListPlugin::SaveTriggerUsers(TriggerInfo& definition, bool failedAuthentication)
{
    m_list.SaveTriggerUsers(definition, failedAuthentication);
}

void TriggerUserListPlugin::LoadConditionUsers(const VSecurityDescriptor& users)
{
    m_list.LoadConditionUsers(users);
}

void TriggerUserListPlugin::SaveConditionUsers(TriggerCondition& condition)
{
    m_list.SaveConditionUsers(condition);
}

void TriggerUserListPlugin::UpdateButtons()
{
    const BOOL enabled = m_enabled ? TRUE : FALSE;
    m_list.EnableWindow(enabled);
    GetDlgItem(IDC_TRIGGER_USER_ADD_WINDOWS)->EnableWindow(enabled);
    GetDlgItem(IDC_TRIGGER_USER_ADD_DATABASE)->EnableWindow(m_enabled && m_databaseAvailable ? TRUE : FALSE);
    // Removal also depends on the selection, so this runs again after each change of a list item
    // and each handled button.
    GetDlgItem(IDC_TRIGGER_USER_REMOVE)->EnableWindow(m_enabled && m_list.GetSelectedCount() == 1 ? TRUE : FALSE);
}

void TriggerUserListPlugin::DoDataExchange(CDataExchange* exchange)
{
    VPluginDialog::DoDataExchange(exchange);
    DDX_Control(exchange, IDC_TRIGGER_USER_LIST, m_list);
}

BOOL TriggerUserListPlugin::OnCommand(WPARAM wParam, LPARAM lParam)
{
    if (HIWORD(wParam) != BN_CLICKED)
        return VPluginDialog::OnCommand(wParam, lParam);
    switch (LOWORD(wParam))
    {
    case IDC_TRIGGER_USER_ADD_WINDOWS: m_list.AddWindowsAccounts(); break;
    case IDC_TRIGGER_USER_ADD_DATABASE: m_list.AddDatabaseAccounts(); break;
    case IDC_TRIGGER_USER_REMOVE: m_list.RemoveSelected(); break;
    default: return VPluginDialog::OnCommand(wParam, lParam);
    }
    // Adding or removing accounts can change the selection, so the buttons are refreshed after
    // each of the three commands.
    UpdateButtons();
    return TRUE;
}

BOOL TriggerUserListPlugin::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    if (wParam != IDC_TRIGGER_USER_LIST)
        return VPluginDialog::OnNotify(wParam, lParam, result);
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    *result = 0;
    if (header->code == LVN_ITEMCHANGED)
    {
        UpdateButtons();
        return TRUE;
    }
    // The Delete key does the same as the Remove button.
    if (header->code == LVN_KEYDOWN && reinterpret_cast<const NMLVKEYDOWN*>(lParam)->wVKey == VK_DELETE)
    {
        m_list.RemoveSelected();
        UpdateButtons();
        return TRUE;
    }
    return VPluginDialog::OnNotify(wParam, lParam, result);
}
