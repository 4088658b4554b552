/*
 * Runs template dialogs over Qt widgets, with the owning module's resource handle made current
 * while a template is looked up and put back afterwards. Closing is asynchronous: EndDialog and
 * PostCloseRequest post a message to a private sink window and return, and the sink's OnMessage
 * later ends or closes the dialog. The constructor creates that sink before anything can be
 * posted, and loads the template unless deferLoad leaves LoadResource to the caller.
 */
#include "PanelKit/VDialog.h"

#include "IO/VNotificationSink.h"

#include <QApplication>
#include <QFontMetrics>
#include <QWidget>

namespace
{
const UINT kCloseRequest = WM_USER + 2;
}

// The dialog's window on its thread's message queue: EndDialog from another thread arrives here as WM_USER.
class VDialogPrivate : public VNotificationSink
{
public:
    explicit VDialogPrivate(VDialog& dialog) : m_dialog(dialog) {}

    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM) override
    {
        // The call is qualified on purpose: VDialog::EndDialog would post WM_USER again, and the
        // dialog would never end.
        if (message == WM_USER)
            m_dialog.CDialog::EndDialog(static_cast<int>(static_cast<INT_PTR>(wParam)));
        else if (message == kCloseRequest)
            m_dialog.OnClose();
        return 0;
    }

private:
    VDialog& m_dialog;
};

VModuleResourceHandle::VModuleResourceHandle(HINSTANCE module) : m_previous(AfxGetResourceHandle())
{
    AfxSetResourceHandle(module);
}

VModuleResourceHandle::~VModuleResourceHandle()
{
    AfxSetResourceHandle(m_previous);
}

VDialog::VDialog(UINT templateId, HINSTANCE module, CWnd* parent) : VDialog(templateId, module, false, parent) {}

VDialog::VDialog(UINT templateId, HINSTANCE module, bool deferLoad, CWnd* parent)
    : CDialog(templateId, parent), m_module(module), m_private(std::make_unique<VDialogPrivate>(*this))
{
    m_private->Create();
    if (!deferLoad)
        LoadResource(templateId, module, parent);
}

VDialog::~VDialog()
{
    DestroyWindow();
}

void VDialog::LoadResource(UINT templateId, HINSTANCE module, CWnd* parent)
{
    const VModuleResourceHandle switched(module);
    // The module's own resources win; a null module is searched when they lack the template.
    const DialogTemplate* found = FindDialogTemplate(AfxGetResourceHandle(), templateId);
    if (found == nullptr)
        found = FindDialogTemplate(nullptr, templateId);
    InitModalIndirect(found, parent);
}

BOOL VDialog::Create(UINT templateId, CWnd* parent)
{
    const VModuleResourceHandle switched(m_module);
    return CDialog::Create(templateId, parent);
}

BOOL VDialog::Create()
{
    return Create(GetTemplateId(), m_pParentWnd);
}

INT_PTR VDialog::DoModal()
{
    // A mouse grab or an open popup would keep taking the input meant for the modal dialog. A
    // popup that refuses to close ends the loop, which would otherwise spin forever on it.
    if (QWidget* grabber = QWidget::mouseGrabber())
        grabber->releaseMouse();
    while (QWidget* popup = QApplication::activePopupWidget())
        if (!popup->close())
            break;
    return CDialog::DoModal();
}

void VDialog::PostCloseRequest()
{
    PostMessageW(m_private->GetWindow(), kCloseRequest, 0, 0);
}

void VDialog::EndDialog(int result)
{
    // The result widens with its sign, so -1 survives the trip through WPARAM and back to int.
    PostMessageW(m_private->GetWindow(), WM_USER, static_cast<WPARAM>(result), 0);
}

void VDialog::ResizeElements(int controlId, const VArray<int>& controlsBelow, const VUnicodeString& text)
{
    QWidget* window = GetWidget();
    QWidget* control = window != nullptr ? FindDlgItem(window, controlId) : nullptr;
    if (control == nullptr)
        return;
    const QRect place = control->geometry();
    const int height = control->fontMetrics()
                           .boundingRect(QRect(0, 0, place.width(), 0x7FFFFF), Qt::TextWordWrap,
                                         CStringW(static_cast<const WCHAR*>(text)).ToQString())
                           .height();
    // With a control 20 high whose wrapped text needs 50, delta is 30: the controls below move
    // down 30 and the window grows by 30. A shorter text gives a negative delta and pulls both
    // back.
    const int delta = height - place.height();
    control->setGeometry(place.x(), place.y(), place.width(), height);
    for (size_t i = 0; i < controlsBelow.GetCount(); ++i)
        if (QWidget* below = FindDlgItem(window, controlsBelow[i]))
            below->move(below->x(), below->y() + delta);
    window->resize(window->width(), window->height() + delta);
}
