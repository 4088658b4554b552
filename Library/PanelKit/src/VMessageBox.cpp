/*
 * Shows message boxes for plain text or a report message, through the parent window if there is
 * one and through the application otherwise.
 */
#include "PanelKit/VMessageBox.h"

#include "IO/VReportMessageParams.h"

namespace
{
// The text of a report message; GetText formats, so it runs on a copy.
VUnicodeString TextOf(const IReportMessageParams* message)
{
    VReportMessageParams copy;
    copy.Assign(message);
    return VUnicodeString(copy.GetText());
}
}

LPCWSTR VGetAppName()
{
    return AfxGetAppName();
}

int VMessageBox(CWnd* parent, const WCHAR* text, UINT type, const WCHAR* caption)
{
    // Without a parent the caption is not used.
    if (parent == nullptr)
        return AfxMessageBox(text, type, 0);
    // Adds an icon only if the caller chose none: MB_YESNO gets the question mark, while MB_YESNO
    // with MB_ICONERROR stays as it is. Other button sets, such as MB_RETRYCANCEL, get none.
    if ((type & MB_ICONMASK) == 0)
    {
        const UINT buttons = type & MB_TYPEMASK;
        if (buttons == MB_OK || buttons == MB_OKCANCEL)
            type |= MB_ICONEXCLAMATION;
        else if (buttons == MB_YESNOCANCEL || buttons == MB_YESNO)
            type |= MB_ICONQUESTION;
    }
    return parent->MessageBox(text, caption != nullptr ? caption : VGetAppName(), type);
}

int VMessageBox(const WCHAR* text, UINT type, const WCHAR*)
{
    return AfxMessageBox(text, type, 0);
}

int VMessageBox(CWnd* parent, const IReportMessageParams* message, UINT type, const WCHAR* caption)
{
    return VMessageBox(parent, static_cast<const WCHAR*>(TextOf(message)), type, caption);
}

int VMessageBox(const IReportMessageParams* message, UINT type, const WCHAR* caption)
{
    return VMessageBox(static_cast<const WCHAR*>(TextOf(message)), type, caption);
}
