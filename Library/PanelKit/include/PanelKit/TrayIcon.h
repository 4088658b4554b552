#pragma once
// An icon in the desktop's notification area with a hidden window of its own, which reports clicks, the commands
// of its context menu and the menu itself to a client. After the desktop's tray restarts the icon comes back by
// itself.

#include "Mfc/Shell.h"

class TrayIconClient
{
public:
    TrayIconClient() = default;
    TrayIconClient(const TrayIconClient&) = default;
    TrayIconClient& operator=(const TrayIconClient&) = default;

    virtual void OnTrayLeftClick() = 0;
    virtual void OnTrayDoubleClick() = 0;
    // The pop-up menu for a right click, which the tray icon destroys after use; left null for none.
    virtual void GetTrayMenu(HMENU& menu) = 0;
    virtual void OnTrayCommand(UINT id) = 0;

protected:
    ~TrayIconClient() = default;
};

class TrayIcon
{
public:
    // The message the icon's clicks arrive as.
    static constexpr UINT kCallbackMessage = WM_USER + 257;

    explicit TrayIcon(TrayIconClient* client) : m_client(client) {}
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;
    virtual ~TrayIcon();

    bool Create();
    // Replaces the icon shown, or adds it when it is not shown.
    bool SetTrayIcon(HICON icon);
    bool AddInitialIcon(HICON icon);
    void RemoveTrayIcon();
    // The first 63 characters of the tip.
    void SetTrayIconTip(const WCHAR* tip) const;
    // Shows the menu at the cursor, opening towards the middle of the screen.
    void DisplayMenu(HMENU menu) const;
    bool IsShown() const { return m_shown; }
    HWND GetWindow() const { return m_window; }

    static LRESULT WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    static ATOM RegisterClassW();

private:
    NOTIFYICONDATAW Data(UINT flags) const;

    TrayIconClient* m_client;
    HWND m_window = nullptr;
    HICON m_icon = nullptr;
    bool m_shown = false;
};
