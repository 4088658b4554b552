#pragma once
// Message boxes, the file dialog and the folder browser, with one seam each: a process-wide answerer that, when
// set, is asked in place of the real dialog (tests set one; it sees what the user would have seen and gives the
// user's answer). Without an answerer the real Qt dialogs run.

#include "Win32/Types.h"

#include <functional>
#include <string>

class QWidget;

#define MB_OK 0x00000000u
#define MB_OKCANCEL 0x00000001u
#define MB_ABORTRETRYIGNORE 0x00000002u
#define MB_YESNOCANCEL 0x00000003u
#define MB_YESNO 0x00000004u
#define MB_RETRYCANCEL 0x00000005u
#define MB_CANCELTRYCONTINUE 0x00000006u
#define MB_TYPEMASK 0x0000000Fu
#define MB_ICONHAND 0x00000010u
#define MB_ICONSTOP MB_ICONHAND
#define MB_ICONERROR MB_ICONHAND
#define MB_ICONQUESTION 0x00000020u
#define MB_ICONEXCLAMATION 0x00000030u
#define MB_ICONWARNING MB_ICONEXCLAMATION
#define MB_ICONASTERISK 0x00000040u
#define MB_ICONINFORMATION MB_ICONASTERISK
#define MB_ICONMASK 0x000000F0u
#define MB_DEFBUTTON1 0x00000000u
#define MB_DEFBUTTON2 0x00000100u
#define MB_DEFBUTTON3 0x00000200u
#define MB_DEFBUTTON4 0x00000300u
#define MB_DEFMASK 0x00000F00u

#define IDOK 1
#define IDCANCEL 2
#define IDABORT 3
#define IDRETRY 4
#define IDIGNORE 5
#define IDYES 6
#define IDNO 7
#define IDTRYAGAIN 10
#define IDCONTINUE 11

struct MessageBoxRequest
{
    std::u16string text;
    std::u16string caption;
    UINT type;
};
// Answers the button id pressed.
using MessageBoxAnswerer = std::function<int(const MessageBoxRequest&)>;
void SetMessageBoxAnswerer(MessageBoxAnswerer answerer);

// A message box owned by the window (null: the application's active window), the button id pressed. The icon is
// the one the type's icon bits name; no icon bits, no icon. A button set beyond MB_CANCELTRYCONTINUE shows nothing
// and answers 0 with the last error ERROR_INVALID_MSGBOX_STYLE. Closed without a button (Escape, the title bar), a
// box answers IDCANCEL when it has Cancel, IDOK when OK is its only button; the others cannot be closed so.
int ShowMessageBox(QWidget* owner, LPCWSTR text, LPCWSTR caption, UINT type);
// The application-wide message box: its caption is the application's name.
int AfxMessageBox(LPCWSTR text, UINT type = MB_OK, UINT helpId = 0);

// The application's name (set by CWinApp), the caption of application-wide message boxes.
LPCWSTR AfxGetAppName();
void AfxSetAppName(LPCWSTR name);

struct FileDialogRequest
{
    bool open;
    std::u16string title;
    std::u16string initialPath;
    // Qt's form: "Name (*.a *.b);;All Files (*)".
    std::u16string filter;
    // The text of the accept button, and the extension a name without one gets; empty for the defaults.
    std::u16string okText;
    std::u16string defaultExtension;
    // The filter shown first, counted from 1.
    UINT filterIndex = 1;
};
// Answers the chosen path, empty when cancelled.
using FileDialogAnswerer = std::function<std::u16string(const FileDialogRequest&)>;
void SetFileDialogAnswerer(FileDialogAnswerer answerer);
// chosenFilter, when given, receives the filter the user left chosen, counted from 1 (an answerer leaves the one it
// was shown).
std::u16string RunFileDialog(QWidget* owner, const FileDialogRequest& request, UINT* chosenFilter = nullptr);

struct FolderBrowserRequest
{
    std::u16string title;
    std::u16string startFolder;
};
using FolderBrowserAnswerer = std::function<std::u16string(const FolderBrowserRequest&)>;
void SetFolderBrowserAnswerer(FolderBrowserAnswerer answerer);
std::u16string RunFolderBrowser(QWidget* owner, const FolderBrowserRequest& request);
