#pragma once
// The faces of the objects the file system hands out for open files and directories. The SFTP server keeps
// `SftpHandle` pointers in its handle table and reaches a handle's file or directory face by a checked run-time
// cast; QueryInterface answers no id. The order of the operations is part of each interface.

#include "Core/VString.h"
#include "IO/VReportMessageParams.h"
#include "SSH2/SftpAttrib.h"

#include "Win32/Types.h"
#include "Win32/Unknown.h"

class CorvaneConfig;
class VirtualFileSystem;
struct IBuffer;
struct IClientSession;
struct IPacket;

namespace SSH2
{
class FileReceipt;
class PrivateKey;
}

struct IHandle : IUnknown
{
    // Keeps the file system that made the handle, with a reference.
    virtual void SetOwner(VirtualFileSystem* owner) = 0;
    virtual bool GetAttributes(SSH2::SftpAttrib& attributes, DWORD mask) = 0;
    virtual bool SetAttributes(const SSH2::SftpAttrib& attributes) = 0;
    // Ends the handle's work; with a session and settings, a file handle also logs the transfer and fires its
    // triggers.
    virtual void Close(IClientSession* session, CorvaneConfig* config) = 0;
    virtual VReportMessageParams& GetLastError() = 0;
    virtual ~IHandle() = default;
    virtual void DeleteThis() = 0;
};

// Open flags of the transfer protocol (versions 5 and 6 form).
enum : DWORD
{
    SftpOpenDispositionMask = 0x7,
    SftpOpenCreateNew = 0,
    SftpOpenCreateTruncate = 1,
    SftpOpenExisting = 2,
    SftpOpenOrCreate = 3,
    SftpOpenTruncateExisting = 4,
    SftpOpenAppendData = 0x8,
    SftpOpenAppendDataAtomic = 0x10,
    SftpOpenTextMode = 0x20,
    SftpOpenBlockRead = 0x40,
    SftpOpenBlockWrite = 0x80,
    SftpOpenBlockDelete = 0x100,
    SftpOpenDeleteOnClose = 0x800,
    SftpOpenAccessAudit = 0x1000,
    SftpOpenBackup = 0x2000,
};

// The desired-access bit of OpenFile that asks attribute changes to go through a handle of their own rights.
constexpr DWORD VfsAccessSeparateAttributeHandle = 0x80000000;

struct IFileHandle : IUnknown
{
    virtual bool Open(DWORD flags, DWORD access, SSH2::SftpAttrib& attributes, bool skipReceiptCheck) = 0;
    // The context is the caller's and not used.
    virtual bool Write(DWORD context, const BYTE* data, DWORD length, ULONGLONG offset) = 0;
    // A new buffer of the bytes read (fewer at the end of the file); a read at or past the end fails with 38.
    virtual bool Read(IBuffer** out, DWORD length, ULONGLONG offset, bool countAsDownload) = 0;
    virtual bool GetAttributes(SSH2::SftpAttrib& attributes, DWORD mask) = 0;
    virtual bool SetAttributes(const SSH2::SftpAttrib& attributes) = 0;
    // Mode 0x40 (block read) takes an exclusive lock, any other a shared one; neither waits.
    virtual bool Lock(ULONGLONG offset, ULONGLONG length, DWORD mode) = 0;
    virtual bool Unlock(ULONGLONG offset, ULONGLONG length) = 0;
    // Checks a receipt the client gives for this file and appends it to the file's receipt file.
    virtual bool AcceptReceipt(IClientSession* session, SSH2::FileReceipt& receipt) = 0;
    // The server's receipt of this file, signed when a key is given, written into out.
    virtual bool CreateReceipt(const char* clientAlgorithms, IPacket* out, SSH2::PrivateKey* signingKey) = 0;
    // The digest of length bytes from start (length 0: to the end of the file) into out.
    virtual bool HashRange(IBuffer* out, const char* algorithm, ULONGLONG start, ULONGLONG length) = 0;
    virtual void Close(IClientSession* session, CorvaneConfig* config) = 0;
    virtual VReportMessageParams& GetLastError() = 0;
    virtual const VString& GetPath() = 0;
    // The path is not used: the handle's own file is asked.
    virtual bool GetBasicAttributes(const VString& path, SSH2::SftpAttrib& attributes) = 0;

protected:
    ~IFileHandle() = default;
};

// Told of a watched directory's changes; implemented by the SFTP server.
struct IDirectoryChangeSink : IUnknown
{
    virtual void SendStatus(DWORD requestId, const VReportMessageParams& error) = 0;
    // A new reply for the request, with a reference that SendReplyPacket takes over.
    virtual IPacket* CreateReplyPacket(DWORD requestId) = 0;
    virtual void AddChangeRecord(IPacket* reply, DWORD action, const VString& name, const VString& newName) = 0;
    virtual void SendReplyPacket(IPacket* reply) = 0;

protected:
    ~IDirectoryChangeSink() = default;
};

// The actions of a change record.
enum : DWORD
{
    DirectoryChangeAdded = 1,
    DirectoryChangeRemoved = 2,
    DirectoryChangeModified = 3,
    DirectoryChangeRenamed = 4,
    DirectoryChangeOther = 0xFF,
    DirectoryChangesLost = 0xFE,
};

struct IDirectoryHandle : IUnknown
{
    virtual bool WatchChanges(IDirectoryChangeSink* sink, bool watchSubtree, int filter, DWORD period) = 0;
    virtual bool Open() = 0;
    // The next entry; false at the end (error 18) or on failure.
    virtual bool ReadEntry(VString& name, SSH2::SftpAttrib& attributes) = 0;
    // Queues one read-directory-changes request; the answer comes through the sink.
    virtual bool TakeChanges(DWORD requestId) = 0;
    virtual VReportMessageParams& GetLastError() = 0;

protected:
    ~IDirectoryHandle() = default;
};
