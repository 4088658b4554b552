/*
 * Collects shell services for the application: desktop and menu launchers, opening links, starting
 * the update program, four shared folder paths and splitting a typed path. Launchers are built as
 * .desktop text by CreateShortcutFile, which both shortcut functions call after finding their
 * folder. The folder paths live in one static object behind a mutex, and the public getters and
 * setters name the field they want by a member pointer. The remaining functions keep no state and
 * report failure through their result, some with a beep or a message box as well.
 */
#include "PanelKit/ShellHelpers.h"

#include "Core/IString.h"
#include "Core/VFileInfo.h"
#include "Core/VPath.h"
#include "IO/VProcessLauncher.h"
#include "IO/VReportMessageParams.h"
#include "Mfc/CWinThread.h"
#include "PanelKit/PanelKit.h"
#include "PanelKit/VCertificate.h"
#include "PanelKitMessages.h"
#include "Win32/Errors.h"
#include "Win32/Paths.h"
#include "Win32/Synch.h"
#include "Win32/UserProfile.h"

#include <QApplication>
#include <QDesktopServices>
#include <QStandardPaths>
#include <QUrl>

#include <mutex>
#include <string>
#include <sys/stat.h>

const WCHAR* const kFelmoraUpdateMutexName = u"6f1c2a94-3b7e-4d58-9a0c-e2d51b8f7c36";

namespace
{
struct FolderTexts
{
    std::mutex lock;
    VUnicodeString config;
    VUnicodeString install;
    VUnicodeString userData;
    VUnicodeString sshData;
};

FolderTexts& Folders()
{
    // Created on first use, so the setters work even while other static objects are still being
    // initialised.
    static FolderTexts folders;
    return folders;
}

void GetFolder(VUnicodeString FolderTexts::*member, IString* path)
{
    FolderTexts& folders = Folders();
    std::lock_guard<std::mutex> lock(folders.lock);
    // The text is handed over while the lock is held, so a setter on another thread cannot change
    // it halfway. The path object must not be null.
    path->Set(static_cast<const WCHAR*>(folders.*member), Str::NotSensitive);
}

void SetFolder(VUnicodeString FolderTexts::*member, const WCHAR* path)
{
    FolderTexts& folders = Folders();
    std::lock_guard<std::mutex> lock(folders.lock);
    // A null path clears the folder, and the getter then gives an empty text.
    folders.*member = path != nullptr ? path : u"";
}

// A value of an Exec line: quoted, with the characters that the quotes leave special escaped.
std::u16string ExecQuoted(const WCHAR* text)
{
    std::u16string quoted(u"\"");
    for (const WCHAR* c = text; *c != 0; ++c)
    {
        // For example a$b becomes "a\$b", quotes included.
        if (*c == u'"' || *c == u'`' || *c == u'$' || *c == u'\\')
            quoted += u'\\';
        quoted += *c;
    }
    return quoted + u"\"";
}

// Field codes start with "%": a literal one is doubled.
std::u16string ExecLiteral(const WCHAR* text)
{
    std::u16string literal;
    for (const WCHAR* c = text; *c != 0; ++c)
    {
        // For example 50% becomes 50%%.
        literal += *c;
        if (*c == u'%')
            literal += u'%';
    }
    return literal;
}

bool HasLineBreak(const WCHAR* text)
{
    for (const WCHAR* c = text; *c != 0; ++c)
        if (*c == u'\r' || *c == u'\n')
            return true;
    return false;
}

// "<folder>/<name>.desktop" launching the target; a name that would leave the folder, or a text that would break
// the file's lines, makes nothing.
bool CreateShortcutFile(const WCHAR* target, const WCHAR* arguments, const std::u16string& folder, const WCHAR* name)
{
    const WCHAR* args = arguments != nullptr ? arguments : u"";
    // Everything is checked before a file is made. A line break in one of the texts could add a
    // key of its own to the launcher, and a slash or backslash in the name could lead to another
    // folder.
    if (target == nullptr || name == nullptr || *name == 0 || folder.empty() || HasLineBreak(target) ||
        HasLineBreak(args) || HasLineBreak(name) || std::u16string_view(name).find_first_of(u"/\\") != std::u16string_view::npos)
        return false;
    // The target is quoted as one word, and its percent signs are doubled afterwards. The
    // arguments may be several words, so they are not quoted as a whole; a caller whose argument
    // contains blanks has to quote it.
    std::u16string exec = ExecLiteral(ExecQuoted(target).c_str());
    if (*args != 0)
        exec += u" " + ExecLiteral(args);
    const std::string text = "[Desktop Entry]\nType=Application\nName=" + CStringW(name).ToQString().toStdString() +
                             "\nExec=" + CStringW(exec).ToQString().toStdString() + "\n";
    const VUnicodeString path = VJoinPath(folder.c_str(), (std::u16string(name) + u".desktop").c_str());
    VReportMessageParams error;
    // The details of a write error are dropped here; callers learn only that no launcher was made.
    if (!WriteWholeFile(path, text.data(), text.size(), error))
        return false;
    // Desktops start only launchers that their owner may run.
    std::string linux;
    // WriteWholeFile leaves a file that its owner can read and write but not execute, so the mode
    // has to be set after writing.
    return Platform::ToLinuxPath(std::u16string(path), linux) == ERROR_SUCCESS && chmod(linux.c_str(), 0700) == 0;
}
}

void OpenURLWithoutConfig(const WCHAR* url)
{
    // A null address and a failed opening both end in a beep, as the function returns nothing.
    if (url == nullptr || !QDesktopServices::openUrl(QUrl(CStringW(url).ToQString())))
        QApplication::beep();
}

bool VCreateDesktopShortcut(const WCHAR* target, const WCHAR* arguments, const WCHAR* name, CWnd*)
{
    WCHAR desktop[MAX_PATH] {};
    if (SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, SHGFP_TYPE_CURRENT, desktop) != S_OK)
        return false;
    return CreateShortcutFile(target, arguments, desktop, name);
}

bool VCreateFavoritesShortcut(const WCHAR* target, const WCHAR* arguments, const WCHAR* name, CWnd*)
{
    const QString menu = QStandardPaths::writableLocation(QStandardPaths::ApplicationsLocation);
    // The menu folder need not exist yet for a new user, so it is created first.
    if (menu.isEmpty() || !VCreateDirectoryTree(CStringW(menu)))
        return false;
    return CreateShortcutFile(target, arguments, CStringW(menu).Text(), name);
}

HWND VGetMainWindow()
{
    const CWinThread* thread = AfxGetThread();
    return thread != nullptr && thread->m_pMainWnd != nullptr ? thread->m_pMainWnd->GetSafeHwnd() : nullptr;
}

// Starts the update program, or returns true at once if its mutex shows that one is already
// running. The command line is the quoted program path followed by !first!productName!second, so
// the last two stand in a different order than the parameters.
bool StartFelmoraUpdate(const char* first, const WCHAR* second, const WCHAR* productName)
{
    if (HANDLE running = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kFelmoraUpdateMutexName))
    {
        // Opening only tests whether the mutex exists. Keeping the handle would keep the mutex
        // alive after its owner has ended.
        CloseHandle(running);
        return true;
    }
    const VUnicodeString program = VJoinPathInForm(VGetModuleDirectory(), u"FelmoraUpdate.exe");
    VUnicodeString line(u"\"");
    line += program;
    line += u"\"!";
    // A null text leaves its field empty but the exclamation marks stay, so positions hold: "a",
    // "b" and no product name give !a!!b.
    if (first != nullptr)
        line += VUnicodeString(first);
    line += u"!";
    if (productName != nullptr)
        line += productName;
    line += u"!";
    if (second != nullptr)
        line += second;
    VProcessLauncher launcher(line);
    if (launcher.Start())
        return true;
    VReportMessageParams message(MSG_FELMORA_UPDATE_NOT_STARTED, GetPanelKitDll());
    message.AddString(productName != nullptr ? productName : u"");
    AfxMessageBox(message.GetText(), MB_OK);
    return false;
}

void GetZelConfigPathSub(IString* path)
{
    GetFolder(&FolderTexts::config, path);
}

void GetZelInstallPathSub(IString* path)
{
    GetFolder(&FolderTexts::install, path);
}

void GetZelUserDataPathSub(IString* path)
{
    GetFolder(&FolderTexts::userData, path);
}

void GetZelSshDataPathSub(IString* path)
{
    GetFolder(&FolderTexts::sshData, path);
}

void SetZelConfigPathSub(const WCHAR* path)
{
    SetFolder(&FolderTexts::config, path);
}

void SetZelInstallPathSub(const WCHAR* path)
{
    SetFolder(&FolderTexts::install, path);
}

void SetZelUserDataPathSub(const WCHAR* path)
{
    SetFolder(&FolderTexts::userData, path);
}

void SetZelSshDataPathSub(const WCHAR* path)
{
    SetFolder(&FolderTexts::sshData, path);
}

// Splits a path into folder and file name and tells whether the folder can be used; the file
// itself need not exist. A null or empty path returns false with both outputs untouched. In the
// other cases they are filled in even when the result is false.
bool VExtractLocalDirectory(const WCHAR* path, VUnicodeString& folder, VUnicodeString& fileName)
{
    if (path == nullptr || *path == 0)
        return false;
    bool driveExists = false;
    if (VIsDriveRoot(path, driveExists))
    {
        folder = path;
        // A root may come without its backslash; adding it turns "C:" into "C:\".
        if (folder[folder.GetLength() - 1] != u'\\')
            folder += u"\\";
        fileName = u"";
        return driveExists;
    }
    const VFileInfo item(path);
    // An existing directory is taken whole, otherwise its last part would be mistaken for a file
    // name.
    if (item.Exists() && item.IsDirectory())
    {
        folder = path;
        fileName = u"";
        return true;
    }
    VSplitDirectoryAndName(path, folder, fileName);
    if (item.Exists())
        return true;
    // For a new file directly in a root, the drive's existence decides.
    if (VIsDriveRoot(folder, driveExists))
        return driveExists;
    const VFileInfo parent(folder);
    return parent.Exists() && parent.IsDirectory();
}
