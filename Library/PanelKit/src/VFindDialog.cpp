/*
 * Shows a modeless find box and passes its events to an IFindDialogSink. The box posts its
 * registered message to a hidden helper window, which hands it to OnFindReplace; an event filter
 * reports activation and moves separately. The search text lives in a buffer shared with the box
 * through m_fr, so the buffer must last until the box ends. Create must build the helper first,
 * because the box is created as its child.
 */
#include "PanelKit/VFindDialog.h"

#include "IO/VReportMessageParams.h"
#include "Mfc/Shell.h"
#include "PanelKit/PanelKit.h"
#include "PanelKit/VMessageBox.h"

#include <QEvent>
#include <QWidget>

#include <algorithm>

namespace
{
// Counts characters, the closing null included.
constexpr size_t kFindTextSize = 1024;
constexpr DWORD kMsgEndOfBuffer = 0x6133001F;
// The options a caller may choose; other bits passed to the constructor are dropped.
constexpr DWORD kOwnFlags = FR_DOWN | FR_WHOLEWORD | FR_MATCHCASE;

// The find box's notification message, registered when the library loads.
const UINT g_findReplaceMessage = RegisterWindowMessageW(u"commdlg_FindReplace");
}

// Activation and moves of the find box's window, for the sink.
class VFindDialog::EventWatch : public QObject
{
public:
    explicit EventWatch(IFindDialogSink* sink) : m_sink(sink) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (m_sink == nullptr)
            return false;
        if (event->type() == QEvent::WindowActivate || event->type() == QEvent::WindowDeactivate)
            m_sink->OnFindDialogActivate();
        else if (event->type() == QEvent::Move)
            m_sink->OnFindDialogMove();
        // False lets the event go on to the window; the filter only observes.
        return false;
    }

private:
    IFindDialogSink* m_sink;
};

LRESULT VFindHelperWnd::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == g_findReplaceMessage)
        return m_dialog->OnFindReplace(wParam, lParam);
    return CWnd::WindowProc(message, wParam, lParam);
}

VFindDialog::VFindDialog(const WCHAR* findWhat, DWORD flags, IFindDialogSink* sink, CWnd* owner)
    : m_owner(owner), m_sink(sink), m_findText(std::make_unique<WCHAR[]>(kFindTextSize))
{
    if (findWhat != nullptr)
    {
        const std::u16string_view text(findWhat);
        // At most 1023 characters are copied. make_unique has zeroed the buffer, so the text stays
        // terminated even when it is cut.
        std::copy_n(text.data(), std::min(text.size(), kFindTextSize - 1), m_findText.get());
    }
    m_fr.lpstrFindWhat = m_findText.get();
    m_fr.wFindWhatLen = static_cast<WORD>(kFindTextSize);
    m_fr.Flags = (m_fr.Flags & ~kOwnFlags) | (flags & kOwnFlags);
}

VFindDialog::~VFindDialog()
{
    // The box goes first, while the text buffer and event filter it uses still exist. The helper's
    // widget was made with new in Create, so it is deleted once detached.
    DestroyWindow();
    if (m_helper != nullptr)
        delete m_helper->Detach();
}

BOOL VFindDialog::Create(VPoint position)
{
    m_helper = std::make_unique<VFindHelperWnd>(this);
    auto* sinkWindow = new QWidget(m_owner != nullptr ? m_owner->GetWidget() : nullptr);
    sinkWindow->setWindowTitle(QStringLiteral("VFindDialog Sink"));
    sinkWindow->resize(0, 0);
    sinkWindow->hide();
    m_helper->Attach(sinkWindow);
    m_x = position.x;
    m_y = position.y;
    m_fr.Flags |= FR_ENABLEHOOK;
    // InitHook is static and finds its object again through this value.
    m_fr.lCustData = reinterpret_cast<LPARAM>(this);
    m_fr.lpfnHook = &VFindDialog::InitHook;
    if (!CFindReplaceDialog::Create(TRUE, nullptr, nullptr, m_fr.Flags, m_helper.get()))
        return FALSE;
    // Watching starts after creation, so the move made by InitHook is not reported to the sink.
    m_watch = std::make_unique<EventWatch>(m_sink);
    GetWidget()->installEventFilter(m_watch.get());
    return TRUE;
}

UINT_PTR VFindDialog::InitHook(HWND window, UINT message, WPARAM, LPARAM lParam)
{
    if (message != WM_INITDIALOG)
        return 0;
    const auto* record = reinterpret_cast<const FINDREPLACE*>(lParam);
    const auto* dialog = reinterpret_cast<const VFindDialog*>(record->lCustData);
    // The pair -1, -1 leaves the box where it is. One coordinate of -1 alone is a real position:
    // -1, 40 moves it.
    if (dialog->m_x != -1 || dialog->m_y != -1)
        CWnd::WidgetOf(window)->move(dialog->m_x, dialog->m_y);
    return 0;
}

void VFindDialog::BringToTop(VPoint position, bool activate)
{
    QWidget* window = GetWidget();
    if (window == nullptr)
        return;
    if (position.x != -1 || position.y != -1)
        window->move(position.x, position.y);
    if (activate)
    {
        window->show();
        window->raise();
        window->activateWindow();
    }
    else
    {
        // The attribute holds for this one show and is then cleared, so a later show can activate
        // the window again.
        window->setAttribute(Qt::WA_ShowWithoutActivating);
        window->show();
        window->setAttribute(Qt::WA_ShowWithoutActivating, false);
    }
}

void VFindDialog::Hide()
{
    if (QWidget* window = GetWidget())
        window->hide();
}

VPoint VFindDialog::GetPosition() const
{
    QWidget* window = GetWidget();
    // The same pair that Create and BringToTop read as no position, so the result can be passed
    // back to them. The frame's corner is used because move() places a window by its frame.
    if (window == nullptr)
        return VPoint {-1, -1};
    const QPoint corner = window->frameGeometry().topLeft();
    return VPoint {corner.x(), corner.y()};
}

void VFindDialog::EndOfFindBufferReached()
{
    VReportMessageParams message(kMsgEndOfBuffer, GetPanelKitDll());
    VMessageBox(this, &message, MB_ICONEXCLAMATION, VGetAppName());
}

LRESULT VFindDialog::OnFindReplace(WPARAM, LPARAM)
{
    // Checked first, because this message ends the box and is no search. The sink is told before
    // the buffer is released, while the text can still be read; the pointer and length are then
    // cleared so that m_fr does not refer to freed memory.
    if ((m_fr.Flags & FR_DIALOGTERM) != 0)
    {
        if (m_sink != nullptr)
            m_sink->OnFindDialogClosed();
        m_findText.reset();
        m_fr.lpstrFindWhat = nullptr;
        m_fr.wFindWhatLen = 0;
        return 0;
    }
    if (m_sink != nullptr)
        m_sink->OnFindNext();
    return 0;
}
