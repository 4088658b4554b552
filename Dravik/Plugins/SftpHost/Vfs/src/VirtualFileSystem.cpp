/*
 * Holds the common part of the virtual file system: home and root lookup, opening files through
 * handles, error keeping and session logging. Operations report failure by a false or null result
 * and leave the reason in m_lastError, which SetLastError also mirrors in the thread's last error.
 * Most changes to files are refused here and are left to a derived class. Calls that need the
 * session or user go through m_owner, which stays null until it is configured. Free helpers at the
 * end open listings and adjust path slashes and time attributes.
 */
#include "Vfs/VirtualFileSystem.h"

#include "Vfs/DirectoryListing.h"
#include "Vfs/SftpFileHandle.h"

#include "Config/CorvaneConfig.h"
#include "Core/VFileInfo.h"
#include "Core/VPath.h"
#include "IO/IPacket.h"
#include "IO/VLogEvent.h"
#include "Server/IClientSession.h"
#include "Server/Logon/IUser.h"

#include "Win32/Confinement.h"
#include "Win32/Message.h"
#include "Win32/Errors.h"
#include "Win32/File.h"

#include <cstdlib>
#include <string>
#include <vector>

VReportMessageParams VfsMessage(DWORD messageId)
{
    // The module is looked up once, from this function's own address, so message texts come from
    // the module that holds this code whatever its file name. The reference count is left
    // unchanged, so there is nothing to free.
    static const HMODULE module = [] {
        HMODULE found = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&VfsMessage), &found);
        return found;
    }();
    return VReportMessageParams(messageId, module);
}

VirtualFileSystem::VirtualFileSystem(int protocol)
    : m_owner(nullptr), m_roots(3), m_flags(VfsMultipleRoots | VfsUncPaths | VfsBackslashSeparator),
      m_protocol(protocol)
{
}

VirtualFileSystem::~VirtualFileSystem() = default;

void VirtualFileSystem::SetUnrestricted(bool unrestricted)
{
    if (unrestricted)
        m_flags |= VfsUnrestricted;
    else
        m_flags &= ~VfsUnrestricted;
}

// The home is stored in canonical form and translated at each call, so the answer follows the
// current roots and flags. False means that no home is set or that it no longer translates.
bool VirtualFileSystem::GetHomeDirectory(VString& out)
{
    if (m_homeDirectory.IsEmpty())
        return false;
    out = m_homeDirectory;
    return ClientToDrivePath(out, false);
}

bool VirtualFileSystem::GetRootHomeDirectory(VString& out)
{
    if (m_rootHomeDirectory.IsEmpty())
        return false;
    out = m_rootHomeDirectory;
    return ClientToDrivePath(out, false);
}

namespace
{
// The part of a virtual path after its last "/".
VString NameAfterLastSlash(const VString& virtualPath)
{
    // For "/pub" the last slash is at index 0, so the name starts at 1 and is "pub". For "/" the
    // name is empty.
    return virtualPath.Mid(static_cast<size_t>(VFindLastPathSeparator("/", virtualPath) + 1));
}
}

bool VirtualFileSystem::GetRoot(int index, VString& clientPath, VString* name)
{
    // The sign is tested first: a negative index cast to size_t would become a huge number.
    if (index < 0 || static_cast<size_t>(index) >= m_roots.GetCount())
        return false;
    const VirtualRootEntry& root = m_roots[static_cast<size_t>(index)];
    if (name != nullptr)
        *name = NameAfterLastSlash(root.virtualPath);
    clientPath = root.virtualPath;
    return ClientToDrivePath(clientPath, false);
}

void VirtualFileSystem::WriteRootList(IPacket* packet)
{
    for (size_t i = 0; i < m_roots.GetCount(); ++i)
    {
        const VString name = NameAfterLastSlash(m_roots[i].virtualPath);
        // The root "/" has no name after its slash, so its whole virtual path is sent in place of
        // an empty string.
        packet->PutStringA(name.IsEmpty() ? m_roots[i].virtualPath : name, 0);
        packet->PutByte(static_cast<BYTE>(7));
    }
}

VUnicodeString& VirtualFileSystem::GetProtocolName(VUnicodeString& out) const
{
    static const WCHAR* const names[] = {u"sftp", u"scp", u"ftp", u"ftps", u"http", u"https"};
    // Protocols 0 to 5 index the table, so 2 gives "ftp"; other numbers, such as -1 or 6, give an
    // empty name.
    out = m_protocol >= 0 && m_protocol < 6 ? names[m_protocol] : u"";
    return out;
}

// On success the caller owns a reference to the user and must release it, as GetAccountName does.
// The pointer is null when there is no owner.
bool VirtualFileSystem::GetUser(IUser** user)
{
    *user = nullptr;
    return m_owner != nullptr && m_owner->GetUser(user);
}

void VirtualFileSystem::SetLastError(const IReportMessageParams& message)
{
    // Callers may pass m_lastError itself, which must not be assigned to itself.
    if (&message != &m_lastError)
        m_lastError.Assign(&message);
    ::SetLastError(message.GetMessageId());
}

void VirtualFileSystem::SetLastWindowsError(DWORD error)
{
    SetLastError(VReportMessageParams(error));
}

// Give it the result of a Windows call directly: the last error is read here, and another call in
// between could replace it. A success leaves m_lastError as it was.
bool VirtualFileSystem::CheckWindowsResult(bool result)
{
    if (!result)
        SetLastWindowsError(::GetLastError());
    return result;
}

void VirtualFileSystem::PutFileName(IReportMessageParams& message, const VString& path)
{
    // A path longer than the longest the system opens (PATH_MAX) names no file: it is logged as any long text of a
    // client is, so that a client cannot make each line as long as its request.
    if (path.GetLength() > kUserCommandCharacters)
        message.AddString(ClientTextForLog(std::string_view(path, path.GetLength()), kUserCommandCharacters));
    else
        message.AddString(VUnicodeString(MachinePath(path)));
}

// Returns a handle that the caller must release, or null with the reason in m_lastError. A
// rootIndex outside the table, such as the -1 passed by GetAttributes, opens the file without a
// root name.
SftpHandle* VirtualFileSystem::OpenFile(const VString& realPath, DWORD openFlags, DWORD desiredAccess,
                                       SSH2::SftpAttrib& attributes, bool skipReceiptCheck, int rootIndex)
{
    const bool useHandleForAttributes = (desiredAccess & VfsAccessSeparateAttributeHandle) == 0;
    // This bit is an instruction to this method and not an access right, so it is taken out before
    // the handle asks the system for access.
    desiredAccess &= ~VfsAccessSeparateAttributeHandle;
    SftpFileHandle* handle = (openFlags & SftpOpenTextMode) != 0 ? new SftpTextFileHandle(useHandleForAttributes)
                                                                 : new SftpFileHandle(useHandleForAttributes);
    handle->SetPath(realPath);
    handle->SetOwner(this);
    if (rootIndex >= 0 && static_cast<size_t>(rootIndex) < m_roots.GetCount())
        handle->SetVirtualRootName(m_roots[static_cast<size_t>(rootIndex)].alias);
    if (handle->Open(openFlags, desiredAccess, attributes, skipReceiptCheck))
        return handle;
    // The error is copied before Release, because it belongs to the handle, which may be gone
    // afterwards.
    SetLastError(handle->GetLastError());
    handle->Release();
    return nullptr;
}

bool VirtualFileSystem::GetAttributes(const VString& realPath, SSH2::SftpAttrib& attributes, DWORD flags)
{
    attributes.SetType(FILE_STAT_TYPE_UNKNOWN);
    // Opens an existing file with just the rights the requested flags need, skipping the receipt
    // check and naming no root.
    SftpHandle* handle = OpenFile(realPath, SftpOpenExisting, AttributeReadAccess(flags), attributes, true, -1);
    if (handle == nullptr)
        return false;
    const bool result = handle->GetAttributes(attributes, flags);
    // Runs on success too, so m_lastError then holds whatever the handle reports. It has to come
    // before the release.
    SetLastError(handle->GetLastError());
    handle->Release();
    return result;
}

// This and the similar methods below are refusals for a file system that does not supply the
// operation. They set an error as well as returning false, so callers can report a reason.
bool VirtualFileSystem::SetAttributes(const VString&, const SSH2::SftpAttrib&)
{
    SetLastWindowsError(ERROR_CALL_NOT_IMPLEMENTED);
    return false;
}

bool VirtualFileSystem::CreateDirectoryAt(const VString&, const SSH2::SftpAttrib&)
{
    SetLastWindowsError(ERROR_CALL_NOT_IMPLEMENTED);
    return false;
}

bool VirtualFileSystem::RemoveDirectoryAt(const VString&)
{
    SetLastWindowsError(ERROR_CALL_NOT_IMPLEMENTED);
    return false;
}

bool VirtualFileSystem::DeleteFileAt(const VString&)
{
    SetLastWindowsError(ERROR_CALL_NOT_IMPLEMENTED);
    return false;
}

bool VirtualFileSystem::RenameAt(const VString&, const VString&, DWORD)
{
    SetLastWindowsError(ERROR_CALL_NOT_IMPLEMENTED);
    return false;
}

bool VirtualFileSystem::GetLinkAttributes(const VString&, SSH2::SftpAttrib&, DWORD)
{
    SetLastWindowsError(ERROR_CALL_NOT_IMPLEMENTED);
    return false;
}

bool VirtualFileSystem::ReadLinkAt(const VString&, VString&)
{
    SetLastWindowsError(ERROR_CALL_NOT_IMPLEMENTED);
    return false;
}

bool VirtualFileSystem::CreateLinkAt(const VString&, const VString&, DWORD)
{
    SetLastWindowsError(ERROR_CALL_NOT_IMPLEMENTED);
    return false;
}

// AddRoot needs this call to succeed, so a derived class that leaves it as it is cannot add a
// root.
bool VirtualFileSystem::GetBasicAttributes(const VString&, SSH2::SftpAttrib&)
{
    SetLastWindowsError(ERROR_CALL_NOT_IMPLEMENTED);
    return false;
}

// General form built on GetBasicAttributes. isFolder is written only when the path is found.
bool VirtualFileSystem::LookUpPath(const VString& realPath, bool& isFolder)
{
    SSH2::SftpAttrib attributes(6);
    if (!GetBasicAttributes(realPath, attributes))
        return false;
    isFolder = attributes.GetType() == FILE_STAT_TYPE_DIRECTORY;
    return true;
}

bool VirtualFileSystem::CopyFileAt(const VString&, const VString&, DWORD, const SSH2::SftpAttrib&)
{
    SetLastWindowsError(ERROR_CALL_NOT_IMPLEMENTED);
    return false;
}

// Returns a Windows error code and does not touch m_lastError. The list is emptied first, so a
// failure leaves it empty.
DWORD VirtualFileSystem::GetDriveList(VList<VUnicodeString>& drives)
{
    drives.RemoveAll();
    // With no buffer the call returns the length needed, which sizes the real request below.
    const DWORD needed = GetLogicalDriveStringsW(0, nullptr);
    if (needed == 0)
        return ::GetLastError();
    std::vector<WCHAR> text(needed + 1);
    const DWORD length = GetLogicalDriveStringsW(needed, text.data());
    if (length == 0)
        return ::GetLastError();
    // The names lie one after another, each ended by a zero, with an empty name at the end. For
    // "C:\" the step is 3 + 1 = 4 characters, to the start of the next name.
    for (const WCHAR* drive = text.data(); *drive != 0; drive += VUnicodeString(drive).GetLength() + 1)
        drives.AddTail(VUnicodeString(drive));
    return ERROR_SUCCESS;
}

// Tests the right to list a folder by starting a listing and closing it at once, which attributes
// alone would not prove.
bool VirtualFileSystem::CanOpenListing(const VString& realPath)
{
    HANDLE find = INVALID_HANDLE_VALUE;
    WIN32_FIND_DATAW entry;
    const DWORD error = OpenDirectoryListing(realPath, find, entry);
    if (error != ERROR_SUCCESS)
    {
        SetLastWindowsError(error);
        return false;
    }
    FindClose(find);
    return true;
}

VUnicodeString VirtualFileSystem::GetAccountName()
{
    VUnicodeString name;
    IUser* user = nullptr;
    if (GetUser(&user))
    {
        user->GetAccountName(name);
        user->Release();
    }
    return name;
}

// Dropped when there is no owner. Without a session the event still goes out, but with no session
// id.
void VirtualFileSystem::LogSessionMessage(VReportMessageParams& message, int topic)
{
    if (m_owner == nullptr)
        return;
    VLogEvent event;
    if (IClientSession* session = m_owner->GetClientSession(); session != nullptr)
    {
        event.SetSessionId(session->GetSessionId());
        session->Release();
    }
    event.SetTopic(topic);
    event.SetUserName(GetAccountName());
    event.SetMessage(message);
    m_owner->LogEvent(&event);
}

// On success the caller owns find and must close it with FindClose, and entry already holds the
// first result. On failure find is INVALID_HANDLE_VALUE.
DWORD OpenDirectoryListing(const VString& realPath, HANDLE& find, WIN32_FIND_DATAW& entry)
{
    find = INVALID_HANDLE_VALUE;
    const VUnicodeString path(realPath);
    BY_HANDLE_FILE_INFORMATION information;
    if (const DWORD error = VQueryFileInformation(path, information); error != ERROR_SUCCESS)
        return error;
    // A plain file is turned away here, before "\*" is added to a path that has no children.
    if ((information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return ERROR_PATH_NOT_FOUND;
    find = FindFirstFileW(path + VUnicodeString(u"\\*"), &entry);
    return find == INVALID_HANDLE_VALUE ? ::GetLastError() : ERROR_SUCCESS;
}

VirtualRootScope::VirtualRootScope(const VirtualFileSystem& fileSystem, int rootIndex)
    : VirtualRootScope(fileSystem, rootIndex, rootIndex)
{
}

// Confines work to one or two root folders. If just one index is valid it stands for both, so (-1,
// 2) confines to root 2 alone. If neither is valid no scope is made, and m_scope stays empty.
VirtualRootScope::VirtualRootScope(const VirtualFileSystem& fileSystem, int rootIndex, int secondRootIndex)
{
    auto valid = [&](int index) { return index >= 0 && index < fileSystem.GetRootCount(); };
    if (!valid(rootIndex))
        rootIndex = secondRootIndex;
    if (!valid(secondRootIndex))
        secondRootIndex = rootIndex;
    if (!valid(rootIndex))
        return;
    const VUnicodeString folder(fileSystem.GetRootEntry(rootIndex).realPath);
    if (secondRootIndex == rootIndex)
        m_scope = std::make_unique<Platform::ConfinementScope>(folder);
    else
        m_scope = std::make_unique<Platform::ConfinementScope>(
            folder, VUnicodeString(fileSystem.GetRootEntry(secondRootIndex).realPath));
}

VirtualRootScope::~VirtualRootScope() = default;

SessionUser::~SessionUser()
{
    if (m_user != nullptr)
        m_user->Release();
}

// With the server timestamp setting on, the client's times are unmarked so that they are not
// applied. A null configuration leaves the attributes alone.
void MaskTimeAttributes(SSH2::SftpAttrib& attributes, CorvaneConfig* config)
{
    if (config != nullptr && config->m_useServerTimestampForSftpUploads.GetValue())
        attributes.ClearFlags(SSH2::SftpFlag::AccessTime | SSH2::SftpFlag::CreateTime | SSH2::SftpFlag::ModifyTime);
}

// An empty path becomes "/", and a path that already ends in a slash is returned unchanged.
VString AppendSlash(const VString& path)
{
    const size_t length = path.GetLength();
    if (length > 0 && path[length - 1] == '/')
        return path;
    return path + VString("/");
}

// Takes off one slash at most: "/pub/" becomes "/pub", "/pub//" becomes "/pub/" and "/" becomes
// empty.
VString StripTrailingSlash(const VString& path)
{
    const size_t length = path.GetLength();
    if (length > 0 && path[length - 1] == '/')
        return path.Left(length - 1);
    return path;
}
