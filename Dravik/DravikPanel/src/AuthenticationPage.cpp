/*
 * Shows the server's authentication settings and writes them back. The constructor copies the
 * configuration into members, OnInitDialog fills the controls that the template builder made, and
 * a saving DoDataExchange checks the input before storing it. Between the configuration's two
 * lists of method names and the check list on screen stand the rows of m_methods, with one allow
 * and one require flag each. Names that match no row are carried alongside, so a save does not
 * lose them. The require flag of the publickey row governs the password-only options, which are
 * brought into line after each change in the list and again at a save.
 */
#include "AuthenticationPage.h"

#include "DravikPanelMessages.h"
#include "TemplateParts.h"

#include "Config/CorvaneConfig.h"
#include "IO/VReportMessageParams.h"
#include "Mfc/CSpinButtonCtrl.h"
#include "Mfc/Ddx.h"
#include "Mfc/WindowLayout.h"
#include "PanelKit/DataExchange.h"
#include "PanelKit/PathHelpers.h"
#include "PanelKit/VMessageBox.h"

#include <QCheckBox>
#include <QFontMetrics>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>
#include <iterator>

namespace
{
// OnInitDialog hands these limits to the up-down controls and DoDataExchange checks typed text
// against the same ones, so both places stay in step. The lower bounds 1 for the retries and 0 for
// the password-only count are written out in both places.
constexpr unsigned int kMostRetries = 20;
constexpr int kLeastTimeout = 30;
constexpr int kMostTimeout = 600;
constexpr unsigned int kMostPasswordOnly = 100;
// The copy into m_methods and the loop in OnMethodChecked both run over this count. The frame
// height in BuildAuthenticationPage has its own 5, which must grow with it when a method is added.
constexpr int kMethodRows = 5;

// The method name is what is matched against the configuration's lists and written back to them;
// the display text is only shown. A publickey row has to be present, because IsPublicKeyRequired
// follows the pointer to it without a test. The flags are 0 here and get their values in the
// page's own copy.
const AuthenticationPage::MethodData kMethodTable[kMethodRows] = {
    {u" Password", "password", 0, 0},
    {u" Public Key", "publickey", 0, 0},
    {u" GSSAPI (with mic)", "gssapi-with-mic", 0, 0},
    {u" GSSAPI (key exchange)", "gssapi-keyex", 0, 0},
    {u" RADIUS (keyboard-interactive)", "keyboard-interactive", 0, 0},
};

// The check list's change callback has no argument: it reaches the one page of the process through this.
AuthenticationPage* g_authenticationPage = nullptr;

bool IsMethod(const AuthenticationPage::MethodData& row, const VUnicodeString& name)
{
    // The table's names are narrow and the configuration's are wide, so the row's name is
    // converted before the two are compared.
    return name == VUnicodeString(row.methodName);
}

QLabel* AddLabel(QGridLayout* grid, QWidget* parent, const char* text, int id, int row, int column, int span = 1)
{
    auto* label = new QLabel(QString::fromUtf8(text), parent);
    // An id of 0 means the page never has to find the label again, as with "seconds"; the others
    // are looked up with GetDlgItem or form part of the template's numbering.
    if (id != 0)
        SetDlgCtrlID(label, id);
    grid->addWidget(label, row, column, 1, span);
    return label;
}

// A number's edit with its up-down control beside it, in one cell of the grid.
QLineEdit* AddNumber(QGridLayout* grid, QWidget* parent, int editId, int spinId, int row, int column)
{
    auto* edit = new QLineEdit(parent);
    SetDlgCtrlID(edit, editId);
    // The up-down control is made for an existing edit, so the edit comes first. Both get an id of
    // their own because the page enables and disables them as two separate windows.
    QWidget* spin = CSpinButtonCtrl::CreateSpinButton(parent, edit);
    SetDlgCtrlID(spin, spinId);
    auto* cell = new QHBoxLayout();
    cell->setSpacing(0);
    cell->addWidget(edit);
    cell->addWidget(spin);
    grid->addLayout(cell, row, column);
    return edit;
}

// Lays out the controls and gives them their ids but no values: those arrive with the data
// exchange and OnInitDialog. In the first group's grid, rows 0 and 1 hold the limits, row 2 the
// column headings, and row 3 stays free for the check list.
void BuildAuthenticationPage(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* authentication = new QGroupBox(QStringLiteral("&Authentication"), window);
    auto* grid = new QGridLayout(authentication);
    AddControl(grid, new QCheckBox(QStringLiteral("&Limit failed attempts to"), authentication), IDC_AUTH_LIMIT_CHECK,
               0, 0);
    AddNumber(grid, authentication, IDC_AUTH_LIMIT, IDC_AUTH_LIMIT_SPIN, 0, 1);
    AddControl(grid, new QCheckBox(QStringLiteral("&Timeout authentication after "), authentication),
               IDC_AUTH_TIMEOUT_CHECK, 1, 0);
    AddNumber(grid, authentication, IDC_AUTH_TIMEOUT, IDC_AUTH_TIMEOUT_SPIN, 1, 1);
    AddLabel(grid, authentication, "seconds", 0, 1, 2);
    AddLabel(grid, authentication, "&Method", IDC_AUTH_METHOD_LABEL, 2, 0);
    AddLabel(grid, authentication, "Allow", IDC_AUTH_ALLOW_LABEL, 2, 1)->setAlignment(Qt::AlignCenter);
    AddLabel(grid, authentication, "Require", IDC_AUTH_REQUIRE_LABEL, 2, 2)->setAlignment(Qt::AlignCenter);
    // The check list takes the frame's place, five rows high; the page puts it into the grid's row 3 once made.
    auto* frame = new QFrame(authentication);
    // Five rows of at least 16 pixels and 4 more pixels: a font 14 high gives 5 * 16 + 4 = 84, a
    // font 20 high gives 5 * 20 + 4 = 104.
    frame->setFixedHeight(5 * std::max(16, QFontMetrics(frame->font()).height()) + 4);
    SetDlgCtrlID(frame, IDC_AUTH_METHODS);
    // The check columns keep the places they take at creation: the space the page gains goes to the right.
    grid->setColumnStretch(3, 1);
    layout->addWidget(authentication);

    auto* keys = new QGroupBox(QStringLiteral("P&ublic key folder"), window);
    SetDlgCtrlID(keys, IDC_AUTH_KEY_FOLDER_GROUP);
    auto* keyGrid = new QGridLayout(keys);
    AddLabel(keyGrid, keys, "Per user &folder:", IDC_AUTH_USER_FOLDER_LABEL, 0, 0)
        ->setBuddy(AddControl(keyGrid, new QLineEdit(keys), IDC_AUTH_USER_FOLDER, 0, 1, 2));
    AddControl(keyGrid, new QPushButton(QStringLiteral("..."), keys), IDC_AUTH_USER_FOLDER_BROWSE, 0, 3);
    AddLabel(keyGrid, keys, "&Common folder:", IDC_AUTH_COMMON_FOLDER_LABEL, 1, 0)
        ->setBuddy(AddControl(keyGrid, new QLineEdit(keys), IDC_AUTH_COMMON_FOLDER, 1, 1, 2));
    AddControl(keyGrid, new QPushButton(QStringLiteral("..."), keys), IDC_AUTH_COMMON_FOLDER_BROWSE, 1, 3);
    AddControl(keyGrid, new QCheckBox(QStringLiteral("Use &Kerberos protocol transition"), keys), IDC_AUTH_KERBEROS,
               2, 0, 4);
    AddLabel(keyGrid, keys,
             "You can allow the user to initially authenticate with only a password (e.g., to upload public keys).",
             IDC_AUTH_PASSWORD_ONLY_TEXT, 3, 0, 4)
        ->setWordWrap(true);
    AddControl(keyGrid, new QCheckBox(QStringLiteral("Allo&w"), keys), IDC_AUTH_PASSWORD_ONLY_CHECK, 4, 0);
    AddNumber(keyGrid, keys, IDC_AUTH_PASSWORD_ONLY, IDC_AUTH_PASSWORD_ONLY_SPIN, 4, 1);
    AddLabel(keyGrid, keys, "authentications using password", IDC_AUTH_PASSWORD_ONLY_LABEL, 4, 2, 2);
    AddControl(keyGrid,
               new QCheckBox(QStringLiteral("Allow for &public key files to be saved automatically after successful "
                                            "password authentication"),
                             keys),
               IDC_AUTH_AUTOMATIC_KEY_SAVING, 5, 0, 4);
    layout->addWidget(keys);
    layout->addStretch();
}
// 1006 is the value of IDD_AUTHENTICATION_PAGE, which the constructor passes to the base class;
// the two must stay equal for the page to get this template.
DRAVIK_DIALOG_TEMPLATE(1006, u"Authentication\nAuthentication Options", WS_CHILD, BuildAuthenticationPage);
} // namespace

// The page lets only one of the two password-only choices be ticked. If the configuration has both
// switched on, automatic key saving wins: m_automaticKeySaving starts as true and m_passwordOnly
// as false, and the next save stores them that way.
AuthenticationPage::AuthenticationPage(CorvaneConfig* config)
    : VPropertyTreePage(IDD_AUTHENTICATION_PAGE), m_config(config), m_methods(kMethodTable, kMethodTable + kMethodRows),
      m_limitRetries(config->m_limitAuthenticationRetries.GetValue()),
      m_maximumRetries(static_cast<unsigned int>(config->m_maximumAuthenticationRetries.GetValue())),
      m_useTimeout(config->m_useAuthenticationTimeout.GetValue()),
      m_timeout(config->m_authenticationTimeout.GetValue()), m_perUserFolder(config->m_publicKeyFolder.GetValue()),
      m_commonFolder(config->m_commonPublicKeyFolder.GetValue()),
      m_passwordOnly(config->m_allowPasswordOnly.GetValue() && !config->m_allowAutomaticPublicKeySaving.GetValue()),
      m_maximumPasswordOnly(static_cast<unsigned int>(config->m_maximumPasswordOnlyAttempts.GetValue())),
      m_automaticKeySaving(config->m_allowAutomaticPublicKeySaving.GetValue()),
      m_kerberos(config->m_useKerberosProtocolTransition.GetValue())
{
    g_authenticationPage = this;
    // The pointer goes into the vector's own storage, so m_methods must not grow, shrink or be
    // assigned anew after this. ApplyMethodLists therefore changes the flags in place.
    for (MethodData& row : m_methods)
        if (IsMethod(row, VUnicodeString(u"publickey")))
            m_publicKeyRow = &row;
    ApplyMethodLists(config->m_authenticationsAllowed.GetValue(), config->m_authenticationsRequired.GetValue());
}

void AuthenticationPage::ApplyMethodLists(const VStringArray& allowed, const VStringArray& required)
{
    // Everything from an earlier call is cleared first, so the lists replace the page's state and
    // do not add to it.
    m_unlistedAllowed.RemoveAll();
    m_unlistedRequired.RemoveAll();
    for (MethodData& row : m_methods)
        row.allow = row.require = 0;
    // The pointer to member selects the flag to set, so one loop serves both lists and the two
    // cannot come to treat unknown names differently.
    const auto apply = [this](const VStringArray& names, BYTE MethodData::*flag, VStringArray& unlisted) {
        for (size_t i = 0; i < names.GetCount(); ++i)
        {
            auto row = std::find_if(m_methods.begin(), m_methods.end(),
                                    [&](const MethodData& method) { return IsMethod(method, names[i]); });
            // With the names "publickey" and "hostbased", the first sets the flag of its row and
            // the second, which the table lacks, goes to the unlisted names. A name given twice
            // sets its flag once, while an unknown one given twice is kept twice.
            if (row != m_methods.end())
                (*row).*flag = 1;
            else
                unlisted.Add(names[i]);
        }
    };
    apply(allowed, &MethodData::allow, m_unlistedAllowed);
    apply(required, &MethodData::require, m_unlistedRequired);
}

void AuthenticationPage::ReadMethodLists(VStringArray& allowed, VStringArray& required) const
{
    const auto read = [this](VStringArray& names, BYTE MethodData::*flag, const VStringArray& unlisted) {
        // The target is emptied before it is filled, so the configuration's own arrays can be
        // passed in. The order may change on the way: "publickey", "hostbased", "password" comes
        // back as "password", "publickey", "hostbased".
        names.RemoveAll();
        for (const MethodData& row : m_methods)
            if (row.*flag != 0)
                names.Add(VUnicodeString(row.methodName));
        for (size_t i = 0; i < unlisted.GetCount(); ++i)
            names.Add(unlisted[i]);
    };
    read(allowed, &MethodData::allow, m_unlistedAllowed);
    read(required, &MethodData::require, m_unlistedRequired);
}

BOOL AuthenticationPage::OnInitDialog()
{
    VPropertyTreePage::OnInitDialog();
    m_methodList.SetRadioStyle(false);
    // The callback is a static function without an argument, hence the way back to the page
    // through g_authenticationPage, which the constructor has set by now.
    m_methodList.Create(0, this, IDC_AUTH_METHODS, &AuthenticationPage::OnMethodsChanged);
    // The group box is reached through a label known to lie in it, as the builder hands out no
    // pointers. The list then fills row 3 across all four columns, the last of which takes the
    // spare width.
    QWidget* group = GetDlgItem(IDC_AUTH_METHOD_LABEL)->GetWidget()->parentWidget();
    static_cast<QGridLayout*>(group->layout())->addWidget(m_methodList.GetWidget(), 3, 0, 1, 4);
    // The column heading's key moves the focus into the list.
    qobject_cast<QLabel*>(GetDlgItem(IDC_AUTH_METHOD_LABEL)->GetWidget())->setBuddy(m_methodList.GetWidget());
    const struct
    {
        int id;
        int lower;
        int upper;
    } spins[] = {{IDC_AUTH_LIMIT_SPIN, 1, static_cast<int>(kMostRetries)},
                 {IDC_AUTH_TIMEOUT_SPIN, kLeastTimeout, kMostTimeout},
                 {IDC_AUTH_PASSWORD_ONLY_SPIN, 0, static_cast<int>(kMostPasswordOnly)}};
    // The order of the table above is that of m_spins: limit, time-out, password-only count. It
    // must have no more entries than that array has elements.
    for (size_t i = 0; i < std::size(spins); ++i)
    {
        m_spins[i].Attach(FindDlgItem(GetWidget(), spins[i].id));
        m_spins[i].SetRange32(spins[i].lower, spins[i].upper);
    }
    // Each check column stands centred under its label.
    PlaceBeforeShowing(m_methodList.GetWidget());
    QWidget* list = m_methodList.GetWidget();
    for (int label : {IDC_AUTH_ALLOW_LABEL, IDC_AUTH_REQUIRE_LABEL})
    {
        const QWidget* caption = GetDlgItem(label)->GetWidget();
        // Both positions are taken relative to the page, so their difference is the caption's
        // offset inside the list. With the caption at 200, the list at 20, a caption 60 wide and a
        // check 16 wide, the column starts at 180 + (60 - 16) / 2 = 202.
        const int left = caption->mapTo(GetWidget(), QPoint(0, 0)).x() - list->mapTo(GetWidget(), QPoint(0, 0)).x();
        m_methodList.AddCheckColumn(left + (caption->width() - m_methodList.GetCheckWidth()) / 2);
    }
    // Items are added in row order, and OnMethodChecked uses the same number for the list item and
    // the element of m_methods, so the list must not be sorted. Check column 0 is Allow and column
    // 1 is Require, in the order the columns were added.
    for (const MethodData& row : m_methods)
    {
        const int item = m_methodList.AddItem(row.displayText);
        m_methodList.SetCheckState(item, 0, row.allow);
        m_methodList.SetCheckState(item, 1, row.require);
    }
    // The members still hold the configuration's values here, so they decide the first state;
    // later clicks go through EnableWithCheck.
    for (int id : {IDC_AUTH_LIMIT, IDC_AUTH_LIMIT_SPIN})
        GetDlgItem(id)->EnableWindow(m_limitRetries ? TRUE : FALSE);
    for (int id : {IDC_AUTH_TIMEOUT, IDC_AUTH_TIMEOUT_SPIN})
        GetDlgItem(id)->EnableWindow(m_useTimeout ? TRUE : FALSE);
    UpdatePasswordOnlyOptions(IsPublicKeyRequired());
    return TRUE;
}

void AuthenticationPage::UpdatePasswordOnlyOptions(bool enable)
{
    for (int id : {IDC_AUTH_PASSWORD_ONLY_TEXT, IDC_AUTH_PASSWORD_ONLY_CHECK, IDC_AUTH_AUTOMATIC_KEY_SAVING,
                   IDC_AUTH_PASSWORD_ONLY, IDC_AUTH_PASSWORD_ONLY_SPIN, IDC_AUTH_PASSWORD_ONLY_LABEL})
        GetDlgItem(id)->EnableWindow(enable ? TRUE : FALSE);
    // When the options are switched off, both boxes are also cleared, so a save stores false for
    // them and not a choice that is greyed out. The count's text is left as it is. When they are
    // switched on, nothing is ticked for the user.
    if (enable)
        return;
    for (int id : {IDC_AUTH_PASSWORD_ONLY_CHECK, IDC_AUTH_AUTOMATIC_KEY_SAVING})
        qobject_cast<QCheckBox*>(GetDlgItem(id)->GetWidget())->setChecked(false);
}

void AuthenticationPage::OnMethodsChanged()
{
    g_authenticationPage->OnMethodChecked();
}

void AuthenticationPage::OnMethodChecked()
{
    // Every row is read again, since the callback does not say which one changed. Require is
    // looked at before the flags are copied: ticking Require on a row without Allow gives allow =
    // 1 and require = 1. Clearing Allow on a required row brings the tick straight back.
    for (int row = 0; row < kMethodRows; ++row)
    {
        // A required method is always allowed too.
        if (m_methodList.GetCheckState(row, 1) != 0)
            m_methodList.SetCheckState(row, 0, 1);
        m_methods[static_cast<size_t>(row)].allow = static_cast<BYTE>(m_methodList.GetCheckState(row, 0) != 0);
        m_methods[static_cast<size_t>(row)].require = static_cast<BYTE>(m_methodList.GetCheckState(row, 1) != 0);
    }
    m_methodList.GetWidget()->update();
    // Runs after the flags are copied, because IsPublicKeyRequired reads the row and not the check
    // list.
    UpdatePasswordOnlyOptions(IsPublicKeyRequired());
    OnChange();
}

// Runs in both directions: loading fills the controls from the members, saving fills the members,
// checks them and passes them on to the configuration. The checks count on Fail not returning, as
// in MFC, where it throws.
void AuthenticationPage::DoDataExchange(CDataExchange* exchange)
{
    VPropertyTreePage::DoDataExchange(exchange);
    DDX_Check(exchange, IDC_AUTH_LIMIT_CHECK, m_limitRetries);
    VDDX_EnabledText(exchange, IDC_AUTH_LIMIT, m_maximumRetries);
    // A range counts only while its switch is on, so a leftover number behind a cleared box does
    // not stop a save. The switch is exchanged first, so that this test sees its new value.
    if (m_limitRetries)
        DDV_MinMaxUInt(exchange, m_maximumRetries, 1, kMostRetries);
    DDX_Check(exchange, IDC_AUTH_TIMEOUT_CHECK, m_useTimeout);
    VDDX_EnabledText(exchange, IDC_AUTH_TIMEOUT, m_timeout);
    if (m_useTimeout)
        DDV_MinMaxInt(exchange, m_timeout, kLeastTimeout, kMostTimeout);
    DDX_Check(exchange, IDC_AUTH_PASSWORD_ONLY_CHECK, m_passwordOnly);
    DDX_Check(exchange, IDC_AUTH_AUTOMATIC_KEY_SAVING, m_automaticKeySaving);
    VDDX_EnabledText(exchange, IDC_AUTH_PASSWORD_ONLY, m_maximumPasswordOnly);
    if (m_passwordOnly)
        DDV_MinMaxUInt(exchange, m_maximumPasswordOnly, 0, kMostPasswordOnly);
    DDX_Text(exchange, IDC_AUTH_USER_FOLDER, m_perUserFolder);
    // The folder needs the literal %USER% somewhere in it, or all users would share one place for
    // their keys: "/srv/keys/%USER%" passes and "/srv/keys" is refused. The common folder is meant
    // to be shared and has no such check.
    if (exchange->m_bSaveAndValidate && m_perUserFolder.Find(u"%USER%") < 0)
    {
        VReportMessageParams withoutUser(MSG_PANEL_PUBLIC_KEY_PATH_WITHOUT_USER);
        VMessageBox(this, &withoutUser, MB_OK);
        exchange->Fail();
    }
    DDX_Text(exchange, IDC_AUTH_COMMON_FOLDER, m_commonFolder);
    DDX_Check(exchange, IDC_AUTH_KERBEROS, m_kerberos);
    if (!exchange->m_bSaveAndValidate)
        return;
    // The number ranges and the per-user folder have been checked by now, so a failure there
    // leaves the configuration as it was. A number is stored only with its switch on; otherwise
    // the configuration keeps its earlier number for when the switch is turned on again.
    m_config->m_limitAuthenticationRetries.Set(m_limitRetries);
    if (m_limitRetries)
        m_config->m_maximumAuthenticationRetries.Set(static_cast<int>(m_maximumRetries));
    m_config->m_useAuthenticationTimeout.Set(m_useTimeout);
    if (m_useTimeout)
        m_config->m_authenticationTimeout.Set(m_timeout);
    m_config->m_publicKeyFolder.Set(m_perUserFolder);
    m_config->m_commonPublicKeyFolder.Set(m_commonFolder);
    m_config->m_allowPasswordOnly.Set(m_passwordOnly);
    if (m_passwordOnly)
        m_config->m_maximumPasswordOnlyAttempts.Set(static_cast<int>(m_maximumPasswordOnly));
    m_config->m_allowAutomaticPublicKeySaving.Set(m_automaticKeySaving);
    // The flags come from the check list by way of OnMethodChecked, so no control is read here.
    // The lists are rebuilt directly in the configuration's arrays.
    ReadMethodLists(m_config->m_authenticationsAllowed.GetValue(), m_config->m_authenticationsRequired.GetValue());
    // Names without a row count as well: a configuration that allows only such a method passes
    // although no row is ticked.
    if (m_config->m_authenticationsAllowed.GetValue().GetCount() == 0)
    {
        // Makes the check list the control that the failure refers to; otherwise it would still be
        // the one exchanged last.
        exchange->PrepareCtrl(IDC_AUTH_METHODS);
        VReportMessageParams noneAllowed(MSG_PANEL_NO_AUTHENTICATION_ALLOWED);
        VMessageBox(this, &noneAllowed, MB_OK);
        exchange->Fail();
    }
    // Comes after the test above, so it is not reached with an empty list of allowed methods.
    m_config->RefreshAuthenticationMethods();
    UpdatePasswordOnlyOptions(IsPublicKeyRequired());
    m_config->m_useKerberosProtocolTransition.Set(m_kerberos);
}

void AuthenticationPage::EnableWithCheck(int checkId, int editId, int spinId)
{
    // Reads the box itself, because m_limitRetries and m_useTimeout do not change before the next
    // data exchange.
    const bool ticked = qobject_cast<QCheckBox*>(GetDlgItem(checkId)->GetWidget())->isChecked();
    for (int id : {editId, spinId})
        GetDlgItem(id)->EnableWindow(ticked ? TRUE : FALSE);
}

void AuthenticationPage::BrowseKeyFolder(int editId, bool perUser)
{
    VUnicodeString folder(GetDlgItem(editId)->GetWindowText().GetString());
    // Cancelling leaves the edit and the page's changed state alone. The edit's present text goes
    // in as the starting folder and comes back replaced by the choice, so for users' keys
    // "/srv/keys" ends up as "/srv/keys/%USER%".
    if (!BrowseForLocalFolder(this, u"Select a folder for Dravik public key files:", folder))
        return;
    // A folder chosen for the users' keys gets each user's own folder below it.
    if (perUser && !folder.IsEmpty() && folder[folder.GetLength() - 1] != u'/')
        folder += u"/%USER%";
    GetDlgItem(editId)->SetWindowText(folder);
    OnChange();
}

BOOL AuthenticationPage::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const int id = LOWORD(wParam);
    const UINT code = HIWORD(wParam);
    // Any edit of the page marks it as changed, whichever id it has; the text itself is read at
    // the next exchange.
    if (code == EN_CHANGE)
    {
        OnChange();
        return TRUE;
    }
    if (code != BN_CLICKED)
        return VPropertyTreePage::OnCommand(wParam, lParam);
    switch (id)
    {
    case IDC_AUTH_LIMIT_CHECK: EnableWithCheck(IDC_AUTH_LIMIT_CHECK, IDC_AUTH_LIMIT, IDC_AUTH_LIMIT_SPIN); break;
    case IDC_AUTH_TIMEOUT_CHECK:
        EnableWithCheck(IDC_AUTH_TIMEOUT_CHECK, IDC_AUTH_TIMEOUT, IDC_AUTH_TIMEOUT_SPIN);
        break;
    // The two password-only choices exclude each other, so a click on either clears the other.
    // Both may be off. The count's edit does not follow this box: it is enabled together with the
    // whole group by UpdatePasswordOnlyOptions.
    case IDC_AUTH_PASSWORD_ONLY_CHECK:
        qobject_cast<QCheckBox*>(GetDlgItem(IDC_AUTH_AUTOMATIC_KEY_SAVING)->GetWidget())->setChecked(false);
        break;
    case IDC_AUTH_AUTOMATIC_KEY_SAVING:
        qobject_cast<QCheckBox*>(GetDlgItem(IDC_AUTH_PASSWORD_ONLY_CHECK)->GetWidget())->setChecked(false);
        break;
    // Returns without reaching the OnChange below, because BrowseKeyFolder marks the page itself,
    // and only when a folder was chosen.
    case IDC_AUTH_USER_FOLDER_BROWSE: BrowseKeyFolder(IDC_AUTH_USER_FOLDER, true); return TRUE;
    case IDC_AUTH_COMMON_FOLDER_BROWSE: BrowseKeyFolder(IDC_AUTH_COMMON_FOLDER, false); return TRUE;
    case IDC_AUTH_KERBEROS: break;
    default: return VPropertyTreePage::OnCommand(wParam, lParam);
    }
    OnChange();
    return TRUE;
}
