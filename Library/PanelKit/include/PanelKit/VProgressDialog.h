#pragma once
// A progress box that a worker thread closes when its work is done: the user cannot close it (Enter, Escape and
// the window's close request do nothing) until PostClose allows it.

#include "Core/VUnicodeString.h"
#include "PanelKit/VDialog.h"

#include <atomic>

#define IDC_PROGRESS_BAR 3004
#define IDC_PROGRESS_TEXT 3005

class VProgressDialog : public VDialog
{
public:
    // An empty caption gives the box without title bar.
    VProgressDialog(const VUnicodeString& text, const VUnicodeString& caption, CWnd* parent = nullptr);
    ~VProgressDialog() override;

    BOOL OnInitDialog() override;
    BOOL PreTranslateMessage(MSG* message) override;
    void OnClose() override;
    // For the worker: waits until the box has been initialised, then closes it on its own thread.
    void PostClose();

private:
    std::atomic<bool> m_closeAllowed {false};
    VUnicodeString m_caption;
    VUnicodeString m_text;
    HANDLE m_initialised;
};
