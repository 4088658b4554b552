/*
 * These tests drive the find dialog, tray icon, menu bar and tool bar images through live Qt
 * widgets and posted window messages, then compare what comes back. Two recording classes,
 * FindSink and TrayClient, append each request to a vector, so a test checks the order of calls as
 * well as their presence. Tray tests go through Deliver, which posts a message and runs the event
 * loop before the test looks at the result. The application has to exist before any widget, so
 * each test or its fixture calls TestApplication first.
 */
#include "GuiTest.h"
#include "Mfc/MessageBox.h"
#include "PanelKit/Bars.h"
#include "PanelKit/TrayIcon.h"
#include "PanelKit/VFindDialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QCursor>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPushButton>
#include <QStyle>
#include <QTest>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace
{
// Find Next and close share one list because their order matters. Moves are counted instead, since
// the number of move events depends on the window system; a test can ask for more than 0 but not
// for an exact figure.
struct FindSink : IFindDialogSink
{
    void OnFindNext() override { events.push_back("next"); }
    void OnFindDialogClosed() override { events.push_back("closed"); }
    void OnFindDialogActivate() override { ++activations; }
    void OnFindDialogMove() override { ++moves; }
    std::vector<std::string> events;
    int activations = 0;
    int moves = 0;
};

class FindDialog : public ::testing::Test
{
protected:
    FindDialog()
    {
        // Must come before the widget below: Qt aborts when a QWidget is built without an
        // application object.
        TestApplication();
        owner.Attach(new QWidget);
    }
    // Detach hands the widget back, so it is deleted once, here. The CWnd member is destroyed
    // after this body and by then holds nothing. Dialogs are locals of the test bodies, so they
    // are gone before their owner's widget.
    ~FindDialog() override { delete owner.Detach(); }

    CWnd owner;
    FindSink sink;
};

TEST_F(FindDialog, OpensWhereItStoodOrWhereTheSystemPutsIt)
{
    {
        VFindDialog dialog(u"needle", 0, &sink, &owner);
        ASSERT_TRUE(dialog.Create(VPoint {100, 50}));
        EXPECT_TRUE(dialog.GetWidget()->isVisible());
        EXPECT_EQ(dialog.GetPosition().x, 100);
        EXPECT_EQ(dialog.GetPosition().y, 50);
        dialog.Hide();
        EXPECT_FALSE(dialog.GetWidget()->isVisible());
        dialog.BringToTop(VPoint {200, 120}, false);
        EXPECT_TRUE(dialog.GetWidget()->isVisible());
        EXPECT_EQ(dialog.GetPosition().x, 200);
        EXPECT_EQ(dialog.GetPosition().y, 120);
        // Move notices arrive as events, so the loop has to run for a moment before the sink can
        // have counted one.
        QTest::qWait(20);
        EXPECT_GT(sink.moves, 0);
        // At (-1, -1) the box only shows, where it is.
        dialog.Hide();
        dialog.BringToTop(VPoint {-1, -1}, true);
        EXPECT_TRUE(dialog.GetWidget()->isVisible());
        // Still 200 from the move before: (-1, -1) means no position and must not be taken as
        // coordinates.
        EXPECT_EQ(dialog.GetPosition().x, 200);
    }
    // With no owner and no stored position the window system picks the place, so visibility is all
    // that can be checked.
    VFindDialog unplaced(u"", 0, &sink, nullptr);
    ASSERT_TRUE(unplaced.Create(VPoint {-1, -1}));
    EXPECT_TRUE(unplaced.GetWidget()->isVisible());
}

// The user's requests reach the sink with the text and options of the box; closing releases the find text.
TEST_F(FindDialog, ReportsFindNextAndCloseToTheSink)
{
    // FR_FINDNEXT and FR_DIALOGTERM tell what just happened and are not search options. The dialog
    // must drop them from its starting flags, which leaves FR_WHOLEWORD alone.
    VFindDialog dialog(u"needle", FR_WHOLEWORD | FR_FINDNEXT | FR_DIALOGTERM, &sink, &owner);
    EXPECT_EQ(dialog.GetFlags(), static_cast<DWORD>(FR_WHOLEWORD));
    ASSERT_TRUE(dialog.Create(VPoint {-1, -1}));
    QWidget* window = dialog.GetWidget();
    // Controls are looked up by their dialog IDs. Box 0x410 has to start checked because
    // FR_WHOLEWORD was passed in, and checking 0x411 below is what adds FR_MATCHCASE.
    auto* text = Control<QLineEdit>(window, 0x480);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->text(), QStringLiteral("needle"));
    EXPECT_TRUE(Control<QCheckBox>(window, 0x410)->isChecked());
    text->setText(QStringLiteral("haystack"));
    Control<QCheckBox>(window, 0x411)->setChecked(true);
    QTest::mouseClick(Control<QPushButton>(window, IDOK), Qt::LeftButton);
    EXPECT_EQ(sink.events, (std::vector<std::string> {"next"}));
    EXPECT_EQ(dialog.GetString(), u"haystack");
    // FR_DOWN is in the mask but not in the expected value, so the dialog must not add it by
    // itself. Bits outside the mask are ignored.
    EXPECT_EQ(dialog.GetFlags() & (FR_FINDNEXT | FR_MATCHCASE | FR_WHOLEWORD | FR_DOWN),
              static_cast<DWORD>(FR_FINDNEXT | FR_MATCHCASE | FR_WHOLEWORD));
    // This click ends the dialog's window: GetWidget is null afterwards, so the local pointers to
    // the window and its controls must not be used past this point.
    QTest::mouseClick(Control<QPushButton>(window, IDCANCEL), Qt::LeftButton);
    EXPECT_EQ(sink.events, (std::vector<std::string> {"next", "closed"}));
    EXPECT_EQ(dialog.GetString(), u"");
    EXPECT_EQ(dialog.GetWidget(), nullptr);
}

TEST_F(FindDialog, EndOfBufferIsOneMessageBox)
{
    std::vector<MessageBoxRequest> boxes;
    // The answerer takes the place of a real modal box, which would wait for a user. It keeps a
    // copy of the request and answers IDOK at once.
    SetMessageBoxAnswerer([&](const MessageBoxRequest& request) {
        boxes.push_back(request);
        return IDOK;
    });
    VFindDialog dialog(u"x", 0, &sink, &owner);
    ASSERT_TRUE(dialog.Create(VPoint {-1, -1}));
    dialog.EndOfFindBufferReached();
    // The answerer refers to the local vector, so it is removed as soon as the call under test is
    // over.
    SetMessageBoxAnswerer(nullptr);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, u"End of buffer reached");
    EXPECT_EQ(boxes[0].caption, std::u16string(AfxGetAppName()));
    // 0xF0 selects the icon bits of the type, so the check does not depend on which buttons the
    // box has.
    EXPECT_EQ(boxes[0].type & 0xF0u, static_cast<UINT>(MB_ICONEXCLAMATION));
}

struct TrayClient : TrayIconClient
{
    void OnTrayLeftClick() override { events.push_back("left"); }
    void OnTrayDoubleClick() override { events.push_back("double"); }
    // The request is recorded whether or not a menu is given. With giveMenu false the handle is
    // left as it came, which is how the client declines.
    void GetTrayMenu(HMENU& menu) override
    {
        events.push_back("menu");
        if (!giveMenu)
            return;
        CMenu made;
        made.CreatePopupMenu();
        made.AppendMenu(MF_STRING, 41, u"Open");
        made.AppendMenu(MF_STRING, 42, u"Exit");
        // Detach takes the handle out of the local CMenu, so the menu outlives this function and
        // passes to the caller.
        menu = made.Detach();
    }
    void OnTrayCommand(UINT id) override { events.push_back("command " + std::to_string(id)); }

    std::vector<std::string> events;
    bool giveMenu = false;
};

// Posts the message as the system would, then runs the loop twice: handling the first message can
// queue more work, and the second pass gives that a turn before the test checks anything.
void Deliver(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    PostMessageW(window, message, wParam, lParam);
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

// The icon's clicks reach the client through its window; without a tray on this desktop the icon is refused and
// stays not shown, so the next attempt tries again.
TEST(TrayIcon, ClicksAndCommandsReachTheClient)
{
    TestApplication();
    TrayClient client;
    TrayIcon tray(&client);
    ASSERT_TRUE(tray.Create());
    // The test owns this icon and frees it at the end. It has to last past the TaskbarCreated
    // message below, which makes the tray try it again.
    auto* icon = new QIcon;
    EXPECT_FALSE(tray.SetTrayIcon(icon));
    EXPECT_FALSE(tray.IsShown());
    EXPECT_FALSE(tray.SetTrayIcon(icon));
    tray.SetTrayIconTip(std::u16string(100, u'x').c_str());
    // The mouse message travels in lParam of the callback message, so one callback number serves
    // for all the clicks.
    Deliver(tray.GetWindow(), TrayIcon::kCallbackMessage, 0, WM_LBUTTONUP);
    Deliver(tray.GetWindow(), TrayIcon::kCallbackMessage, 0, WM_LBUTTONDBLCLK);
    // A plain mouse move must leave no trace. Six messages are delivered in this test, and the
    // final list holds four events.
    Deliver(tray.GetWindow(), TrayIcon::kCallbackMessage, 0, WM_MOUSEMOVE);
    // No menu from the client: nothing shows.
    Deliver(tray.GetWindow(), TrayIcon::kCallbackMessage, 0, WM_RBUTTONUP);
    // The command ID is in wParam, hence "command 7" in the list.
    Deliver(tray.GetWindow(), WM_COMMAND, 7, 0);
    // The tray restarted: the icon is tried again, and refused again here.
    Deliver(tray.GetWindow(), RegisterWindowMessageW(u"TaskbarCreated"), 0, 0);
    EXPECT_FALSE(tray.IsShown());
    EXPECT_EQ(client.events, (std::vector<std::string> {"left", "double", "menu", "command 7"}));
    DestroyIcon(icon);
}

// On a desktop with a tray the icon shows, with its tip cut to the first 63 characters. On an X server the test
// takes the tray's place itself: the owner of the tray's selection is what makes a tray there. Elsewhere (the
// offscreen platform of the other tests) it is skipped; the suite runs it again on Xvfb.
TEST(TrayIcon, ShowsWithItsTipCutTo63Characters)
{
    TestApplication();
    // The platform name is known once the application exists, so this check follows
    // TestApplication.
    if (QGuiApplication::platformName() != u"xcb")
        GTEST_SKIP() << "needs an X server";
    xcb_connection_t* connection = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(connection), 0);
    const char selection[] = "_NET_SYSTEM_TRAY_S0";
    // The length leaves out the terminating null, which is not part of an atom's name. The reply
    // is allocated by xcb and has to be released with free.
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, sizeof selection - 1, selection), nullptr);
    ASSERT_NE(atom, nullptr);
    const xcb_window_t owner = xcb_generate_id(connection);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, owner, screen->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    xcb_set_selection_owner(connection, owner, atom->atom, XCB_CURRENT_TIME);
    free(atom);
    // xcb buffers requests. Without the flush the new owner might not have reached the server when
    // Qt looks for a tray.
    xcb_flush(connection);

    TrayClient client;
    {
        TrayIcon tray(&client);
        ASSERT_TRUE(tray.Create());
        auto* icon = new QIcon(QApplication::style()->standardIcon(QStyle::SP_FileIcon));
        ASSERT_TRUE(tray.SetTrayIcon(icon));
        EXPECT_TRUE(tray.IsShown());
        // Gathers the tooltips of all widgets in the process. Comparing with a list of one
        // therefore also fails if an old tip lingers on another widget.
        auto tips = [] {
            std::vector<std::string> found;
            for (const QWidget* widget : QApplication::allWidgets())
                if (!widget->toolTip().isEmpty())
                    found.push_back(widget->toolTip().toStdString());
            return found;
        };
        // The letters run a to z and repeat, so a cut in the wrong place shows. The last character
        // kept is at index 62, and 62 % 26 is 10, which is 'k'.
        std::u16string tip;
        for (int i = 0; i < 100; ++i)
            tip += static_cast<char16_t>(u'a' + i % 26);
        // Covers 100 characters cut to 63, exactly 63 kept whole, and a short tip that must fully
        // replace the long one before it.
        const struct
        {
            std::u16string set;
            std::u16string shown;
        } cases[] = {{tip, tip.substr(0, 63)}, {tip.substr(0, 63), tip.substr(0, 63)}, {u"short", u"short"}};
        for (const auto& c : cases)
        {
            tray.SetTrayIconTip(c.set.c_str());
            EXPECT_EQ(tips(), std::vector<std::string> {QString::fromStdU16String(c.shown).toStdString()})
                << c.set.size();
        }
        // The icon leaves the tray before DestroyIcon frees it.
        tray.RemoveTrayIcon();
        EXPECT_FALSE(tray.IsShown());
        DestroyIcon(icon);
    }
    xcb_disconnect(connection);
}

// A right click shows the client's menu opening towards the middle of the screen; the command chosen arrives.
TEST(TrayIcon, TheMenuOpensTowardsTheMiddleOfTheScreen)
{
    TestApplication();
    const int width = GetSystemMetrics(SM_CXSCREEN);
    const int height = GetSystemMetrics(SM_CYSCREEN);
    ASSERT_GT(width, 0);
    // With right set, the menu's right edge meets the cursor, otherwise its left edge does. With
    // bottom set, the menu ends at the screen's bottom edge and not at the cursor; otherwise its
    // top is at the cursor.
    struct Case
    {
        QPoint cursor;
        bool right;
        bool bottom;
    };
    // The exact middle counts as left and top. On a screen 800 wide, x = 400 opens to the right of
    // the cursor and x = 401 to the left.
    const Case cases[] = {
        {QPoint(width - 50, height - 40), true, true},
        {QPoint(30, 20), false, false},
        {QPoint(width / 2, height / 2), false, false},
        {QPoint(width / 2 + 1, 20), true, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.cursor.x() << "," << c.cursor.y());
        TrayClient client;
        client.giveMenu = true;
        TrayIcon tray(&client);
        ASSERT_TRUE(tray.Create());
        // The menu is placed by the pointer's position, so the next line makes sure that the
        // platform really moved it.
        QCursor::setPos(c.cursor);
        ASSERT_EQ(QCursor::pos(), c.cursor);
        QRect shown;
        // Started before the right click is delivered, because the menu can be measured and
        // clicked just while it is open. If no popup is active, shown stays an invalid rectangle
        // and the assertion below stops the test.
        QTimer::singleShot(50, [&] {
            auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            if (menu == nullptr)
                return;
            shown = menu->geometry();
            // Action 1 is "Exit", whose ID 42 appears in the expected events.
            QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(menu->actions().at(1)).center());
        });
        Deliver(tray.GetWindow(), TrayIcon::kCallbackMessage, 0, WM_RBUTTONUP);
        QCoreApplication::processEvents();
        ASSERT_TRUE(shown.isValid());
        // QRect::right() is left + width - 1, the last pixel inside, so 1 is added to get the
        // edge. For a cursor at x = 750 the menu's right() is 749. The same holds for bottom().
        if (c.right)
            EXPECT_EQ(shown.right() + 1, c.cursor.x());
        else
            EXPECT_EQ(shown.left(), c.cursor.x());
        if (c.bottom)
            EXPECT_EQ(shown.bottom() + 1, height);
        else
            EXPECT_EQ(shown.top(), c.cursor.y());
        EXPECT_EQ(client.events, (std::vector<std::string> {"menu", "command 42"}));
    }
}

// Up opens the highlighted menu, as Down would; other keys are the bar's usual ones.
TEST(MenuBar, UpOpensTheHighlightedMenu)
{
    TestApplication();
    CWnd frame;
    frame.Attach(new QWidget);
    CMenu menu;
    menu.CreateMenu();
    // With MF_POPUP the ID argument carries the submenu's handle. Detach keeps the local CMenu
    // from holding on to a popup that now belongs under the bar's menu.
    for (const WCHAR* title : {u"&File", u"&Edit"})
    {
        CMenu popup;
        popup.CreatePopupMenu();
        popup.AppendMenu(MF_STRING, 100, u"Item");
        menu.AppendMenu(MF_POPUP, reinterpret_cast<UINT_PTR>(popup.Detach()), title);
    }
    VMFCMenuBar bar;
    ASSERT_TRUE(bar.Create(&frame));
    bar.CreateFromMenu(menu.m_hMenu);
    EXPECT_EQ(bar.GetCount(), 2);
    frame.GetWidget()->resize(400, 300);
    frame.GetWidget()->show();
    auto* qtBar = qobject_cast<QMenuBar*>(bar.GetWidget());
    // The bar needs a size before its buttons have a geometry, which the mouse move below aims at.
    qtBar->resize(400, 30);
    // A letter is not taken by the bar, so false leaves it to the caller.
    EXPECT_FALSE(bar.TranslateChar('A'));
    // The pointer moves over the second menu's button, which highlights it without opening it.
    QMouseEvent move(QEvent::MouseMove, qtBar->actionGeometry(qtBar->actions().at(1)).center(), Qt::NoButton,
                     Qt::NoButton, Qt::NoModifier);
    // Sent straight to the bar, so the highlight does not depend on where the real pointer is.
    QApplication::sendEvent(qtBar, &move);
    ASSERT_EQ(bar.GetHighlightedButton(), 1);
    EXPECT_FALSE(GetSubMenu(menu.m_hMenu, 1)->isVisible());
    EXPECT_TRUE(bar.TranslateChar(VK_UP));
    EXPECT_TRUE(GetSubMenu(menu.m_hMenu, 1)->isVisible());
    EXPECT_FALSE(GetSubMenu(menu.m_hMenu, 0)->isVisible());
    // An open popup holds the mouse and keyboard, so it is closed before the frame goes.
    GetSubMenu(menu.m_hMenu, 1)->close();
    delete frame.Detach();
}

TEST(ToolBarImages, DisabledImagesAreFaded)
{
    TestApplication();
    // The strip is cut into images 16 wide: 32 / 16 gives two, and AddImage returns the index of
    // the first.
    QPixmap strip(32, 15);
    strip.fill(Qt::red);
    VToolBarImages images;
    EXPECT_EQ(images.AddImage(strip), 0);
    EXPECT_EQ(images.GetCount(), 2);
    const QImage normal = images.GetIcon(1).pixmap(QSize(16, 15)).toImage();
    const QImage disabled = images.GetIcon(1).pixmap(QSize(16, 15), QIcon::Disabled).toImage();
    EXPECT_EQ(qAlpha(normal.pixel(3, 3)), 255);
    // Fading works through transparency: alpha falls below half while the red stays at 255, so the
    // picture is not turned grey.
    EXPECT_LT(qAlpha(disabled.pixel(3, 3)), 128);
    EXPECT_EQ(disabled.pixelColor(3, 3).red(), 255);
    // Index 2 is one past the last image and must give an empty icon.
    EXPECT_TRUE(images.GetIcon(2).isNull());
}
}
