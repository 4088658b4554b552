#pragma once
// A modeless find box for a main window: it tells a sink when the user asks to find, closes, activates or moves
// the box, and it opens where it stood before when given that place.

#include "Mfc/CFindReplaceDialog.h"

#include <memory>

struct IFindDialogSink
{
    virtual void OnFindNext() = 0;
    virtual void OnFindDialogClosed() = 0;
    virtual void OnFindDialogActivate() = 0;
    virtual void OnFindDialogMove() = 0;

protected:
    ~IFindDialogSink() = default;
};

// Screen coordinates; (-1, -1) leaves the place to the window system.
struct VPoint
{
    int x;
    int y;
};

class VFindDialog;

// The hidden window that the find box reports to.
class VFindHelperWnd : public CWnd
{
public:
    explicit VFindHelperWnd(VFindDialog* dialog) : m_dialog(dialog) {}

protected:
    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    VFindDialog* m_dialog;
};

class VFindDialog : public CFindReplaceDialog
{
public:
    // The low three bits of the flags (down, whole word, match case) replace the box's own.
    VFindDialog(const WCHAR* findWhat, DWORD flags, IFindDialogSink* sink, CWnd* owner);
    ~VFindDialog() override;

    BOOL Create(VPoint position);
    // Empty once the box was closed.
    CStringW GetString() const { return GetFindString(); }
    DWORD GetFlags() const { return m_fr.Flags; }
    void BringToTop(VPoint position, bool activate);
    void Hide();
    VPoint GetPosition() const;
    // Tells the user in a message box over the find box.
    void EndOfFindBufferReached();

    LRESULT OnFindReplace(WPARAM wParam, LPARAM lParam);

private:
    class EventWatch;
    static UINT_PTR InitHook(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    CWnd* m_owner;
    IFindDialogSink* m_sink;
    std::unique_ptr<WCHAR[]> m_findText;
    std::unique_ptr<VFindHelperWnd> m_helper;
    std::unique_ptr<EventWatch> m_watch;
    int m_x = -1;
    int m_y = -1;
};
