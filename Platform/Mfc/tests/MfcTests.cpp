/*
 * Runs dialogs, message boxes and the application's event loop for real and checks what comes out.
 * A modal call blocks its caller, so each test first schedules a step with WhenRunning; the step
 * then clicks and types from inside the modal loop and must close the window itself. Values
 * checked after the modal call show what the dialog stored or which button was answered. Message
 * boxes go either to a recording answerer or, when that is set to null, to the real box.
 */
#include "GuiTest.h"
#include "IO/VNotificationSink.h"
#include "Mfc/Ddx.h"
#include "Mfc/MessageBox.h"
#include "Win32/Errors.h"
#include "Win32/Message.h"

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace
{
constexpr int kNameEdit = 1001;
constexpr int kCountEdit = 1002;
constexpr int kEnabledCheck = 1003;
// The three radios take this id and the two after it, 1004 to 1006.
constexpr int kFirstRadio = 1004;
constexpr UINT kSettingsTemplate = 900;

void BuildSettings(QWidget* window)
{
    auto* layout = new QVBoxLayout(window);
    for (int id : {kNameEdit, kCountEdit})
    {
        auto* edit = new QLineEdit(window);
        SetDlgCtrlID(edit, id);
        layout->addWidget(edit);
    }
    auto* check = new QCheckBox(QStringLiteral("Enabled"), window);
    SetDlgCtrlID(check, kEnabledCheck);
    layout->addWidget(check);
    // The ids must be consecutive and the radios adjacent, because the data exchange is given only
    // the first id and stores the choice as an offset from it.
    for (int i = 0; i < 3; ++i)
    {
        auto* radio = new QRadioButton(QString::number(i), window);
        SetDlgCtrlID(radio, kFirstRadio + i);
        layout->addWidget(radio);
    }
    auto* ok = new QPushButton(QStringLiteral("OK"), window);
    SetDlgCtrlID(ok, IDOK);
    layout->addWidget(ok);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), window);
    SetDlgCtrlID(cancel, IDCANCEL);
    layout->addWidget(cancel);
}
DRAVIK_DIALOG_TEMPLATE(kSettingsTemplate, u"Settings", WS_CAPTION, BuildSettings);

class SettingsDialog : public CDialog
{
public:
    SettingsDialog() : CDialog(kSettingsTemplate) {}

    // Used in both directions: it fills the controls when the dialog opens and reads them back on
    // OK. Each DDV check directly follows the DDX call for its value, so that a failure can be
    // tied to that control. The order also decides which members are already stored when a check
    // fails.
    void DoDataExchange(CDataExchange* exchange) override
    {
        DDX_Text(exchange, kNameEdit, name);
        DDV_MaxChars(exchange, name, 8);
        DDX_Text(exchange, kCountEdit, count);
        DDV_MinMaxUInt(exchange, count, 1, 10);
        DDX_Check(exchange, kEnabledCheck, enabled);
        DDX_Radio(exchange, kFirstRadio, choice);
    }

    CStringW name = u"alpha";
    UINT count = 3;
    int enabled = 1;
    // Zero-based position in the radio group: 2 selects the control with id kFirstRadio + 2, which
    // is 1006.
    int choice = 2;
};

struct SeenBox
{
    std::u16string text;
    std::u16string caption;
    UINT type;
};

// Records every message box and answers OK.
std::vector<SeenBox>& AnswerMessageBoxes()
{
    // Static, so the lambda can use it without a capture and it outlives this call. Every call
    // empties the same vector, so a reference from an earlier call sees the new records too.
    static std::vector<SeenBox> seen;
    seen.clear();
    SetMessageBoxAnswerer([](const MessageBoxRequest& request) {
        seen.push_back({request.text, request.caption, request.type});
        return IDOK;
    });
    return seen;
}

TEST(MfcDialog, LoadsTheMembersAndSavesTheEditedControlsOnOk)
{
    SettingsDialog dialog;
    WhenRunning([&] {
        QWidget* window = dialog.GetWidget();
        EXPECT_EQ(window->windowTitle(), QStringLiteral("Settings"));
        EXPECT_EQ(Control<QLineEdit>(window, kNameEdit)->text(), QStringLiteral("alpha"));
        EXPECT_EQ(Control<QLineEdit>(window, kCountEdit)->text(), QStringLiteral("3"));
        EXPECT_TRUE(Control<QCheckBox>(window, kEnabledCheck)->isChecked());
        EXPECT_TRUE(Control<QRadioButton>(window, kFirstRadio + 2)->isChecked());
        // The radio group ends at the OK button after the third radio.
        QTest::mouseClick(Control<QRadioButton>(window, kFirstRadio + 1), Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
        EXPECT_FALSE(Control<QRadioButton>(window, kFirstRadio + 2)->isChecked());
        Control<QLineEdit>(window, kNameEdit)->setText(QStringLiteral("beta"));
        // The blanks around the number must be accepted: count becomes 7.
        Control<QLineEdit>(window, kCountEdit)->setText(QStringLiteral(" 7 "));
        QTest::mouseClick(Control<QCheckBox>(window, kEnabledCheck), Qt::LeftButton);
        QTest::mouseClick(Control<QPushButton>(window, IDOK), Qt::LeftButton);
    });
    EXPECT_EQ(dialog.DoModal(), IDOK);
    EXPECT_EQ(dialog.name, CStringW(u"beta"));
    EXPECT_EQ(dialog.count, 7u);
    EXPECT_EQ(dialog.enabled, 0);
    EXPECT_EQ(dialog.choice, 1);
    // The window is gone once DoModal returns, so from here on results can be read only from the
    // members.
    EXPECT_EQ(dialog.GetWidget(), nullptr);
}

// A bad value shows one message box, then the dialog stays open with the failing control focused; the exchange
// stops there, so the members after it keep their values.
TEST(MfcDialog, AFailedCheckShowsOneBoxAndFocusesItsControl)
{
    struct Case
    {
        int control;
        const char* text;
        const char16_t* message;
    };
    // 0 and 11 are numbers just outside 1 to 10 and get the range message. The next four fail
    // earlier, as they are no unsigned 32-bit number: a sign, a trailing letter, no text, and
    // 99999999999, which is above 4294967295. "ninechars" has nine characters, one over the limit.
    const Case cases[] = {
        {kCountEdit, "0", u"Enter a whole number from 1 to 10."},
        {kCountEdit, "11", u"Enter a whole number from 1 to 10."},
        {kCountEdit, "-1", u"Enter a whole number of 0 or more."},
        {kCountEdit, "4x", u"Enter a whole number of 0 or more."},
        {kCountEdit, "", u"Enter a whole number of 0 or more."},
        {kCountEdit, "99999999999", u"Enter a whole number of 0 or more."},
        {kNameEdit, "ninechars", u"Enter no more than 8 characters."},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.text);
        std::vector<SeenBox>& seen = AnswerMessageBoxes();
        SettingsDialog dialog;
        bool stayedOpen = false;
        WhenRunning([&] {
            QWidget* window = dialog.GetWidget();
            Control<QLineEdit>(window, c.control)->setText(QString::fromUtf8(c.text));
            // Clears a box whose member starts at 1. The exchange handles it after both edits, so
            // the member must still be 1 at the end, which shows that nothing past the failure was
            // stored.
            QTest::mouseClick(Control<QCheckBox>(window, kEnabledCheck), Qt::LeftButton);
            QTest::mouseClick(Control<QPushButton>(window, IDOK), Qt::LeftButton);
            // Read before Cancel is clicked, since that click closes the dialog in any case.
            stayedOpen = window->isVisible();
            EXPECT_EQ(window->focusWidget(), Control<QWidget>(window, c.control));
            QTest::mouseClick(Control<QPushButton>(window, IDCANCEL), Qt::LeftButton);
        });
        EXPECT_EQ(dialog.DoModal(), IDCANCEL);
        EXPECT_TRUE(stayedOpen);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].text, c.message);
        EXPECT_EQ(seen[0].caption, u"Dravik Test");
        EXPECT_EQ(seen[0].type, MB_ICONEXCLAMATION);
        EXPECT_EQ(dialog.enabled, 1);
    }
    SetMessageBoxAnswerer(nullptr);
}

// Templates are found in the current resource module only.
TEST(MfcDialog, TemplatesBelongToTheirModule)
{
    TestApplication();
    EXPECT_NE(FindDialogTemplate(nullptr, kSettingsTemplate), nullptr);
    EXPECT_EQ(FindDialogTemplate(nullptr, kSettingsTemplate + 1), nullptr);
    const HMODULE program = AfxGetResourceHandle();
    EXPECT_EQ(program, GetModuleHandleW(nullptr));
    HMODULE gtestModule = nullptr;
    // The address of QApplication::exec serves to find a module; the test needs one that does not
    // hold the settings template.
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                   reinterpret_cast<LPCWSTR>(reinterpret_cast<const void*>(&QApplication::exec)),
                                   &gtestModule));
    AfxSetResourceHandle(gtestModule);
    CDialog elsewhere;
    EXPECT_FALSE(elsewhere.Create(kSettingsTemplate));
    // The resource module is shared state: without putting it back, the Create below would search
    // the wrong module as well.
    AfxSetResourceHandle(program);
    CDialog here;
    EXPECT_TRUE(here.Create(kSettingsTemplate));
    EXPECT_EQ(here.GetWindowText(), CStringW(u"Settings"));
}

// Logs messages in the order they arrive: -1 for WM_USER + 1, the message Notify sends, and the
// wParam for any other. Its timer handler ends the event loop at the second tick.
class CountingSink : public VNotificationSink
{
public:
    LRESULT OnMessage(UINT message, WPARAM wParam, LPARAM) override
    {
        if (message == WM_USER + 1)
            order.push_back(-1);
        else
            order.push_back(static_cast<int>(wParam));
        return 0;
    }
    LRESULT OnTimer(UINT_PTR) override
    {
        ++ticks;
        if (ticks == 2)
        {
            // The timer is stopped before the quit is posted, so the tick count stays at 2. The 5
            // is the exit code that Run has to return.
            KillTimer(GetWindow(), 1);
            PostQuitMessage(5);
        }
        return 0;
    }

    std::vector<int> order;
    int ticks = 0;
};

// The real box: its default button is the one MB_DEFBUTTON<n> names when the box has it; Escape and the title bar's
// close answer Cancel, or OK in a box of OK alone, and do nothing in the others; a button set it does not know is
// refused without a box.
TEST(MfcMessageBox, DefaultButtonsClosingWithoutAButtonAndUnknownSets)
{
    TestApplication();
    SetMessageBoxAnswerer(nullptr);
    enum class Close
    {
        Escape,
        TitleBar,
        // Escape and the close are ignored; Enter then presses the default button.
        None,
        Enter
    };
    struct Case
    {
        UINT type;
        Close close;
        int answer;
    };
    // Each row gives the box type, the way it is closed and the answer expected. MB_YESNO |
    // MB_DEFBUTTON2 with None, for example, must survive Escape and the close, then answer IDNO to
    // Enter, because No is its second button.
    const Case cases[] = {
        {MB_OK, Close::Escape, IDOK},
        {MB_OK, Close::TitleBar, IDOK},
        {MB_OKCANCEL, Close::Escape, IDCANCEL},
        {MB_RETRYCANCEL | MB_DEFBUTTON2, Close::TitleBar, IDCANCEL},
        {MB_YESNOCANCEL, Close::Escape, IDCANCEL},
        {MB_CANCELTRYCONTINUE | MB_DEFBUTTON3, Close::TitleBar, IDCANCEL},
        {MB_YESNO, Close::None, IDYES},
        {MB_YESNO | MB_DEFBUTTON2, Close::None, IDNO},
        {MB_ABORTRETRYIGNORE | MB_DEFBUTTON3, Close::None, IDIGNORE},
        {MB_YESNOCANCEL | MB_DEFBUTTON3 | MB_ICONQUESTION, Close::Enter, IDCANCEL},
        {MB_CANCELTRYCONTINUE | MB_DEFBUTTON2, Close::Enter, IDTRYAGAIN},
        // A fourth button the box does not have leaves the first the default.
        {MB_OKCANCEL | MB_DEFBUTTON4, Close::Enter, IDOK},
        {MB_YESNOCANCEL | MB_DEFBUTTON4, Close::Enter, IDYES},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "type 0x" << std::hex << c.type);
        bool stayedOpen = false;
        WhenRunning([&] {
            // ShowMessageBox hands out no window, so the step finds the box as the active modal
            // widget.
            QWidget* box = QApplication::activeModalWidget();
            ASSERT_NE(box, nullptr);
            if (c.close == Close::Escape)
                QTest::keyClick(box, Qt::Key_Escape);
            else if (c.close == Close::TitleBar)
                box->close();
            else if (c.close == Close::Enter)
                QTest::keyClick(box, Qt::Key_Return);
            else
            {
                QTest::keyClick(box, Qt::Key_Escape);
                box->close();
                // Taken after both attempts to close and before Enter, which does close the box.
                stayedOpen = box->isVisible();
                QTest::keyClick(box, Qt::Key_Return);
            }
        });
        EXPECT_EQ(ShowMessageBox(nullptr, u"Go on?", u"Question", c.type), c.answer);
        EXPECT_EQ(stayedOpen, c.close == Close::None);
    }
    // The low four bits choose the button set, and the known sets end at 6. The values tried are
    // 7, 15, and 8 together with an icon flag, which must not hide the unknown set.
    for (const UINT type : {7u, 0xFu, 0x8u | MB_ICONQUESTION})
    {
        // Cleared first, so that the code checked below can only come from this call.
        SetLastError(0);
        EXPECT_EQ(ShowMessageBox(nullptr, u"Go on?", u"Question", type), 0) << type;
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_MSGBOX_STYLE));
    }
}

// The Qt loop delivers what other threads post to a message-only window of its thread, in order, runs its window
// timers, and ends on WM_QUIT with its code.
TEST(MfcApplication, TheEventLoopRunsTheThreadsMessageQueue)
{
    CWinApp& application = TestApplication();
    CountingSink sink;
    ASSERT_TRUE(sink.Create());
    std::thread poster([&] {
        sink.Notify();
        for (int i = 1; i <= 3; ++i)
            PostMessageW(sink.GetWindow(), WM_USER + 5, static_cast<WPARAM>(i), 0);
    });
    // Once the thread has ended, all four messages are in the queue, so the wait below tests
    // delivery and not the timing of the poster.
    poster.join();
    ASSERT_TRUE(QTest::qWaitFor([&] { return sink.order.size() == 4; }, 5000));
    EXPECT_EQ(sink.order, (std::vector<int> {-1, 1, 2, 3}));

    // Timer 1 fires every 20 ms. Run then blocks until the sink's second tick posts the quit
    // message.
    ASSERT_EQ(SetTimer(sink.GetWindow(), 1, 20, nullptr), 1u);
    EXPECT_EQ(application.Run(), 5);
    EXPECT_EQ(sink.ticks, 2);
}
}
