#pragma once
// The library's dialog base: a dialog whose template comes from a chosen module (the library's own or a
// plug-in's), which any thread may end, and the scope guard that switches the framework's resource module.

#include "Core/VArray.h"
#include "Core/VUnicodeString.h"
#include "Mfc/CDialog.h"

#include <memory>

class VDialogPrivate;

class VModuleResourceHandle
{
public:
    explicit VModuleResourceHandle(HINSTANCE module);
    ~VModuleResourceHandle();
    VModuleResourceHandle(const VModuleResourceHandle&) = delete;
    VModuleResourceHandle& operator=(const VModuleResourceHandle& other)
    {
        m_previous = other.m_previous;
        return *this;
    }

private:
    HINSTANCE m_previous;
};

class VDialog : public CDialog
{
public:
    VDialog(UINT templateId, HINSTANCE module, CWnd* parent = nullptr);
    // With deferLoad the template is not loaded now: the dialog is made modeless later by Create.
    VDialog(UINT templateId, HINSTANCE module, bool deferLoad, CWnd* parent);
    ~VDialog() override;

    // Finds the template in the module (else in the program) and makes it the one DoModal runs.
    void LoadResource(UINT templateId, HINSTANCE module, CWnd* parent);
    BOOL Create(UINT templateId, CWnd* parent = nullptr) override;
    // The template and parent given at construction.
    BOOL Create();
    // Ends mouse captures and pop-ups of other windows first, so they do not outlive the dialog's opening.
    INT_PTR DoModal() override;
    // May be called from any thread: the dialog ends when its own thread next reads its messages.
    void EndDialog(int result);

    HINSTANCE GetModule() const { return m_module; }

    // Fits the static control's height to the text wrapped at its width (the caller sets the text) and moves the
    // controls below and the dialog's bottom by the difference; for templates that place their controls
    // themselves (a layout moves them by itself).
    void ResizeElements(int controlId, const VArray<int>& controlsBelow, const VUnicodeString& text);

protected:
    // May be called from any thread: the window's close request (OnClose) reaches the dialog on its own thread.
    void PostCloseRequest();

private:
    HINSTANCE m_module;
    std::unique_ptr<VDialogPrivate> m_private;
};
