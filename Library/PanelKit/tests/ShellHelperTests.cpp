/*
 * Runs the shell helpers against real files, processes and threads, with a small shell script
 * written in the place of the update program. The tests work on process-wide state: environment
 * variables, the message box answerer, the stored folder texts and the application's main window.
 * Files go below TestSystemRoot() under names that differ from test to test, except the update
 * script, which must lie beside the test program. TestApplication() comes before the calls that
 * may show a box or need the application object.
 */
#include "GuiTest.h"
#include "Core/VPath.h"
#include "Core/VUnicodeStringI.h"
#include "PanelKit/ShellHelpers.h"
#include "TestSystemRoot.h"
#include "WaitUntil.h"
#include "Win32/Synch.h"

#include <QWidget>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace
{
std::string Narrow(const VUnicodeString& text)
{
    return CStringW(static_cast<const WCHAR*>(text)).ToQString().toStdString();
}

// A file that can't be opened reads as an empty text, so a missing file shows up as a failed
// comparison and not as an exception.
std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Records the message boxes and answers OK.
struct Boxes
{
    // The answerer keeps a pointer to this object, so it must be taken away before texts is gone;
    // the destructor does that even when an ASSERT leaves the test early.
    Boxes()
    {
        SetMessageBoxAnswerer([this](const MessageBoxRequest& request) {
            texts.push_back(request.text);
            return IDOK;
        });
    }
    ~Boxes() { SetMessageBoxAnswerer(nullptr); }

    std::vector<std::u16string> texts;
};

// The update program beside the test program: one test walks through its absence, its mutex and its start, so
// no other test sees it.
TEST(ShellHelpers, UpdateProgramStartsOnceWithItsCommandLine)
{
    TestApplication();
    Boxes boxes;
    const std::filesystem::path program =
        std::filesystem::path(Narrow(VGetModuleDirectory())) / "FelmoraUpdate.exe";
    const std::filesystem::path arguments = std::filesystem::path(TestSystemRoot()) / "update-arguments";
    // A program left by an earlier run would be started by the first call, which has to find none.
    std::filesystem::remove(program);

    EXPECT_FALSE(StartFelmoraUpdate("1", u"4.1.0 (build 808)", u"Dravik"));
    ASSERT_EQ(boxes.texts.size(), 1u);
    EXPECT_EQ(boxes.texts[0], u"The Dravik Felmora Update could not be initialized.");

    // The script writes one argument per line to a side file and then renames it. The rename is a
    // single step within the folder, so a file that exists under the final name is complete when
    // the wait below sees it.
    std::ofstream(program) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$UPDATE_ARGUMENTS.new\"\n"
                              "mv \"$UPDATE_ARGUMENTS.new\" \"$UPDATE_ARGUMENTS\"\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    setenv("UPDATE_ARGUMENTS", arguments.c_str(), 1);
    {
        // While the update program runs (it holds its mutex) nothing more is started.
        HANDLE running = CreateMutexW(nullptr, FALSE, kFelmoraUpdateMutexName);
        ASSERT_NE(running, nullptr);
        // A program that is already running counts as success. The first argument is "1" here and
        // "0" below, so the recorded text tells which call started the script.
        EXPECT_TRUE(StartFelmoraUpdate("1", u"4.1.0 (build 808)", u"Dravik"));
        // Closing the only handle ends the mutex; with it still open the next call would start
        // nothing and the wait would run out.
        CloseHandle(running);
    }
    EXPECT_TRUE(StartFelmoraUpdate("0", u"4.1.0 (build 808)", u"Dravik"));
    const bool ran = WaitUntil([&] { return std::filesystem::exists(arguments); });
    // Removed before the ASSERT, which would return from the test and leave the script behind.
    std::filesystem::remove(program);
    ASSERT_TRUE(ran);
    // The values are joined as !0!Dravik!4.1.0 (build 808) without quotes, so the blanks split
    // them into three arguments.
    EXPECT_EQ(ReadFile(arguments), "!0!Dravik!4.1.0\n(build\n808)\n");
    EXPECT_EQ(boxes.texts.size(), 1u);
}

TEST(ShellHelpers, LaunchersGoToTheApplicationMenu)
{
    const std::filesystem::path data = std::filesystem::path(TestSystemRoot()) / "data";
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    TestApplication();
    // The blank in the program's path makes quotes necessary, and the percent sign is doubled
    // because a single one starts a field code in an Exec line.
    EXPECT_TRUE(VCreateFavoritesShortcut(u"/opt/dravik/Dravik Panel", u"-config 50%", u"Dravik Panel", nullptr));
    const std::filesystem::path launcher = data / "applications" / "Dravik Panel.desktop";
    EXPECT_EQ(ReadFile(launcher), "[Desktop Entry]\nType=Application\nName=Dravik Panel\n"
                                  "Exec=\"/opt/dravik/Dravik Panel\" -config 50%%\n");
    EXPECT_EQ(std::filesystem::status(launcher).permissions(), std::filesystem::perms::owner_all);

    // A name that leaves the folder or a line break that would add a line of its own makes nothing.
    EXPECT_FALSE(VCreateFavoritesShortcut(u"/bin/true", u"", u"../escape", nullptr));
    EXPECT_FALSE(VCreateFavoritesShortcut(u"/bin/true", u"x\nExec=/bin/false", u"Broken", nullptr));
    // This is where "../escape" would lead from the applications folder.
    EXPECT_FALSE(std::filesystem::exists(data / "escape.desktop"));
    EXPECT_FALSE(std::filesystem::exists(data / "applications" / "Broken.desktop"));
}

TEST(ShellHelpers, LocalPathsSplitIntoAnExistingFolderAndAName)
{
    const std::filesystem::path root = std::filesystem::path(TestSystemRoot()) / "extract";
    std::filesystem::create_directories(root / "folder");
    std::ofstream(root / "folder" / "file.txt") << "x";
    const std::string base = root.string();
    struct Case
    {
        std::string path;
        bool result;
        std::string folder;
        std::string name;
    };
    // The result tells whether the folder exists, not the file: new.txt succeeds, while a file
    // below "missing" fails but is still split. An existing folder is returned whole with an empty
    // name, a bare drive gains its backslash, and an empty path leaves both outputs alone.
    const Case cases[] = {
        {base + "/folder", true, base + "/folder", ""},
        {base + "/folder/file.txt", true, base + "/folder", "file.txt"},
        {base + "/folder/new.txt", true, base + "/folder", "new.txt"},
        {base + "/missing/file.txt", false, base + "/missing", "file.txt"},
        {"Z:", true, "Z:\\", ""},
        {"", false, "unchanged", "unchanged"},
    };
    for (const Case& c : cases)
    {
        VUnicodeString folder(u"unchanged");
        VUnicodeString name(u"unchanged");
        EXPECT_EQ(VExtractLocalDirectory(VUnicodeString(c.path.c_str()), folder, name), c.result) << c.path;
        EXPECT_EQ(Narrow(folder), c.folder) << c.path;
        EXPECT_EQ(Narrow(name), c.name) << c.path;
    }
}

TEST(ShellHelpers, FolderTextsAreKeptForTheProcess)
{
    SetZelConfigPathSub(u"/etc/dravik");
    SetZelSshDataPathSub(u"/var/lib/dravik/ssh");
    VUnicodeStringI config;
    VUnicodeStringI ssh;
    VUnicodeStringI install;
    // The install path isn't set here, so the getter must overwrite this text with an empty one.
    install = u"stale";
    GetZelConfigPathSub(&config);
    GetZelSshDataPathSub(&ssh);
    GetZelInstallPathSub(&install);
    EXPECT_EQ(config, VUnicodeString(u"/etc/dravik"));
    EXPECT_EQ(ssh, VUnicodeString(u"/var/lib/dravik/ssh"));
    EXPECT_EQ(install, VUnicodeString(u""));
}
}

TEST(ShellHelpers, MainWindowIsTheThreadObjectsOnly)
{
    // A thread that made no thread object has no main window.
    HWND elsewhere = reinterpret_cast<HWND>(1);
    // Joined at once, so the result is written before it is read; the non-null start value shows
    // that the null came from the call.
    std::thread([&] { elsewhere = VGetMainWindow(); }).join();
    EXPECT_EQ(elsewhere, nullptr);

    CWinApp& application = TestApplication();
    EXPECT_EQ(VGetMainWindow(), nullptr);
    {
        QWidget widget;
        CWnd window;
        window.Attach(&widget);
        application.m_pMainWnd = &window;
        EXPECT_EQ(VGetMainWindow(), reinterpret_cast<HWND>(&widget));
        // A thread object of another thread has its own main window (none yet), not the application's.
        std::thread([&] {
            const CWinThread other;
            elsewhere = VGetMainWindow();
        }).join();
        EXPECT_EQ(elsewhere, nullptr);
        // Cleared while window still lives, since the pointer would otherwise dangle when the
        // block ends and the last call would follow it.
        application.m_pMainWnd = nullptr;
        window.Detach();
    }
    EXPECT_EQ(VGetMainWindow(), nullptr);
}
