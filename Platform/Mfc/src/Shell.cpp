/*
 * Provides a set of Win32 shell and desktop calls on top of Qt: tray icons, icon loading, popup
 * menus, cursor and screen queries, and registered message numbers. An HICON here points to a
 * heap-allocated QIcon, which ExtractIconExW creates and DestroyIcon deletes. Tray icons live in
 * one table keyed by window and id, from NIM_ADD until NIM_DELETE. Tray clicks and menu choices
 * reach the owner window as posted messages, so it handles them after the call that caused them
 * has returned.
 */
#include "Mfc/Shell.h"

#include "Mfc/CWnd.h"
#include "Win32/Text.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QMenu>
#include <QMutex>
#include <QScreen>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QWidget>

#include <algorithm>
#include <array>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace
{
// Never destroyed: an icon still shown at exit must not outlive Qt's application in a static destructor.
std::map<std::pair<HWND, UINT>, std::unique_ptr<QSystemTrayIcon>>& TrayIcons()
{
    static auto* icons = new std::map<std::pair<HWND, UINT>, std::unique_ptr<QSystemTrayIcon>>;
    return *icons;
}

// Shared by NIM_ADD and NIM_MODIFY. Only the parts flagged in uFlags change, so a tooltip update
// keeps the icon. The QIcon is copied into the tray, and the caller may destroy its HICON
// afterwards.
void Apply(QSystemTrayIcon& tray, const NOTIFYICONDATAW& data)
{
    if ((data.uFlags & NIF_ICON) != 0 && data.hIcon != nullptr)
        tray.setIcon(*data.hIcon);
    if ((data.uFlags & NIF_TIP) != 0)
        tray.setToolTip(CStringW(data.szTip).ToQString());
}

struct ShellIcon
{
    int index;
    const char* themeName;
    QStyle::StandardPixmap standard;
};

// Only these indexes give an icon from kShellIconLibrary. Index 1, for example, yields a null
// QIcon, which ExtractIconExW reports as no icon.
constexpr std::array<ShellIcon, 3> kShellIcons {{
    {0, "text-x-generic", QStyle::SP_FileIcon},
    {3, "folder", QStyle::SP_DirClosedIcon},
    {4, "folder-open", QStyle::SP_DirOpenIcon},
}};

QIcon ShellIconAt(int index)
{
    for (const ShellIcon& icon : kShellIcons)
        if (icon.index == index)
            return QIcon::fromTheme(QString::fromLatin1(icon.themeName),
                                    QApplication::style()->standardIcon(icon.standard));
    return QIcon();
}

// The images of an image file, each with its own size; an icon file holds several.
std::vector<QImage> ReadImages(const QString& path)
{
    std::vector<QImage> images;
    QImageReader reader(path);
    QImage image;
    // Stops at the first image that cannot be read and keeps those before it. A file that cannot
    // be read at all gives an empty list.
    do
    {
        if (!reader.read(&image))
            break;
        images.push_back(image);
    } while (reader.jumpToNextImage());
    return images;
}

// The image as wide as the size, else the widest, scaled to the size.
QIcon IconOfSize(const std::vector<QImage>& images, int size)
{
    const QImage* best = nullptr;
    // An exact width beats any other, and otherwise the wider image wins. With widths 16, 48 and
    // 32 and size 32, best goes from 16 to 48 and then to 32. With size 24 no width matches, so 48
    // is kept and scaled down.
    for (const QImage& image : images)
        if (best == nullptr || (image.width() == size) > (best->width() == size) ||
            ((image.width() == size) == (best->width() == size) && image.width() > best->width()))
            best = &image;
    return QIcon(QPixmap::fromImage(best->scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
}

constexpr int kLargeIconSize = 32;
constexpr int kSmallIconSize = 16;
}

const WCHAR* const kShellIconLibrary = u"shell32.dll";

BOOL DestroyIcon(HICON icon)
{
    if (icon == nullptr)
        return FALSE;
    delete icon;
    return TRUE;
}

// Takes the file as the shell library, as a path if it contains a slash, or else as the name of a
// theme icon. The last two have only index 0. Returns 1 when an icon was found, even if both
// outputs are null, and 0 otherwise with the outputs untouched. At most one icon of each size is
// written, whatever count is asked for, and the caller must release each with DestroyIcon.
UINT ExtractIconExW(LPCWSTR file, int index, HICON* large, HICON* small, UINT icons)
{
    if (file == nullptr || *file == 0 || icons == 0)
        return 0;
    const QString name = QString::fromUtf16(file);
    std::vector<QImage> images;
    if (_wcsicmp16(file, kShellIconLibrary) == 0)
    {
        const QIcon shell = ShellIconAt(index);
        if (!shell.isNull())
            for (const int size : {kLargeIconSize, kSmallIconSize})
                images.push_back(shell.pixmap(size, size).toImage());
    }
    else if (index == 0 && name.contains(u'/'))
        images = ReadImages(name);
    else if (index == 0 && QIcon::hasThemeIcon(name))
        for (const int size : {kLargeIconSize, kSmallIconSize})
            images.push_back(QIcon::fromTheme(name).pixmap(size, size).toImage());
    // A pixmap that could not be made turns into a null image. Dropping those here lets the empty
    // check below catch the case where nothing usable is left.
    images.erase(std::remove_if(images.begin(), images.end(), [](const QImage& image) { return image.isNull(); }),
                 images.end());
    if (images.empty())
        return 0;
    if (large != nullptr)
        *large = new QIcon(IconOfSize(images, kLargeIconSize));
    if (small != nullptr)
        *small = new QIcon(IconOfSize(images, kSmallIconSize));
    return 1;
}

// NIM_ADD fails if the window already has an icon with this id or if the desktop has no system
// tray. NIM_MODIFY and NIM_DELETE fail if there is no such icon.
BOOL Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data)
{
    if (data == nullptr)
        return FALSE;
    auto& icons = TrayIcons();
    const auto key = std::make_pair(data->hWnd, data->uID);
    const auto found = icons.find(key);
    switch (message)
    {
    case NIM_ADD:
    {
        if (found != icons.end() || !QSystemTrayIcon::isSystemTrayAvailable())
            return FALSE;
        auto tray = std::make_unique<QSystemTrayIcon>();
        Apply(*tray, *data);
        // Copied out because the handler runs long after this call, when the caller's structure
        // may be gone.
        const HWND window = data->hWnd;
        const UINT id = data->uID;
        const UINT callback = (data->uFlags & NIF_MESSAGE) != 0 ? data->uCallbackMessage : 0;
        if (callback != 0)
            QObject::connect(tray.get(), &QSystemTrayIcon::activated, [window, id, callback](auto reason) {
                // The window receives the icon id as wParam and the mouse message as lParam. A
                // reason other than a double click or a context request, such as a middle click,
                // is reported as a left button release.
                const LPARAM mouse = reason == QSystemTrayIcon::DoubleClick ? WM_LBUTTONDBLCLK
                                     : reason == QSystemTrayIcon::Context   ? WM_RBUTTONUP
                                                                            : WM_LBUTTONUP;
                PostMessageW(window, callback, id, mouse);
            });
        tray->show();
        icons.emplace(key, std::move(tray));
        return TRUE;
    }
    case NIM_MODIFY:
        if (found == icons.end())
            return FALSE;
        Apply(*found->second, *data);
        return TRUE;
    case NIM_DELETE:
        if (found == icons.end())
            return FALSE;
        // Erasing the entry destroys the QSystemTrayIcon, which removes it from the tray and drops
        // its click handler.
        icons.erase(found);
        return TRUE;
    default:
        return FALSE;
    }
}

// Answers only for the width and height of the primary screen. Another index, or having no screen,
// gives 0.
int GetSystemMetrics(int index)
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (screen == nullptr)
        return 0;
    if (index == SM_CXSCREEN)
        return screen->geometry().width();
    if (index == SM_CYSCREEN)
        return screen->geometry().height();
    return 0;
}

BOOL GetCursorPos(POINT* point)
{
    if (point == nullptr)
        return FALSE;
    const QPoint position = QCursor::pos();
    point->x = position.x();
    point->y = position.y();
    return TRUE;
}

BOOL SetForegroundWindow(HWND window)
{
    if (IsWindow(window))
        return TRUE;
    QWidget* widget = reinterpret_cast<QWidget*>(window);
    if (widget == nullptr)
        return FALSE;
    widget->window()->raise();
    widget->window()->activateWindow();
    return TRUE;
}

// Blocks until the menu closes. Returns FALSE when it was dismissed without a choice, and
// otherwise posts WM_COMMAND with the id held in the action's data.
BOOL TrackPopupMenu(HMENU menu, UINT flags, int x, int y, int, HWND owner, const void*)
{
    if (menu == nullptr)
        return FALSE;
    const QSize size = menu->sizeHint();
    // Qt places a menu by its top left corner, so other alignments are worked out from its size.
    // With TPM_RIGHTALIGN, x 500 and a width of 120 give a left edge of 380.
    const int left = (flags & TPM_RIGHTALIGN) != 0 ? x - size.width() : x;
    const int top = (flags & TPM_BOTTOMALIGN) != 0 ? y - size.height() : y;
    QAction* chosen = menu->exec(QPoint(left, top));
    if (chosen == nullptr || chosen->menu() != nullptr || chosen->isSeparator())
        return FALSE;
    PostMessageW(owner, WM_COMMAND, chosen->data().toUInt(), 0);
    return TRUE;
}

UINT RegisterWindowMessageW(LPCWSTR name)
{
    if (name == nullptr || *name == u'\0')
        return 0;
    static QMutex lock;
    static std::map<std::u16string, UINT> messages;
    QMutexLocker held(&lock);
    // The first name gets 0xC000, the next 0xC001, and so on. For a name already present emplace
    // inserts nothing and entry points to the old one, so the same name always gives the same
    // number within the process. The lock keeps two threads from taking one number.
    const auto [entry, added] = messages.emplace(name, 0xC000u + static_cast<UINT>(messages.size()));
    return entry->second;
}
