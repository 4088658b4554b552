/*
 * Shows the SSH2 server options of the settings for editing and writes them back on saving. The
 * constructor copies the single values into members, the window builders create the controls, and
 * DoDataExchange moves values between the two. The filter list is filled once from the settings
 * and then works on its own names, each on the heap and tied to its row, until a save stores them
 * again. Saving runs its checks before its first write; Fail() is relied on to throw, as in MFC,
 * so a refused value leaves the settings as they were.
 */
#include "SSH2Page.h"

#include "TemplateParts.h"

#include "Config/CorvaneConfig.h"
#include "Core/VString.h"
#include "Mfc/Ddx.h"
#include "PanelKit/DataExchange.h"
#include "PanelKit/VFileDialog.h"
#include "PanelKit/VMessageBox.h"
#include "SSH2/Algorithms.h"
#include "Win32/Paths.h"
#include "Win32/Text.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace
{
constexpr unsigned int kLeastLevel = 1;
constexpr unsigned int kMostLevel = 9;

// TrimRight sees to the end, the loop to the front. The IsEmpty test comes first so that text[0]
// is never read from a text that has run out of characters.
void TrimBlanks(VUnicodeString& text)
{
    text.TrimRight();
    while (!text.IsEmpty() && IsUtf16Space(text[0]))
        text.Delete(0);
}

QPushButton* AddButton(QWidget* parent, const char* text, int id)
{
    auto* button = new QPushButton(QString::fromUtf8(text), parent);
    SetDlgCtrlID(button, id);
    return button;
}

QLineEdit* AddEdit(QWidget* parent, int id)
{
    auto* edit = new QLineEdit(parent);
    SetDlgCtrlID(edit, id);
    return edit;
}

// The control ids set here are how the exchange, OnCommand and OnNotify reach the controls later,
// so a control without its id is lost to them. The buddies let a label's Alt key put the focus
// into its edit.
void BuildSsh2Page(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* shell = new QGroupBox(QStringLiteral("Co&mmand shell"), window);
    auto* shellGrid = new QGridLayout(shell);
    auto* shellLabel = new QLabel(QStringLiteral("C&ommand shell:"), shell);
    shellLabel->setBuddy(AddEdit(shell, IDC_SSH2_SHELL));
    shellGrid->addWidget(shellLabel, 0, 0);
    shellGrid->addWidget(shellLabel->buddy(), 0, 1);
    shellGrid->addWidget(AddButton(shell, "...", IDC_SSH2_SHELL_BROWSE), 0, 2);
    auto* argumentsLabel = new QLabel(QStringLiteral("Command a&rguments:"), shell);
    argumentsLabel->setBuddy(AddEdit(shell, IDC_SSH2_SHELL_ARGUMENTS));
    shellGrid->addWidget(argumentsLabel, 1, 0);
    // Spans two columns, as this row has no browse button to fill the third.
    shellGrid->addWidget(argumentsLabel->buddy(), 1, 1, 1, 2);
    layout->addWidget(shell);

    auto* motd = new QGroupBox(QStringLiteral("Message of the day &file"), window);
    auto* motdRow = new QHBoxLayout(motd);
    motdRow->addWidget(AddEdit(motd, IDC_SSH2_MOTD));
    motdRow->addWidget(AddButton(motd, "...", IDC_SSH2_MOTD_BROWSE));
    layout->addWidget(motd);

    auto* options = new QGroupBox(QStringLiteral("&Server options"), window);
    auto* optionGrid = new QGridLayout(options);
    auto* keepAlive = new QCheckBox(QStringLiteral("Enable &keep alives"), options);
    SetDlgCtrlID(keepAlive, IDC_SSH2_KEEP_ALIVE);
    optionGrid->addWidget(keepAlive, 0, 0, 1, 2);
    auto* compression = new QCheckBox(QStringLiteral("Enable com&pression"), options);
    SetDlgCtrlID(compression, IDC_SSH2_COMPRESSION);
    optionGrid->addWidget(compression, 1, 0, 1, 2);
    auto* levelLabel = new QLabel(QStringLiteral("Server compression &level:"), options);
    SetDlgCtrlID(levelLabel, IDC_SSH2_COMPRESSION_LEVEL_LABEL);
    QLineEdit* level = AddEdit(options, IDC_SSH2_COMPRESSION_LEVEL);
    levelLabel->setBuddy(level);
    QWidget* levelSpin = CSpinButtonCtrl::CreateSpinButton(options, level);
    SetDlgCtrlID(levelSpin, IDC_SSH2_COMPRESSION_LEVEL_SPIN);
    optionGrid->addWidget(levelLabel, 2, 0);
    optionGrid->addWidget(level, 2, 1);
    optionGrid->addWidget(levelSpin, 2, 2);
    // The empty fourth column takes the spare width, which keeps the level edit and its spin
    // button together at the left.
    optionGrid->setColumnStretch(3, 1);
    layout->addWidget(options);

    // Single selection matters: EditFilter and DeleteFilter work on the first selected row alone.
    layout->addWidget(AddListWithButtons(window, "Environment &variable filters", IDC_SSH2_FILTERS,
                                         LVS_REPORT | LVS_SINGLESEL | LVS_SHOWSELALWAYS, IDC_SSH2_FILTER_ADD,
                                         IDC_SSH2_FILTER_EDIT, IDC_SSH2_FILTER_DELETE));
}
// The number must equal IDD_SSH2_PAGE, which the page's constructor passes to its base.
DRAVIK_DIALOG_TEMPLATE(1174, u"SSH2\nSSH2 Server Options", WS_CHILD, BuildSsh2Page);

void BuildEnvironmentFilterDialog(QWidget* window)
{
    auto* layout = new QGridLayout(window);
    QLineEdit* name = AddEdit(window, IDC_ENVIRONMENT_FILTER_NAME);
    auto* label = new QLabel(QStringLiteral("&Name:"), window);
    label->setBuddy(name);
    layout->addWidget(label, 0, 0);
    layout->addWidget(name, 0, 1);
    layout->addLayout(AddOkCancelRow(window), 1, 0, 1, 2);
}
DRAVIK_DIALOG_TEMPLATE(1182, u"Add Environment Variable", WS_CAPTION, BuildEnvironmentFilterDialog);

// A control that is no check box counts as unticked; the window itself must exist, as it is used
// without a test.
bool IsTicked(CWnd* box)
{
    auto* check = qobject_cast<QCheckBox*>(box->GetWidget());
    return check != nullptr && check->isChecked();
}
} // namespace

SSH2Page::SSH2Page(CorvaneConfig* config)
    : VPropertyTreePage(IDD_SSH2_PAGE), m_config(config), m_keepAlive(config->m_keepAlive.GetValue()),
      m_shell(config->m_userShell.GetValue()), m_shellArguments(config->m_userShellArgs.GetValue()),
      m_motdPath(config->m_motdPath.GetValue()),
      m_compression(EnablesCompression(config->m_serverToClientCompressions.GetValue())),
      m_compressionLevel(static_cast<unsigned int>(config->m_compressionLevel.GetValue())), m_filters(this)
{
}

SSH2Page::~SSH2Page()
{
    // A page that goes before its window hands its rows' names back itself.
    m_filters.ReleaseAllItemData();
}

// Compares one name between commas at a time. For "none,zlib" the first piece is "none", start
// moves to 5, and "zlib" gives true. For "none" alone, end is 4 and start becomes 5, past the
// length, so the result is false, as it is for an empty setting.
bool SSH2Page::EnablesCompression(const VUnicodeString& compressions)
{
    size_t start = 0;
    const size_t length = compressions.GetLength();
    while (start < length)
    {
        const int comma = compressions.Find(u',', start);
        const size_t end = comma < 0 ? length : static_cast<size_t>(comma);
        if (compressions.Mid(start, end - start).CompareNoCase(u"none") != 0)
            return true;
        start = end + 1;
    }
    return false;
}

// The base call comes first: as in MFC it runs the loading exchange, which attaches m_filters and
// sets the compression tick that UpdateCompressionEnabling reads.
BOOL SSH2Page::OnInitDialog()
{
    VPropertyTreePage::OnInitDialog();
    m_levelSpin.Attach(FindDlgItem(GetWidget(), IDC_SSH2_COMPRESSION_LEVEL_SPIN));
    m_levelSpin.SetRange32(static_cast<int>(kLeastLevel), static_cast<int>(kMostLevel));
    UpdateCompressionEnabling();
    const VListCtrl::RelativeColumn columns[] = {{u"Name", 1.0, LVCFMT_LEFT}};
    m_filters.InsertRelativeColumns(columns, 1, true);
    m_filters.UseTextSort();
    m_filters.DeleteAllItems();
    const VStringArray& names = m_config->m_environmentVariableFilter.GetValue();
    for (size_t i = 0; i < names.GetCount(); ++i)
    {
        // AddItem's index holds only until Sort moves the rows, so the new row is selected before
        // sorting. Each row gets a name of its own because ReleaseItemData deletes it.
        m_filters.SelectItem(m_filters.AddItem(new VUnicodeString(names[i])));
        m_filters.Sort();
    }
    // Needed for an empty list too, where no row is ever selected and so no notification would set
    // the buttons.
    UpdateFilterButtons();
    return TRUE;
}

// Adds exactly one text, to match the single column set up in OnInitDialog.
void SSH2Page::GetItemColumns(void* object, VArray<VUnicodeString>& texts)
{
    texts.Add(*static_cast<VUnicodeString*>(object));
}

// The counterpart of the new in OnInitDialog, AddFilter and EditFilter: a row's data must be a
// heap name that no other row shares.
void SSH2Page::ReleaseItemData(void* object)
{
    delete static_cast<VUnicodeString*>(object);
}

bool SSH2Page::HasFilter(const WCHAR* name)
{
    for (int row = 0; row < m_filters.GetItemCount(); ++row)
        if (reinterpret_cast<VUnicodeString*>(m_filters.GetItemData(row))->CompareNoCase(name) == 0)
            return true;
    return false;
}

// Runs in both directions. Loading ends at the m_bSaveAndValidate test; the trimming, the checks
// and the writes below it belong to saving.
void SSH2Page::DoDataExchange(CDataExchange* exchange)
{
    VPropertyTreePage::DoDataExchange(exchange);
    DDX_Check(exchange, IDC_SSH2_KEEP_ALIVE, m_keepAlive);
    DDX_Text(exchange, IDC_SSH2_SHELL_ARGUMENTS, m_shellArguments);
    DDX_Text(exchange, IDC_SSH2_SHELL, m_shell);
    DDX_Text(exchange, IDC_SSH2_MOTD, m_motdPath);
    DDX_Check(exchange, IDC_SSH2_COMPRESSION, m_compression);
    VDDX_EnabledText(exchange, IDC_SSH2_COMPRESSION_LEVEL, m_compressionLevel);
    // With compression off the level edit is disabled and the user could not correct it, so its
    // range of 1 to 9 is enforced only with compression on.
    if (m_compression)
        DDV_MinMaxUInt(exchange, m_compressionLevel, kLeastLevel, kMostLevel);
    DDX_Control(exchange, IDC_SSH2_FILTERS, m_filters);
    if (!exchange->m_bSaveAndValidate)
        return;
    // Trimmed before the check, so that blanks around a program's name don't spoil the search and
    // a shell of blanks alone counts as empty.
    TrimBlanks(m_shell);
    TrimBlanks(m_shellArguments);
    ValidateShell(exchange);
    VDDV_ValidatePath(exchange, IDC_SSH2_MOTD, m_motdPath);
    m_config->m_keepAlive.Set(m_keepAlive);
    m_config->m_userShell.Set(m_shell);
    m_config->m_userShellArgs.Set(m_shellArguments);
    m_config->m_motdPath.Set(m_motdPath);
    // A stored list that already enables compression is left alone, so "zlib" survives a save with
    // the box ticked. Only a setting that enables nothing, such as "none", is replaced by the list
    // of algorithms.
    if (!m_compression)
        m_config->m_serverToClientCompressions.Set(VUnicodeString(u"none"));
    else if (!EnablesCompression(m_config->m_serverToClientCompressions.GetValue()))
        m_config->m_serverToClientCompressions.Set(
            VUnicodeString(SSH2::GetProtocolList(SSH2::GetCompressionAlgorithm, true)));
    m_config->m_compressionLevel.Set(static_cast<int>(m_compressionLevel));
    // The whole setting is rebuilt from the rows in their shown order, which is how deleted
    // filters drop out of it.
    VStringArray names;
    for (int row = 0; row < m_filters.GetItemCount(); ++row)
        names.Add(*reinterpret_cast<VUnicodeString*>(m_filters.GetItemData(row)));
    m_config->m_environmentVariableFilter.Set(names);
}

// An empty shell passes unchecked. Otherwise m_shell ends up as the full path that was found, or
// the save is broken off.
void SSH2Page::ValidateShell(CDataExchange* exchange)
{
    if (m_shell.IsEmpty())
        return;
    // As in MFC, this names the edit that gets the focus when Fail() ends the exchange.
    exchange->PrepareEditCtrl(IDC_SSH2_SHELL);
    WCHAR found[MAX_PATH + 1] = {};
    const DWORD length = SearchPathW(nullptr, m_shell, nullptr, MAX_PATH + 1, found, nullptr);
    // SearchPathW returns 0 when nothing is found and the size it needs when the buffer is too
    // small. A length above MAX_PATH therefore means that found holds no usable path.
    if (length == 0 || length > MAX_PATH)
    {
        VUnicodeString notFound(u"File not found:\n");
        notFound += m_shell;
        VMessageBox(this, notFound, MB_OK);
        exchange->Fail();
    }
    // Typing "cmd.exe" finds a path in the system directory, which differs, so the user is asked.
    // A full path that differs only in case is accepted without a question.
    if (m_shell.CompareNoCase(found) != 0)
    {
        VUnicodeString question(u"Dravik requires a full path to the command shell.\nThe path found was:\n\n");
        question += found;
        question += u"\n\nIs this path correct?";
        if (VMessageBox(this, question, MB_YESNO | MB_ICONQUESTION) != IDYES)
            exchange->Fail();
    }
    // The edit was read before this check, so it is set by hand to show the path being saved.
    m_shell = found;
    GetDlgItem(IDC_SSH2_SHELL)->SetWindowText(m_shell);
}

// Reads the box itself, since m_compression is brought up to date only by an exchange and lags
// behind a click.
void SSH2Page::UpdateCompressionEnabling()
{
    const BOOL enable = IsTicked(GetDlgItem(IDC_SSH2_COMPRESSION)) ? TRUE : FALSE;
    for (int id : {IDC_SSH2_COMPRESSION_LEVEL_LABEL, IDC_SSH2_COMPRESSION_LEVEL, IDC_SSH2_COMPRESSION_LEVEL_SPIN})
        GetDlgItem(id)->EnableWindow(enable);
}

void SSH2Page::UpdateFilterButtons()
{
    const BOOL selected = m_filters.GetNextItem(-1, LVNI_SELECTED) >= 0 ? TRUE : FALSE;
    GetDlgItem(IDC_SSH2_FILTER_EDIT)->EnableWindow(selected);
    GetDlgItem(IDC_SSH2_FILTER_DELETE)->EnableWindow(selected);
}

// The dialog returns IDOK only for a name that is neither empty nor already in a row, so nothing
// is checked again here. Cancelling leaves the page unchanged.
void SSH2Page::AddFilter()
{
    EnvVarFilterDialog dialog(u"", this);
    if (dialog.DoModal() != IDOK)
        return;
    m_filters.SelectItem(m_filters.AddItem(new VUnicodeString(dialog.m_name)));
    m_filters.Sort();
    m_filters.SetFocus();
    OnChange();
}

void SSH2Page::EditFilter()
{
    const int selected = m_filters.GetNextItem(-1, LVNI_SELECTED);
    if (selected < 0)
        return;
    // Handing over the old name makes this an edit: the dialog changes its title and doesn't take
    // the name for a duplicate of itself.
    EnvVarFilterDialog dialog(*reinterpret_cast<VUnicodeString*>(m_filters.GetItemData(selected)), this);
    if (dialog.DoModal() != IDOK)
        return;
    m_filters.SetItemData(selected, reinterpret_cast<DWORD_PTR>(new VUnicodeString(dialog.m_name)));
    m_filters.SelectItem(selected);
    m_filters.SetFocus();
    m_filters.UpdateItem(selected);
    OnChange();
}

void SSH2Page::DeleteFilter()
{
    const int selected = m_filters.GetNextItem(-1, LVNI_SELECTED);
    if (selected < 0)
        return;
    m_filters.DeleteItem(selected);
    const int count = m_filters.GetItemCount();
    // The row that moved up is selected, or the last one if the end was deleted. Of three rows,
    // deleting row 1 selects the new row 1; deleting row 2 leaves two rows and selects row 1 as
    // well.
    if (count > 0)
        m_filters.SelectItem(selected < count ? selected : count - 1);
    UpdateFilterButtons();
    OnChange();
}

// Cancelling keeps the edit's text. OnChange isn't called here: setting the text is expected to
// send EN_CHANGE, which OnCommand answers.
void SSH2Page::Browse(int editId)
{
    CWnd* edit = GetDlgItem(editId);
    VFileDialog dialog(true, nullptr, edit->GetWindowText(), 0, u"All Files (*.*)|*.*||", this);
    if (dialog.DoModal() == IDOK)
        edit->SetWindowText(dialog.GetPathName());
}

BOOL SSH2Page::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const int id = LOWORD(wParam);
    const UINT code = HIWORD(wParam);
    if (code == EN_CHANGE)
    {
        OnChange();
        return TRUE;
    }
    if (code != BN_CLICKED)
        return VPropertyTreePage::OnCommand(wParam, lParam);
    // Cases that break out of the switch count as a change at once. Those that return have
    // reported it themselves where needed, since their dialogs may be cancelled.
    switch (id)
    {
    case IDC_SSH2_SHELL_BROWSE: Browse(IDC_SSH2_SHELL); return TRUE;
    case IDC_SSH2_MOTD_BROWSE: Browse(IDC_SSH2_MOTD); return TRUE;
    case IDC_SSH2_COMPRESSION: UpdateCompressionEnabling(); break;
    // Turning keep-alives on or off is a change like any other: Apply becomes available.
    case IDC_SSH2_KEEP_ALIVE: break;
    case IDC_SSH2_FILTER_ADD: AddFilter(); return TRUE;
    case IDC_SSH2_FILTER_EDIT: EditFilter(); return TRUE;
    case IDC_SSH2_FILTER_DELETE: DeleteFilter(); return TRUE;
    default: return VPropertyTreePage::OnCommand(wParam, lParam);
    }
    OnChange();
    return TRUE;
}

BOOL SSH2Page::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    if (wParam != IDC_SSH2_FILTERS)
        return VPropertyTreePage::OnNotify(wParam, lParam, result);
    const auto* header = reinterpret_cast<const NMHDR*>(lParam);
    *result = 0;
    switch (header->code)
    {
    // Comes for a row losing the selection as well as for one gaining it, so the buttons follow
    // both.
    case LVN_ITEMCHANGED: UpdateFilterButtons(); return TRUE;
    case LVN_COLUMNCLICK: m_filters.OnColumnClick(header, result); return TRUE;
    case NM_DBLCLK:
        if (m_filters.OnItemClick(header, result))
            EditFilter();
        return TRUE;
    default: return VPropertyTreePage::OnNotify(wParam, lParam, result);
    }
}

// m_startingName keeps the name as it was, because the exchange overwrites m_name. The page is
// asked for duplicates on OK, so it must outlive the dialog.
EnvVarFilterDialog::EnvVarFilterDialog(const WCHAR* name, SSH2Page* page)
    : VDialog(IDD_ENVIRONMENT_FILTER, nullptr, page), m_name(name), m_startingName(name), m_page(page)
{
}

BOOL EnvVarFilterDialog::OnInitDialog()
{
    VDialog::OnInitDialog();
    if (!m_startingName.IsEmpty())
        SetWindowText(u"Edit Environment Variable");
    return TRUE;
}

// Changing "Path" to "PATH" passes without a search, since the row being edited would match.
// Changing it to "TEMP" is refused if another row holds "temp".
void EnvVarFilterDialog::DoDataExchange(CDataExchange* exchange)
{
    VDialog::DoDataExchange(exchange);
    DDX_Text(exchange, IDC_ENVIRONMENT_FILTER_NAME, m_name);
    if (!exchange->m_bSaveAndValidate)
        return;
    if (m_name.IsEmpty())
    {
        VMessageBox(this, u"The variable name cannot be empty.", MB_OK);
        exchange->Fail();
    }
    // Only the letters' case of the filter being edited may change.
    if (m_name.CompareNoCase(m_startingName) != 0 && m_page->HasFilter(m_name))
    {
        VMessageBox(this, u"The variable name already exists.", MB_OK);
        exchange->Fail();
    }
}
