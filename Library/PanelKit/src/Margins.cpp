/*
 * Checks page margins, in inches, against what the default printer can print. Create runs
 * Initialize to obtain the printer, calcMargins to measure its paper, and then stores the margins
 * as edges measured from the corner of the printable area. ValidateMargin tests one side and
 * validMarginsFinal the four edges together, so both need a Create that succeeded. Each clears
 * m_error first and leaves the message there on failure.
 */
#include "PanelKit/Margins.h"

#include "IO/VReportMessageParams.h"
#include "PanelKit/PanelKit.h"
#include "PanelKit/PathHelpers.h"
#include "PanelKitMessages.h"
#include "UiSupportMessages.h"

#include <QPrinter>
#include <QPrinterInfo>

namespace
{
// Rounds to three decimals, the precision DoubleToString shows: 0.1667 becomes 166.7, then 167.2,
// is cut to 167 and gives 0.167.
double Thousandths(double inches)
{
    return static_cast<double>(static_cast<long long>(inches * 1000 + 0.5)) / 1000;
}

VUnicodeString MessageText(DWORD id, HMODULE module, const VUnicodeString& insert = VUnicodeString())
{
    VReportMessageParams message(id, module);
    if (insert.GetLength() > 0)
        message.AddString(insert);
    return VUnicodeString(message.GetText());
}
}

bool VValidateMarginsBase::Create(VMarginData& margins, const LOGFONTW* font)
{
    if (!Initialize(font))
        return false;
    // Needs the printer that Initialize set up, and fills the offsets and paper size used just
    // below.
    calcMargins();
    m_left = margins.left - m_leftOffset;
    // With paper 8.5 wide, a right margin of 0.2 and an offset of 0.25, the right edge is 8.05.
    m_right = m_paperWidth - margins.right - m_leftOffset;
    m_top = margins.top - m_topOffset;
    m_bottom = m_paperHeight - margins.bottom - m_topOffset;
    return true;
}

bool VValidateMarginsBase::ValidateMargin(int which, double& minimum)
{
    m_error = u"";
    DWORD message = 0;
    switch (which)
    {
    case 0:
        if (m_left < 0)
        {
            minimum = m_leftOffset;
            message = MSG_MINIMUM_LEFT_MARGIN;
        }
        break;
    case 1:
        // Adding the offset turns the edge back into a distance from the paper's left side. In the
        // example from Create 8.05 + 0.25 = 8.3, which fails if printing ends at 8.25, and the
        // minimum is then 8.5 - 8.25 = 0.25.
        if (m_right + m_leftOffset > m_printableRight)
        {
            minimum = m_paperWidth - m_printableRight;
            message = MSG_MINIMUM_RIGHT_MARGIN;
        }
        break;
    case 2:
        if (m_top < 0)
        {
            minimum = m_topOffset;
            message = MSG_MINIMUM_TOP_MARGIN;
        }
        break;
    case 3:
        if (m_bottom + m_topOffset > m_printableBottom)
        {
            minimum = m_paperHeight - m_printableBottom;
            message = MSG_MINIMUM_BOTTOM_MARGIN;
        }
        break;
    default: break;
    }
    if (message == 0)
        return true;
    m_error = MessageText(message, GetPanelKitDll(), DoubleToString(minimum));
    return false;
}

int VValidateMarginsBase::validMarginsFinal()
{
    m_error = u"";
    // Opposite edges may meet but not cross.
    if (m_left < m_paperWidth && m_right <= m_paperWidth && m_top <= m_paperHeight && m_bottom <= m_paperHeight &&
        m_left <= m_right && m_top <= m_bottom)
        return 1;
    m_error = MessageText(MSG_MARGINS_OFF_THE_PAGE, GetPanelKitDll());
    return 0;
}

VValidateMargins::VValidateMargins() = default;

VValidateMargins::~VValidateMargins() = default;

bool VValidateMargins::Initialize(const LOGFONTW*)
{
    const QPrinterInfo defaults = QPrinterInfo::defaultPrinter();
    if (defaults.isNull())
    {
        m_error = MessageText(MSG_CANNOT_GET_PRINTER_DEFAULTS, nullptr);
        return false;
    }
    m_printer = std::make_unique<QPrinter>(defaults, QPrinter::HighResolution);
    if (!m_printer->isValid())
    {
        // Drops the unusable printer, so m_printer is set only after success.
        m_printer.reset();
        m_error = MessageText(MSG_CANNOT_GET_DEVICE_CONTEXT, nullptr);
        return false;
    }
    return true;
}

void VValidateMargins::calcMargins()
{
    const QRectF paper = m_printer->paperRect(QPrinter::Inch);
    const QRectF printable = m_printer->pageRect(QPrinter::Inch);
    m_leftOffset = Thousandths(printable.left() - paper.left());
    m_topOffset = Thousandths(printable.top() - paper.top());
    m_paperWidth = Thousandths(paper.width());
    m_paperHeight = Thousandths(paper.height());
    // Measured from the paper's left side, not from the printable area, hence the added offset.
    m_printableRight = Thousandths(printable.width()) + m_leftOffset;
    m_printableBottom = Thousandths(printable.height()) + m_topOffset;
}
