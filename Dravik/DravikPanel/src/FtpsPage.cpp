/*
 * Builds and runs the FTPS options page and the nearly empty HTTPS node. The constructor copies
 * the settings out of CorvaneConfig into members, OnInitDialog fills the encryption list and lets
 * the data exchange load the controls, and a saving exchange checks the values and writes them
 * back to the same config. The encryption choice has no setting of its own: it is read from the
 * stored listen address records and written to all of them when it changes. OnCommand reports
 * edits through OnChange and keeps the dependent fields enabled or disabled to match their check
 * boxes.
 */
#include "FtpsPage.h"

#include "AddressValidation.h"
#include "DravikPanelMessages.h"
#include "PageHelpers.h"
#include "TemplateParts.h"
#include "Validators.h"

#include "Config/CorvaneConfig.h"
#include "IO/IInternetAddress.h"
#include "IO/VReportMessageParams.h"
#include "Mfc/Ddx.h"
#include "Mfc/DialogTemplate.h"
#include "PanelKit/DataExchange.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

namespace
{
// The drop-down list's texts, by index; the level of index i is 2 - i.
constexpr DWORD kEncryptionTexts[] = {MSG_PANEL_FTPS_REQUIRE_ENCRYPTED_CONNECTIONS,
                                      MSG_PANEL_FTPS_REQUIRE_ENCRYPTED_AUTHENTICATION,
                                      MSG_PANEL_FTPS_NO_ENCRYPTION_REQUIRED};
// Doubles as the highest level the drop-down list can show: OnInitDialog selects nothing for a
// larger stored level.
constexpr DWORD kDefaultEncryptionLevel = 2;

// The validator admits digits or an empty text but no range, so 0 or 99999 can be typed. The
// limits are applied in DoDataExchange, when the page is saved.
QLineEdit* PortField(QWidget* parent)
{
    auto* field = new QLineEdit(parent);
    field->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), field));
    return field;
}

// Column 0 holds the labels and columns 1 to 3 the fields, so the wide fields span three columns
// while the port row uses one each for minimum, dash and maximum. Each field is created before its
// label because the label needs it as its buddy for the keyboard shortcut. The encryption list
// stays empty here; OnInitDialog adds its texts.
void BuildFtpsPage(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* options = new QGroupBox(QStringLiteral("&Server options"), window);
    auto* grid = new QGridLayout(options);
    auto* encryption = AddControl(grid, new QComboBox(options), IDC_FTPS_ENCRYPTION, 0, 1, 3);
    auto* encryptionLabel = new QLabel(QStringLiteral("SSL &encryption:"), options);
    encryptionLabel->setBuddy(encryption);
    grid->addWidget(encryptionLabel, 0, 0);
    AddControl(grid, new QCheckBox(QStringLiteral("Restrict &port range for passive data connections"), options),
               IDC_FTPS_RESTRICT_PORTS, 1, 0, 4);
    auto* minimum = AddControl(grid, PortField(options), IDC_FTPS_PORT_MINIMUM, 2, 1);
    AddControl(grid, new QLabel(QStringLiteral("P&orts:"), options), IDC_FTPS_PORTS_LABEL, 2, 0)->setBuddy(minimum);
    AddControl(grid, new QLabel(QStringLiteral("-"), options), IDC_FTPS_PORTS_DASH, 2, 2);
    AddControl(grid, PortField(options), IDC_FTPS_PORT_MAXIMUM, 2, 3);
    AddControl(grid, new QCheckBox(QStringLiteral("Send alternate &IP for passive data connections"), options),
               IDC_FTPS_USE_ALTERNATE_ADDRESS, 3, 0, 4);
    auto* address = AddControl(grid, new QLineEdit(options), IDC_FTPS_ALTERNATE_ADDRESS, 4, 1, 3);
    AddControl(grid, new QLabel(QStringLiteral("IP &address:"), options), IDC_FTPS_ALTERNATE_ADDRESS_LABEL, 4, 0)
        ->setBuddy(address);
    layout->addWidget(options);
    layout->addStretch();
}
// The number has to equal IDD_FTPS_PAGE, which the page's constructor passes to its base class.
DRAVIK_DIALOG_TEMPLATE(1171, u"FTPS\nFTPS Server Options", WS_CHILD, BuildFtpsPage);

void BuildHttpsPage(QWidget* window)
{
    new QVBoxLayout(window);
}
DRAVIK_DIALOG_TEMPLATE(1183, u"HTTPS\nHTTPS Server Options", WS_CHILD, BuildHttpsPage);

// Speaks for one record only; the others may hold different levels, and they keep them until the
// choice on the page changes.
DWORD FirstRecordLevel(CorvaneConfig* config)
{
    const FtpsListenAddressArray& implicitRecords = config->m_ftpsImplicitListenAddressesV2.GetValue();
    if (implicitRecords.GetCount() > 0)
        return implicitRecords.GetAt(0).m_requiredEncryptionLevel;
    const FtpsListenAddressArray& explicitRecords = config->m_ftpsExplicitListenAddressesV2.GetValue();
    if (explicitRecords.GetCount() > 0)
        return explicitRecords.GetAt(0).m_requiredEncryptionLevel;
    return kDefaultEncryptionLevel;
}
} // namespace

void ValidateAlternatePasvAddress(CDataExchange* exchange, const VUnicodeString& address)
{
    // An empty text passes here. DoDataExchange refuses it separately, and only while the
    // alternate address is switched on.
    if (!exchange->m_bSaveAndValidate || address.IsEmpty())
        return;
    sockaddr_storage resolved {};
    int length = sizeof resolved;
    // Two tests have to agree: the text must resolve as a numeric host, and the address parsed
    // from it must be of the AF_INET family. The second one turns away a numeric IPv6 text. The
    // resolved bytes themselves are not used afterwards.
    bool ipv4 = ResolveNumericHost(VString(address), 0, reinterpret_cast<sockaddr*>(&resolved), &length);
    if (ipv4)
    {
        IInternetAddress* parsed = CreateInternetAddressFromText(static_cast<const WCHAR*>(address));
        ipv4 = parsed != nullptr && parsed->GetFamily() == AF_INET;
        // The parsed address is reference-counted, so it is released whichever family it has.
        if (parsed != nullptr)
            parsed->Release();
    }
    if (!ipv4)
        DDV_FailWithMessage(exchange, u"The IP address is not a valid IPv4 numeric address.", IDC_FTPS_ALTERNATE_ADDRESS);
}

// The level is read from the records once; m_appliedLevel then starts equal to it, so saving an
// untouched page rewrites no record. This relies on m_encryptionLevel being declared before
// m_appliedLevel, since members are initialized in the order of their declaration.
FtpsPage::FtpsPage(CorvaneConfig* config)
    : VPropertyTreePage(IDD_FTPS_PAGE), m_config(config), m_encryptionLevel(FirstRecordLevel(config)),
      m_appliedLevel(m_encryptionLevel), m_encryptionIndex(-1),
      m_restrictPortRange(config->m_ftpsEnablePassivePortRange.GetValue()),
      m_rangeMinimum(config->m_ftpsPassivePortRangeMinimum.GetValue()),
      m_rangeMaximum(config->m_ftpsPassivePortRangeMaximum.GetValue()),
      m_useAlternateAddress(config->m_ftpsUseAlternatePasvAddress.GetValue()),
      m_alternateAddress(config->m_ftpsAlternatePasvAddress.GetValue())
{
}

BOOL FtpsPage::OnInitDialog()
{
    if (auto* encryption = qobject_cast<QComboBox*>(FindDlgItem(GetWidget(), IDC_FTPS_ENCRYPTION)))
    {
        encryption->clear();
        // The order of kEncryptionTexts fixes the index of each entry, and both conversions
        // between index and level depend on it.
        for (DWORD id : kEncryptionTexts)
        {
            VReportMessageParams text(id);
            VUnicodeString line(text.GetTextOneLine());
            line.TrimRight();
            encryption->addItem(QString::fromUtf16(static_cast<const WCHAR*>(line), static_cast<int>(line.GetLength())));
        }
    }
    // Level 2 selects index 0, level 1 index 1 and level 0 index 2. This and the filling of the
    // list come before the base class call, whose data exchange selects the entry: an index set on
    // an empty list would select nothing.
    m_encryptionIndex = m_encryptionLevel <= kDefaultEncryptionLevel ? static_cast<int>(2 - m_encryptionLevel) : -1;
    VPropertyTreePage::OnInitDialog();
    // Both updates read the check boxes, so they have to follow the exchange that ticks them.
    UpdatePortRangeControls();
    UpdateAlternateAddressControls();
    return TRUE;
}

// Asks the box on the screen, not m_restrictPortRange, because the member changes only with a data
// exchange and would lag behind a click.
void FtpsPage::UpdatePortRangeControls()
{
    const BOOL enable = IsBoxTicked(this, IDC_FTPS_RESTRICT_PORTS) ? TRUE : FALSE;
    for (int id : {IDC_FTPS_PORTS_LABEL, IDC_FTPS_PORTS_DASH, IDC_FTPS_PORT_MINIMUM, IDC_FTPS_PORT_MAXIMUM})
        GetDlgItem(id)->EnableWindow(enable);
}

void FtpsPage::UpdateAlternateAddressControls()
{
    const BOOL enable = IsBoxTicked(this, IDC_FTPS_USE_ALTERNATE_ADDRESS) ? TRUE : FALSE;
    for (int id : {IDC_FTPS_ALTERNATE_ADDRESS, IDC_FTPS_ALTERNATE_ADDRESS_LABEL})
        GetDlgItem(id)->EnableWindow(enable);
}

// Runs in both directions: the first part moves values between controls and members, and what
// follows the m_bSaveAndValidate test happens only on saving. The settings are written last, after
// every check, so the checks rely on a failure not returning here; otherwise refused values would
// reach the config.
void FtpsPage::DoDataExchange(CDataExchange* exchange)
{
    VPropertyTreePage::DoDataExchange(exchange);
    DDX_CBIndex(exchange, IDC_FTPS_ENCRYPTION, m_encryptionIndex);
    DDX_Check(exchange, IDC_FTPS_RESTRICT_PORTS, m_restrictPortRange);
    DDX_Check(exchange, IDC_FTPS_USE_ALTERNATE_ADDRESS, m_useAlternateAddress);
    DDX_Text(exchange, IDC_FTPS_ALTERNATE_ADDRESS, m_alternateAddress);
    VDDX_EnabledText(exchange, IDC_FTPS_PORT_MINIMUM, m_rangeMinimum);
    // The box was exchanged above, so this uses its current state. Each range check directly
    // follows the exchange of its own field, as MFC expects, so that a failure is tied to that
    // field. Port 0 is refused.
    if (m_restrictPortRange)
        DDV_MinMaxUInt(exchange, m_rangeMinimum, 1, 65535);
    VDDX_EnabledText(exchange, IDC_FTPS_PORT_MAXIMUM, m_rangeMaximum);
    if (m_restrictPortRange)
        DDV_MinMaxUInt(exchange, m_rangeMaximum, 1, 65535);
    if (!exchange->m_bSaveAndValidate)
        return;
    // The reverse of the conversion in OnInitDialog: index 0 gives level 2, index 2 gives level 0.
    m_encryptionLevel = m_encryptionIndex >= 0 ? static_cast<DWORD>(2 - m_encryptionIndex) : 0;
    if (m_useAlternateAddress)
    {
        if (m_alternateAddress.IsEmpty())
        {
            VReportMessageParams blank(MSG_PANEL_PASV_ADDRESS_BLANK);
            DDV_FailWithMessage(exchange, &blank, IDC_FTPS_ALTERNATE_ADDRESS);
        }
        ValidateAlternatePasvAddress(exchange, m_alternateAddress);
    }
    VReportMessageParams rangeError;
    // Looks at the two ports as a pair, after each has passed its own limits. A failure is
    // reported at the minimum field.
    if (m_restrictPortRange && !ValidatePortRange(m_rangeMinimum, m_rangeMaximum, &rangeError))
        DDV_FailWithMessage(exchange, &rangeError, IDC_FTPS_PORT_MINIMUM);
    // With stored levels 2 and 1 the page shows 2. Saving it unchanged leaves both records alone,
    // while choosing 1 sets both to 1, in the implicit and the explicit list alike. Updating
    // m_appliedLevel keeps a second save from writing them again.
    if (m_encryptionLevel != m_appliedLevel)
    {
        m_appliedLevel = m_encryptionLevel;
        for (FtpsListenAddressArray* records : {&m_config->m_ftpsImplicitListenAddressesV2.GetValue(),
                                                &m_config->m_ftpsExplicitListenAddressesV2.GetValue()})
            for (size_t i = 0; i < records->GetCount(); ++i)
                records->GetAt(i).m_requiredEncryptionLevel = m_encryptionLevel;
    }
    // The address and the range are stored even when their boxes are clear, so ticking a box later
    // brings the earlier values back.
    m_config->m_ftpsEnablePassivePortRange.Set(m_restrictPortRange);
    m_config->m_ftpsPassivePortRangeMinimum.Set(static_cast<unsigned short>(m_rangeMinimum));
    m_config->m_ftpsPassivePortRangeMaximum.Set(static_cast<unsigned short>(m_rangeMaximum));
    m_config->m_ftpsUseAlternatePasvAddress.Set(m_useAlternateAddress);
    m_config->m_ftpsAlternatePasvAddress.Set(m_alternateAddress);
}

BOOL FtpsPage::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const int id = LOWORD(wParam);
    const UINT code = HIWORD(wParam);
    // The low word of wParam carries the control's id and the high word the notification code.
    // These fields only mark the page as changed; the two boxes below also switch the controls
    // that depend on them.
    if ((code == CBN_SELCHANGE && id == IDC_FTPS_ENCRYPTION) ||
        (code == EN_CHANGE &&
         (id == IDC_FTPS_PORT_MINIMUM || id == IDC_FTPS_PORT_MAXIMUM || id == IDC_FTPS_ALTERNATE_ADDRESS)))
    {
        OnChange();
        return TRUE;
    }
    if (code == BN_CLICKED && id == IDC_FTPS_RESTRICT_PORTS)
    {
        OnChange();
        UpdatePortRangeControls();
        return TRUE;
    }
    if (code == BN_CLICKED && id == IDC_FTPS_USE_ALTERNATE_ADDRESS)
    {
        OnChange();
        UpdateAlternateAddressControls();
        return TRUE;
    }
    return VPropertyTreePage::OnCommand(wParam, lParam);
}

HttpsPage::HttpsPage() : VPropertyTreePage(IDD_HTTPS_PAGE)
{
}
