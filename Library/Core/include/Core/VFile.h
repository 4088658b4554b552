#pragma once
// A file handle with 64-bit positions and byte-range locks. The owner chooses the share mode (exclusive by
// default), the flags and attributes and the security descriptor of creation before Open.

#include "Core/VSecurityDescriptor.h"
#include "Core/VString.h"
#include "Core/VUnicodeString.h"

#include "Win32/File.h"

// An OVERLAPPED record that places a synchronous read, write or lock at a 64-bit offset.
OVERLAPPED VOverlappedAt(ULONGLONG offset);

class VFile
{
public:
    VFile();
    VFile(const VFile&) = delete;
    VFile& operator=(const VFile&) = delete;
    virtual ~VFile();

    // CreateFileW with the share mode and the flags and attributes; remembers the path on success.
    virtual bool Open(const WCHAR* path, DWORD access, DWORD disposition);
    // The path in the thread's code page.
    virtual bool OpenAnsi(const char* path, DWORD access, DWORD disposition);
    // Cuts the file to nothing and keeps the position.
    virtual bool Truncate();
    virtual bool Seek(LONGLONG distance, DWORD moveMethod);
    virtual ULONGLONG GetPosition();

    static bool Delete(const WCHAR* path);

    bool IsOpen() const;
    bool Read(void* buffer, DWORD length, DWORD* bytesRead);
    // A read at or past the end succeeds with 0 bytes. A pipe's or a terminal's read takes the next bytes, wherever
    // the offset points.
    bool ReadAt(void* buffer, DWORD length, ULONGLONG offset, DWORD* bytesRead);
    // One line of bytes up to LF, CR bytes dropped. At the end: last error ERROR_HANDLE_EOF, true only when the
    // line is not empty.
    bool ReadLine(VString& line);
    bool Write(const void* buffer, DWORD length, DWORD* bytesWritten);
    bool WriteAt(const void* buffer, DWORD length, ULONGLONG offset, DWORD* bytesWritten);
    // Waits until the range is granted.
    bool Lock(ULONGLONG offset, ULONGLONG length, bool exclusive);
    bool Unlock(ULONGLONG offset, ULONGLONG length);
    ULONGLONG GetSize();
    void Close();

    const VUnicodeString& GetPath() const { return m_path; }
    void SetShareMode(DWORD shareMode) { m_shareMode = shareMode; }
    void SetFlagsAndAttributes(DWORD flagsAndAttributes) { m_flagsAndAttributes = flagsAndAttributes; }
    // Takes ownership; null for none.
    void SetSecurityDescriptor(VSecurityDescriptor* descriptor);

protected:
    HANDLE m_handle = INVALID_HANDLE_VALUE;

private:
    VUnicodeString m_path;
    DWORD m_shareMode = 0;
    DWORD m_flagsAndAttributes = FILE_ATTRIBUTE_NORMAL;
    VSecurityDescriptor* m_descriptor = nullptr;
};
