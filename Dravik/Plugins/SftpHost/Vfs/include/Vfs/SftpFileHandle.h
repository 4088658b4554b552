#pragma once
// An open file of the file system: one system file handle made from the transfer protocol's open flags, access
// mask and attributes; reads and writes at 64-bit offsets, locks, hashing, attributes, the receipt of the file,
// and at close the transfer log line and the "Upload" and "Download" triggers.

#include "Vfs/SftpHandle.h"

#include "Config/VProfile.h"
#include "Core/VUnknown.h"

#include "Win32/Types.h"

namespace SSH2
{
class PublicKey;
}

class SftpFileHandle : public VUnknown<Interface::SftpFileHandle>
{
public:
    // useHandleForAttributes false: attribute changes go through a duplicate with exactly the rights they need.
    explicit SftpFileHandle(bool useHandleForAttributes);

    bool Open(DWORD flags, DWORD access, SSH2::SftpAttrib& attributes, bool skipReceiptCheck) override;
    bool Write(DWORD context, const BYTE* data, DWORD length, ULONGLONG offset) override;
    bool Read(IBuffer** out, DWORD length, ULONGLONG offset, bool countAsDownload) override;
    bool GetAttributes(SSH2::SftpAttrib& attributes, DWORD mask) override;
    bool SetAttributes(const SSH2::SftpAttrib& attributes) override;
    bool Lock(ULONGLONG offset, ULONGLONG length, DWORD mode) override;
    bool Unlock(ULONGLONG offset, ULONGLONG length) override;
    bool AcceptReceipt(IClientSession* session, SSH2::FileReceipt& receipt) override;
    bool CreateReceipt(const char* clientAlgorithms, IPacket* out, SSH2::PrivateKey* signingKey) override;
    bool HashRange(IBuffer* out, const char* algorithm, ULONGLONG start, ULONGLONG length) override;
    void Close(IClientSession* session, CorvaneConfig* config) override;
    VReportMessageParams& GetLastError() override { return m_lastError; }
    const VString& GetPath() override { return m_path; }
    bool GetBasicAttributes(const VString& path, SSH2::SftpAttrib& attributes) override;

    DWORD GetAccess() const { return m_access; }
    bool IsOpen() const { return m_file != INVALID_HANDLE_VALUE; }

    // The receipt policy for an access mask: writes, else reads, else none allowed.
    static ReceiptConfig GetReceiptPolicy(DWORD access, CorvaneConfig* config);
    // Whether a receipt's signing key is one of the session user's file-signing keys; the stored key may replace
    // the caller's.
    static bool FindSigningKey(IClientSession* session, SSH2::PublicKey*& key, VReportMessageParams& error);

protected:
    ~SftpFileHandle() override;

    // Reads at the offset into storage; a read that starts at or past the end fails with 38 and sets the
    // end-of-file flag.
    bool ReadAt(BYTE* storage, DWORD length, ULONGLONG offset, DWORD& bytesRead);
    void LogTransfer(IClientSession* session, CorvaneConfig* config, ULONGLONG bytesWritten, ULONGLONG bytesRead,
                     bool downloaded, bool uploaded);
    void FireTransferTrigger(const WCHAR* event, IClientSession* session, CorvaneConfig* config);
    // The receipt the client announced in the open request's attributes, checked against the policy.
    bool CheckReceiptIntent(DWORD access, SSH2::SftpAttrib& attributes);
    // A receipt promised and never accepted: logged, or an upload deleted when the settings say so.
    void CheckReceiptAtClose(DWORD access, IClientSession* session);

    HANDLE m_file;
    bool m_useHandleForAttributes;
    DWORD m_access;
    bool m_mayCreate;
    // Where a synchronous handle's file pointer stands: just past the bytes the last read or write moved.
    ULONGLONG m_filePointer;
};

// A file opened in text mode: reads and writes follow a running position instead of the client's offsets, and
// what is written is stored with this system's line end (a CR LF becomes LF).
class SftpTextFileHandle : public SftpFileHandle
{
public:
    explicit SftpTextFileHandle(bool useHandleForAttributes);

    bool Write(DWORD context, const BYTE* data, DWORD length, ULONGLONG offset) override;
    void Close(IClientSession* session, CorvaneConfig* config) override;
    bool Read(IBuffer** out, DWORD length, ULONGLONG offset, bool countAsDownload) override;
    // Moves the position to the start of the line (0 is the start of the file); fails with 38 past the last one.
    bool SeekLine(ULONGLONG line);
    ULONGLONG GetPosition() const { return m_position; }

private:
    ULONGLONG m_position;
    // The last write ended with a CR: whether it starts a line end is told by the next write, or by the close.
    bool m_pendingCarriageReturn;
};
