#pragma once
// The window framework's window object over a Qt widget. A CWnd is attached to one widget and the widget knows
// its CWnd, so notifications reach the object that owns the control. Commands from controls arrive in OnCommand
// as WM_COMMAND would carry them (the control id in the low word, the notification code in the high word); key
// presses pass through PreTranslateMessage of the window under the focus and of its parents before the widget
// sees them.

#include "Mfc/CString.h"
#include "Mfc/MessageBox.h"
#include "Win32/Window.h"

#include <QPointer>
#include <QWidget>

#include <map>
#include <memory>


#define WM_KEYDOWN 0x0100u
#define WM_CHAR 0x0102u
#define WM_COMMAND 0x0111u
#define WM_NEXTDLGCTL 0x0028u

#define BN_CLICKED 0u
#define EN_CHANGE 0x0300u
#define CBN_SELCHANGE 1u

#define VK_BACK 0x08
#define VK_TAB 0x09
#define VK_RETURN 0x0D
#define VK_SHIFT 0x10
#define VK_CONTROL 0x11
#define VK_ESCAPE 0x1B
#define VK_PRIOR 0x21
#define VK_NEXT 0x22
#define VK_DELETE 0x2E

#define SW_HIDE 0
#define SW_SHOW 5

#define MAKEWPARAM(low, high) (static_cast<WPARAM>(static_cast<DWORD>(MAKELONG(low, high))))

struct NMHDR
{
    HWND hwndFrom;
    UINT_PTR idFrom;
    UINT code;
};

class CWnd
{
public:
    CWnd() = default;
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;
    virtual ~CWnd();

    // The CWnd attached to the widget, or null.
    static CWnd* FromWidget(const QWidget* widget);
    static QWidget* WidgetOf(HWND window) { return reinterpret_cast<QWidget*>(window); }

    void Attach(QWidget* widget);
    QWidget* Detach();
    // Attaches this window object to the parent's control of that id; FALSE when the parent has none.
    BOOL SubclassDlgItem(UINT id, CWnd* parent);
    QWidget* GetWidget() const { return m_widget.data(); }
    HWND GetSafeHwnd() const { return reinterpret_cast<HWND>(m_widget.data()); }

    // The control of that id inside this window; its CWnd lives as long as this one (a control that has a CWnd
    // of its own, bound with DDX_Control, answers that).
    CWnd* GetDlgItem(int id);
    CWnd* GetParent() const;
    int GetDlgCtrlID() const;

    void SetWindowText(LPCWSTR text);
    CStringW GetWindowText() const;
    BOOL EnableWindow(BOOL enable = TRUE);
    BOOL IsWindowEnabled() const;
    BOOL ShowWindow(int command);
    BOOL IsWindowVisible() const;
    CWnd* SetFocus();
    // The window styles the framework keeps for the caller; only WS_CAPTION of a dialog means something here (a
    // dialog's caption is its window text).
    DWORD GetStyle() const { return m_style; }
    void ModifyStyle(DWORD remove, DWORD add) { m_style = (m_style & ~remove) | add; }

    int MessageBox(LPCWSTR text, LPCWSTR caption = nullptr, UINT type = MB_OK);

    // A message for the window object itself (a registered message, say), answered by WindowProc at once.
    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0)
    {
        return WindowProc(message, wParam, lParam);
    }

    // TRUE when the message was handled and must not reach the widget.
    virtual BOOL PreTranslateMessage(MSG* message);
    virtual BOOL OnCommand(WPARAM wParam, LPARAM lParam);
    virtual BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result);
    // The window is about to go (its dialog's window is destroyed); the widget still exists.
    virtual void OnDestroy() {}

protected:
    // The messages sent to the object; the default answers 0.
    virtual LRESULT WindowProc(UINT, WPARAM, LPARAM) { return 0; }
    // Called once a widget is attached: a control class connects its widget's signals here.
    virtual void OnAttached() {}
    // Makes the widget's controls send their commands to this window.
    void RouteCommands(QWidget* window);

    QPointer<QWidget> m_widget;
    DWORD m_style = 0;

private:
    std::map<int, std::unique_ptr<CWnd>> m_items;
};

// The state of Ctrl (VK_CONTROL) or Shift (VK_SHIFT), with the key press being translated when there is one: the
// high bit is set while the key is down.
SHORT GetKeyState(int virtualKey);
