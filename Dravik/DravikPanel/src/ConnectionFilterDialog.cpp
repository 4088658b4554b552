/*
 * Lets the user fill in one filter rule and checks it when the fields are saved. The constructor
 * takes the action and type from an edited entry, OnInitDialog takes the rest and sends it to the
 * controls. On saving, DoDataExchange reads the controls back, and GetRuleText joins the members
 * into a rule text that is tried out as an entry. The mode decides whether the port group is shown
 * and whether a port reaches the text.
 */
#include "ConnectionFilterDialog.h"

#include "AddressValidation.h"
#include "TemplateParts.h"

#include "Config/ConnectionFilterList.h"
#include "Config/FormatFilterRule.h"
#include "Mfc/Ddx.h"
#include "PanelKit/DataExchange.h"
#include "PanelKit/VMessageBox.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRadioButton>
#include <QVBoxLayout>

#include <memory>
#include <string>

namespace
{
constexpr int kMaximumCommentLength = 128;

// Both tables are indexed by ConnectionFilterDialog::Type, which is also the order of the combo
// box items. Index 2, for instance, is NetmaskType, the letter N and the network label. A type
// that is added or moved must change in all four places.
const WCHAR* const kTypeLetters[] = {u"I", u"H", u"N", u"D"};
const WCHAR* const kAddressLabels[] = {u"&IP address:", u"&Hostname:", u"Net&work:", u"Do&main:"};

template <class Widget>
Widget* WithId(Widget* control, int id)
{
    SetDlgCtrlID(control, id);
    return control;
}

void BuildConnectionFilterDialog(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* explanation = WithId(new QLabel(window), IDC_FILTER_EXPLANATION);
    explanation->setWordWrap(true);
    layout->addWidget(explanation);

    auto* action = new QGroupBox(QStringLiteral("Ac&tion"), window);
    auto* actionRow = new QHBoxLayout(action);
    // Allow stands before Deny because DDX_Radio works with the position in the group: 0 is allow,
    // 1 is deny. Qt makes radio buttons with one parent exclude each other, so this pair and the
    // port pair each need their own group box.
    actionRow->addWidget(WithId(new QRadioButton(QStringLiteral("&Allow"), action), IDC_FILTER_ALLOW));
    actionRow->addWidget(WithId(new QRadioButton(QStringLiteral("&Deny"), action), IDC_FILTER_DENY));
    layout->addWidget(action);

    auto* fields = new QGridLayout();
    auto* type = new QComboBox(window);
    type->addItems({QStringLiteral("IP address"), QStringLiteral("Hostname"), QStringLiteral("Netmask"),
                    QStringLiteral("Domain")});
    auto* typeLabel = new QLabel(QStringLiteral("&Filter type:"), window);
    typeLabel->setBuddy(type);
    fields->addWidget(typeLabel, 0, 0);
    AddControl(fields, type, IDC_FILTER_TYPE, 0, 1);
    auto* address = AddControl(fields, new QLineEdit(window), IDC_FILTER_ADDRESS, 1, 1);
    AddControl(fields, new QLabel(window), IDC_FILTER_ADDRESS_LABEL, 1, 0)->setBuddy(address);
    auto* mask = AddControl(fields, new QLineEdit(window), IDC_FILTER_MASK, 2, 1);
    AddControl(fields, new QLabel(QStringLiteral("&Mask:"), window), IDC_FILTER_MASK_LABEL, 2, 0)->setBuddy(mask);
    layout->addLayout(fields);

    auto* port = WithId(new QGroupBox(QStringLiteral("P&ort"), window), IDC_FILTER_PORT_GROUP);
    auto* portRow = new QHBoxLayout(port);
    portRow->addWidget(WithId(new QRadioButton(QStringLiteral("A&ny port"), port), IDC_FILTER_ANY_PORT));
    portRow->addWidget(WithId(new QRadioButton(QStringLiteral("&Port:"), port), IDC_FILTER_ONE_PORT));
    auto* portEdit = WithId(new QLineEdit(port), IDC_FILTER_PORT);
    portEdit->setAlignment(Qt::AlignRight);
    portRow->addWidget(portEdit);
    layout->addWidget(port);

    auto* commentRow = new QHBoxLayout();
    auto* comment = WithId(new QLineEdit(window), IDC_FILTER_COMMENT);
    auto* commentLabel = new QLabel(QStringLiteral("&Comment:"), window);
    commentLabel->setBuddy(comment);
    commentRow->addWidget(commentLabel);
    commentRow->addWidget(comment);
    layout->addLayout(commentRow);
    layout->addLayout(AddOkCancelRow(window));
}
DRAVIK_DIALOG_TEMPLATE(1009, u"%s %s Filter", WS_CAPTION, BuildConnectionFilterDialog);

// The class of the entry decides its type. An entry of none of the three classes tested counts as
// an IP address, so a new entry class needs its own test here.
int TypeOf(const ConnectionFilterListEntry* entry)
{
    if (dynamic_cast<const HostnameFilter*>(entry) != nullptr)
        return ConnectionFilterDialog::HostnameType;
    if (dynamic_cast<const NetmaskFilter*>(entry) != nullptr)
        return ConnectionFilterDialog::NetmaskType;
    if (dynamic_cast<const DomainFilter*>(entry) != nullptr)
        return ConnectionFilterDialog::DomainType;
    return ConnectionFilterDialog::IpAddressType;
}
} // namespace

// The entry is only pointed to, and OnInitDialog reads it again, so it must live at least until
// the dialog is set up. Without an entry the defaults stand: allow, IP address, any port.
ConnectionFilterDialog::ConnectionFilterDialog(int mode, const ConnectionFilterListEntry* entry, CWnd* parent)
    : VDialog(IDD_CONNECTION_FILTER, nullptr, parent), m_action(0), m_type(IpAddressType), m_portChoice(0),
      m_mode(mode), m_entry(entry)
{
    if (entry == nullptr)
        return;
    if (!entry->IsAllow())
        m_action = 1;
    m_type = TypeOf(entry);
}

BOOL ConnectionFilterDialog::OnInitDialog()
{
    VDialog::OnInitDialog();
    if (m_entry != nullptr)
    {
        const VUnicodeString& address = m_entry->GetAddress();
        if (m_type == NetmaskType)
        {
            const int slash = address.Find(u'/');
            if (slash > 0)
            {
                m_address = address.Left(static_cast<size_t>(slash));
                m_mask = address.Mid(static_cast<size_t>(slash) + 1);
            }
        }
        else
            m_address = address;
        if (m_entry->GetPort() != 0)
        {
            m_port = VUnicodeString(std::to_string(m_entry->GetPort()).c_str());
            m_portChoice = 1;
        }
        m_comment = m_entry->GetComment();
    }
    const WCHAR* verb = m_entry != nullptr ? u"Edit" : u"Add";
    // OnTypeChange reads the combo box and not m_type, so a new rule needs its first item selected
    // by now.
    if (m_entry == nullptr)
        static_cast<QComboBox*>(GetDlgItem(IDC_FILTER_TYPE)->GetWidget())->setCurrentIndex(0);
    OnTypeChange();
    const WCHAR* kind = u"Port Forward";
    if (m_mode == ConnectionFilterMode)
    {
        GetDlgItem(IDC_FILTER_EXPLANATION)
            ->SetWindowText(u"The IP address and Hostname filter types are used to control connections requests from "
                            u"individual machines.  The IP/Netmask and Domain types are used to control connections "
                            u"requests from machines included in a range of IP addresses or a domain.");
        kind = u"Connection";
        for (int id : {IDC_FILTER_PORT_GROUP, IDC_FILTER_ANY_PORT, IDC_FILTER_ONE_PORT, IDC_FILTER_PORT})
            GetDlgItem(id)->ShowWindow(SW_HIDE);
    }
    else
        GetDlgItem(IDC_FILTER_EXPLANATION)
            ->SetWindowText(u"The IP address and Hostname filter types are used to control port-forwarding requests "
                            u"to individual machines.  The IP/Netmask and Domain types are used to control "
                            u"port-forwarding requests to machines included in a range of IP addresses or a domain.");
    GetDlgItem(IDC_FILTER_PORT)->EnableWindow(m_portChoice == 1 ? TRUE : FALSE);
    CStringW caption(verb);
    caption += u" ";
    caption += kind;
    caption += u" Filter";
    SetWindowText(caption);
    // The address, mask, port and comment were put into the members after the base class had run,
    // so they are sent to the controls here.
    UpdateData(FALSE);
    return TRUE;
}

// Works from the current item of the combo box, since m_type follows it only at a data exchange.
// With nothing selected the index is -1: the label becomes empty and the mask is hidden.
void ConnectionFilterDialog::OnTypeChange()
{
    const int type = static_cast<QComboBox*>(GetDlgItem(IDC_FILTER_TYPE)->GetWidget())->currentIndex();
    GetDlgItem(IDC_FILTER_ADDRESS_LABEL)->SetWindowText(type >= 0 && type <= DomainType ? kAddressLabels[type] : u"");
    const int show = type == NetmaskType ? SW_SHOW : SW_HIDE;
    GetDlgItem(IDC_FILTER_MASK_LABEL)->ShowWindow(show);
    GetDlgItem(IDC_FILTER_MASK)->ShowWindow(show);
}

BOOL ConnectionFilterDialog::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const int id = LOWORD(wParam);
    if (id == IDC_FILTER_TYPE && HIWORD(wParam) == CBN_SELCHANGE)
    {
        OnTypeChange();
        return TRUE;
    }
    if ((id == IDC_FILTER_ANY_PORT || id == IDC_FILTER_ONE_PORT) && HIWORD(wParam) == BN_CLICKED)
    {
        // m_portChoice still holds the earlier choice when the click arrives, so the id of the
        // clicked button decides.
        GetDlgItem(IDC_FILTER_PORT)->EnableWindow(id == IDC_FILTER_ONE_PORT ? TRUE : FALSE);
        return TRUE;
    }
    return VDialog::OnCommand(wParam, lParam);
}

void ConnectionFilterDialog::DoDataExchange(CDataExchange* exchange)
{
    VDialog::DoDataExchange(exchange);
    DDX_Radio(exchange, IDC_FILTER_ALLOW, m_action);
    // The type has to be read before the address and mask, because the checks on them depend on
    // m_type.
    DDX_CBIndex(exchange, IDC_FILTER_TYPE, m_type);
    DDX_Radio(exchange, IDC_FILTER_ANY_PORT, m_portChoice);
    DDX_Text(exchange, IDC_FILTER_PORT, m_port);
    DDX_Text(exchange, IDC_FILTER_COMMENT, m_comment);
    DDV_MaxChars(exchange, CStringW(static_cast<const WCHAR*>(m_comment)), kMaximumCommentLength);
    DDX_Text(exchange, IDC_FILTER_ADDRESS, m_address);
    if (m_type == IpAddressType || m_type == NetmaskType)
        ValidateNumericAddress(exchange, m_address);
    // For other types m_mask keeps what it had, and GetRuleText leaves it out.
    if (m_type == NetmaskType)
    {
        DDX_Text(exchange, IDC_FILTER_MASK, m_mask);
        ValidateAddressAndMask(exchange, m_address, m_mask);
    }
    if (!exchange->m_bSaveAndValidate)
        return;
    // Host names, domains and the port text have had no check of their own above, so a trial entry
    // is made from the whole rule. It is deleted on return; only its validity matters here.
    const std::unique_ptr<ConnectionFilterListEntry> made(ConnectionFilterListEntry::Create(GetRuleText()));
    if (made == nullptr || !made->IsValid())
    {
        VMessageBox(this, u"The filter is not valid.", MB_OK);
        exchange->Fail();
    }
}

VUnicodeString ConnectionFilterDialog::GetRuleText() const
{
    // Keeps the index within kTypeLetters even when no combo box item was selected.
    const int type = m_type >= 0 && m_type <= DomainType ? m_type : IpAddressType;
    VUnicodeString address = m_address;
    if (type == NetmaskType)
    {
        address += u'/';
        address += m_mask;
    }
    // Connection rules have no port: their group is hidden, whatever an edited rule held.
    const bool onePort = m_mode != ConnectionFilterMode && m_portChoice == 1;
    VUnicodeString rule;
    FormatFilterRule(rule, kTypeLetters[type], m_action == 1 ? u"deny" : u"allow", address,
                     onePort ? static_cast<const WCHAR*>(m_port) : u"0", m_comment);
    return rule;
}
