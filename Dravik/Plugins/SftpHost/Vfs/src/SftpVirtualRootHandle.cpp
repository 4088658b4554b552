#include "Vfs/SftpVirtualRootHandle.h"

#include "Vfs/VirtualFileSystem.h"

#include "Win32/Errors.h"
#include "Win32/File.h"

namespace
{
constexpr int kDriveLetters = 26;
constexpr BYTE kTypeDirectory = 2;
// Read-only and immutable.
constexpr DWORD kRootAttributeBits = 0x201;
// Size and the access, create and modify times.
constexpr DWORD kEntryAttributes = 0x39;
}

SftpVirtualRootHandle::SftpVirtualRootHandle(bool listDrives)
    : m_nextIndex(listDrives ? -1 : kDriveLetters - 1), m_drives(GetLogicalDrives())
{
}

bool SftpVirtualRootHandle::Open()
{
    return true;
}

bool SftpVirtualRootHandle::ReadEntry(VString& name, SSH2::SftpAttrib& attributes)
{
    ++m_nextIndex;
    VString clientPath;
    while (m_nextIndex < kDriveLetters && !(m_drives & (1u << m_nextIndex)))
        ++m_nextIndex;
    if (m_nextIndex < kDriveLetters)
    {
        const char letter[] = {static_cast<char>('A' + m_nextIndex), 0};
        name = letter;
        // A drive root of a session that is not confined always has a client form.
        clientPath = name + VString(":\\");
        m_owner->ToClientPath(clientPath, -1);
    }
    else if (!m_owner->GetRoot(m_nextIndex - kDriveLetters, clientPath, &name))
    {
        SetLastWindowsError(ERROR_NO_MORE_FILES);
        --m_nextIndex;
        return false;
    }
    // A root the user may not read is still listed, as a bare folder.
    if (!m_owner->GetPathAttributes(clientPath, attributes, kEntryAttributes))
    {
        attributes.SetFlags(0);
        attributes.SetType(kTypeDirectory);
    }
    return true;
}

bool SftpVirtualRootHandle::WatchChanges(IDirectoryChangeSink*, bool, int, DWORD)
{
    SetLastWindowsError(ERROR_CALL_NOT_IMPLEMENTED);
    return false;
}

bool SftpVirtualRootHandle::TakeChanges(DWORD)
{
    SetLastWindowsError(ERROR_CALL_NOT_IMPLEMENTED);
    return false;
}

bool SftpVirtualRootHandle::GetAttributes(SSH2::SftpAttrib& attributes, DWORD)
{
    attributes.SetType(kTypeDirectory);
    attributes.SetAttribBits(kRootAttributeBits, kRootAttributeBits);
    return true;
}

bool SftpVirtualRootHandle::SetAttributes(const SSH2::SftpAttrib&)
{
    ::SetLastError(ERROR_ACCESS_DENIED);
    return false;
}

void SftpVirtualRootHandle::Close(IClientSession*, CorvaneConfig*)
{
}

