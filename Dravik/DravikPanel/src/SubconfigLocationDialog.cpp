/*
 * Builds and runs the form for one location entry, either a single address or a network written as
 * address/mask. The constructor takes an existing entry apart into the member fields, the data
 * exchange moves these to and from the controls, and BuildEntry joins them again into an item.
 * Saving runs BuildEntry once as a final check; the caller runs it again after OK to get the
 * result. The location type decides which controls show, whether the mask is exchanged and how the
 * entry is written.
 */
#include "SubconfigLocationDialog.h"

#include "AddressValidation.h"
#include "DravikPanelMessages.h"
#include "SubconfigFile.h"
#include "TemplateParts.h"
#include "Validators.h"

#include "Config/SubconfigurationMaps.h"
#include "IO/VReportMessageParams.h"
#include "Mfc/Ddx.h"
#include "PanelKit/DataExchange.h"
#include "PanelKit/PathHelpers.h"

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace
{
void BuildLocationDialog(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* fields = new QGridLayout();
    // The items stand in the order of the Type enum, because the selected index is used directly
    // as m_type.
    auto* type = new QComboBox(window);
    type->addItems({QStringLiteral("IP address"), QStringLiteral("Netmask")});
    auto* typeLabel = new QLabel(QStringLiteral("&Location type:"), window);
    typeLabel->setBuddy(type);
    fields->addWidget(typeLabel, 0, 0);
    AddControl(fields, type, IDC_SUBCONFIG_LOCATION_TYPE, 0, 1, 2);
    auto* address = AddControl(fields, new QLineEdit(window), IDC_SUBCONFIG_LOCATION_ADDRESS, 1, 1, 2);
    AddControl(fields, new QLabel(window), IDC_SUBCONFIG_LOCATION_ADDRESS_LABEL, 1, 0)->setBuddy(address);
    auto* mask = AddControl(fields, new QLineEdit(window), IDC_SUBCONFIG_LOCATION_MASK, 2, 1, 2);
    AddControl(fields, new QLabel(QStringLiteral("&Mask:"), window), IDC_SUBCONFIG_LOCATION_MASK_LABEL, 2, 0)
        ->setBuddy(mask);
    auto* file = AddControl(fields, new QLineEdit(window), IDC_SUBCONFIG_LOCATION_FILE, 3, 1);
    auto* fileLabel = new QLabel(QStringLiteral("&Subconfiguration:"), window);
    fileLabel->setBuddy(file);
    fields->addWidget(fileLabel, 3, 0);
    AddControl(fields, new QPushButton(QStringLiteral("..."), window), IDC_SUBCONFIG_LOCATION_BROWSE, 3, 2);
    layout->addLayout(fields);
    layout->addLayout(AddOkCancelRow(window));
    window->resize(460, 150);
}
// OnInitDialog replaces this caption with the one for adding or editing.
DRAVIK_DIALOG_TEMPLATE(1168, u"%s Location Subconfiguration", WS_CAPTION, BuildLocationDialog);

// The cast holds because BuildLocationDialog puts a QComboBox under this id.
QComboBox* TypeBox(CWnd* dialog)
{
    return static_cast<QComboBox*>(dialog->GetDlgItem(IDC_SUBCONFIG_LOCATION_TYPE)->GetWidget());
}
} // namespace

SubconfigLocationDialog::SubconfigLocationDialog(const NetmaskConfigItem* entry, CWnd* parent)
    : VDialog(IDD_SUBCONFIG_LOCATION, nullptr, parent), m_type(IpAddressType), m_entry(entry)
{
    if (entry == nullptr)
        return;
    const VUnicodeString address = entry->GetAddress();
    const int slash = address.Find(u'/');
    if (entry->GetType().CompareNoCase(u"N") == 0 && slash >= 0)
    {
        m_type = NetmaskType;
        m_address = address.Left(static_cast<size_t>(slash));
        m_mask = address.Mid(static_cast<size_t>(slash) + 1);
    }
    else
        m_address = address;
    m_path = entry->GetSubconfiguration();
}

BOOL SubconfigLocationDialog::OnInitDialog()
{
    VDialog::OnInitDialog();
    SetWindowText(m_entry != nullptr ? u"Edit Location Subconfiguration" : u"Add Location Subconfiguration");
    AddAutoComplete(GetDlgItem(IDC_SUBCONFIG_LOCATION_FILE), false);
    // The type must be in the combo box before OnTypeChange reads it back to show or hide the
    // mask.
    UpdateData(FALSE);
    OnTypeChange();
    return TRUE;
}

void SubconfigLocationDialog::OnTypeChange()
{
    // Reads the combo box and not m_type, which keeps its old value until the next saving
    // exchange.
    const bool network = TypeBox(this)->currentIndex() == NetmaskType;
    GetDlgItem(IDC_SUBCONFIG_LOCATION_ADDRESS_LABEL)->SetWindowText(network ? u"Net&work:" : u"&IP address:");
    GetDlgItem(IDC_SUBCONFIG_LOCATION_MASK_LABEL)->ShowWindow(network ? SW_SHOW : SW_HIDE);
    GetDlgItem(IDC_SUBCONFIG_LOCATION_MASK)->ShowWindow(network ? SW_SHOW : SW_HIDE);
}

BOOL SubconfigLocationDialog::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const int id = LOWORD(wParam);
    if (id == IDC_SUBCONFIG_LOCATION_TYPE && HIWORD(wParam) == CBN_SELCHANGE)
    {
        OnTypeChange();
        return TRUE;
    }
    if (id == IDC_SUBCONFIG_LOCATION_BROWSE && HIWORD(wParam) == BN_CLICKED)
    {
        BrowseForSubconfigFile(GetDlgItem(IDC_SUBCONFIG_LOCATION_FILE), this);
        return TRUE;
    }
    return VDialog::OnCommand(wParam, lParam);
}

void SubconfigLocationDialog::DoDataExchange(CDataExchange* exchange)
{
    VDialog::DoDataExchange(exchange);
    // The type is exchanged first, so that on saving the test for the mask below already sees the
    // user's new choice.
    DDX_CBIndex(exchange, IDC_SUBCONFIG_LOCATION_TYPE, m_type);
    DDX_Text(exchange, IDC_SUBCONFIG_LOCATION_FILE, m_path);
    DDX_Text(exchange, IDC_SUBCONFIG_LOCATION_ADDRESS, m_address);
    ValidateNumericAddress(exchange, m_address);
    if (m_type == NetmaskType)
    {
        DDX_Text(exchange, IDC_SUBCONFIG_LOCATION_MASK, m_mask);
        ValidateAddressAndMask(exchange, m_address, m_mask);
    }
    if (!exchange->m_bSaveAndValidate)
        return;
    // Runs before BuildEntry so that the entry is made with the full path this call may put into
    // m_path.
    DDV_SubconfigFile(exchange, m_path, IDC_SUBCONFIG_LOCATION_FILE);
    NetmaskConfigItem item;
    if (!BuildEntry(item))
    {
        VReportMessageParams message(MSG_PANEL_SUBCONFIG_LOCATION_INVALID);
        DDV_FailWithMessage(exchange, &message, IDC_SUBCONFIG_LOCATION_ADDRESS);
    }
}

// Uses only the member fields, not the controls, so the page can call it after DoModal has
// returned. A mask left over from a network is ignored when the type is a single address.
bool SubconfigLocationDialog::BuildEntry(NetmaskConfigItem& item) const
{
    if (m_type == NetmaskType)
    {
        VUnicodeString network = m_address;
        network += u'/';
        network += m_mask;
        return item.Set(u"N", network, m_path);
    }
    return item.Set(u"I", m_address, m_path);
}
