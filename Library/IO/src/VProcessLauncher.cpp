/*
 * Launches a Windows process from settings held in one object: the caller fills in the fields,
 * calls one of the two start methods, and the destructor closes the handles received.
 */
#include "IO/VProcessLauncher.h"

#include "Core/VPath.h"

#include "Win32/Synch.h"
#include "Win32/Text.h"

// The count includes the terminating null, and the copy is writable because CreateProcessW may
// modify its command line buffer.
VProcessLauncher::VProcessLauncher(const WCHAR* commandLine)
    : CommandLine(commandLine, commandLine + lstrlenW(commandLine) + 1)
{
    StartupInfo.cb = sizeof StartupInfo;
}

VProcessLauncher::~VProcessLauncher()
{
    // Closing the handles does not end the child.
    if (ProcessInformation.hThread != nullptr)
        CloseHandle(ProcessInformation.hThread);
    if (ProcessInformation.hProcess != nullptr)
        CloseHandle(ProcessInformation.hProcess);
}

VUnicodeString VProcessLauncher::LoginShellName(const WCHAR* program)
{
    VUnicodeString name;
    VSplitParentPath(program, name, true);
    // By Unix convention a leading dash in argv[0] marks a login shell: "bash" becomes "-bash".
    return VUnicodeString(u"-") + name;
}

const WCHAR* VProcessLauncher::Folder() const
{
    // Null makes the child inherit the caller's current directory.
    return CurrentFolder.IsEmpty() ? nullptr : static_cast<const WCHAR*>(CurrentFolder);
}

const WCHAR* VProcessLauncher::Application() const
{
    // With null, Windows takes the program from the command line's first token.
    return ApplicationName.IsEmpty() ? nullptr : static_cast<const WCHAR*>(ApplicationName);
}

bool VProcessLauncher::Start()
{
    return CreateProcessW(Application(), CommandLine.data(), nullptr, nullptr, InheritHandles ? TRUE : FALSE,
                          CreationFlags, Environment, Folder(), &StartupInfo, &ProcessInformation) != FALSE;
}

bool VProcessLauncher::StartAsUser(HANDLE token)
{
    return CreateProcessAsUserW(token, Application(), CommandLine.data(), nullptr, nullptr,
                                InheritHandles ? TRUE : FALSE, CreationFlags, Environment, Folder(), &StartupInfo,
                                &ProcessInformation) != FALSE;
}
