/*
 * Exchanges values between the controls of a dialog and its variables. The flag m_bSaveAndValidate
 * sets the direction: true reads the control into the variable, false shows the variable in the
 * control. Numbers go through ExchangeNumber and limits through CheckRange, and input that is
 * refused ends in FailWith, which shows a message and abandons the exchange. The DDV functions
 * test the variable, not the control, so each must follow the DDX call that fills it.
 */
#include "Mfc/Ddx.h"

#include "Mfc/WidgetText.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QRadioButton>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <limits>
#include <string>

namespace
{
// The text of the control as narrow digits, or false when it holds anything but an optionally signed base-10
// number with blanks around it.
bool NumberText(const CStringW& text, std::string& digits)
{
    const std::u16string& wide = text.Text();
    size_t first = wide.find_first_not_of(u" \t");
    if (first == std::u16string::npos)
        return false;
    size_t last = wide.find_last_not_of(u" \t");
    digits.clear();
    for (size_t i = first; i <= last; ++i)
    {
        const char16_t c = wide[i];
        // A sign counts only in first place: " +42 " gives "+42", while "4-2", "4 2" and "4.2" are
        // refused.
        const bool sign = i == first && (c == u'-' || c == u'+');
        if (!sign && (c < u'0' || c > u'9'))
            return false;
        digits += static_cast<char>(c);
    }
    // Refuses a sign with no digit after it.
    return digits.find_first_of("0123456789") != std::string::npos;
}

// Fail must leave by an exception, as this function may not return. Callers count on that and go
// on after the call as if the input were good.
[[noreturn]] void FailWith(CDataExchange* exchange, const std::u16string& text)
{
    AfxMessageBox(text.c_str(), MB_ICONEXCLAMATION);
    exchange->Fail();
}

// Copies character by character, which is right only for ASCII such as the output of
// std::to_string.
std::u16string Widen(const std::string& text)
{
    return std::u16string(text.begin(), text.end());
}

template <typename T>
void ExchangeNumber(CDataExchange* exchange, int id, T& value, bool isSigned)
{
    QWidget* control = exchange->PrepareEditCtrl(id);
    if (!exchange->m_bSaveAndValidate)
    {
        AfxSetWindowText(control, CStringW(Widen(std::to_string(value))));
        return;
    }
    std::string digits;
    const std::u16string message = isSigned ? u"Enter a whole number." : u"Enter a whole number of 0 or more.";
    // The minus sign is refused here for unsigned types because strtoull would accept "-1" and
    // wrap it to a huge number.
    if (!NumberText(GetWidgetText(control), digits) || (!isSigned && digits[0] == '-'))
        FailWith(exchange, message);
    // strtoll and strtoull set errno on overflow but do not reset it, so an old ERANGE would be
    // taken for a new one.
    errno = 0;
    if (isSigned)
    {
        const long long number = std::strtoll(digits.c_str(), nullptr, 10);
        // ERANGE catches what does not fit a long long, and the limits catch what does not fit T:
        // 3000000000 passes the first test but is too large for a 32-bit int. The variable is
        // assigned only afterwards, so refused input leaves it as it was.
        if (errno == ERANGE || number < static_cast<long long>(std::numeric_limits<T>::min()) ||
            number > static_cast<long long>(std::numeric_limits<T>::max()))
            FailWith(exchange, message);
        value = static_cast<T>(number);
    }
    else
    {
        const unsigned long long number = std::strtoull(digits.c_str(), nullptr, 10);
        if (errno == ERANGE || number > static_cast<unsigned long long>(std::numeric_limits<T>::max()))
            FailWith(exchange, message);
        value = static_cast<T>(number);
    }
}

template <typename T>
void CheckRange(CDataExchange* exchange, T value, T minimum, T maximum)
{
    // Values on their way to the control are not checked.
    if (!exchange->m_bSaveAndValidate || (value >= minimum && value <= maximum))
        return;
    FailWith(exchange, u"Enter a whole number from " + Widen(std::to_string(minimum)) + u" to " +
                           Widen(std::to_string(maximum)) + u".");
}
}

void AfxSetWindowText(QWidget* window, const CStringW& text)
{
    // Writing equal text again would move the cursor and could send change signals for nothing.
    if (window != nullptr && !(GetWidgetText(window) == text))
        SetWidgetText(window, text);
}

void DDX_Text(CDataExchange* exchange, int id, CStringW& value)
{
    QWidget* control = exchange->PrepareEditCtrl(id);
    if (exchange->m_bSaveAndValidate)
        value = GetWidgetText(control);
    else
        AfxSetWindowText(control, value);
}

void DDX_Text(CDataExchange* exchange, int id, int& value)
{
    ExchangeNumber(exchange, id, value, true);
}

void DDX_Text(CDataExchange* exchange, int id, UINT& value)
{
    ExchangeNumber(exchange, id, value, false);
}

void DDX_Text(CDataExchange* exchange, int id, unsigned long& value)
{
    ExchangeNumber(exchange, id, value, false);
}

void DDX_Check(CDataExchange* exchange, int id, int& value)
{
    auto* button = qobject_cast<QAbstractButton*>(exchange->PrepareCtrl(id));
    auto* check = qobject_cast<QCheckBox*>(button);
    if (exchange->m_bSaveAndValidate)
    {
        // A check box gives 0, 1 or 2, where 2 stands for the partly checked state; any other
        // button gives only 0 or 1.
        if (check != nullptr)
            value = check->checkState() == Qt::PartiallyChecked ? 2 : check->isChecked() ? 1 : 0;
        else
            value = button != nullptr && button->isChecked() ? 1 : 0;
        return;
    }
    if (check != nullptr)
    {
        // A later 0 or 1 does not switch the third state off again.
        if (value == 2)
            check->setTristate(true);
        check->setCheckState(value == 2 ? Qt::PartiallyChecked : value != 0 ? Qt::Checked : Qt::Unchecked);
    }
    else if (button != nullptr)
        button->setChecked(value != 0);
}

void DDX_Radio(CDataExchange* exchange, int id, int& value)
{
    auto* first = qobject_cast<QRadioButton*>(exchange->PrepareCtrl(id));
    if (first == nullptr || first->parentWidget() == nullptr)
        return;
    QList<QRadioButton*> group;
    const QObjectList& siblings = first->parentWidget()->children();
    // The group begins at the given button and takes in the radio buttons that follow among the
    // children of the same parent, up to the first widget of another kind. Objects that are no
    // widgets, such as layouts, do not end it: radio, layout, radio, label, radio gives a group of
    // two.
    for (int i = siblings.indexOf(first); i < siblings.size(); ++i)
    {
        auto* radio = qobject_cast<QRadioButton*>(siblings[i]);
        if (radio == nullptr && siblings[i]->isWidgetType())
            break;
        if (radio != nullptr)
            group.append(radio);
    }
    if (exchange->m_bSaveAndValidate)
    {
        // Stays -1 if no button of the group is checked.
        value = -1;
        for (int i = 0; i < group.size(); ++i)
            if (group[i]->isChecked())
                value = i;
        return;
    }
    // Exclusive buttons cannot all be cleared while they are exclusive.
    for (int i = 0; i < group.size(); ++i)
    {
        group[i]->setAutoExclusive(false);
        // A value outside the group, such as -1, clears all its buttons.
        group[i]->setChecked(i == value);
        group[i]->setAutoExclusive(true);
    }
}

void DDX_Control(CDataExchange* exchange, int id, CWnd& control)
{
    // Only the first exchange attaches the control; later ones, in either direction, leave it
    // alone.
    if (control.GetWidget() != nullptr)
        return;
    if (QWidget* widget = exchange->PrepareCtrl(id))
        control.Attach(widget);
}

void DDV_MinMaxInt(CDataExchange* exchange, int value, int minimum, int maximum)
{
    CheckRange(exchange, value, minimum, maximum);
}

void DDV_MinMaxUInt(CDataExchange* exchange, UINT value, UINT minimum, UINT maximum)
{
    CheckRange(exchange, value, minimum, maximum);
}

void DDV_MaxChars(CDataExchange* exchange, const CStringW& value, int maximum)
{
    // The length is in UTF-16 units, so a character outside the basic plane counts as two.
    if (exchange->m_bSaveAndValidate && value.GetLength() > maximum)
        FailWith(exchange, u"Enter no more than " + Widen(std::to_string(maximum)) + u" characters.");
}

void DDX_DateTimeCtrl(CDataExchange* exchange, int id, FILETIME& value)
{
    auto* picker = qobject_cast<QDateTimeEdit*>(exchange->PrepareCtrl(id));
    if (picker == nullptr)
        return;
    // FILETIME counts 100 ns from 1601; Qt counts milliseconds from 1970.
    constexpr long long kEpochDifference = 11644473600000LL;
    if (exchange->m_bSaveAndValidate)
    {
        // The start of 1970 in UTC is 0 ms for Qt and becomes 11644473600000 * 10000 =
        // 116444736000000000 ticks, split into two halves of 32 bits.
        const long long ticks = (picker->dateTime().toMSecsSinceEpoch() + kEpochDifference) * 10000LL;
        value = FILETIME {static_cast<DWORD>(ticks), static_cast<DWORD>(static_cast<unsigned long long>(ticks) >> 32)};
        return;
    }
    const long long ticks = static_cast<long long>((static_cast<ULONGLONG>(value.dwHighDateTime) << 32) | value.dwLowDateTime);
    // The division drops anything finer than a millisecond. The time is stored as UTC and shown as
    // local time.
    picker->setDateTime(QDateTime::fromMSecsSinceEpoch(ticks / 10000LL - kEpochDifference, Qt::UTC).toLocalTime());
}

void DDX_CBIndex(CDataExchange* exchange, int id, int& index)
{
    auto* combo = qobject_cast<QComboBox*>(exchange->PrepareCtrl(id));
    if (combo == nullptr)
        return;
    if (exchange->m_bSaveAndValidate)
        index = combo->currentIndex();
    else
        combo->setCurrentIndex(index);
}

void DDX_CBStringExact(CDataExchange* exchange, int id, CStringW& value)
{
    auto* combo = qobject_cast<QComboBox*>(exchange->PrepareCtrl(id));
    if (combo == nullptr)
        return;
    if (exchange->m_bSaveAndValidate)
    {
        value = combo->currentText();
        return;
    }
    // MatchFixedString compares whole entries without regard to case, so "abc" selects "ABC". Text
    // that is not in the list is shown only by an editable box; otherwise the selection stays as
    // it was.
    const int index = combo->findText(value.ToQString(), Qt::MatchFixedString);
    if (index >= 0)
        combo->setCurrentIndex(index);
    else if (combo->isEditable())
        AfxSetWindowText(combo, value);
}
