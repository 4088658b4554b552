/*
 * Shows a progress box that the user cannot dismiss and that code on another thread closes through
 * PostClose. An event set at the end of OnInitDialog tells that thread the window is ready.
 */
#include "PanelKit/VProgressDialog.h"

#include "PanelKit/PanelKit.h"
#include "Win32/Errors.h"
#include "Win32/Synch.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

namespace
{
void BuildProgress(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    auto* text = new QLabel(QStringLiteral("The personal configuration data is being migrated to a separate location. "
                                           "This operation cannot be cancelled."),
                            window);
    text->setWordWrap(true);
    SetDlgCtrlID(text, IDC_PROGRESS_TEXT);
    layout->addWidget(text);
    auto* bar = new QProgressBar(window);
    bar->setTextVisible(false);
    SetDlgCtrlID(bar, IDC_PROGRESS_BAR);
    layout->addWidget(bar);
    window->resize(322, 83);
}

void BuildProgressWithoutTitle(QWidget* window)
{
    BuildProgress(window);
}
}

DRAVIK_DIALOG_TEMPLATE(3015, u"", 0, BuildProgressWithoutTitle);
DRAVIK_DIALOG_TEMPLATE(5019, u"", WS_CAPTION, BuildProgress);

// The caption decides the template: empty picks the one without a title bar. The event is
// manual-reset, so once set it lets every later wait through.
VProgressDialog::VProgressDialog(const VUnicodeString& text, const VUnicodeString& caption, CWnd* parent)
    : VDialog(caption.IsEmpty() ? 3015 : 5019, GetPanelKitDll(), parent), m_caption(caption), m_text(text),
      m_initialised(CreateEventW(nullptr, TRUE, FALSE, nullptr))
{
}

VProgressDialog::~VProgressDialog()
{
    // Kept across CloseHandle, so that destroying the dialog does not change the error a caller is
    // about to read.
    const DWORD error = GetLastError();
    CloseHandle(m_initialised);
    SetLastError(error);
}

BOOL VProgressDialog::OnInitDialog()
{
    VDialog::OnInitDialog();
    if (CWnd* text = GetDlgItem(IDC_PROGRESS_TEXT))
        text->SetWindowText(m_text);
    SetWindowText(m_caption);
    // A range of nothing is Qt's marquee.
    if (auto* bar = qobject_cast<QProgressBar*>(FindDlgItem(GetWidget(), IDC_PROGRESS_BAR)))
        bar->setRange(0, 0);
    SetEvent(m_initialised);
    return TRUE;
}

BOOL VProgressDialog::PreTranslateMessage(MSG* message)
{
    // Swallows Enter and Escape, which would otherwise act as OK and Cancel.
    if (message->message == WM_KEYDOWN && (message->wParam == VK_RETURN || message->wParam == VK_ESCAPE))
        return TRUE;
    return VDialog::PreTranslateMessage(message);
}

void VProgressDialog::OnClose()
{
    if (m_closeAllowed)
        VDialog::OnClose();
}

void VProgressDialog::PostClose()
{
    // Blocks until the dialog is initialised, so the dialog's own thread must not call this before
    // then. The flag is set before the request is posted, or OnClose would ignore it.
    WaitForSingleObject(m_initialised, INFINITE);
    m_closeAllowed = true;
    PostCloseRequest();
}
