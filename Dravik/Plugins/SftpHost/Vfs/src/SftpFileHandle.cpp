/*
 * Opens a file by translating SFTP open flags into CreateFileW arguments, then serves reads,
 * writes, range locks, attribute changes and hashing on that handle. Reads and writes pass
 * explicit offsets and leave their traces in the byte counts, m_filePointer and m_endOfFile. Close
 * judges from these whether the session uploaded, downloaded or both, then logs the transfer and
 * fires the triggers. The text variant ignores the client's offsets, keeps its own position and
 * turns CR LF into LF on writing. The path must be set before Open, and Close needs a session and
 * a configuration to report anything.
 */
#include "Vfs/SftpFileHandle.h"

#include "Vfs/VirtualFileSystem.h"

#include "VfsMessages.h"

#include "Config/CorvaneConfig.h"
#include "Core/VFile.h"
#include "Core/VInterfacePtr.h"
#include "IO/VBasicBuffer.h"
#include "SSH2/AlgorithmSupport.h"
#include "SSH2/WireCore.h"
#include "Server/IClientSession.h"
#include "Server/Logon/IUser.h"

#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Security.h"
#include "Win32/FileStat.h"
#include "Win32/Synch.h"

#include <string>
#include <vector>

namespace
{
// SftpOpenTruncateExisting falls under the default, since Open empties the file itself after
// opening it. Disposition 5 creates just as SftpOpenCreateTruncate does and differs only in the
// result byte reported for an existing file.
DWORD CreationDisposition(DWORD disposition)
{
    switch (disposition)
    {
    case SftpOpenCreateNew:
        return CREATE_NEW;
    case SftpOpenCreateTruncate:
    case 5:
        return CREATE_ALWAYS;
    case SftpOpenOrCreate:
        return OPEN_ALWAYS;
    default:
        return OPEN_EXISTING;
    }
}

// The open-result byte: 0 created, 1 opened existing, 2 existing file truncated, 3 existing file replaced.
BYTE OpenResult(DWORD disposition, DWORD createError)
{
    // A successful CreateFileW leaves ERROR_ALREADY_EXISTS when CREATE_ALWAYS or OPEN_ALWAYS met
    // an existing file. This is the only sign that tells a new file from an old one.
    const bool existed = createError == ERROR_ALREADY_EXISTS;
    switch (disposition)
    {
    case SftpOpenCreateTruncate:
        return existed ? 2 : 0;
    case SftpOpenExisting:
        return 1;
    case SftpOpenOrCreate:
        return existed ? 1 : 0;
    case SftpOpenTruncateExisting:
        return 2;
    case 5:
        return existed ? 3 : 0;
    default:
        return 0;
    }
}
}

SftpFileHandle::SftpFileHandle(bool useHandleForAttributes)
    : m_file(INVALID_HANDLE_VALUE), m_useHandleForAttributes(useHandleForAttributes), m_access(0),
      m_mayCreate(false), m_filePointer(0)
{
}

SftpFileHandle::~SftpFileHandle()
{
    if (m_file != INVALID_HANDLE_VALUE)
        CloseHandle(m_file);
}

// The attributes work both ways: they bring the type, attribute bits, permissions or security
// descriptor for the file, and take back its times and the open result if the client wants them.
// On failure m_file is left invalid and the last error says why.
bool SftpFileHandle::Open(DWORD flags, DWORD access, SSH2::SftpAttrib& attributes, bool skipReceiptCheck)
{
    if (!skipReceiptCheck && !CheckReceiptIntent(access, attributes))
        return false;
    // Privileges have no meaning on this platform: auditing only adds the right to read the security of the file,
    // and backup semantics open folders as they do anyway.
    m_access = access;
    if ((flags & SftpOpenAccessAudit) != 0)
        m_access |= ACCESS_SYSTEM_SECURITY;
    const DWORD disposition = flags & SftpOpenDispositionMask;
    m_mayCreate = IsCreatingDisposition(flags);

    // m_access stays as requested, since GetAttributes and Close consult it later; the adjustments
    // for CreateFileW go into this copy.
    DWORD desiredAccess = m_access;
    if ((desiredAccess & WRITE_DAC) != 0)
        desiredAccess |= READ_CONTROL;
    // The client names what to block while Win32 wants what to share, so each block flag removes a
    // share bit. Blocking reads and deletes, for instance, leaves only FILE_SHARE_WRITE.
    DWORD share = (flags & SftpOpenBlockRead) != 0 ? FILE_SHARE_WRITE | FILE_SHARE_DELETE
                                                   : FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    if ((flags & SftpOpenBlockWrite) != 0)
        share &= ~FILE_SHARE_WRITE;
    if ((flags & SftpOpenBlockDelete) != 0)
        share &= ~FILE_SHARE_DELETE;
    // With FILE_APPEND_DATA but not FILE_WRITE_DATA, the system puts every write at the end of the
    // file, whatever offset it names.
    if ((flags & (SftpOpenAppendData | SftpOpenAppendDataAtomic)) != 0)
        desiredAccess = (desiredAccess & ~FILE_WRITE_DATA) | FILE_APPEND_DATA;

    DWORD flagsAndAttributes = FILE_ATTRIBUTE_NORMAL;
    if (attributes.IsAttribBitsValid())
    {
        // The directory bit cannot be given to a file being created. If it was the only bit, the
        // result is zero and becomes FILE_ATTRIBUTE_NORMAL.
        flagsAndAttributes = attributes.GetFileAttributesW(0) & ~FILE_ATTRIBUTE_DIRECTORY;
        if (flagsAndAttributes == 0)
            flagsAndAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    if ((flags & SftpOpenDeleteOnClose) != 0)
        flagsAndAttributes |= FILE_FLAG_DELETE_ON_CLOSE;
    if ((flags & SftpOpenBackup) != 0)
        flagsAndAttributes |= FILE_FLAG_BACKUP_SEMANTICS;
    // The client may open a folder, or not know what the path is, and a folder opens only with
    // backup semantics. Types other than file, folder and unknown are refused before anything is
    // created.
    switch (attributes.GetType())
    {
    case FILE_STAT_TYPE_REGULAR:
        break;
    case FILE_STAT_TYPE_DIRECTORY:
    case FILE_STAT_TYPE_UNKNOWN:
        flagsAndAttributes |= FILE_FLAG_BACKUP_SEMANTICS;
        break;
    default:
        SetLastWindowsError(ERROR_NOT_SUPPORTED);
        return false;
    }

    SECURITY_ATTRIBUTES security {sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    // A new file whose permission bits the client gives is made without any and gets them once it exists,
    // narrowed by the server's umask as every file it makes is: it is never open to more than the client asked.
    const bool clientMode = attributes.IsPermValid() && !attributes.HasSecurityDescriptor() &&
                            CreationDisposition(disposition) != OPEN_EXISTING;
    // Both objects must stay in this scope, because the security attributes point to them until
    // CreateFileW returns.
    SECURITY_DESCRIPTOR closed;
    ACL noAccess;
    if (attributes.HasSecurityDescriptor())
        security.lpSecurityDescriptor = attributes.GetSecurityDescriptor();
    else if (clientMode)
    {
        InitializeSecurityDescriptor(&closed, SECURITY_DESCRIPTOR_REVISION);
        InitializeAcl(&noAccess, sizeof noAccess, ACL_REVISION);
        // A DACL that is present but empty grants nobody access, whereas a null DACL would grant
        // everyone full access.
        SetSecurityDescriptorDacl(&closed, TRUE, &noAccess, FALSE);
        security.lpSecurityDescriptor = &closed;
    }
    m_file = CreateFileW(VUnicodeString(m_path), desiredAccess | SYNCHRONIZE, share, &security,
                         CreationDisposition(disposition), flagsAndAttributes, nullptr);
    if (m_file == INVALID_HANDLE_VALUE)
    {
        SetLastWindowsError(::GetLastError());
        return false;
    }
    // Read before another call can replace it, as both the permission step and the open result
    // depend on it.
    const DWORD createError = ::GetLastError();
    // An existing file keeps its permissions; just a file made by this open gets the requested
    // ones. A request for 0666 under a umask of 022 gives 0644.
    if (clientMode && createError != ERROR_ALREADY_EXISTS &&
        !SetFileModeByHandle(m_file, attributes.GetPermissions() & 07777 & ~GetProcessCreationMask()))
    {
        // The file this open made goes again: it would stay without any permission.
        SetLastWindowsError(::GetLastError());
        CloseHandle(m_file);
        m_file = INVALID_HANDLE_VALUE;
        DeleteFileW(VUnicodeString(m_path));
        return false;
    }
    // The pointer of a newly opened handle stands at zero, so setting the end of file there
    // empties it.
    if (disposition == SftpOpenTruncateExisting && !SetEndOfFile(m_file))
    {
        SetLastWindowsError(::GetLastError());
        CloseHandle(m_file);
        m_file = INVALID_HANDLE_VALUE;
        return false;
    }
    // The client's own flags are cleared before the times are read into the same object. If the
    // times cannot be read, the open still succeeds.
    if (attributes.WantsOpenTimes())
    {
        attributes.SetFlags(0);
        GetAttributes(attributes, SSH2::SftpFlag::AccessTime | SSH2::SftpFlag::CreateTime |
                                      SSH2::SftpFlag::ModifyTime);
        attributes.SetOpenResult(OpenResult(disposition, createError));
    }
    return true;
}

// The offset travels in the OVERLAPPED structure, so writes don't depend on the system's file
// pointer. m_filePointer records where the last transfer ended, for the comparison in Close.
bool SftpFileHandle::Write(DWORD, const BYTE* data, DWORD length, ULONGLONG offset)
{
    OVERLAPPED overlapped = VOverlappedAt(offset);
    DWORD written = 0;
    if (!WriteFile(m_file, data, length, &written, &overlapped))
    {
        SetLastWindowsError(::GetLastError());
        return false;
    }
    m_bytesWritten += written;
    m_filePointer = offset + written;
    return true;
}

// The end of the file can show as ERROR_HANDLE_EOF or as a successful read of zero bytes, and both
// set m_endOfFile. Bytes are not counted here, so internal reads such as SeekLine don't look like
// downloads.
bool SftpFileHandle::ReadAt(BYTE* storage, DWORD length, ULONGLONG offset, DWORD& bytesRead)
{
    OVERLAPPED overlapped = VOverlappedAt(offset);
    bytesRead = 0;
    if (!ReadFile(m_file, storage, length, &bytesRead, &overlapped))
    {
        const DWORD error = ::GetLastError();
        SetLastWindowsError(error);
        if (error == ERROR_HANDLE_EOF)
            m_endOfFile = true;
        return false;
    }
    if (bytesRead == 0)
        m_endOfFile = true;
    m_filePointer = offset + bytesRead;
    return true;
}

// On success the caller owns the buffer and must release it; on failure the buffer is released
// here and the pointer is null. The buffer's length is cut to the bytes actually read.
bool SftpFileHandle::Read(IBuffer** out, DWORD length, ULONGLONG offset, bool countAsDownload)
{
    auto* buffer = new VBasicBuffer(length, false);
    *out = buffer;
    DWORD bytesRead = 0;
    if (!ReadAt(buffer->GetData(), length, offset, bytesRead))
    {
        buffer->Release();
        *out = nullptr;
        return false;
    }
    buffer->SetLength(bytesRead);
    if (countAsDownload)
        m_bytesRead += bytesRead;
    return true;
}

bool SftpFileHandle::GetAttributes(SSH2::SftpAttrib& attributes, DWORD mask)
{
    // The audit bit remembered from Open tells GetStat whether this handle was opened with the
    // right to read the system security part.
    if (!attributes.GetStat(m_file, mask, (m_access & ACCESS_SYSTEM_SECURITY) != 0))
    {
        SetLastWindowsError(::GetLastError());
        return false;
    }
    return true;
}

bool SftpFileHandle::GetBasicAttributes(const VString&, SSH2::SftpAttrib& attributes)
{
    return GetAttributes(attributes, 0x8000000F);
}

bool SftpFileHandle::SetAttributes(const SSH2::SftpAttrib& attributes)
{
    // The caller's attributes are constant, while the configuration may require changes to the
    // times, so these are made in a copy.
    SSH2::SftpAttrib copy(attributes);
    if (m_owner != nullptr && m_owner->GetOwner() != nullptr)
    {
        CorvaneConfigRef config(m_owner->GetOwner()->GetConfiguration());
        MaskTimeAttributes(copy, config.Get());
    }
    const DWORD flags = copy.GetFlags();
    // If none of the flags handled here is set, there is nothing to change and the call succeeds
    // without touching the file.
    if ((flags & (0x2F9 | SSH2::SftpFlag::Permissions | SSH2::SftpFlag::UidGid)) == 0)
        return true;
    HANDLE target = m_file;
    HANDLE duplicate = INVALID_HANDLE_VALUE;
    // The handle may have been opened without the rights that an attribute change needs. A
    // duplicate is requested with just those rights; if that is refused, the change is still tried
    // on the original handle.
    if (!m_useHandleForAttributes)
    {
        DWORD rights = 0;
        if ((flags & (SSH2::SftpFlag::OwnerGroup | SSH2::SftpFlag::UidGid)) != 0)
            rights |= WRITE_OWNER;
        if ((flags & SSH2::SftpFlag::Permissions) != 0)
            rights |= WRITE_DAC;
        if ((flags & SSH2::SftpFlag::Acl) != 0)
            rights |= WRITE_DAC | READ_CONTROL;
        if ((flags & 0x238) != 0)
            rights |= FILE_WRITE_ATTRIBUTES;
        if ((flags & SSH2::SftpFlag::Size) != 0)
            rights |= FILE_WRITE_DATA;
        if (DuplicateHandle(GetCurrentProcess(), m_file, GetCurrentProcess(), &duplicate, rights, FALSE, 0))
            target = duplicate;
        else
        {
            duplicate = INVALID_HANDLE_VALUE;
            SetLastWindowsError(::GetLastError());
        }
    }
    const bool result = copy.SetStat(target, VUnicodeString(m_path));
    // Taken before CloseHandle can replace it, and put back at the end so that the caller sees the
    // result of SetStat.
    const DWORD error = ::GetLastError();
    if (!result)
        m_lastError = VReportMessageParams(error, SSH2::GetCoreDll());
    if (duplicate != INVALID_HANDLE_VALUE)
        CloseHandle(duplicate);
    ::SetLastError(error);
    return result;
}

bool SftpFileHandle::Lock(ULONGLONG offset, ULONGLONG length, DWORD mode)
{
    OVERLAPPED overlapped = VOverlappedAt(offset);
    // Blocking other readers needs an exclusive lock; any other mode takes a shared one. A
    // conflicting lock makes the call fail at once instead of holding up the thread.
    const DWORD flags =
        mode == SftpOpenBlockRead ? LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY : LOCKFILE_FAIL_IMMEDIATELY;
    // Win32 takes the length in two halves: 0x100000002 becomes 2 in the low part and 1 in the
    // high part.
    if (!LockFileEx(m_file, flags, 0, static_cast<DWORD>(length), static_cast<DWORD>(length >> 32), &overlapped))
    {
        SetLastWindowsError(::GetLastError());
        return false;
    }
    return true;
}

bool SftpFileHandle::Unlock(ULONGLONG offset, ULONGLONG length)
{
    OVERLAPPED overlapped = VOverlappedAt(offset);
    // Win32 releases a locked range only as a whole, so offset and length must match those of an
    // earlier Lock.
    if (!UnlockFileEx(m_file, 0, static_cast<DWORD>(length), static_cast<DWORD>(length >> 32), &overlapped))
    {
        SetLastWindowsError(::GetLastError());
        return false;
    }
    return true;
}

// A length of zero means up to the end of the file. Otherwise exactly that many bytes must be
// there, and reaching the end early is a failure.
bool SftpFileHandle::HashRange(IBuffer* out, const char* algorithm, ULONGLONG start, ULONGLONG length)
{
    const auto hasher = VInterfacePtr<SSH2::IHasher>::Adopt(SSH2::CreateHasher(algorithm, &m_lastError));
    if (hasher == nullptr)
        return false;
    constexpr DWORD kChunk = 0x8000;
    ULONGLONG position = 0;
    for (;;)
    {
        if (length != 0 && position >= length)
            break;
        // A length of 70000 is read as 32768, 32768 and 4464 bytes.
        const DWORD chunk =
            length != 0 && length - position < kChunk ? static_cast<DWORD>(length - position) : kChunk;
        IBuffer* buffer = nullptr;
        // Passing false keeps hashed bytes out of m_bytesRead, so a checksum request adds nothing
        // to the downloaded count.
        if (!Read(&buffer, chunk, start + position, false))
        {
            // Without a given length, the end-of-file error is the normal way out of the loop.
            if (length == 0 && m_lastError.GetMessageId() == ERROR_HANDLE_EOF)
                break;
            return false;
        }
        const bool updated = hasher->Update(buffer->GetData(), buffer->GetLength());
        const DWORD got = buffer->GetLength();
        buffer->Release();
        if (!updated)
            return false;
        // Advancing by the bytes received, not those asked for, lets a short read continue where
        // it stopped.
        position += got;
    }
    const DWORD digestLength = hasher->GetDigestLength();
    // The buffer is grown by the digest size before Final writes into it; its length then becomes
    // what Final reports, where zero means failure.
    out->Append(nullptr, digestLength, 0);
    out->SetLength(0);
    const DWORD written = hasher->Final(out->GetData());
    out->SetLength(written);
    return written != 0;
}

void SftpFileHandle::Close(IClientSession* session, CorvaneConfig* config)
{
    // An open that may create counts as an upload even if nothing was written, so empty files are
    // reported too. If there was neither upload nor reading, a handle opened with read access
    // counts as a download of zero bytes.
    const bool uploaded = m_mayCreate || m_bytesWritten > 0;
    bool downloaded = m_bytesRead > 0;
    if (!uploaded && !downloaded)
        downloaded = (m_access & FILE_READ_DATA) != 0;
    if (m_file != INVALID_HANDLE_VALUE)
    {
        LARGE_INTEGER size;
        // A client that knows the size may stop without ever meeting the end. If 1000 bytes of a
        // 1000-byte file were read, m_filePointer equals the size and the download is complete.
        // This needs the handle, so it comes before CloseHandle.
        if (!m_endOfFile && downloaded && GetFileSizeEx(m_file, &size) &&
            m_filePointer == static_cast<ULONGLONG>(size.QuadPart))
            m_endOfFile = true;
        if (!CloseHandle(m_file))
            SetLastWindowsError(::GetLastError());
        m_file = INVALID_HANDLE_VALUE;
    }
    // Without a session or configuration the file is closed, but nothing is logged, triggered or
    // checked for a receipt.
    if (session == nullptr || config == nullptr)
        return;
    LogTransfer(session, config, m_bytesWritten, m_bytesRead, downloaded, uploaded);
    CheckReceiptAtClose(m_access, session);
}

void SftpFileHandle::LogTransfer(IClientSession* session, CorvaneConfig* config, ULONGLONG bytesWritten,
                                 ULONGLONG bytesRead, bool downloaded, bool uploaded)
{
    DWORD id = MSG_VFS_TRANSFER_ATTRIBUTES;
    if (uploaded && downloaded)
        id = MSG_VFS_TRANSFER_BOTH;
    else if (uploaded)
        id = MSG_VFS_TRANSFER_UPLOADED;
    else if (downloaded)
        id = MSG_VFS_TRANSFER_DOWNLOADED;
    // The message arguments are positional: session, account, path, then bytes written and bytes
    // read where they apply. Their order must agree with the message texts. A session without a
    // user gives an empty account.
    VReportMessageParams message = VfsMessage(id);
    message.AddFormatted(u"%1!05d!", session->GetSessionId());
    VUnicodeString account;
    IUser* user = nullptr;
    if (session->GetUser(&user))
    {
        user->GetAccountName(account);
        user->Release();
    }
    message.AddString(account);
    // The message and the log line show the same path: it is translated once.
    const VString shown = MachinePath(m_path);
    message.AddString(VUnicodeString(shown));
    if (uploaded)
        message.AddFormatted64(u"%1!I64u!", bytesWritten);
    if (downloaded)
        message.AddFormatted64(u"%1!I64u!", bytesRead);
    PostTransferEvent(message, session, shown);

    // A transfer that failed fires no triggers unless the configuration asks for it. Reading to
    // the end may itself leave ERROR_HANDLE_EOF as the last error, which is why m_endOfFile
    // overrules the error.
    if (!config->m_fireFileTriggersOnError.GetValue() && !m_endOfFile && m_lastError.GetMessageId() != 0)
        return;
    if (uploaded)
        FireTransferTrigger(u"Upload", session, config);
    if (downloaded)
        FireTransferTrigger(u"Download", session, config);
}

void SftpFileHandle::FireTransferTrigger(const WCHAR* event, IClientSession* session, CorvaneConfig* config)
{
    if (m_owner == nullptr)
        return;
    // Triggers may change the thread's last error, so it is saved here and restored after them.
    const DWORD savedError = ::GetLastError();
    const VirtualFileSystem::TransferCodes transfer {m_bytesRead + m_bytesWritten, m_endOfFile};
    IUser* user = nullptr;
    session->GetUser(&user);
    m_owner->RunFileTriggers(event, &transfer, m_path, m_bytesWritten, m_bytesRead, nullptr, user, session,
                             m_virtualRootName, config, m_endOfFile ? 0 : m_lastError.GetMessageId());
    if (user != nullptr)
        user->Release();
    ::SetLastError(savedError);
}

SftpTextFileHandle::SftpTextFileHandle(bool useHandleForAttributes)
    : SftpFileHandle(useHandleForAttributes), m_position(0), m_pendingCarriageReturn(false)
{
}

// A CR is held back until the next byte shows whether it belongs to a line end, even across
// packets. "a\r" followed by "\nb" writes "a" and then "\nb", while a CR before any other byte is
// written after all.
bool SftpTextFileHandle::Write(DWORD context, const BYTE* data, DWORD length, ULONGLONG)
{
    std::vector<BYTE> text;
    // The extra byte is for a CR held back from the previous call.
    text.reserve(length + 1);
    bool pending = m_pendingCarriageReturn;
    for (DWORD i = 0; i < length; ++i)
    {
        if (pending && data[i] != '\n')
            text.push_back('\r');
        pending = data[i] == '\r';
        if (!pending)
            text.push_back(data[i]);
    }
    if (!text.empty() && !SftpFileHandle::Write(context, text.data(), static_cast<DWORD>(text.size()), m_position))
        return false;
    // State moves on only after the write succeeded, so a failed call leaves the position and the
    // held CR as they were.
    m_pendingCarriageReturn = pending;
    m_position += text.size();
    return true;
}

void SftpTextFileHandle::Close(IClientSession* session, CorvaneConfig* config)
{
    // A CR at the very end is no line end: it is kept.
    const BYTE carriageReturn = '\r';
    // This must come before the base Close, which closes the file and reports the byte counts.
    if (m_pendingCarriageReturn && SftpFileHandle::Write(0, &carriageReturn, 1, m_position))
        ++m_position;
    m_pendingCarriageReturn = false;
    SftpFileHandle::Close(session, config);
}

bool SftpTextFileHandle::Read(IBuffer** out, DWORD length, ULONGLONG, bool countAsDownload)
{
    if (!SftpFileHandle::Read(out, length, m_position, countAsDownload))
        return false;
    m_position += length;
    return true;
}

bool SftpTextFileHandle::SeekLine(ULONGLONG line)
{
    m_position = 0;
    if (line == 0)
        return true;
    constexpr DWORD kBlock = 2048;
    BYTE block[kBlock];
    ULONGLONG lineFeeds = 0;
    for (;;)
    {
        DWORD bytesRead = 0;
        if (!ReadAt(block, kBlock, m_position, bytesRead))
            return false;
        for (DWORD i = 0; i < bytesRead; ++i)
        {
            if (block[i] == '\n' && ++lineFeeds == line)
            {
                m_position += i + 1;
                return true;
            }
        }
        m_position += bytesRead;
    }
}
