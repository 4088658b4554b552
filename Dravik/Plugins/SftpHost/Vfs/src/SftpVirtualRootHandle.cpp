/*
 * Lists the top level a client sees: first, if wanted, the entries of the machine's root folder,
 * then the virtual roots of the owner. Open prepares the machine listing and ReadEntry moves from
 * one source to the other. The owner must be set before Open, which passes it on to the inner
 * listing. Watching and attribute changes are refused.
 */
#include "Vfs/SftpVirtualRootHandle.h"

#include "Vfs/SftpDirectoryHandle.h"
#include "Vfs/VirtualFileSystem.h"

#include "Win32/Errors.h"
#include "Win32/File.h"

namespace
{
constexpr BYTE kTypeDirectory = 2;
// Read-only and immutable.
constexpr DWORD kRootAttributeBits = 0x201;
// Size and the access, create and modify times.
constexpr DWORD kEntryAttributes = 0x39;
}

SftpVirtualRootHandle::SftpVirtualRootHandle(bool listMachineRoot)
    : m_listMachineRoot(listMachineRoot), m_machineRoot(nullptr), m_nextRoot(0)
{
}

SftpVirtualRootHandle::~SftpVirtualRootHandle()
{
    if (m_machineRoot != nullptr)
        m_machineRoot->Release();
}

bool SftpVirtualRootHandle::Open()
{
    if (!m_listMachineRoot)
        return true;
    // A root folder that cannot be listed leaves the roots alone in the listing.
    VString top("/");
    if (!LinuxToDrivePath(top, top))
        return true;
    auto* listing = new SftpDirectoryHandle();
    listing->SetPath(top);
    listing->SetOwner(m_owner);
    if (listing->Open())
        m_machineRoot = listing;
    else
        listing->Release();
    return true;
}

bool SftpVirtualRootHandle::ReadEntry(VString& name, SSH2::SftpAttrib& attributes)
{
    if (m_machineRoot != nullptr)
    {
        // When this listing runs out it is released, and the same call goes on to the first
        // virtual root, so the client sees no gap.
        if (m_machineRoot->ReadEntry(name, attributes))
            return true;
        m_machineRoot->Release();
        m_machineRoot = nullptr;
    }
    VString clientPath;
    if (!m_owner->GetRoot(m_nextRoot, clientPath, &name))
    {
        SetLastWindowsError(ERROR_NO_MORE_FILES);
        return false;
    }
    // The index advances only after a root was found, so further calls at the end keep returning
    // ERROR_NO_MORE_FILES.
    ++m_nextRoot;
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

// The virtual top has no folder behind it to query, so fixed values are given whatever mask is
// asked for.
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

// Nothing to do here, as the destructor releases a machine listing that was not read to its end.
void SftpVirtualRootHandle::Close(IClientSession*, CorvaneConfig*)
{
}

