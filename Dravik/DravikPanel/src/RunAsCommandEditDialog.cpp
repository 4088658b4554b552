/*
 * Edits one run-as command in a window that the commands page creates and feeds. LoadCommand picks
 * the command, copies its values into the fields and remembers them as the loaded state. Each edit
 * leads through OnCommand to UpdateButtons, which compares the fields with that state.
 * ApplyCommand runs DoDataExchange, which checks the fields and writes them into the command, and
 * then hands the command to the page's StoreCommand. A new command is owned by m_newCommand until
 * then, while m_command points at whichever command is shown.
 */
#include "RunAsCommandEditDialog.h"

#include "DravikPanelMessages.h"
#include "RunAsCommandsPage.h"
#include "TemplateParts.h"
#include "Validators.h"

#include "Config/CorvaneConfig.h"
#include "Config/RunAsCommand.h"
#include "Core/VTrim.h"
#include "IO/VReportMessageParams.h"
#include "Mfc/Ddx.h"
#include "PanelKit/DataExchange.h"
#include "PanelKit/PathHelpers.h"
#include "PanelKit/VMessageBox.h"

#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <string>

namespace
{
// The right the access list grants: using the alias.
constexpr ACCESS_MASK kUseRight = 0x1;

void BuildRunAsCommandEditor(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* fields = new QGridLayout;
    // One entry makes one row, in this order. The secret ones are masked.
    const struct
    {
        const char* label;
        int id;
        bool secret;
    } kEdits[] = {{"&Alias:", IDC_RUNAS_COMMAND_ALIAS, false},
                  {"Command &path:", IDC_RUNAS_COMMAND_PATH, false},
                  {"Command ar&guments:", IDC_RUNAS_COMMAND_ARGUMENTS, false},
                  {"&Username:", IDC_RUNAS_COMMAND_USER_NAME, false},
                  {"Pass&word (optional):", IDC_RUNAS_COMMAND_PASSWORD, true},
                  {"Con&firm password:", IDC_RUNAS_COMMAND_CONFIRM, true}};
    int row = 0;
    for (const auto& field : kEdits)
    {
        auto* edit = AddControl(fields, new QLineEdit(window), field.id, row, 1);
        if (field.secret)
            edit->setEchoMode(QLineEdit::Password);
        auto* label = new QLabel(QString::fromUtf8(field.label), window);
        label->setBuddy(edit);
        fields->addWidget(label, row, 0);
        // Only the path gets a third column, with the button that OnBrowse serves.
        if (field.id == IDC_RUNAS_COMMAND_PATH)
            AddControl(fields, new QPushButton(QStringLiteral("..."), window), IDC_RUNAS_COMMAND_BROWSE, row, 2);
        ++row;
    }
    layout->addLayout(fields);
    layout->addLayout(AddListBesideButtons(window, IDC_RUNAS_COMMAND_ACCOUNTS,
                                           LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS,
                                           {{"A&dd...", IDC_RUNAS_COMMAND_ADD_ACCOUNT},
                                            {"&Toggle Access", IDC_RUNAS_COMMAND_TOGGLE_ACCESS},
                                            {"&Remove", IDC_RUNAS_COMMAND_REMOVE_ACCOUNT}}));
    QBoxLayout* closing = AddOkCancelRow(window);
    auto* apply = new QPushButton(QStringLiteral("Apply"), window);
    SetDlgCtrlID(apply, IDC_RUNAS_COMMAND_APPLY);
    closing->addWidget(apply);
    layout->addLayout(closing);
}
DRAVIK_DIALOG_TEMPLATE(1180, u"RunAs Command", WS_CAPTION, BuildRunAsCommandEditor);

// DDV_FailWithMessage must not come back, as the attribute promises the compiler. The checks in
// DDV_RunAsAlias rely on this and have no return after a failure.
[[noreturn]] void FailWith(CDataExchange* exchange, DWORD messageId, int id)
{
    VReportMessageParams message(messageId);
    DDV_FailWithMessage(exchange, &message, id);
}
} // namespace

void DDV_RunAsAlias(CDataExchange* exchange, const VUnicodeString& alias, const VUnicodeString& loadedAlias,
                    const RunAsCommandArray& commands, int id)
{
    // A stored command would otherwise find its own alias in the list and fail. An empty alias is
    // not let through here even when it equals the loaded one, so a new command with no alias
    // still fails below.
    if (!exchange->m_bSaveAndValidate || (!alias.IsEmpty() && alias == loadedAlias))
        return;
    // The trimmed copy serves the tests for an empty alias and for inner blanks. With " ab " the
    // length goes from 4 to 3 and then to 2, and the alias passes; "a b" keeps its blank and
    // fails.
    std::u16string trimmed(static_cast<const WCHAR*>(alias), alias.GetLength());
    trimmed.resize(VTrimRight(trimmed.data()));
    trimmed.resize(VTrimLeft(trimmed.data()));
    if (trimmed.empty())
        FailWith(exchange, MSG_PANEL_ALIAS_EMPTY, id);
    if (trimmed.find(u' ') != std::u16string::npos)
        FailWith(exchange, MSG_PANEL_ALIAS_WHITESPACE, id);
    // A command whose alias changes only in letter case meets itself here, and fails: its alias is in use.
    for (std::uint32_t i = 0; i < commands.GetCount(); ++i)
        if (commands.GetAt(i)->m_alias.CompareNoCase(alias) == 0)
            FailWith(exchange, MSG_PANEL_ALIAS_NOT_UNIQUE, id);
}

// No command is shown yet: m_command stays null until LoadCommand runs, and ApplyCommand returns
// false until then.
RunAsCommandEditDialog::RunAsCommandEditDialog(RunAsCommandsPage* page, CorvaneConfig* config)
    : VDialog(IDD_RUNAS_COMMAND_EDITOR, nullptr, true, page), m_page(page), m_config(config),
      m_users(config, true, kUseRight), m_placeholder(false), m_password(u"", Str::Sensitive),
      m_confirmation(u"", Str::Sensitive)
{
}

// Defined here because the header only declares RunAsCommand, and the unique_ptr needs the full
// type to delete one.
RunAsCommandEditDialog::~RunAsCommandEditDialog() = default;

BOOL RunAsCommandEditDialog::OnInitDialog()
{
    VDialog::OnInitDialog();
    m_users.InitColumns(nullptr);
    m_passwordEdit.SubclassDlgItem(IDC_RUNAS_COMMAND_PASSWORD, this);
    m_confirmationEdit.SubclassDlgItem(IDC_RUNAS_COMMAND_CONFIRM, this);
    m_placeholder.Watch(this, {IDC_RUNAS_COMMAND_PASSWORD, IDC_RUNAS_COMMAND_CONFIRM});
    AddAutoComplete(GetDlgItem(IDC_RUNAS_COMMAND_PATH), false);
    return TRUE;
}

void RunAsCommandEditDialog::DropNewCommand()
{
    // The plain pointer is cleared first, as it would otherwise point at a deleted command. A
    // stored command is not affected: m_newCommand was released when it was stored.
    if (m_command == m_newCommand.get())
        m_command = nullptr;
    m_newCommand.reset();
}

void RunAsCommandEditDialog::LoadCommand(RunAsCommand* command, int row)
{
    // Null starts a new command with the default access list. Another command replaces the one
    // shown, and an unsaved new one is deleted. The command already shown is simply read again,
    // which discards what was typed but not applied.
    if (command == nullptr)
    {
        DropNewCommand();
        m_newCommand = std::make_unique<RunAsCommand>();
        InitDefaultSecurityDescriptor(m_newCommand->m_acl);
        m_command = m_newCommand.get();
    }
    else if (command != m_command)
    {
        DropNewCommand();
        m_command = command;
    }
    // Each value is kept twice: one copy is exchanged with the field, the other stays as loaded
    // for UpdateButtons and DDV_RunAsAlias to compare with.
    m_alias = m_loadedAlias = m_command->m_alias;
    m_commandPath = m_loadedPath = m_command->m_commandPath;
    m_arguments = m_loadedArguments = m_command->m_commandArguments;
    m_userName = m_loadedUserName = m_command->m_username;
    // The placeholder must know whether this command has a password before it is asked for the
    // text to show. Both fields get the same text, so they start out as a matching pair.
    m_placeholder.SetStored(!m_command->m_password.IsEmpty());
    m_password = m_placeholder.InitialText();
    m_confirmation = m_placeholder.InitialText();
    m_row = row;
    m_newEntry = row == -1;
    // What was changed for the command shown before does not count for this one.
    m_accessChanged = false;
    m_passwordChanged = false;
    m_users.LoadSecurityDescriptor(m_command->m_acl, nullptr);
    // The three updates that follow read the controls, not the members, so the fields must be
    // filled first.
    UpdateData(FALSE);
    UpdateConfirmation();
    UpdateAccessButtons();
    UpdateButtons();
}

void RunAsCommandEditDialog::DoDataExchange(CDataExchange* exchange)
{
    VDialog::DoDataExchange(exchange);
    DDX_Control(exchange, IDC_RUNAS_COMMAND_ACCOUNTS, m_users);
    DDX_Text(exchange, IDC_RUNAS_COMMAND_ALIAS, m_alias);
    DDX_Text(exchange, IDC_RUNAS_COMMAND_PATH, m_commandPath);
    DDX_Text(exchange, IDC_RUNAS_COMMAND_ARGUMENTS, m_arguments);
    DDX_Text(exchange, IDC_RUNAS_COMMAND_USER_NAME, m_userName);
    DDX_Text(exchange, IDC_RUNAS_COMMAND_PASSWORD, m_password);
    DDX_Text(exchange, IDC_RUNAS_COMMAND_CONFIRM, m_confirmation);
    // Filling the window ends here and does not touch m_command, which may still be null.
    if (!exchange->m_bSaveAndValidate)
        return;
    // The checks come before the first write. A failing alias leaves the function here, with the
    // command unchanged.
    DDV_RunAsAlias(exchange, m_alias, m_loadedAlias, m_config->m_runAsEntries.GetValue(), IDC_RUNAS_COMMAND_ALIAS);
    DDV_NonBlankField(exchange, m_commandPath, u"Command Path", IDC_RUNAS_COMMAND_PATH);
    DDV_NonEmptyName(exchange, m_userName, IDC_RUNAS_COMMAND_USER_NAME);
    DDV_PasswordPair(exchange, m_password, m_confirmation, IDC_RUNAS_COMMAND_PASSWORD, true, false);
    m_command->m_alias = m_alias;
    m_command->m_commandPath = m_commandPath;
    m_command->m_commandArguments = m_arguments;
    m_command->m_username = m_userName;
    // Without this test the placeholder's text would replace the stored password.
    if (!m_placeholder.IsUnchanged())
        m_command->m_password = VUnicodeString(m_password, Str::Sensitive);
    m_command->m_acl = m_users.GetSecurityDescriptor();
}

bool RunAsCommandEditDialog::ApplyCommand()
{
    // UpdateData runs DoDataExchange, so after a success the command already holds the new values.
    // On failure nothing below happens, and a new command keeps its owner.
    if (m_command == nullptr || !UpdateData(TRUE))
        return false;
    m_newEntry = false;
    m_accessChanged = false;
    m_passwordChanged = false;
    RunAsCommand* command = m_command;
    // A new command belongs to the settings from here on.
    if (m_row == -1)
        static_cast<void>(m_newCommand.release());
    // The page returns the row where the command ended up after sorting. A new command goes in
    // with -1 and may come back with 3; the next Apply then passes 3 and updates that row instead
    // of adding the command again.
    m_row = m_page->StoreCommand(command, m_row);
    // What was just stored becomes the loaded state, so the next check accepts the alias as the
    // command's own and UpdateButtons measures changes from here.
    m_loadedAlias = command->m_alias;
    m_loadedPath = command->m_commandPath;
    m_loadedArguments = command->m_commandArguments;
    m_loadedUserName = command->m_username;
    GetDlgItem(IDC_RUNAS_COMMAND_APPLY)->EnableWindow(FALSE);
    return true;
}

bool RunAsCommandEditDialog::AskToSaveNewCommand()
{
    // A new command counts only when one of the six fields holds text. If all are empty, it stops
    // being a new entry and no question is asked, even if accounts were added to its list.
    if (m_newEntry)
    {
        bool typed = false;
        for (int id : {IDC_RUNAS_COMMAND_ALIAS, IDC_RUNAS_COMMAND_PATH, IDC_RUNAS_COMMAND_ARGUMENTS,
                       IDC_RUNAS_COMMAND_USER_NAME, IDC_RUNAS_COMMAND_PASSWORD, IDC_RUNAS_COMMAND_CONFIRM})
            typed = typed || !EditText(id).IsEmpty();
        m_newEntry = typed;
    }
    if (!m_newEntry)
        return false;
    // Cleared before the question so that the answer No leaves nothing to ask about again. Only a
    // failed save sets it back.
    m_newEntry = false;
    VReportMessageParams question(MSG_PANEL_SAVE_CHANGES_QUESTION);
    if (VMessageBox(this, &question, MB_YESNO) != IDYES)
        return false;
    if (ApplyCommand())
        return true;
    // The user wants the command: it stays in the window, still to be saved.
    m_newEntry = true;
    return false;
}

// Reads the control itself, because the members change only when UpdateData runs or a file is
// chosen.
VUnicodeString RunAsCommandEditDialog::EditText(int id)
{
    return VUnicodeString(GetDlgItem(id)->GetWindowText().GetString());
}

void RunAsCommandEditDialog::UpdateConfirmation()
{
    // Emptying the password also empties the confirmation, and disables it unless the placeholder
    // still counts as unchanged. OnCommand calls this for the password field only, so a change
    // notice from the confirmation field does not lead back here.
    const bool password = !EditText(IDC_RUNAS_COMMAND_PASSWORD).IsEmpty();
    if (!password)
        GetDlgItem(IDC_RUNAS_COMMAND_CONFIRM)->SetWindowText(u"");
    GetDlgItem(IDC_RUNAS_COMMAND_CONFIRM)->EnableWindow(password || m_placeholder.IsUnchanged() ? TRUE : FALSE);
}

void RunAsCommandEditDialog::UpdateAccessButtons()
{
    // Both buttons act on the selected account and need one.
    const BOOL selected = m_users.GetNextItem(-1, LVNI_SELECTED) >= 0 ? TRUE : FALSE;
    GetDlgItem(IDC_RUNAS_COMMAND_REMOVE_ACCOUNT)->EnableWindow(selected);
    GetDlgItem(IDC_RUNAS_COMMAND_TOGGLE_ACCESS)->EnableWindow(selected);
}

void RunAsCommandEditDialog::UpdateButtons()
{
    const VUnicodeString alias = EditText(IDC_RUNAS_COMMAND_ALIAS);
    const VUnicodeString path = EditText(IDC_RUNAS_COMMAND_PATH);
    const VUnicodeString userName = EditText(IDC_RUNAS_COMMAND_USER_NAME);
    // OK needs an alias, a path and a user name. Apply also needs a change.
    const bool ok = !alias.IsEmpty() && !path.IsEmpty() && !userName.IsEmpty();
    // Alias and path are compared without regard to letter case. Going from "Backup" to "backup"
    // alone leaves Apply disabled, while OK stays available.
    const bool changed = m_accessChanged || m_passwordChanged || alias.CompareNoCase(m_loadedAlias) != 0 ||
                         path.CompareNoCase(m_loadedPath) != 0 ||
                         !(EditText(IDC_RUNAS_COMMAND_ARGUMENTS) == m_loadedArguments) ||
                         !(userName == m_loadedUserName);
    GetDlgItem(IDOK)->EnableWindow(ok ? TRUE : FALSE);
    GetDlgItem(IDC_RUNAS_COMMAND_APPLY)->EnableWindow(ok && changed ? TRUE : FALSE);
}

void RunAsCommandEditDialog::OnBrowse()
{
    // Programs here carry no extension of their own: every file is offered.
    CWnd* edit = GetDlgItem(IDC_RUNAS_COMMAND_PATH);
    if (OnBrowseHelper(edit, true, nullptr, nullptr, nullptr, nullptr,
                       OFN_FILEMUSTEXIST | OFN_SHOWHELP | OFN_HIDEREADONLY, u"All Files (*.*)|*.*||", this) != IDOK)
        return;
    // The chosen path is read back from the field that was passed to the helper.
    m_commandPath = VUnicodeString(edit->GetWindowText().GetString());
    UpdateButtons();
}

// Called only when the account list reports that it really changed, so a cancelled choice of
// accounts does not enable Apply.
void RunAsCommandEditDialog::OnAccessChanged()
{
    m_accessChanged = true;
    UpdateAccessButtons();
    UpdateButtons();
}

void RunAsCommandEditDialog::OnOK()
{
    // The window is only hidden: the page shows it again for the next command.
    if (ApplyCommand())
        ShowWindow(SW_HIDE);
}

void RunAsCommandEditDialog::OnCancel()
{
    // The page no longer has anything to ask about once this is cleared. A stored command keeps
    // its old values, because the fields reach it only through ApplyCommand.
    m_newEntry = false;
    // Row -1 means the command was never stored, so it is deleted and GetCommand returns null.
    if (m_row == -1)
        DropNewCommand();
    ShowWindow(SW_HIDE);
}

BOOL RunAsCommandEditDialog::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const int id = LOWORD(wParam);
    const UINT code = HIWORD(wParam);
    if (code == EN_CHANGE)
    {
        // Typing a password counts as a change by itself, since UpdateButtons does not compare
        // passwords with a loaded value.
        if (id == IDC_RUNAS_COMMAND_PASSWORD)
        {
            m_passwordChanged = true;
            UpdateConfirmation();
        }
        UpdateButtons();
        return TRUE;
    }
    if (code != BN_CLICKED)
        return VDialog::OnCommand(wParam, lParam);
    switch (id)
    {
    case IDC_RUNAS_COMMAND_ADD_ACCOUNT:
        if (m_users.AddWindowsAccounts())
            OnAccessChanged();
        return TRUE;
    case IDC_RUNAS_COMMAND_TOGGLE_ACCESS:
        if (m_users.ToggleSelectedAccess())
            OnAccessChanged();
        return TRUE;
    case IDC_RUNAS_COMMAND_REMOVE_ACCOUNT:
        if (m_users.RemoveSelected())
            OnAccessChanged();
        return TRUE;
    case IDC_RUNAS_COMMAND_BROWSE: OnBrowse(); return TRUE;
    case IDC_RUNAS_COMMAND_APPLY: ApplyCommand(); return TRUE;
    default: return VDialog::OnCommand(wParam, lParam);
    }
}

BOOL RunAsCommandEditDialog::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    // This notice also comes for other changes to a row. That does no harm, as the buttons are set
    // from the current selection each time.
    if (wParam == IDC_RUNAS_COMMAND_ACCOUNTS && header->code == LVN_ITEMCHANGED)
    {
        UpdateAccessButtons();
        *result = 0;
        return TRUE;
    }
    return VDialog::OnNotify(wParam, lParam, result);
}
