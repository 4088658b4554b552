/*
 * Edits one trigger condition on a private copy, which the caller reads back after OK. The two
 * tick boxes travel through the data exchange, the virtual root is written into the copy as soon
 * as it is picked, and the accounts stay in the user panel until the saving exchange collects
 * them. The tick boxes also decide whether the root controls and the user panel can be used. The
 * user panel is created while the dialog initializes, so code that runs earlier must not touch it.
 */
#include "TriggerEditConditionDialog.h"

#include "DravikPanelMessages.h"
#include "PageHelpers.h"
#include "TemplateParts.h"
#include "TriggerPanelLayout.h"
#include "TriggerUserListCtrl.h"

#include "Config/CorvaneConfig.h"
#include "IO/VReportMessageParams.h"
#include "Mfc/Ddx.h"
#include "PanelKit/DataExchange.h"
#include "PanelKit/VMessageBox.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace
{
void BuildConditionEditor(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* group = new QGroupBox(QStringLiteral("Trigger entries"), window);
    auto* grid = new QGridLayout(group);
    AddControl(grid, new QCheckBox(QStringLiteral("Fire trigger for all &virtual roots"), group),
               IDC_CONDITION_ALL_ROOTS, 0, 0, 2);
    QWidget* root = CreateListView(group, IDC_CONDITION_ROOT, LVS_REPORT | LVS_SINGLESEL | LVS_NOSORTHEADER);
    root->setMaximumHeight(64);
    grid->addWidget(root, 1, 0);
    AddControl(grid, new QPushButton(QStringLiteral("&Select Virtual Root..."), group), IDC_CONDITION_SELECT_ROOT, 1,
               1);
    AddControl(grid, new QCheckBox(QStringLiteral("&Fire trigger for all users"), group), IDC_CONDITION_ALL_USERS, 2,
               0, 2);
    // This empty group box only reserves the space; OnInitDialog places the user panel over it.
    AddControl(grid, new QGroupBox(QStringLiteral("Static"), group), IDC_CONDITION_PLACEHOLDER, 3, 0, 2)
        ->setMinimumHeight(160);
    layout->addWidget(group);
    layout->addLayout(AddOkCancelRow(window));
}
DRAVIK_DIALOG_TEMPLATE(1190, u"Edit Trigger Condition", WS_CAPTION, BuildConditionEditor);
} // namespace

// The caller's condition is copied and its pointer is not kept, so Cancel needs no undo. A null
// pointer starts a fresh condition made from the configuration and switches the title to adding.
TriggerEditConditionDialog::TriggerEditConditionDialog(const TriggerCondition* condition, CorvaneConfig* config,
                                                       CWnd* parent)
    : VDialog(IDD_TRIGGER_CONDITION_EDIT, nullptr, parent), m_config(config),
      m_condition(condition != nullptr ? std::make_unique<TriggerCondition>(*condition)
                                       : std::make_unique<TriggerCondition>(config)),
      m_adding(condition == nullptr), m_rootList(config, true)
{
}

TriggerEditConditionDialog::~TriggerEditConditionDialog() = default;

BOOL TriggerEditConditionDialog::OnInitDialog()
{
    VDialog::OnInitDialog();
    SetWindowText(m_adding ? u"Add Trigger Condition" : u"Edit Trigger Condition");
    // The root list is bound to its control by the exchange, so it can be filled only after the
    // base class has initialized the dialog.
    m_rootList.InitList();
    m_rootList.SelectByName(m_condition->m_virtualRoot);
    m_userPanel = std::make_unique<TriggerUserListPlugin>(m_config, this);
    m_userPanel->Create();
    PlaceOverPlaceholder(*this, IDC_CONDITION_PLACEHOLDER, *m_userPanel);
    m_userPanel->LayOut();
    m_userPanel->LoadConditionUsers(m_condition->m_users);
    UpdateEnabling();
    return TRUE;
}

void TriggerEditConditionDialog::DoDataExchange(CDataExchange* exchange)
{
    VDialog::DoDataExchange(exchange);
    DDX_Check(exchange, IDC_CONDITION_ALL_ROOTS, m_condition->m_fireForAllVirtualRoots);
    DDX_Control(exchange, IDC_CONDITION_ROOT, m_rootList);
    DDX_Check(exchange, IDC_CONDITION_ALL_USERS, m_condition->m_fireForAllUsers);
    // Loading ends here because the user panel does not exist yet when the dialog first fills its
    // controls.
    if (!exchange->m_bSaveAndValidate)
        return;
    size_t index = 0;
    // The alias is looked up only when the condition is limited to one root. With the box for all
    // roots ticked, an alias that is no longer configured passes and stays in the condition. A
    // failed check ends the exchange before the accounts are saved.
    if (!m_condition->m_fireForAllVirtualRoots &&
        !m_config->m_virtualRoots.GetValue().Find(m_condition->m_virtualRoot, index))
    {
        VReportMessageParams missing(MSG_PANEL_TRIGGER_ALIAS_MISSING);
        VMessageBox(this, missing.GetText(), MB_OK);
        exchange->PrepareCtrl(IDC_CONDITION_SELECT_ROOT);
        exchange->Fail();
    }
    m_userPanel->SaveConditionUsers(*m_condition);
}

void TriggerEditConditionDialog::UpdateEnabling()
{
    // The boxes are read from the screen because the condition's flags change only during an
    // exchange, and a click does not run one.
    const BOOL oneRoot = IsBoxTicked(this, IDC_CONDITION_ALL_ROOTS) ? FALSE : TRUE;
    m_rootList.EnableWindow(oneRoot);
    GetDlgItem(IDC_CONDITION_SELECT_ROOT)->EnableWindow(oneRoot);
    m_userPanel->SetPanelEnabled(!IsBoxTicked(this, IDC_CONDITION_ALL_USERS));
    m_userPanel->UpdateButtons();
}

void TriggerEditConditionDialog::SelectVirtualRoot()
{
    VirtualRootPickerDialog picker(m_config, m_condition->m_virtualRoot, this);
    // Cancel and an OK without a choice both keep the current root.
    if (picker.DoModal() != IDOK || !picker.WasChosen())
        return;
    m_condition->m_virtualRoot = picker.GetAlias();
    m_rootList.SelectByName(m_condition->m_virtualRoot);
}

BOOL TriggerEditConditionDialog::OnCommand(WPARAM wParam, LPARAM lParam)
{
    if (HIWORD(wParam) != BN_CLICKED)
        return VDialog::OnCommand(wParam, lParam);
    switch (LOWORD(wParam))
    {
    case IDC_CONDITION_ALL_ROOTS:
    case IDC_CONDITION_ALL_USERS: UpdateEnabling(); return TRUE;
    case IDC_CONDITION_SELECT_ROOT: SelectVirtualRoot(); return TRUE;
    default: return VDialog::OnCommand(wParam, lParam);
    }
}
