/*
 * Lets the user edit the settings of the RADIUS client and writes them back to the CorvaneConfig
 * record. The constructor copies the settings into members, OnInitDialog gives the controls their
 * ranges and current choice, and DoDataExchange moves the members to and from the fields. When
 * saving, it checks the fields and then stores them in the record. OnCommand reports each edit
 * through OnChange. The stored secret is not copied: m_secretPlaceholder supplies a text in its
 * place and tells later whether a new one was typed.
 */
#include "RadiusPage.h"

#include "AddressValidation.h"

#include "Config/CorvaneConfig.h"
#include "IO/IInternetAddress.h"
#include "Mfc/Ddx.h"
#include "PanelKit/DataExchange.h"
#include "PanelKit/VMessageBox.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

namespace
{
// Both limits are allowed values.
struct SpinRange
{
    int spin;
    int lower;
    int upper;
};

// These limits repeat those of the DDV_MinMaxUInt calls in DoDataExchange, which check the number
// when it is saved. Change both together, or the arrows and the check will disagree.
constexpr SpinRange kSpinRanges[4] = {{IDC_RADIUS_NAS_PORT_SPIN, 0, 65535},
                                      {IDC_RADIUS_SERVER_PORT_SPIN, 0, 65535},
                                      {IDC_RADIUS_RETRIES_SPIN, 0, 100},
                                      {IDC_RADIUS_TIMEOUT_SPIN, 1, 100}};

void BuildRadiusPage(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* options = new QGroupBox(QStringLiteral("RADIUS options"), window);
    auto* grid = new QGridLayout(options);
    int row = 0;
    // Puts one labelled field into the next grid row. The counter is captured by reference, so the
    // order of the calls is the order on the page. The label is returned so that a caller can
    // change its buddy or give it an id.
    auto addRow = [&](const char* label, QWidget* field, QWidget* after = nullptr) {
        auto* text = new QLabel(QString::fromUtf8(label), options);
        text->setBuddy(field);
        grid->addWidget(text, row, 0);
        grid->addWidget(field, row, 1);
        if (after != nullptr)
            grid->addWidget(after, row, 2);
        ++row;
        return text;
    };
    auto* order = new QComboBox(options);
    // The position of an item is the number kept in the settings: 0 is Windows then RADIUS, 1 is
    // RADIUS then Windows, 2 is RADIUS only. Reordering the items would change the meaning of
    // stored settings.
    order->addItems({QStringLiteral("Windows, RADIUS"), QStringLiteral("RADIUS, Windows"), QStringLiteral("RADIUS only")});
    SetDlgCtrlID(order, IDC_RADIUS_ORDER);
    addRow("A&uthentication order:", order);
    auto edit = [options](int id, bool number) {
        auto* field = new QLineEdit(options);
        SetDlgCtrlID(field, id);
        if (number)
            field->setAlignment(Qt::AlignRight);
        return field;
    };
    auto* secret = edit(IDC_RADIUS_SECRET, false);
    secret->setEchoMode(QLineEdit::Password);
    addRow("&Shared secret:", secret);
    addRow("NAS a&ddress:", edit(IDC_RADIUS_NAS_ADDRESS, false));
    // The edit and its arrows share one box, which fills a single grid cell.
    auto numberRow = [&](const char* label, int id, int spinId, const char* unit) {
        auto* field = edit(id, true);
        auto* box = new QWidget(options);
        auto* line = new QHBoxLayout(box);
        line->setContentsMargins(0, 0, 0, 0);
        line->addWidget(field);
        QWidget* spin = CSpinButtonCtrl::CreateSpinButton(box, field);
        SetDlgCtrlID(spin, spinId);
        line->addWidget(spin);
        QLabel* text = addRow(label, box, unit != nullptr ? new QLabel(QString::fromUtf8(unit), options) : nullptr);
        // addRow made the box the buddy of the label. The label's shortcut key has to reach the
        // edit inside it.
        text->setBuddy(field);
        return text;
    };
    numberRow("NAS p&ort:", IDC_RADIUS_NAS_PORT, IDC_RADIUS_NAS_PORT_SPIN, nullptr);
    addRow("Server &address:", edit(IDC_RADIUS_SERVER_ADDRESS, false));
    numberRow("Server &port:", IDC_RADIUS_SERVER_PORT, IDC_RADIUS_SERVER_PORT_SPIN, nullptr);
    numberRow("Number of &retries:", IDC_RADIUS_RETRIES, IDC_RADIUS_RETRIES_SPIN, nullptr);
    SetDlgCtrlID(numberRow("Retry &timeout:", IDC_RADIUS_TIMEOUT, IDC_RADIUS_TIMEOUT_SPIN, "seconds"),
                 IDC_RADIUS_TIMEOUT_LABEL);
    layout->addWidget(options);
    layout->addStretch();
}
DRAVIK_DIALOG_TEMPLATE(1035, u"RADIUS\nRADIUS Options", WS_CHILD, BuildRadiusPage);

// The RADIUS client carries at most 256 bytes of secret: a longer one would leave RADIUS off at the next reload.
void DDV_SecretLength(CDataExchange* exchange, const VUnicodeString& secret)
{
    constexpr int kMaximumSecretBytes = 256;
    // The limit applies to the length of the converted VString, not to the characters typed: 256
    // passes and 257 fails. Nothing is checked while the page is being filled.
    if (!exchange->m_bSaveAndValidate || VString(secret).GetLength() <= kMaximumSecretBytes)
        return;
    VMessageBox(exchange->m_pDlgWnd, u"The shared secret must not be longer than 256 bytes.", MB_OK);
    exchange->Fail();
}
} // namespace

void DDV_NumericAddress(CDataExchange* exchange, const VUnicodeString& address)
{
    // The direction of the exchange is not tested here; it is left to ValidateNumericAddress,
    // which gets the exchange.
    if (!address.IsEmpty())
        ValidateNumericAddress(exchange, address);
}

RadiusPage::RadiusPage(CorvaneConfig* config)
    : VPropertyTreePage(IDD_RADIUS_PAGE), m_config(config),
      m_authenticationOrder(static_cast<int>(config->m_radiusAuthenticationOrder.GetValue())),
      m_nasAddress(config->m_radiusNasAddress.GetValue()), m_nasPort(config->m_radiusNasPort.GetValue()),
      m_serverAddress(config->m_radiusServerAddress.GetValue()),
      m_serverPort(static_cast<UINT>(config->m_radiusServerPort.GetValue())),
      m_retries(static_cast<UINT>(config->m_radiusRetries.GetValue())),
      m_timeout(static_cast<UINT>(config->m_radiusTimeout.GetValue())),
      m_secretPlaceholder(!config->m_radiusSharedSecret.GetValue().IsEmpty())
{
    // Members are initialised in the order of their declaration, and m_secretPlaceholder comes
    // after m_sharedSecret. The text can therefore only be fetched here, once the placeholder
    // exists.
    m_sharedSecret = m_secretPlaceholder.InitialText();
}

BOOL RadiusPage::OnInitDialog()
{
    VPropertyTreePage::OnInitDialog();
    // The count must match both kSpinRanges and m_spins.
    for (size_t i = 0; i < 4; ++i)
    {
        m_spins[i].Attach(FindDlgItem(GetWidget(), kSpinRanges[i].spin));
        m_spins[i].SetRange32(kSpinRanges[i].lower, kSpinRanges[i].upper);
    }
    if (auto* order = qobject_cast<QComboBox*>(FindDlgItem(GetWidget(), IDC_RADIUS_ORDER)))
        order->setCurrentIndex(m_authenticationOrder);
    m_secretEdit.SubclassDlgItem(IDC_RADIUS_SECRET, this);
    m_secretPlaceholder.Watch(this, {IDC_RADIUS_SECRET});
    return TRUE;
}

void RadiusPage::DoDataExchange(CDataExchange* exchange)
{
    VPropertyTreePage::DoDataExchange(exchange);
    DDX_CBIndex(exchange, IDC_RADIUS_ORDER, m_authenticationOrder);
    DDX_Text(exchange, IDC_RADIUS_SECRET, m_sharedSecret);
    // An untouched field holds only the placeholder's text, which is no secret and so is not
    // measured.
    if (!m_secretPlaceholder.IsUnchanged())
        DDV_SecretLength(exchange, m_sharedSecret);
    DDX_Text(exchange, IDC_RADIUS_NAS_ADDRESS, m_nasAddress);
    DDV_NumericAddress(exchange, m_nasAddress);
    DDX_Text(exchange, IDC_RADIUS_NAS_PORT, m_nasPort);
    DDV_MinMaxUInt(exchange, m_nasPort, 0, 65535);
    DDX_Text(exchange, IDC_RADIUS_SERVER_ADDRESS, m_serverAddress);
    DDV_NumericAddress(exchange, m_serverAddress);
    DDX_Text(exchange, IDC_RADIUS_SERVER_PORT, m_serverPort);
    DDV_MinMaxUInt(exchange, m_serverPort, 0, 65535);
    DDX_Text(exchange, IDC_RADIUS_RETRIES, m_retries);
    DDV_MinMaxUInt(exchange, m_retries, 0, 100);
    DDX_Text(exchange, IDC_RADIUS_TIMEOUT, m_timeout);
    DDV_MinMaxUInt(exchange, m_timeout, 1, 100);
    // Filling the page ends here. The record is written only when saving, after the checks above.
    if (!exchange->m_bSaveAndValidate)
        return;
    m_config->m_radiusAuthenticationOrder.Set(static_cast<unsigned int>(m_authenticationOrder));
    // The record enciphers the new secret when it is saved.
    if (!m_secretPlaceholder.IsUnchanged())
        m_config->m_radiusSharedSecret.Set(m_sharedSecret);
    m_config->m_radiusNasAddress.Set(m_nasAddress);
    m_config->m_radiusNasPort.Set(m_nasPort);
    m_config->m_radiusServerAddress.Set(m_serverAddress);
    m_config->m_radiusServerPort.Set(static_cast<int>(m_serverPort));
    m_config->m_radiusRetries.Set(static_cast<int>(m_retries));
    m_config->m_radiusTimeout.Set(static_cast<int>(m_timeout));
}

BOOL RadiusPage::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const int id = LOWORD(wParam);
    const UINT code = HIWORD(wParam);
    // All eight fields that DoDataExchange carries are named here. A new field must be added as
    // well, or editing it would not reach OnChange.
    if ((code == CBN_SELCHANGE && id == IDC_RADIUS_ORDER) ||
        (code == EN_CHANGE && (id == IDC_RADIUS_SECRET || id == IDC_RADIUS_NAS_ADDRESS || id == IDC_RADIUS_NAS_PORT ||
                               id == IDC_RADIUS_SERVER_ADDRESS || id == IDC_RADIUS_SERVER_PORT ||
                               id == IDC_RADIUS_RETRIES || id == IDC_RADIUS_TIMEOUT)))
    {
        OnChange();
        return TRUE;
    }
    return VPropertyTreePage::OnCommand(wParam, lParam);
}
