#include "Mfc/CWinApp.h"

#include "KeyTranslation.h"
#include "Mfc/CWnd.h"
#include "Mfc/MessageBox.h"

#include <QApplication>
#include <QKeyEvent>
#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>

namespace
{
CWinApp* g_application = nullptr;

thread_local bool g_translating = false;
thread_local Qt::KeyboardModifiers g_translatingModifiers;

int VirtualKeyOf(const QKeyEvent& event)
{
    switch (event.key())
    {
    case Qt::Key_Tab:
    case Qt::Key_Backtab: return VK_TAB;
    case Qt::Key_PageUp: return VK_PRIOR;
    case Qt::Key_PageDown: return VK_NEXT;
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
    MSG message {reinterpret_cast<HWND>(widget), WM_KEYDOWN, static_cast<WPARAM>(key), 0, 0, POINT {0, 0}};
    g_translating = true;
    g_translatingModifiers = event.modifiers();
    bool handled = false;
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
        [[maybe_unused]] const ssize_t n = read(Platform::ThreadMessageQueueDescriptor(), &count, sizeof count);
        MSG message;
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE))
        {
            if (message.message == WM_QUIT)
            {
                QCoreApplication::exit(static_cast<int>(message.wParam));
                break;
            }
            DispatchMessageW(&message);
        }
        const DWORD delay = Platform::ThreadMessageQueueTimerDelay();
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
    static int argc = 1;
    static char name[] = "dravik";
    static char* argv[] = {name, nullptr};
    if (QApplication::instance() == nullptr)
        m_application = std::make_unique<QApplication>(argc, argv);
    AfxSetAppName(appName);
    m_pump = std::make_unique<Pump>();
    g_application = this;
}

CWinApp::~CWinApp()
{
    g_application = nullptr;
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
