/*
 * Builds dialogs from templates as Qt windows and runs them modally or modelessly. DoModal and
 * Create both look up a template and hand it to CreateFromTemplate, which builds the controls and
 * then calls OnInitDialog. Closing the window and Escape arrive as an IDCANCEL command in
 * OnCommand, which calls OnOK or OnCancel, and those lead to EndDialog. UpdateData moves values
 * between controls and members through a CDataExchange, whose Fail throws to stop the exchange.
 */
#include "Mfc/CDialog.h"

#include "Mfc/WidgetText.h"

#include <QCloseEvent>
#include <QDialog>
#include <QLineEdit>
#include <QPlainTextEdit>

namespace
{
// The window of a CDialog: its close requests and Escape go to the dialog object.
class DialogWindow : public QDialog
{
public:
    DialogWindow(CDialog& owner, QWidget* parent, bool child) : QDialog(parent), m_owner(owner)
    {
        // Setting Qt::Widget drops the dialog window type, so the dialog sits inside its parent
        // instead of opening as a window of its own.
        if (child)
        {
            setWindowFlags(Qt::Widget);
            setProperty("dravikChildDialog", true);
        }
    }

    void reject() override
    {
        // A page's Escape belongs to the dialog around it.
        if (!isWindow())
        {
            if (auto* outer = dynamic_cast<QDialog*>(parentWidget() != nullptr ? parentWidget()->window() : nullptr))
                outer->reject();
            return;
        }
        m_owner.OnCommand(MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    }

protected:
    void closeEvent(QCloseEvent* event) override
    {
        // Refusing the event keeps Qt from hiding the window; OnClose decides what happens to it.
        event->ignore();
        m_owner.OnClose();
    }

private:
    CDialog& m_owner;
};
}

CDialog::CDialog(UINT templateId, CWnd* parent) : m_pParentWnd(parent), m_templateId(templateId) {}

CDialog::~CDialog()
{
    DestroyWindow();
}

BOOL CDialog::InitModalIndirect(const DialogTemplate* dialogTemplate, CWnd* parent)
{
    m_template = dialogTemplate;
    if (parent != nullptr)
        m_pParentWnd = parent;
    return dialogTemplate != nullptr ? TRUE : FALSE;
}

BOOL CDialog::CreateFromTemplate(const DialogTemplate& dialogTemplate, CWnd* parent)
{
    const bool child = (dialogTemplate.style & WS_CHILD) != 0;
    QWidget* parentWidget = parent != nullptr ? parent->GetWidget() : nullptr;
    // A WS_CHILD template without a parent widget has nothing to sit in, so it still gets a window
    // of its own.
    auto* window = new DialogWindow(*this, parentWidget, child && parentWidget != nullptr);
    if (!child && (dialogTemplate.style & WS_CAPTION) == 0)
        window->setWindowFlag(Qt::FramelessWindowHint);
    m_style = dialogTemplate.style;
    Attach(window);
    SetWidgetText(window, CStringW(dialogTemplate.caption));
    dialogTemplate.build(window);
    RouteCommands(window);
    // This comes last because OnInitDialog fills the controls through UpdateData, so they must
    // have been built. Its return value is not used.
    OnInitDialog();
    return TRUE;
}

INT_PTR CDialog::DoModal()
{
    const DialogTemplate* dialogTemplate =
        m_template != nullptr ? m_template : FindDialogTemplate(AfxGetResourceHandle(), m_templateId);
    if (dialogTemplate == nullptr)
        return -1;
    DestroyWindow();
    // Both are set before the dialog is built because OnInitDialog may call EndDialog.
    // EndDialog(IDOK) there sets m_result to IDOK and clears m_modal, so exec is skipped and
    // DoModal returns IDOK.
    m_modal = true;
    m_result = IDCANCEL;
    CreateFromTemplate(*dialogTemplate, m_pParentWnd);
    auto* window = static_cast<DialogWindow*>(GetWidget());
    // OnInitDialog may have ended the dialog already.
    if (m_modal)
    {
        window->setModal(true);
        window->exec();
    }
    DestroyWindow();
    return m_result;
}

BOOL CDialog::Create(UINT templateId, CWnd* parent)
{
    const DialogTemplate* dialogTemplate = FindDialogTemplate(AfxGetResourceHandle(), templateId);
    if (dialogTemplate == nullptr)
        return FALSE;
    m_templateId = templateId;
    if (parent != nullptr)
        m_pParentWnd = parent;
    // The old window goes only once the new template is found, so a failed lookup leaves it in
    // place.
    DestroyWindow();
    return CreateFromTemplate(*dialogTemplate, m_pParentWnd);
}

void CDialog::DestroyWindow()
{
    QWidget* window = GetWidget();
    if (window == nullptr)
        return;
    // The controls with window objects hear of it first, while their widgets still exist.
    for (QWidget* control : window->findChildren<QWidget*>())
        if (CWnd* object = FromWidget(control))
            object->OnDestroy();
    OnDestroy();
    delete Detach();
}

BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK()
{
    // A failed exchange leaves the dialog open so the user can correct the entry.
    if (UpdateData(TRUE))
        EndDialog(IDOK);
}

void CDialog::OnCancel()
{
    EndDialog(IDCANCEL);
}

void CDialog::OnClose()
{
    OnCommand(MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
}

void CDialog::DoDataExchange(CDataExchange*) {}

BOOL CDialog::UpdateData(BOOL saveAndValidate)
{
    CDataExchange exchange(this, saveAndValidate);
    try
    {
        DoDataExchange(&exchange);
    }
    catch (const CUserException&)
    {
        return FALSE;
    }
    return TRUE;
}

// A modal dialog leaves exec through done; a modeless one is only hidden and keeps its widget
// until DestroyWindow. Clearing m_modal also tells DoModal not to start exec.
void CDialog::EndDialog(int result)
{
    m_result = result;
    auto* window = dynamic_cast<QDialog*>(GetWidget());
    if (window == nullptr)
        return;
    if (m_modal)
    {
        m_modal = false;
        window->done(result);
    }
    else
        window->hide();
}

BOOL CDialog::OnCommand(WPARAM wParam, LPARAM)
{
    if (HIWORD(wParam) != BN_CLICKED)
        return FALSE;
    if (LOWORD(wParam) == IDOK)
        OnOK();
    else if (LOWORD(wParam) == IDCANCEL)
        OnCancel();
    else
        return FALSE;
    return TRUE;
}

CDataExchange::CDataExchange(CWnd* dialog, BOOL saveAndValidate)
    : m_bSaveAndValidate(saveAndValidate), m_pDlgWnd(dialog)
{
}

QWidget* CDataExchange::PrepareCtrl(int id)
{
    m_idLastControl = id;
    m_bEditLastControl = FALSE;
    return m_pDlgWnd->GetWidget() != nullptr ? FindDlgItem(m_pDlgWnd->GetWidget(), id) : nullptr;
}

QWidget* CDataExchange::PrepareEditCtrl(int id)
{
    QWidget* control = PrepareCtrl(id);
    // Set after PrepareCtrl, which clears the flag.
    m_bEditLastControl = TRUE;
    return control;
}

// While saving, focus goes to the last prepared control, with an edit's text selected for
// retyping. The throw happens in either direction and takes UpdateData to its FALSE return.
void CDataExchange::Fail()
{
    if (m_bSaveAndValidate && m_idLastControl != 0 && m_pDlgWnd->GetWidget() != nullptr)
        if (QWidget* control = FindDlgItem(m_pDlgWnd->GetWidget(), m_idLastControl))
        {
            control->setFocus(Qt::OtherFocusReason);
            if (m_bEditLastControl)
            {
                if (auto* edit = qobject_cast<QLineEdit*>(control))
                    edit->selectAll();
                else if (auto* multiLine = qobject_cast<QPlainTextEdit*>(control))
                    multiLine->selectAll();
            }
        }
    throw CUserException();
}
