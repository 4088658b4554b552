/*
 * Builds the editor for an SFTP transfer action and keeps its controls, its members and the record
 * in step. The base's first exchange attaches the method list and sets the boxes; after that
 * OnInitDialog fills the list and enables the controls that depend on them. OnCommand sends clicks
 * and list changes to the helpers. On saving, DoDataExchange reads the controls and
 * ValidateAndWrite checks them before it writes the record. The key dialog is the exception: it
 * needs the current address, so the controls are read without these checks and the address is
 * written at once.
 */
#include "TriggerActionEditTransferDialog.h"

#include "DravikPanelMessages.h"
#include "PageHelpers.h"
#include "PasswordPropertiesDialog.h"
#include "PublicKeyPropertiesDialog.h"
#include "TemplateParts.h"
#include "TriggerActionInfo.h"
#include "TriggerEvents.h"
#include "Validators.h"

#include "Core/VStringI.h"
#include "Core/VUnicodeStringI.h"
#include "IO/VReportMessageParams.h"
#include "PanelKit/DataExchange.h"
#include "PanelKit/PathHelpers.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace
{
constexpr WCHAR kFilenameHint[] = u"Enter different filename (Optional)";
// These are internal method names, not the texts shown in the list. OnAuthenticationProperties
// compares against the same two words, so a method added here also needs a branch there to have
// properties.
constexpr char kAllMethods[] = "password,publickey";

QGroupBox* AuthenticationGroup(QWidget* window)
{
    auto* group = new QGroupBox(QStringLiteral("Authentication"), window);
    auto* row = new QHBoxLayout(group);
    auto* list = new QListWidget(group);
    // The list gets its id here because DDX_Control and OnCommand find it by that number.
    SetDlgCtrlID(list, IDC_TRANSFER_METHODS);
    row->addWidget(list);
    auto* buttons = new QVBoxLayout;
    for (const auto& [caption, id] : {std::pair {"Up", IDC_TRANSFER_METHOD_UP},
                                      std::pair {"Down", IDC_TRANSFER_METHOD_DOWN},
                                      std::pair {"Prop&erties...", IDC_TRANSFER_METHOD_PROPERTIES}})
    {
        auto* button = new QPushButton(QString::fromUtf8(caption), group);
        SetDlgCtrlID(button, id);
        buttons->addWidget(button);
    }
    // The stretch takes up the spare height, keeping the three buttons together at the top beside
    // the list.
    buttons->addStretch();
    row->addLayout(buttons);
    return group;
}

void BuildTransferEditor(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* server = new QGridLayout;
    AddLabelledField(server, "&Hostname:", new QLineEdit, IDC_TRANSFER_HOSTNAME, 0);
    AddLabelledField(server, "P&ort:", new QLineEdit, IDC_TRANSFER_PORT, 1);
    AddLabelledField(server, "U&sername:", new QLineEdit, IDC_TRANSFER_USERNAME, 2);
    AddControl(server, new QCheckBox(QStringLiteral("Auto&matically accept hostkey")), IDC_TRANSFER_ACCEPT_HOST_KEY, 3,
               0, 2);
    layout->addLayout(server);
    layout->addWidget(AuthenticationGroup(window));
    auto* destination = new QGridLayout;
    AddLabelledField(destination, "&Destination Folder:", new QLineEdit, IDC_TRANSFER_FOLDER, 0);
    AddLabelledField(destination, "Destination &Filename:", new QLineEdit, IDC_TRANSFER_FILENAME, 1);
    AddControl(destination, new QCheckBox(QStringLiteral("Delete source file on successful &transfer")),
               IDC_TRANSFER_DELETE_SOURCE, 2, 0, 3);
    AddControl(destination, new QCheckBox(QStringLiteral("&Log file transfer output to a file")), IDC_TRANSFER_LOG, 3,
               0, 3);
    // The label has an id of its own so that UpdateLogFileControls can grey it together with the
    // field and its browse button.
    AddLabelledField(destination, "Lo&g file name:", new QLineEdit, IDC_TRANSFER_LOG_FILE, 4,
                     IDC_TRANSFER_LOG_FILE_LABEL);
    AddControl(destination, new QPushButton(QStringLiteral("...")), IDC_TRANSFER_LOG_FILE_BROWSE, 4, 2);
    layout->addLayout(destination);
    AddActionEditorCommonControls(window, layout, true);
}
// The number equals IDD_TRIGGER_ACTION_TRANSFER, which the constructor passes to the base; change
// both together.
DRAVIK_DIALOG_TEMPLATE(5018, u"", WS_CAPTION, BuildTransferEditor);

// The display names of a comma list of method names, in order.
void DisplayNames(SSH::IAlgorithmSupport* support, const VString& names, VArray<VUnicodeString>& display)
{
    VUnicodeStringI joined;
    support->NamesToDisplay(names, &joined);
    // With no names to show, the array stays as the caller passed it. Both callers pass a new one
    // and so see no entries.
    if (!joined.IsEmpty())
        SplitCommaList(joined, display);
}
} // namespace

// The methods are not copied into a member here; they live in the list control, which
// FillAuthenticationMethods loads from the record later. m_placeholder must stay declared before
// m_filename, whose first text it supplies.
TriggerActionEditTransferDialog::TriggerActionEditTransferDialog(const VUnicodeString& titleName, bool adding,
                                                                 TriggerActionInfoTransfer* record, CWnd* parent)
    : TriggerActionEditDialogBase(IDD_TRIGGER_ACTION_TRANSFER, titleName, u"SFTP Transfer", adding, record,
                                  kFileOperationLetters, GetFileOperationHelp(), true, true, parent),
      m_transfer(record),
      m_methodNames(VInterfacePtr<SSH::IAlgorithmSupport>::Adopt(
          SSH::CreateAlgorithmSupport(SSH::UserAuthenticationMethods))),
      m_hostname(record->Transfer().m_hostname), m_port(record->Transfer().m_port),
      m_username(record->Transfer().m_transferUsername), m_acceptHostKey(record->Transfer().m_acceptHostKey),
      m_folder(record->Transfer().m_destinationFolder), m_placeholder(kFilenameHint),
      m_filename(m_placeholder.InitialText(record->Transfer().m_destinationFilename)),
      m_deleteSource(record->Transfer().m_deleteSource), m_logToFile(record->Transfer().m_logToFile),
      m_logFile(record->Transfer().m_logFileName)
{
}

BOOL TriggerActionEditTransferDialog::OnInitDialog()
{
    // The base must come first: its exchange attaches m_methods to the control and ticks the log
    // box, and the calls below use both.
    TriggerActionEditDialogBase::OnInitDialog();
    UpdateLogFileControls();
    FillAuthenticationMethods();
    UpdateAuthenticationButtons();
    SetUpDownButtonImages(*GetDlgItem(IDC_TRANSFER_METHOD_UP), *GetDlgItem(IDC_TRANSFER_METHOD_DOWN));
    AddAutoComplete(GetDlgItem(IDC_TRANSFER_LOG_FILE), true);
    m_placeholder.Watch(this, IDC_TRANSFER_FILENAME);
    return TRUE;
}

void TriggerActionEditTransferDialog::FillAuthenticationMethods()
{
    // Rows are removed from the top until none is left, so a second call would not list methods
    // twice.
    while (m_methods.GetCount() > 0)
        m_methods.DeleteString(0);
    VArray<VUnicodeString> stored;
    DisplayNames(m_methodNames, VString(m_transfer->Transfer().m_authenticationMethods), stored);
    // AddString returns the row it used, and that row is the one ticked. Row order is the order of
    // preference.
    for (size_t i = 0; i < stored.GetCount(); ++i)
        m_methods.SetCheck(m_methods.AddString(stored[i]), BST_CHECKED);
    VArray<VUnicodeString> all;
    DisplayNames(m_methodNames, VString(kAllMethods), all);
    for (size_t i = 0; i < all.GetCount(); ++i)
    {
        // Methods already listed are skipped, compared by display name without regard to case.
        // With "publickey" stored, its row comes first and ticked, and the row for "password"
        // follows unticked.
        bool listed = false;
        for (int row = 0; row < m_methods.GetCount() && !listed; ++row)
            listed = all[i].CompareNoCase(m_methods.GetText(row).GetString()) == 0;
        if (!listed)
            m_methods.AddString(all[i]);
    }
}

VUnicodeString TriggerActionEditTransferDialog::GetAuthenticationMethods()
{
    VUnicodeString display;
    for (int row = 0; row < m_methods.GetCount(); ++row)
        if (m_methods.GetCheck(row) == BST_CHECKED)
        {
            display += VUnicodeString(m_methods.GetText(row).GetString());
            display += u',';
        }
    // Each ticked row adds its name and a comma, so two rows give "A,B," and the trim leaves
    // "A,B".
    display.TrimRight(u',');
    VStringI names;
    // The list holds display names, while the record stores internal ones, so the joined text is
    // translated back before it is returned.
    m_methodNames->DisplayToNames(display, &names);
    return VUnicodeString(names);
}

// The row is deleted and inserted again. With rows A, B, C and B selected, a delta of 1 leaves A,
// C after the deletion and inserts B at row 2, giving A, C, B; a delta of -1 inserts it at row 0,
// giving B, A, C. The target must lie within the list, which is not checked here.
void TriggerActionEditTransferDialog::MoveAuthenticationMethod(int delta)
{
    const int selected = m_methods.GetCurSel();
    if (selected < 0)
        return;
    // Text and tick are read before the deletion, because the row takes both with it.
    const CStringW text = m_methods.GetText(selected);
    const int check = m_methods.GetCheck(selected);
    m_methods.DeleteString(static_cast<UINT>(selected));
    const int moved = m_methods.InsertString(selected + delta, text.GetString());
    m_methods.SetCurSel(moved);
    m_methods.SetCheck(moved, check);
    // The selection now stands on another row, so which moves are possible has to be worked out
    // again.
    UpdateAuthenticationButtons();
}

void TriggerActionEditTransferDialog::UpdateAuthenticationButtons()
{
    const int selected = m_methods.GetCurSel();
    EnableUpDownButtons(*GetDlgItem(IDC_TRANSFER_METHOD_UP), *GetDlgItem(IDC_TRANSFER_METHOD_DOWN), true, selected,
                        m_methods.GetCount());
    // Properties are offered only for a ticked method. Testing the selection first keeps GetCheck
    // from being asked about row -1.
    GetDlgItem(IDC_TRANSFER_METHOD_PROPERTIES)
        ->EnableWindow(selected >= 0 && m_methods.GetCheck(selected) == BST_CHECKED ? TRUE : FALSE);
}

void TriggerActionEditTransferDialog::OnAuthenticationProperties()
{
    const int selected = m_methods.GetCurSel();
    if (selected < 0)
        return;
    VStringI name;
    // The row's text is translated to the internal name, so the comparisons below do not depend on
    // the wording shown.
    m_methodNames->DisplayToNames(m_methods.GetText(selected).GetString(), &name);
    const std::string method(static_cast<const char*>(name));
    if (method == "password")
    {
        PasswordPropertiesDialog dialog(m_transfer->Transfer(), this);
        dialog.DoModal();
    }
    else if (method == "publickey")
    {
        // The flag lets the controls be read while other fields are still incomplete. It must be
        // cleared straight after, or a later save would skip ValidateAndWrite. A failed exchange
        // comes back as FALSE and not as an exception, as in MFC, so the clearing line is reached.
        m_skipChecks = true;
        const BOOL exchanged = UpdateData(TRUE);
        m_skipChecks = false;
        WriteAddress();
        if (!exchanged)
            return;
        // The key dialog works on the record and not on this dialog's members, which is why the
        // address had to be written before it opens.
        PublicKeyPropertiesDialog dialog(m_transfer->Transfer(), this);
        dialog.DoModal();
    }
}

// Called both when saving and before the key dialog, so the record can receive these three fields
// before the editor is accepted. The trim matters for the second case, where ValidateAndWrite has
// not run.
void TriggerActionEditTransferDialog::WriteAddress()
{
    ActionInfoTransfer& transfer = m_transfer->Transfer();
    m_hostname = m_hostname.Trimmed();
    transfer.m_hostname = m_hostname;
    transfer.m_port = m_port;
    transfer.m_transferUsername = m_username;
}

void TriggerActionEditTransferDialog::UpdateLogFileControls()
{
    // The box itself is read, since m_logToFile does not change until the next exchange and would
    // be out of date after a click.
    const BOOL logging = IsBoxTicked(this, IDC_TRANSFER_LOG) ? TRUE : FALSE;
    for (int id : {IDC_TRANSFER_LOG_FILE_LABEL, IDC_TRANSFER_LOG_FILE, IDC_TRANSFER_LOG_FILE_BROWSE})
        GetDlgItem(id)->EnableWindow(logging);
}

void TriggerActionEditTransferDialog::OnBrowseLogFile()
{
    // The filter is written in MFC's form: pairs of caption and pattern separated by "|", with
    // "||" at the end.
    OnBrowseHelper(GetDlgItem(IDC_TRANSFER_LOG_FILE), false, nullptr, u"Select the log filename:", nullptr, u"log",
                   OFN_HIDEREADONLY,
                   u"Log Files (*.log)|*.log|All Files (*.*)|*.*|Text Files (*.txt)|*.txt||", this);
}

void TriggerActionEditTransferDialog::DoDataExchange(CDataExchange* exchange)
{
    TriggerActionEditDialogBase::DoDataExchange(exchange);
    DDX_Text(exchange, IDC_TRANSFER_HOSTNAME, m_hostname);
    DDX_Port(exchange, IDC_TRANSFER_PORT, m_port);
    DDX_Text(exchange, IDC_TRANSFER_USERNAME, m_username);
    DDX_Check(exchange, IDC_TRANSFER_ACCEPT_HOST_KEY, m_acceptHostKey);
    // This attaches m_methods to its control on the first exchange; the list must not be used
    // before then.
    DDX_Control(exchange, IDC_TRANSFER_METHODS, m_methods);
    DDX_Text(exchange, IDC_TRANSFER_FOLDER, m_folder);
    DDX_Text(exchange, IDC_TRANSFER_FILENAME, m_filename);
    DDX_Check(exchange, IDC_TRANSFER_DELETE_SOURCE, m_deleteSource);
    DDX_Check(exchange, IDC_TRANSFER_LOG, m_logToFile);
    DDX_Text(exchange, IDC_TRANSFER_LOG_FILE, m_logFile);
    if (exchange->m_bSaveAndValidate && !m_skipChecks)
        ValidateAndWrite(exchange);
}

// The checks run from top to bottom and the first failure ends the save, so the record's transfer
// settings are written only when everything has passed.
void TriggerActionEditTransferDialog::ValidateAndWrite(CDataExchange* exchange)
{
    const auto nonEmpty = [exchange](const VUnicodeString& text, const WCHAR* name, int id) {
        if (!text.IsEmpty())
            return;
        VReportMessageParams message(MSG_PANEL_FIELD_EMPTY);
        message.AddString(name);
        DDV_FailWithMessage(exchange, &message, id);
    };
    // A host name of blanks alone would be stored empty.
    m_hostname = m_hostname.Trimmed();
    nonEmpty(m_hostname, u"hostname", IDC_TRANSFER_HOSTNAME);
    nonEmpty(m_username, u"username", IDC_TRANSFER_USERNAME);
    // Only %U is accepted in the user name: "%U" passes, and "%D" is refused as not a valid
    // substitution.
    ValidateSubstitutions(exchange, u"Username", m_username, u"U", IDC_TRANSFER_USERNAME, false);
    // The list is made the current control first, because MFC's validation routines report against
    // the control prepared last.
    exchange->PrepareCtrl(IDC_TRANSFER_METHODS);
    VReportMessageParams noMethod(MSG_PANEL_NO_AUTHENTICATION_METHOD);
    DDV_AtLeastOneChecked(exchange, noMethod.GetText(), m_methods);
    nonEmpty(m_folder, u"destination folder", IDC_TRANSFER_FOLDER);
    ValidateSubstitutions(exchange, u"The destination folder", m_folder, kFileOperationLetters, IDC_TRANSFER_FOLDER,
                          true);
    // As long as the hint is shown, m_filename is the hint's text and is not checked as a name.
    if (!m_placeholder.IsShown())
        ValidateSubstitutions(exchange, u"The filename", m_filename, kFileOperationLetters, IDC_TRANSFER_FILENAME,
                              true);
    // The log name is checked only when logging is on, but it is stored either way, so clearing
    // the box does not lose the name.
    if (m_logToFile)
    {
        nonEmpty(m_logFile, u"log filename", IDC_TRANSFER_LOG_FILE);
        ValidateSubstitutions(exchange, u"The log filename", m_logFile, kFileOperationLetters, IDC_TRANSFER_LOG_FILE,
                              true);
    }
    WriteAddress();
    ActionInfoTransfer& transfer = m_transfer->Transfer();
    transfer.m_acceptHostKey = m_acceptHostKey;
    // The methods are read straight from the list, because no member mirrors its order and ticks.
    transfer.m_authenticationMethods = GetAuthenticationMethods();
    transfer.m_destinationFolder = m_folder;
    transfer.m_destinationFilename = m_placeholder.Name(m_filename);
    transfer.m_deleteSource = m_deleteSource;
    transfer.m_logToFile = m_logToFile;
    transfer.m_logFileName = m_logFile;
}

BOOL TriggerActionEditTransferDialog::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const int id = LOWORD(wParam);
    const UINT code = HIWORD(wParam);
    // This test has to precede the click filter, as list notifications carry other codes than
    // BN_CLICKED. Selection changes affect Up and Down, and tick changes affect Properties.
    if (id == IDC_TRANSFER_METHODS && (code == LBN_SELCHANGE || code == CLBN_CHKCHANGE))
        UpdateAuthenticationButtons();
    else if (code != BN_CLICKED)
        return TriggerActionEditDialogBase::OnCommand(wParam, lParam);
    else if (id == IDC_TRANSFER_METHOD_UP || id == IDC_TRANSFER_METHOD_DOWN)
        MoveAuthenticationMethod(id == IDC_TRANSFER_METHOD_UP ? -1 : 1);
    else if (id == IDC_TRANSFER_METHOD_PROPERTIES)
        OnAuthenticationProperties();
    else if (id == IDC_TRANSFER_LOG)
        UpdateLogFileControls();
    else if (id == IDC_TRANSFER_LOG_FILE_BROWSE)
        OnBrowseLogFile();
    else
        return TriggerActionEditDialogBase::OnCommand(wParam, lParam);
    // Returning TRUE marks the command as handled, so the base does not see it.
    return TRUE;
}
