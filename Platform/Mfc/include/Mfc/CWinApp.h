#pragma once
// The GUI program's application object: the Qt application of the process, running on the thread that makes it.
// Its event loop also runs that thread's message queue (posted messages and window timers of the platform's
// message-only windows), so objects that hand work to the thread through such windows work unchanged under Qt;
// WM_QUIT ends the loop with its exit code. Key presses pass through the windows' PreTranslateMessage. It is the
// thread object of the thread that makes it.

#include "Mfc/CString.h"
#include "Mfc/CWinThread.h"
#include "Win32/Types.h"

#include <memory>

class QApplication;

class CWinApp : public CWinThread
{
public:
    explicit CWinApp(LPCWSTR appName);
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;
    ~CWinApp() override;

    // Runs the event loop until WM_QUIT or the application's exit; the exit code.
    int Run();

    // The application profile: entries of sections under the current user's key "Software\<company>\<name>"
    // (the company set here, the name the application's); a missing or unreadable entry gives the default.
    void SetRegistryKey(LPCWSTR company);
    UINT GetProfileInt(LPCWSTR section, LPCWSTR entry, int defaultValue);
    BOOL WriteProfileInt(LPCWSTR section, LPCWSTR entry, int value);
    CStringW GetProfileString(LPCWSTR section, LPCWSTR entry, LPCWSTR defaultValue = nullptr);
    BOOL WriteProfileString(LPCWSTR section, LPCWSTR entry, LPCWSTR value);

private:
    class Pump;
    std::unique_ptr<QApplication> m_application;
    std::unique_ptr<Pump> m_pump;
    CStringW m_company;
};

CWinApp* AfxGetApp();
