#pragma once
// Dialog templates: a template is a function that builds a dialog's controls with Qt widgets and layouts into
// the dialog's window, giving each control its id (SetDlgCtrlID). Templates are registered under the image that
// holds them (the load address, as module handles are) and their id, so a plug-in's templates are its own and
// the framework's current resource module decides where a template is looked for.

#include "Win32/Types.h"

class QWidget;

// WS_CHILD: a template of a child dialog (a page inside another dialog), not a window of its own. A window of its
// own has a title bar only with WS_CAPTION.
#define WS_CHILD 0x40000000u
#define WS_CAPTION 0x00C00000u

struct DialogTemplate
{
    // The window text; a page's holds its tree label and caption, separated by a line feed.
    LPCWSTR caption;
    DWORD style;
    void (*build)(QWidget* window);
};

// Registers the template for the image that holds `build`; a second registration of one id replaces the first.
bool RegisterDialogTemplate(UINT id, const DialogTemplate& dialogTemplate);
// The template of that id in the module (null: the program), or null when the module has none.
const DialogTemplate* FindDialogTemplate(HINSTANCE module, UINT id);

// The framework's current resource module, where templates are looked for by default; the program at start.
HINSTANCE AfxGetResourceHandle();
void AfxSetResourceHandle(HINSTANCE module);

void SetDlgCtrlID(QWidget* control, int id);
int GetDlgCtrlID(const QWidget* control);
// The control of that id among the window's descendants (nested child dialogs excluded), or null.
QWidget* FindDlgItem(QWidget* window, int id);

// Registers a template at start-up of the image that defines it:
//   DRAVIK_DIALOG_TEMPLATE(5011, u"Options", 0, BuildOptions);
#define DRAVIK_DIALOG_TEMPLATE(id, caption, style, build)                                                         \
    [[maybe_unused]] static const bool g_dialogTemplate##id = RegisterDialogTemplate(id, {caption, style, build})
