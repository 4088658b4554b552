#pragma once
// The desktop as the framework's windows see it, over Qt: icons (the desktop's shell icons, icon files and the
// icon theme), the notification area (Qt's tray icon: where
// the desktop has no tray, as on Qt's offscreen platform, adding an icon fails), pop-up menus tracked at a point,
// the screen's size, the cursor, and registered window messages.

#include "Mfc/CMenu.h"
#include "Win32/Window.h"

class QIcon;
using HICON = QIcon*;

// Frees an icon made by the framework (or by the caller with new QIcon).
BOOL DestroyIcon(HICON icon);

// The name under which ExtractIconExW serves the desktop's shell icons, at the indexes of the Windows shell
// library: 0 a document of no known type, 3 a closed folder, 4 an open folder. They come from the icon theme,
// else from the style's standard icons.
extern const WCHAR* const kShellIconLibrary;

// The icon at the index of the file as a 32 x 32 (large) and a 16 x 16 (small) icon for the caller to destroy;
// either pointer may be null. The file is kShellIconLibrary, an image file Qt reads (an icon file's best image
// for each size, others scaled) or the name of an icon-theme icon; the last two hold one icon, index 0. Returns
// the number of icons made (1, or 0 when the file has no icon at that index).
UINT ExtractIconExW(LPCWSTR file, int index, HICON* large, HICON* small, UINT icons);

#define WM_MOUSEMOVE 0x0200u
#define WM_LBUTTONDOWN 0x0201u
#define WM_LBUTTONUP 0x0202u
#define WM_LBUTTONDBLCLK 0x0203u
#define WM_RBUTTONDOWN 0x0204u
#define WM_RBUTTONUP 0x0205u

#define NIM_ADD 0x00000000u
#define NIM_MODIFY 0x00000001u
#define NIM_DELETE 0x00000002u
#define NIF_MESSAGE 0x00000001u
#define NIF_ICON 0x00000002u
#define NIF_TIP 0x00000004u

struct NOTIFYICONDATAW
{
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    WCHAR szTip[128];
};

// The icon of (hWnd, uID) in the notification area. Clicks on it are posted to hWnd as uCallbackMessage with
// the id in wParam and WM_LBUTTONUP, WM_LBUTTONDBLCLK or WM_RBUTTONUP in lParam. The layer keeps its own copy of
// the icon.
BOOL Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data);

#define SM_CXSCREEN 0
#define SM_CYSCREEN 1
// The primary screen's width or height in pixels; 0 for other indexes or without a screen.
int GetSystemMetrics(int index);
BOOL GetCursorPos(POINT* point);
// Raises the window of a widget; message-only windows have nothing to raise and answer TRUE.
BOOL SetForegroundWindow(HWND window);

#define TPM_LEFTALIGN 0x0000u
#define TPM_RIGHTBUTTON 0x0002u
#define TPM_RIGHTALIGN 0x0008u
#define TPM_TOPALIGN 0x0000u
#define TPM_BOTTOMALIGN 0x0020u
// Shows the menu with the given corner at (x, y) until the user chooses or leaves it; a chosen command is posted
// to the owner as WM_COMMAND. TRUE when a command was chosen.
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int reserved, HWND owner, const void* rect);

// A message number of the process for the name, the same for every caller, from 0xC000 up; 0 for no name.
UINT RegisterWindowMessageW(LPCWSTR name);
