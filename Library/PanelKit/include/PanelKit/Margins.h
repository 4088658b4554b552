#pragma once
// Page margins checked against what the default printer can print: each margin must lie inside the printable
// area, and the margins together must leave a page. Positions are in inches.

#include "Core/VUnicodeString.h"
#include "Mfc/LogFont.h"

#include <memory>

class QPrinter;

struct VMarginData
{
    double left;
    double right;
    double top;
    double bottom;
};

class VValidateMarginsBase
{
public:
    virtual ~VValidateMarginsBase() = default;

    // Takes the printer's page and computes where the margins lie inside its printable area; false, with the
    // error text, when there is no printer.
    bool Create(VMarginData& margins, const LOGFONTW* font);
    // 0 left, 1 right, 2 top, 3 bottom: false, with the minimum and the error text, when that margin reaches
    // outside the printable area.
    bool ValidateMargin(int which, double& minimum);
    // 0, with the error text, when the margins leave the page or overlap.
    int validMarginsFinal();
    VUnicodeString GetErrorMessage() const { return m_error; }

protected:
    virtual bool Initialize(const LOGFONTW* font) = 0;
    // Fills the paper's size and printable area (each rounded to thousandths of an inch).
    virtual void calcMargins() = 0;

    VUnicodeString m_error;
    double m_paperHeight = 0;
    double m_paperWidth = 0;
    double m_leftOffset = 0;
    double m_printableRight = 0;
    double m_topOffset = 0;
    double m_printableBottom = 0;
    double m_left = 0;
    double m_right = 0;
    double m_top = 0;
    double m_bottom = 0;
};

// The application's default printer.
class VValidateMargins : public VValidateMarginsBase
{
public:
    VValidateMargins();
    ~VValidateMargins() override;

protected:
    // 0xE1040044 without a default printer, 0xE1040043 when it cannot be opened. The font only matters to
    // printing, which this check does not do.
    bool Initialize(const LOGFONTW* font) override;
    void calcMargins() override;

private:
    std::unique_ptr<QPrinter> m_printer;
};
