#include "IO/VProcessLauncher.h"

#include "Win32/Synch.h"
#include "Win32/Text.h"

VProcessLauncher::VProcessLauncher(const WCHAR* commandLine)
    : CommandLine(commandLine, commandLine + lstrlenW(commandLine) + 1)
{
    StartupInfo.cb = sizeof StartupInfo;
}

VProcessLauncher::~VProcessLauncher()
{
    if (ProcessInformation.hThread != nullptr)
        CloseHandle(ProcessInformation.hThread);
    if (ProcessInformation.hProcess != nullptr)
        CloseHandle(ProcessInformation.hProcess);
}

const WCHAR* VProcessLauncher::Folder() const
{
    return CurrentFolder.IsEmpty() ? nullptr : static_cast<const WCHAR*>(CurrentFolder);
}

bool VProcessLauncher::Start()
{
    return CreateProcessW(nullptr, CommandLine.data(), nullptr, nullptr, InheritHandles ? TRUE : FALSE, CreationFlags,
                          Environment, Folder(), &StartupInfo, &ProcessInformation) != FALSE;
}

bool VProcessLauncher::StartAsUser(HANDLE token)
{
    return CreateProcessAsUserW(token, nullptr, CommandLine.data(), nullptr, nullptr, InheritHandles ? TRUE : FALSE,
                                CreationFlags, Environment, Folder(), &StartupInfo, &ProcessInformation) != FALSE;
}
