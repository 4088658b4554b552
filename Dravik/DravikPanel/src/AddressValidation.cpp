/*
 * Checks typed addresses, masks and port ranges. The two address checks act only in a saving
 * exchange and end in Refuse, which shows the message and leaves by the exception that
 * CDataExchange::Fail throws. The port check throws nothing: it sets the caller's message and
 * returns false.
 */
#include "AddressValidation.h"

#include "UiSupportMessages.h"

#include "Core/VString.h"
#include "IO/IInternetAddress.h"
#include "IO/IReportMessageParams.h"
#include "Mfc/CDialog.h"
#include "PanelKit/VMessageBox.h"

namespace
{
[[noreturn]] void Refuse(CDataExchange* exchange, const WCHAR* text)
{
    VMessageBox(exchange->m_pDlgWnd, text, MB_OK);
    exchange->Fail();
}
} // namespace

void ValidateNumericAddress(CDataExchange* exchange, const VUnicodeString& address)
{
    if (!exchange->m_bSaveAndValidate)
        return;
    const VString narrow(address);
    sockaddr_storage resolved {};
    int length = sizeof resolved;
    if (!narrow.IsEmpty() && ResolveNumericHost(narrow, 0, reinterpret_cast<sockaddr*>(&resolved), &length))
        return;
    Refuse(exchange, u"The IP address is not a valid numeric address.");
}

void ValidateAddressAndMask(CDataExchange* exchange, const VUnicodeString& address, const VUnicodeString& mask)
{
    if (!exchange->m_bSaveAndValidate)
        return;
    if (mask.IsEmpty())
        Refuse(exchange, u"The mask cannot be empty.");
    IInternetAddress* network = CreateInternetAddressFromHost(VString(address), 0);
    if (network == nullptr)
        Refuse(exchange, u"The IP address is not valid.");
    bool ok = false;
    ParseNetmask(network, mask, &ok);
    // Released before the result is tested, because Refuse does not return and a later release
    // would be skipped.
    network->Release();
    if (!ok)
        Refuse(exchange, u"The mask is not valid.");
}

bool ValidatePortRange(DWORD minimum, DWORD maximum, IReportMessageParams* message)
{
    // Less one, as unsigned: 0 wraps above the limit like every value past 65535.
    if (minimum - 1 >= 65535 || maximum - 1 >= 65535)
    {
        message->Reset(MSG_PORT_OUT_OF_RANGE);
        return false;
    }
    // Equal ports pass: 80 to 80 is a range of one port, while 90 to 80 is refused as reversed.
    if (minimum > maximum)
    {
        message->Reset(MSG_PORT_RANGE_REVERSED);
        return false;
    }
    return true;
}
