#pragma once
// Dialogs made from registered templates (Mfc/DialogTemplate.h). A modal dialog runs its own event loop in
// DoModal until EndDialog; a modeless one is made by Create, as a window of its own or, with a WS_CHILD template,
// as a child of its parent's window (a page). Data exchange moves member values into the controls and back
// (UpdateData, DoDataExchange); a failed check ends the exchange at its control.

#include "Mfc/CWnd.h"
#include "Mfc/DialogTemplate.h"

class CDataExchange;

class CDialog : public CWnd
{
public:
    explicit CDialog(UINT templateId = 0, CWnd* parent = nullptr);
    ~CDialog() override;

    // Takes the template to run by DoModal (the template found by the caller, in whatever module).
    BOOL InitModalIndirect(const DialogTemplate* dialogTemplate, CWnd* parent = nullptr);
    // Runs the dialog; the result given to EndDialog, or -1 when there is no template.
    virtual INT_PTR DoModal();
    // Makes the window from the template of that id in the current resource module; FALSE when there is none.
    virtual BOOL Create(UINT templateId, CWnd* parent = nullptr);
    void DestroyWindow();

    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    // The window's close request (its close box, Alt+F4); the default is the Cancel button's.
    virtual void OnClose();
    virtual void DoDataExchange(CDataExchange* exchange);
    BOOL UpdateData(BOOL saveAndValidate = TRUE);
    void EndDialog(int result);
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

    UINT GetTemplateId() const { return m_templateId; }

protected:
    CWnd* m_pParentWnd;

private:
    BOOL CreateFromTemplate(const DialogTemplate& dialogTemplate, CWnd* parent);

    UINT m_templateId;
    const DialogTemplate* m_template = nullptr;
    bool m_modal = false;
    int m_result = IDCANCEL;
};

// Thrown by CDataExchange::Fail; UpdateData catches it.
class CUserException
{
};

class CDataExchange
{
public:
    CDataExchange(CWnd* dialog, BOOL saveAndValidate);

    // Binds the exchange to a control (an edit box: its text is selected on failure); the control's widget.
    QWidget* PrepareCtrl(int id);
    QWidget* PrepareEditCtrl(int id);
    // Ends the exchange: when saving, the control prepared last gets the focus.
    [[noreturn]] void Fail();

    BOOL m_bSaveAndValidate;
    CWnd* m_pDlgWnd;
    int m_idLastControl = 0;
    BOOL m_bEditLastControl = FALSE;
};
