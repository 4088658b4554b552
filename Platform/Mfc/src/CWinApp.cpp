/*
 * Sets up the Qt application, runs the thread's message queue inside Qt's event loop and stores
 * profile values in the registry. CWinApp creates the Pump, whose socket notifier and timer both
 * call Drain to dispatch what is queued and to set the next delay. As an event filter on the
 * application, the Pump also offers key presses to the CWnd objects around the receiver before Qt
 * delivers them. The profile methods all reach their key through OpenSection.
 */
#include "Mfc/CWinApp.h"

#include "KeyTranslation.h"
#include "Mfc/CWnd.h"
#include "Mfc/MessageBox.h"
#include "Win32/Errors.h"
#include "Win32/Registry.h"

#include <QApplication>
#include <QKeyEvent>
#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>

namespace
{
CWinApp* g_application = nullptr;

// While a key press is being offered, ModifiersNow answers with the modifiers of that event
// instead of asking the keyboard, which may have changed since. GetKeyState depends on this.
thread_local bool g_translating = false;
thread_local Qt::KeyboardModifiers g_translatingModifiers;

// Returns 0 for keys that are not offered to the windows. Letters and digits have the same code on
// both sides: Qt::Key_A is 0x41, as is the virtual key for A.
int VirtualKeyOf(const QKeyEvent& event)
{
    switch (event.key())
    {
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return VK_TAB;
    case Qt::Key_PageUp: return VK_PRIOR;
    case Qt::Key_PageDown: return VK_NEXT;
    case Qt::Key_Delete: return VK_DELETE;
    case Qt::Key_Return:
    case Qt::Key_Enter: return VK_RETURN;
    case Qt::Key_Escape: return VK_ESCAPE;
    case Qt::Key_Backspace: return VK_BACK;
    default: return event.key() < 0x80 ? event.key() : 0;
    }
}
}

Qt::KeyboardModifiers Mfc::ModifiersNow()
{
    return g_translating ? g_translatingModifiers : QGuiApplication::queryKeyboardModifiers();
}

bool Mfc::TranslateKeyPress(QObject* receiver, const QKeyEvent& event)
{
    auto* widget = qobject_cast<QWidget*>(receiver);
    const int key = VirtualKeyOf(event);
    if (widget == nullptr || key == 0)
        return false;
    // The message names the receiver of the key for every window asked, not the window that is
    // being asked.
    MSG message {reinterpret_cast<HWND>(widget), WM_KEYDOWN, static_cast<WPARAM>(key), 0, 0, POINT {0, 0}};
    g_translating = true;
    g_translatingModifiers = event.modifiers();
    bool handled = false;
    // The search goes from the receiver outwards through its parents and stops at the first window
    // that handles the key. The event filter then returns true, and Qt does not deliver the event.
    for (QWidget* window = widget; window != nullptr && !handled; window = window->parentWidget())
        if (CWnd* object = CWnd::FromWidget(window))
            handled = object->PreTranslateMessage(&message) != FALSE;
    g_translating = false;
    return handled;
}

// Runs the thread's message queue inside the Qt loop, and offers key presses to the windows first.
class CWinApp::Pump : public QObject
{
public:
    Pump()
        : m_notifier(Platform::ThreadMessageQueueDescriptor(), QSocketNotifier::Read)
    {
        m_timer.setSingleShot(true);
        QObject::connect(&m_notifier, &QSocketNotifier::activated, this, [this] { Drain(); });
        QObject::connect(&m_timer, &QTimer::timeout, this, [this] { Drain(); });
        qApp->installEventFilter(this);
        // Handles what was queued before the pump existed and sets the first delay.
        Drain();
    }

    ~Pump() override { qApp->removeEventFilter(this); }

    bool eventFilter(QObject* receiver, QEvent* event) override
    {
        return event->type() == QEvent::KeyPress &&
               Mfc::TranslateKeyPress(receiver, *static_cast<QKeyEvent*>(event));
    }

private:
    void Drain()
    {
        uint64_t count;
        // Reading uses up the wake-up signal, which would otherwise keep the notifier firing. The
        // count is not needed, as the loop below looks at the queue itself.
        [[maybe_unused]] const ssize_t n = read(Platform::ThreadMessageQueueDescriptor(), &count, sizeof count);
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
        {
            if (message.message == WM_QUIT)
            {
                // Ends the event loop with the code that Run returns. Messages behind WM_QUIT stay
                // in the queue for now.
                QCoreApplication::exit(static_cast<int>(message.wParam));
                break;
            }
            DispatchMessageW(&message);
        }
        const DWORD delay = Platform::ThreadMessageQueueTimerDelay();
        // INFINITE leaves the timer off; any other delay brings Drain back once, after which it
        // sets the timer anew.
        if (delay == INFINITE)
            m_timer.stop();
        else
            m_timer.start(static_cast<int>(delay));
    }

    QSocketNotifier m_notifier;
    QTimer m_timer;
};

CWinApp::CWinApp(LPCWSTR appName)
{
    // QApplication keeps referring to argc and argv for its whole life, so they must be static.
    static int argc = 1;
    static char name[] = "dravik";
    static char* argv[] = {name, nullptr};
    // An application that already exists is used but not owned.
    if (QApplication::instance() == nullptr)
        m_application = std::make_unique<QApplication>(argc, argv);
    AfxSetAppName(appName);
    // The pump installs its filter on qApp, so the application has to exist first.
    m_pump = std::make_unique<Pump>();
    g_application = this;
}

CWinApp::~CWinApp()
{
    g_application = nullptr;
    // The pump removes its filter from qApp when it goes, so it must be destroyed before an
    // application owned by m_application.
    m_pump.reset();
}

int CWinApp::Run()
{
    return QApplication::exec();
}

CWinApp* AfxGetApp()
{
    return g_application;
}

namespace
{
// The section's key of the application profile, made when asked to; null when it cannot be opened.
HKEY OpenSection(const CStringW& company, LPCWSTR section, bool create)
{
    // Company "Co", application "App" and section "Main" give Software\Co\App\Main; with no
    // company that level is left out. The caller closes the key.
    CStringW path(u"Software\\");
    if (!company.IsEmpty())
        path += company + CStringW(u"\\");
    path += CStringW(AfxGetAppName()) + CStringW(u"\\") + CStringW(section);
    HKEY key = nullptr;
    const LSTATUS status = create ? RegCreateKeyExW(HKEY_CURRENT_USER, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                                    &key, nullptr)
                                  : RegOpenKeyExW(HKEY_CURRENT_USER, path, 0, KEY_READ, &key);
    return status == ERROR_SUCCESS ? key : nullptr;
}

BOOL WriteValue(const CStringW& company, LPCWSTR section, LPCWSTR entry, DWORD type, const void* data, DWORD length)
{
    HKEY key = OpenSection(company, section, true);
    if (key == nullptr)
        return FALSE;
    const bool written = RegSetValueExW(key, entry, 0, type, static_cast<const BYTE*>(data), length) == ERROR_SUCCESS;
    RegCloseKey(key);
    return written ? TRUE : FALSE;
}
}

void CWinApp::SetRegistryKey(LPCWSTR company)
{
    m_company = company;
}

UINT CWinApp::GetProfileInt(LPCWSTR section, LPCWSTR entry, int defaultValue)
{
    UINT value = static_cast<UINT>(defaultValue);
    // Reading does not create the section. A missing entry, or one that is not a 4-byte REG_DWORD,
    // leaves the default in place.
    if (HKEY key = OpenSection(m_company, section, false))
    {
        DWORD type = 0;
        DWORD stored = 0;
        DWORD length = sizeof(stored);
        if (RegQueryValueExW(key, entry, nullptr, &type, reinterpret_cast<LPBYTE>(&stored), &length) ==
                ERROR_SUCCESS &&
            type == REG_DWORD && length == sizeof(stored))
            value = stored;
        RegCloseKey(key);
    }
    return value;
}

BOOL CWinApp::WriteProfileInt(LPCWSTR section, LPCWSTR entry, int value)
{
    // A negative number is stored as its unsigned bit pattern: -1 is read back by GetProfileInt as
    // 4294967295, which converts to -1 as an int.
    const DWORD stored = static_cast<DWORD>(value);
    return WriteValue(m_company, section, entry, REG_DWORD, &stored, sizeof(stored));
}

CStringW CWinApp::GetProfileString(LPCWSTR section, LPCWSTR entry, LPCWSTR defaultValue)
{
    CStringW value(defaultValue);
    if (HKEY key = OpenSection(m_company, section, false))
    {
        DWORD type = 0;
        DWORD length = 0;
        // The first query asks only for the type and the length in bytes, so that the buffer can
        // be sized for the second.
        if (RegQueryValueExW(key, entry, nullptr, &type, nullptr, &length) == ERROR_SUCCESS && type == REG_SZ)
        {
            std::u16string text(length / sizeof(WCHAR), u'\0');
            if (RegQueryValueExW(key, entry, nullptr, &type, reinterpret_cast<LPBYTE>(text.data()), &length) ==
                ERROR_SUCCESS)
            {
                text.resize(length / sizeof(WCHAR));
                // The stored length counts the terminator, which must not become part of the
                // string: "abc" comes back as 8 bytes, or 4 units, and is cut to 3.
                while (!text.empty() && text.back() == u'\0')
                    text.pop_back();
                value = CStringW(text);
            }
        }
        RegCloseKey(key);
    }
    return value;
}

BOOL CWinApp::WriteProfileString(LPCWSTR section, LPCWSTR entry, LPCWSTR value)
{
    const CStringW text(value);
    return WriteValue(m_company, section, entry, REG_SZ, text.GetString(),
                      static_cast<DWORD>((text.GetLength() + 1) * sizeof(WCHAR)));
}
