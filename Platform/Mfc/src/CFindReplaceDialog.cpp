/*
 * Shows a modeless Find box and reports the user's requests to its owner through the find data in
 * m_fr. Create copies the search text and flags into m_fr, builds the window from the template
 * defined here and sets the controls from m_fr. Find Next, Cancel and closing go to Notify, which
 * reads the controls back into m_fr and sends its address to the owner in a registered message.
 */
#include "Mfc/CFindReplaceDialog.h"

#include "Mfc/Shell.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include <algorithm>

namespace
{
// The find box's template id and control ids, as the system's own find box has them.
constexpr UINT kFindTemplate = 1540;
constexpr int kFindWhat = 0x480;
constexpr int kWholeWord = 0x410;
constexpr int kMatchCase = 0x411;
constexpr int kUp = 0x420;
constexpr int kDown = 0x421;

// The ids set here are how Create and Notify find the controls again through Item. The two radio
// buttons share the group box as parent, which makes Qt treat them as exclusive. Putting the
// layouts on window gives it ownership of the widgets.
void BuildFind(QWidget* window)
{
    auto* layout = new QGridLayout(window);
    auto* label = new QLabel(QStringLiteral("Fi&nd what:"));
    auto* findWhat = new QLineEdit;
    findWhat->setMinimumWidth(200);
    label->setBuddy(findWhat);
    SetDlgCtrlID(findWhat, kFindWhat);
    auto* wholeWord = new QCheckBox(QStringLiteral("Match &whole word only"));
    SetDlgCtrlID(wholeWord, kWholeWord);
    auto* matchCase = new QCheckBox(QStringLiteral("Match &case"));
    SetDlgCtrlID(matchCase, kMatchCase);
    auto* direction = new QGroupBox(QStringLiteral("Direction"));
    auto* directionLayout = new QHBoxLayout(direction);
    auto* up = new QRadioButton(QStringLiteral("&Up"));
    SetDlgCtrlID(up, kUp);
    auto* down = new QRadioButton(QStringLiteral("&Down"));
    SetDlgCtrlID(down, kDown);
    directionLayout->addWidget(up);
    directionLayout->addWidget(down);
    auto* findNext = new QPushButton(QStringLiteral("&Find Next"));
    findNext->setDefault(true);
    SetDlgCtrlID(findNext, IDOK);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"));
    SetDlgCtrlID(cancel, IDCANCEL);
    auto* options = new QVBoxLayout;
    options->addWidget(wholeWord);
    options->addWidget(matchCase);
    auto* buttons = new QVBoxLayout;
    buttons->addWidget(findNext);
    buttons->addWidget(cancel);
    buttons->addStretch();
    layout->addWidget(label, 0, 0);
    layout->addWidget(findWhat, 0, 1);
    layout->addLayout(options, 1, 0);
    layout->addWidget(direction, 1, 1);
    layout->addLayout(buttons, 0, 2, 2, 1);
}

// The number must equal kFindTemplate, which Create looks up.
DRAVIK_DIALOG_TEMPLATE(1540, u"Find", WS_CAPTION, BuildFind);

template <class T>
T* Item(QWidget* window, int id)
{
    return qobject_cast<T*>(FindDlgItem(window, id));
}
}

CFindReplaceDialog::CFindReplaceDialog()
{
    m_fr.lStructSize = sizeof m_fr;
}

BOOL CFindReplaceDialog::Create(BOOL findDialogOnly, LPCWSTR findWhat, LPCWSTR, DWORD flags, CWnd* parent)
{
    if (!findDialogOnly)
        return FALSE;
    // The request bits describe a single message, so they do not belong in the starting state.
    m_fr.Flags = flags & ~(FR_FINDNEXT | FR_DIALOGTERM);
    m_fr.hwndOwner = parent != nullptr ? parent->GetSafeHwnd() : nullptr;
    // The object's own buffer serves only when none was set in m_fr beforehand.
    if (m_fr.lpstrFindWhat == nullptr)
    {
        m_fr.lpstrFindWhat = m_szFindWhat;
        m_fr.wFindWhatLen = static_cast<WORD>(std::size(m_szFindWhat));
    }
    if (findWhat != nullptr && m_fr.wFindWhatLen > 0)
    {
        const std::u16string_view text(findWhat);
        // One place is kept for the terminator: with wFindWhatLen 4, "search" is stored as "sea".
        // The test above keeps a length of 0 from wrapping round in the subtraction.
        const size_t count = std::min<size_t>(text.size(), m_fr.wFindWhatLen - 1u);
        std::copy_n(text.data(), count, m_fr.lpstrFindWhat);
        m_fr.lpstrFindWhat[count] = u'\0';
    }
    if (!CDialog::Create(kFindTemplate, parent))
        return FALSE;
    QWidget* window = GetWidget();
    // Reading from m_fr shows the text as cut to the buffer, or what the buffer already held when
    // findWhat is null.
    Item<QLineEdit>(window, kFindWhat)->setText(GetFindString().ToQString());
    Item<QCheckBox>(window, kWholeWord)->setChecked(MatchWholeWord());
    Item<QCheckBox>(window, kMatchCase)->setChecked(MatchCase());
    Item<QRadioButton>(window, SearchDown() ? kDown : kUp)->setChecked(true);
    if ((m_fr.Flags & FR_ENABLEHOOK) != 0 && m_fr.lpfnHook != nullptr)
        m_fr.lpfnHook(GetSafeHwnd(), WM_INITDIALOG, 0, reinterpret_cast<LPARAM>(&m_fr));
    window->show();
    return TRUE;
}

CStringW CFindReplaceDialog::GetFindString() const
{
    return m_fr.lpstrFindWhat != nullptr ? CStringW(m_fr.lpstrFindWhat) : CStringW();
}

BOOL CFindReplaceDialog::OnCommand(WPARAM wParam, LPARAM lParam)
{
    const int id = LOWORD(wParam);
    if (id == IDOK)
    {
        Notify(FR_FINDNEXT);
        return TRUE;
    }
    if (id == IDCANCEL)
    {
        OnClose();
        return TRUE;
    }
    return CDialog::OnCommand(wParam, lParam);
}

void CFindReplaceDialog::OnClose()
{
    // Notify reads the controls, so it must run before the window is destroyed.
    Notify(FR_DIALOGTERM);
    DestroyWindow();
}

void CFindReplaceDialog::Notify(DWORD request)
{
    QWidget* window = GetWidget();
    if (window == nullptr)
        return;
    if (m_fr.lpstrFindWhat != nullptr && m_fr.wFindWhatLen > 0)
    {
        const CStringW text(Item<QLineEdit>(window, kFindWhat)->text());
        const size_t count = std::min<size_t>(static_cast<size_t>(text.GetLength()), m_fr.wFindWhatLen - 1u);
        std::copy_n(text.GetString(), count, m_fr.lpstrFindWhat);
        m_fr.lpstrFindWhat[count] = u'\0';
    }
    // Bits that mirror controls and old request bits are rebuilt; others, such as FR_ENABLEHOOK,
    // stay. Up has no bit of its own: it is the absence of FR_DOWN. With Up, both boxes checked
    // and FR_FINDNEXT, these bits come to 2 | 4 | 8 = 0xE.
    DWORD flags = m_fr.Flags & ~(FR_DOWN | FR_WHOLEWORD | FR_MATCHCASE | FR_FINDNEXT | FR_DIALOGTERM);
    if (Item<QRadioButton>(window, kDown)->isChecked())
        flags |= FR_DOWN;
    if (Item<QCheckBox>(window, kWholeWord)->isChecked())
        flags |= FR_WHOLEWORD;
    if (Item<QCheckBox>(window, kMatchCase)->isChecked())
        flags |= FR_MATCHCASE;
    m_fr.Flags = flags | request;
    static const UINT findMessage = RegisterWindowMessageW(u"commdlg_FindReplace");
    if (CWnd* owner = CWnd::FromWidget(CWnd::WidgetOf(m_fr.hwndOwner)))
        owner->SendMessage(findMessage, 0, reinterpret_cast<LPARAM>(&m_fr));
}
