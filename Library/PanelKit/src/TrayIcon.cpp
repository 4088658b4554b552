/*
 * Shows one icon in the desktop's tray and passes the user's clicks on to a client object. The
 * tray reports to a hidden window whose user data points back to the TrayIcon, and WindowProc
 * turns the messages into client calls. Create has to succeed before an icon can be added, and the
 * object must stay at its address while the window exists. m_shown records whether the tray has
 * the icon, and m_icon keeps the last one so that it can be added again after the tray restarts.
 */
#include "PanelKit/TrayIcon.h"

#include "Mfc/CWnd.h"
#include "PanelKit/WindowHelpers.h"

#include <algorithm>
#include <string_view>

namespace
{
const WCHAR* const kClassName = u"TrayIconWndClass";
constexpr size_t kTipCharacters = 63;

// "TaskbarCreated": the desktop's tray (re)started and knows no icons.
UINT TaskbarCreatedMessage()
{
    static const UINT message = RegisterWindowMessageW(u"TaskbarCreated");
    return message;
}

// The tray window class, registered when the library loads.
[[maybe_unused]] const ATOM g_trayClass = TrayIcon::RegisterClassW();
}

// Runs during static initialisation, through g_trayClass. The class name is a constant, so it is
// ready by then.
ATOM TrayIcon::RegisterClassW()
{
    WNDCLASSW windowClass {};
    windowClass.style = CS_VREDRAW;
    windowClass.lpfnWndProc = &TrayIcon::WindowProc;
    windowClass.lpszClassName = kClassName;
    return ::RegisterClassW(&windowClass);
}

TrayIcon::~TrayIcon()
{
    if (m_window == nullptr)
        return;
    if (m_shown)
    {
        // The icon is removed while its window still exists, since the window handle identifies
        // it.
        NOTIFYICONDATAW data = Data(0);
        Shell_NotifyIconW(NIM_DELETE, &data);
    }
    // DestroyWindow sends further messages. With the pointer cleared they get default handling
    // instead of reaching an object that is being destroyed.
    SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
    DestroyWindow(m_window);
}

bool TrayIcon::Create()
{
    // A top-level window without a parent, because the tray's restart message is a broadcast and
    // message-only windows do not receive those. It is created without the visible style.
    m_window = CreateWindowExW(0, kClassName, kClassName, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT, 0, 0,
                               nullptr, nullptr, nullptr, nullptr);
    if (m_window == nullptr)
        return false;
    TaskbarCreatedMessage();
    SetWindowLongPtrW(m_window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    return true;
}

NOTIFYICONDATAW TrayIcon::Data(UINT flags) const
{
    NOTIFYICONDATAW data {};
    // Window and uID together name the icon, so every call has to use the same pair. The flags
    // tell the shell which of the fields set by the caller count.
    data.cbSize = sizeof data;
    data.hWnd = m_window;
    data.uID = 0;
    data.uFlags = flags;
    return data;
}

bool TrayIcon::SetTrayIcon(HICON icon)
{
    if (!m_shown)
        return AddInitialIcon(icon);
    NOTIFYICONDATAW data = Data(NIF_ICON);
    data.hIcon = icon;
    m_icon = icon;
    return Shell_NotifyIconW(NIM_MODIFY, &data) != FALSE;
}

bool TrayIcon::AddInitialIcon(HICON icon)
{
    if (m_window == nullptr || m_shown)
        return false;
    // Remembered before the shell is asked, so an icon refused now is tried again when the tray
    // restarts.
    m_icon = icon;
    NOTIFYICONDATAW data = Data(NIF_MESSAGE | NIF_ICON);
    data.uCallbackMessage = kCallbackMessage;
    data.hIcon = icon;
    m_shown = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
    return m_shown;
}

void TrayIcon::RemoveTrayIcon()
{
    if (!m_shown)
        return;
    NOTIFYICONDATAW data = Data(0);
    // If the removal fails, the icon still counts as shown and the destructor tries once more.
    m_shown = Shell_NotifyIconW(NIM_DELETE, &data) == FALSE;
}

void TrayIcon::SetTrayIconTip(const WCHAR* tip) const
{
    NOTIFYICONDATAW data = Data(NIF_TIP);
    const std::u16string_view text(tip != nullptr ? tip : u"");
    // A longer tip is cut to 63 characters; the zeros from Data end the text. A null tip empties
    // it.
    std::copy_n(text.data(), std::min(text.size(), kTipCharacters), data.szTip);
    Shell_NotifyIconW(NIM_MODIFY, &data);
}

void TrayIcon::DisplayMenu(HMENU menu) const
{
    POINT cursor {};
    GetCursorPos(&cursor);
    const int width = GetSystemMetrics(SM_CXSCREEN);
    const int height = GetSystemMetrics(SM_CYSCREEN);
    UINT flags = TPM_RIGHTBUTTON;
    int y = cursor.y;
    if (cursor.x > width / 2)
        flags |= TPM_RIGHTALIGN;
    // In the lower half of the screen the menu's bottom edge sits on the screen's: with a height
    // of 1080 and the cursor at 1060, y becomes 1080.
    if (cursor.y > height / 2)
    {
        flags |= TPM_BOTTOMALIGN;
        y = height;
    }
    // Without the foreground window a tray menu would stay open when the user clicks elsewhere.
    // The empty message posted afterwards completes this known remedy.
    SetForegroundWindow(m_window);
    TrackPopupMenu(menu, flags, cursor.x, y, 0, m_window, nullptr);
    PostMessageW(m_window, WM_NULL, 0, 0);
}

LRESULT TrayIcon::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    auto* icon = reinterpret_cast<TrayIcon*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // Messages that arrive during creation, before Create has stored the pointer, end up here.
    if (icon == nullptr)
        return DefWindowProcW(window, message, wParam, lParam);
    if (message == WM_COMMAND)
    {
        icon->m_client->OnTrayCommand(static_cast<UINT>(wParam));
        return 0;
    }
    if (message == TaskbarCreatedMessage())
    {
        // The restarted tray has lost the icon, and AddInitialIcon refuses to work while m_shown
        // is set.
        icon->m_shown = false;
        icon->AddInitialIcon(icon->m_icon);
        return 0;
    }
    if (message != kCallbackMessage)
        return DefWindowProcW(window, message, wParam, lParam);
    if (lParam == WM_LBUTTONUP)
        icon->m_client->OnTrayLeftClick();
    else if (lParam == WM_LBUTTONDBLCLK)
        icon->m_client->OnTrayDoubleClick();
    else if (lParam == WM_RBUTTONUP)
    {
        HMENU menu = nullptr;
        icon->m_client->GetTrayMenu(menu);
        if (menu != nullptr)
        {
            icon->DisplayMenu(menu);
            // The client hands the menu over: it is destroyed after use, so GetTrayMenu must
            // supply a new one each time. A null menu shows nothing.
            DestroyMenu(menu);
        }
    }
    return 0;
}
