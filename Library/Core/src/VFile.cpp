/*
 * Wraps a Win32 file handle for sequential and positioned reading and writing, range locks and
 * size queries. Open fills m_handle, which the other calls use until Close resets it to
 * INVALID_HANDLE_VALUE, so a second Close or the destructor does nothing more. Read, Write and
 * ReadLine work at the file's current position, while ReadAt, WriteAt, Lock and Unlock put their
 * own offset in an OVERLAPPED.
 */
#include "Core/VFile.h"

#include "Win32/Errors.h"
#include "Win32/Synch.h"

// Splits the offset over two halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1. The other
// fields stay zero, so no event is attached.
OVERLAPPED VOverlappedAt(ULONGLONG offset)
{
    OVERLAPPED overlapped {};
    overlapped.Offset = static_cast<DWORD>(offset);
    overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return overlapped;
}

VFile::VFile() = default;

VFile::~VFile()
{
    Close();
    delete m_descriptor;
}

// Takes ownership: the descriptor is freed with delete when it is replaced or this object dies.
// Setting the same pointer again must not delete it, hence the comparison.
void VFile::SetSecurityDescriptor(VSecurityDescriptor* descriptor)
{
    if (descriptor != m_descriptor)
        delete m_descriptor;
    m_descriptor = descriptor;
}

bool VFile::Open(const WCHAR* path, DWORD access, DWORD disposition)
{
    SECURITY_ATTRIBUTES attributes {sizeof(SECURITY_ATTRIBUTES),
                                    m_descriptor != nullptr ? m_descriptor->GetDescriptor() : nullptr, FALSE};
    m_handle = CreateFileW(path, access, m_shareMode, &attributes, disposition, m_flagsAndAttributes, nullptr);
    if (m_handle == INVALID_HANDLE_VALUE)
        return false;
    m_path = path;
    return true;
}

bool VFile::OpenAnsi(const char* path, DWORD access, DWORD disposition)
{
    return Open(VUnicodeString(path), access, disposition);
}

// Cuts the file to zero length, then returns to the old position. From position 100 the file ends
// up empty, and the next Write still starts at byte 100.
bool VFile::Truncate()
{
    const ULONGLONG position = VFile::GetPosition();
    if (!VFile::Seek(0, FILE_BEGIN))
        return false;
    const bool cut = SetEndOfFile(m_handle);
    const bool back = VFile::Seek(static_cast<LONGLONG>(position), FILE_BEGIN);
    return cut && back;
}

bool VFile::Seek(LONGLONG distance, DWORD moveMethod)
{
    LONG high = static_cast<LONG>(distance >> 32);
    const DWORD low = SetFilePointer(m_handle, static_cast<LONG>(distance), &high, moveMethod);
    // INVALID_SET_FILE_POINTER is also a valid low half, as at position 0xFFFFFFFF, so the last
    // error has to tell failure from success.
    return !(low == INVALID_SET_FILE_POINTER && GetLastError() != ERROR_SUCCESS);
}

ULONGLONG VFile::GetPosition()
{
    LARGE_INTEGER position {};
    LARGE_INTEGER none {};
    SetFilePointerEx(m_handle, none, &position, FILE_CURRENT);
    return static_cast<ULONGLONG>(position.QuadPart);
}

bool VFile::Delete(const WCHAR* path)
{
    return DeleteFileW(path) != FALSE;
}

bool VFile::IsOpen() const
{
    return m_handle != INVALID_HANDLE_VALUE;
}

bool VFile::Read(void* buffer, DWORD length, DWORD* bytesRead)
{
    return ReadFile(m_handle, buffer, length, bytesRead, nullptr) != FALSE;
}

bool VFile::ReadAt(void* buffer, DWORD length, ULONGLONG offset, DWORD* bytesRead)
{
    // A pipe or a terminal has no offsets: a read takes what comes next, waiting for it, and the writer's end is
    // the file's end.
    if (GetFileType(m_handle) != FILE_TYPE_DISK)
    {
        if (ReadFile(m_handle, buffer, length, bytesRead, nullptr))
            return true;
        if (GetLastError() != ERROR_BROKEN_PIPE && GetLastError() != ERROR_HANDLE_EOF)
            return false;
        *bytesRead = 0;
        return true;
    }
    OVERLAPPED overlapped = VOverlappedAt(offset);
    if (ReadFile(m_handle, buffer, length, bytesRead, &overlapped))
        return true;
    // Reading at or past the end is a success with zero bytes, the same answer the pipe branch
    // gives.
    if (GetLastError() != ERROR_HANDLE_EOF)
        return false;
    *bytesRead = 0;
    return true;
}

// Reads byte by byte so that the position stops just behind the newline. A '\r' is dropped
// wherever it stands, so "a\r\n" gives "a".
bool VFile::ReadLine(VString& line)
{
    line.Empty();
    for (;;)
    {
        char c;
        DWORD n = 0;
        if (!Read(&c, 1, &n))
            return false;
        if (n == 0)
        {
            // A last line without a newline still returns true. The next call finds nothing and
            // returns false with ERROR_HANDLE_EOF, which sets the end apart from a read error.
            SetLastError(ERROR_HANDLE_EOF);
            return !line.IsEmpty();
        }
        if (c == '\n')
            return true;
        if (c != '\r')
            line += VString(&c, 1);
    }
}

bool VFile::Write(const void* buffer, DWORD length, DWORD* bytesWritten)
{
    return WriteFile(m_handle, buffer, length, bytesWritten, nullptr) != FALSE;
}

bool VFile::WriteAt(const void* buffer, DWORD length, ULONGLONG offset, DWORD* bytesWritten)
{
    OVERLAPPED overlapped = VOverlappedAt(offset);
    return WriteFile(m_handle, buffer, length, bytesWritten, &overlapped) != FALSE;
}

// Waits until the range is free, since LOCKFILE_FAIL_IMMEDIATELY is not passed. Unlock needs the
// same offset and length.
bool VFile::Lock(ULONGLONG offset, ULONGLONG length, bool exclusive)
{
    OVERLAPPED overlapped = VOverlappedAt(offset);
    return LockFileEx(m_handle, exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0, 0, static_cast<DWORD>(length),
                      static_cast<DWORD>(length >> 32), &overlapped) != FALSE;
}

bool VFile::Unlock(ULONGLONG offset, ULONGLONG length)
{
    OVERLAPPED overlapped = VOverlappedAt(offset);
    return UnlockFileEx(m_handle, 0, static_cast<DWORD>(length), static_cast<DWORD>(length >> 32), &overlapped) !=
           FALSE;
}

ULONGLONG VFile::GetSize()
{
    DWORD high = 0;
    const DWORD low = GetFileSize(m_handle, &high);
    return (static_cast<ULONGLONG>(high) << 32) | low;
}

void VFile::Close()
{
    if (m_handle == INVALID_HANDLE_VALUE)
        return;
    CloseHandle(m_handle);
    m_handle = INVALID_HANDLE_VALUE;
}
