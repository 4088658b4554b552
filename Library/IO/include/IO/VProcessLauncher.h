#pragma once
// Everything needed to start one child process, and its handles afterwards. The caller sets the public fields
// between construction and Start.

#include "Core/VUnicodeString.h"

#include "Win32/Process.h"
#include "Win32/Types.h"

#include <vector>

class VProcessLauncher
{
public:
    // Copies the command line with its terminator.
    explicit VProcessLauncher(const WCHAR* commandLine);
    // Closes the thread and process handles when they are set: a caller that keeps the child takes them first.
    ~VProcessLauncher();
    VProcessLauncher(const VProcessLauncher&) = delete;
    VProcessLauncher& operator=(const VProcessLauncher&) = delete;

    // The name a login shell is started with for itself (the program's ApplicationName apart): its file's name
    // after a "-", as "-bash" for /bin/bash, which tells the shell to read the account's login files.
    static VUnicodeString LoginShellName(const WCHAR* program);

    // False with the thread's last error left for the caller.
    bool Start();
    bool StartAsUser(HANDLE token);

    // Writable: process creation may change it in place.
    std::vector<WCHAR> CommandLine;
    // Empty: the program is the command line's first word. Set, it is the program's file, and the first word is
    // only the name the program is given for itself (a login shell's "-bash").
    VUnicodeString ApplicationName;
    // Empty: the child starts in the caller's folder.
    VUnicodeString CurrentFolder;
    // None: the caller's environment.
    LPVOID Environment = nullptr;
    bool InheritHandles = false;
    DWORD CreationFlags = 0;
    STARTUPINFOW StartupInfo {};
    PROCESS_INFORMATION ProcessInformation {};

private:
    const WCHAR* Folder() const;
    const WCHAR* Application() const;
};
