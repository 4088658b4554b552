/*
 * Carries the shared half of the trigger action editors: a time limit in seconds, an optional
 * run-as account and the list of substitution codes. The constructor copies the action's values
 * into members, OnInitDialog prepares the controls, and OnCommand enables or disables them as
 * boxes are clicked or the password changes. On saving, DoDataExchange checks the fields first and
 * then writes to the record's action. The flag m_hasRunAs must match what the template built,
 * because it decides whether the account's controls are looked up at all.
 */
#include "TriggerActionEditDialogBase.h"

#include "PageHelpers.h"
#include "TemplateParts.h"
#include "TriggerActionInfo.h"
#include "Validators.h"

#include "Mfc/Ddx.h"
#include "PanelKit/DataExchange.h"
#include "PanelKit/PathHelpers.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include <algorithm>
#include <climits>

namespace
{
// One limit serves the constructor's clamp, the spin range and the check on saving, so a value
// loaded from the record cannot fail the upper bound.
constexpr int kMostSeconds = INT_MAX;

QLineEdit* AddPasswordField(QGridLayout* grid, const char* caption, int labelId, int editId, int row)
{
    auto* edit = new QLineEdit;
    edit->setEchoMode(QLineEdit::Password);
    AddLabelledField(grid, caption, edit, editId, row, labelId);
    return edit;
}
} // namespace

void AddLabelledField(QGridLayout* grid, const char* caption, QWidget* field, int fieldId, int row, int labelId,
                      int span)
{
    AddControl(grid, field, fieldId, row, 1, span);
    auto* label = AddControl(grid, new QLabel(QString::fromUtf8(caption)), labelId, row, 0);
    label->setBuddy(field);
}

void AddActionEditorCommonControls(QWidget* window, QBoxLayout* layout, bool runAs)
{
    auto* wait = new QHBoxLayout;
    auto* allow = new QCheckBox(QStringLiteral("&Allow this command"), window);
    SetDlgCtrlID(allow, IDC_ACTION_WAIT);
    wait->addWidget(allow);
    auto* seconds = new QLineEdit(window);
    SetDlgCtrlID(seconds, IDC_ACTION_WAIT_SECONDS);
    wait->addWidget(seconds);
    QWidget* spin = CSpinButtonCtrl::CreateSpinButton(window, seconds);
    SetDlgCtrlID(spin, IDC_ACTION_WAIT_SPIN);
    wait->addWidget(spin);
    auto* label = new QLabel(QStringLiteral("seconds to complete"), window);
    SetDlgCtrlID(label, IDC_ACTION_WAIT_LABEL);
    wait->addWidget(label);
    wait->addStretch();
    layout->addLayout(wait);
    // Without run-as these controls are not created at all, so code that looks them up has to test
    // m_hasRunAs first.
    if (runAs)
    {
        auto* box = new QCheckBox(QStringLiteral("&Run command as a different user"), window);
        SetDlgCtrlID(box, IDC_ACTION_RUN_AS);
        layout->addWidget(box);
        auto* grid = new QGridLayout;
        AddLabelledField(grid, "&Username:", new QLineEdit, IDC_ACTION_USERNAME, 0, IDC_ACTION_USERNAME_LABEL);
        AddPasswordField(grid, "Pass&word (optional):", IDC_ACTION_PASSWORD_LABEL, IDC_ACTION_PASSWORD, 1);
        AddPasswordField(grid, "Co&nfirm password:", IDC_ACTION_CONFIRM_LABEL, IDC_ACTION_CONFIRM, 2);
        layout->addLayout(grid);
    }
    auto* group = new QGroupBox(QStringLiteral("The following command substitution variables are supported: "), window);
    SetDlgCtrlID(group, IDC_ACTION_HELP_GROUP);
    auto* helpLayout = new QVBoxLayout(group);
    // This text is a filler that OnInitDialog replaces with the help for the event.
    auto* help = new QLabel(QStringLiteral("List the parameters here"), group);
    SetDlgCtrlID(help, IDC_ACTION_HELP);
    help->setTextInteractionFlags(Qt::TextSelectableByMouse);
    helpLayout->addWidget(help);
    layout->addWidget(group);
    layout->addLayout(AddOkCancelRow(window));
}

TriggerActionEditDialogBase::TriggerActionEditDialogBase(UINT templateId, const VUnicodeString& titleName,
                                                         const WCHAR* kindWord, bool adding,
                                                         TriggerActionInfo* record, const WCHAR* letters,
                                                         const VUnicodeString& help, bool hasRunAs,
                                                         bool userSubstitution, CWnd* parent)
    : CDialog(templateId, parent), m_record(record), m_adding(adding), m_letters(letters),
      m_waitOn(record->GetDefinition().m_wait != 0),
      m_waitSeconds(record->GetDefinition().m_wait == 0
                        ? 1
                        : static_cast<int>(std::min<DWORD>(record->GetDefinition().m_wait, kMostSeconds))),
      m_hasRunAs(hasRunAs), m_userSubstitution(userSubstitution),
      m_runAs(record->GetDefinition().m_runAsDifferentUser), m_username(record->GetDefinition().m_username),
      m_password(u"", Str::Sensitive), m_confirmation(u"", Str::Sensitive),
      m_placeholder(!record->GetDefinition().m_password.IsEmpty()), m_titleName(titleName), m_kindWord(kindWord),
      m_help(help)
{
}

BOOL TriggerActionEditDialogBase::OnInitDialog()
{
    VUnicodeString title;
    title.Format(u"%1 %2 %3", m_adding ? u"Add" : u"Edit", static_cast<const WCHAR*>(m_titleName),
                 static_cast<const WCHAR*>(m_kindWord));
    SetWindowText(title);
    GetDlgItem(IDC_ACTION_HELP)->SetWindowText(m_help);
    // The spin control is attached and given its range before the base call, which loads the
    // fields.
    m_spin.Attach(FindDlgItem(GetWidget(), IDC_ACTION_WAIT_SPIN));
    m_spin.SetRange32(1, kMostSeconds);
    CDialog::OnInitDialog();
    // The placeholder is set up before UpdateRunAsControls, which reads the password field and
    // asks whether the placeholder is unchanged.
    if (m_hasRunAs)
        m_placeholder.Watch(this, {IDC_ACTION_PASSWORD, IDC_ACTION_CONFIRM});
    UpdateRunAsControls();
    UpdateWaitControls();
    return TRUE;
}

void TriggerActionEditDialogBase::DoDataExchange(CDataExchange* exchange)
{
    CDialog::DoDataExchange(exchange);
    DDX_Check(exchange, IDC_ACTION_WAIT, m_waitOn);
    VDDX_EnabledText(exchange, IDC_ACTION_WAIT_SECONDS, m_waitSeconds);
    // The range is checked only with the box ticked; otherwise a leftover value in a disabled
    // field could keep the dialog from closing.
    if (exchange->m_bSaveAndValidate && m_waitOn)
        DDV_MinMaxInt(exchange, m_waitSeconds, 1, kMostSeconds);
    if (m_hasRunAs)
    {
        DDX_Check(exchange, IDC_ACTION_RUN_AS, m_runAs);
        DDX_Text(exchange, IDC_ACTION_USERNAME, m_username);
        if (exchange->m_bSaveAndValidate)
        {
            // The fields show the placeholder, not the stored password: they are read, never written.
            DDX_Text(exchange, IDC_ACTION_PASSWORD, m_password);
            DDX_Text(exchange, IDC_ACTION_CONFIRM, m_confirmation);
        }
        // The account is checked only when it will be used, so an empty user name does not matter
        // while run-as is off.
        if (exchange->m_bSaveAndValidate && m_runAs)
        {
            DDV_NonEmptyName(exchange, m_username, IDC_ACTION_USERNAME);
            DDV_PasswordPair(exchange, m_password, m_confirmation, IDC_ACTION_PASSWORD, true, false);
            // An empty letter list is passed when the event has no user substitution; otherwise U
            // is the one letter on the list.
            ValidateSubstitutions(exchange, u"Username", m_username, m_userSubstitution ? u"U" : u"",
                                  IDC_ACTION_USERNAME, false);
        }
    }
    if (!exchange->m_bSaveAndValidate)
        return;
    ActionInfo& action = m_record->GetDefinition();
    // This mirrors the constructor: an unticked box is stored as 0, whatever number the field
    // holds.
    action.m_wait = m_waitOn ? static_cast<DWORD>(m_waitSeconds) : 0;
    if (!m_hasRunAs)
        return;
    action.m_runAsDifferentUser = m_runAs;
    action.m_username = m_username;
    // The user name is stored even with run-as off, but the password is replaced only with run-as
    // on and the placeholder changed. In the other cases the stored password stays, and the
    // placeholder's text must never be saved as if it were a password.
    if (m_runAs && !m_placeholder.IsUnchanged())
        action.m_password = m_password;
}

BOOL TriggerActionEditDialogBase::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const int id = LOWORD(wParam);
    const UINT code = HIWORD(wParam);
    // The password's change notification is handled because the confirmation depends on its text.
    // Changes to the confirmation are not, so emptying it in UpdateRunAsControls does not lead
    // back here.
    if (id == IDC_ACTION_WAIT && code == BN_CLICKED)
        UpdateWaitControls();
    else if ((id == IDC_ACTION_RUN_AS && code == BN_CLICKED) || (id == IDC_ACTION_PASSWORD && code == EN_CHANGE))
        UpdateRunAsControls();
    else
        return CDialog::OnCommand(wParam, lParam);
    return TRUE;
}

void TriggerActionEditDialogBase::UpdateWaitControls()
{
    // The box itself is read, not m_waitOn, which still holds the value of the last exchange when
    // the click arrives.
    const BOOL allowed = IsBoxTicked(this, IDC_ACTION_WAIT) ? TRUE : FALSE;
    GetDlgItem(IDC_ACTION_WAIT_SECONDS)->EnableWindow(allowed);
    GetDlgItem(IDC_ACTION_WAIT_SPIN)->EnableWindow(allowed);
}

void TriggerActionEditDialogBase::UpdateRunAsControls()
{
    if (!m_hasRunAs)
        return;
    const bool runAs = IsBoxTicked(this, IDC_ACTION_RUN_AS);
    for (int id : {IDC_ACTION_USERNAME_LABEL, IDC_ACTION_USERNAME, IDC_ACTION_PASSWORD_LABEL, IDC_ACTION_PASSWORD})
        GetDlgItem(id)->EnableWindow(runAs ? TRUE : FALSE);
    const bool noPassword = GetDlgItem(IDC_ACTION_PASSWORD)->GetWindowText().IsEmpty();
    // With run-as ticked, a typed password or an untouched placeholder enables the confirmation.
    // If the administrator types "abc" and then deletes it, the confirmation is disabled and
    // emptied, so no old text is left to be compared with the empty password.
    const BOOL confirm = runAs && (!noPassword || m_placeholder.IsUnchanged()) ? TRUE : FALSE;
    GetDlgItem(IDC_ACTION_CONFIRM_LABEL)->EnableWindow(confirm);
    GetDlgItem(IDC_ACTION_CONFIRM)->EnableWindow(confirm);
    if (noPassword)
        GetDlgItem(IDC_ACTION_CONFIRM)->SetWindowText(u"");
}

void TriggerActionEditDialogBase::OnDestroy()
{
    // Editors without run-as have no password fields to look up. For the others this is the last
    // chance to clean them, since a window is told of its destruction before its child controls
    // are gone.
    if (!m_hasRunAs)
        return;
    CleanSensitiveDataEdit(GetDlgItem(IDC_ACTION_PASSWORD));
    CleanSensitiveDataEdit(GetDlgItem(IDC_ACTION_CONFIRM));
}
