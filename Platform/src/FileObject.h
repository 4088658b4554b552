#pragma once
// Handles that ReadFile and WriteFile serve: files and standard streams here; other byte streams of the layer
// (pipes) derive from IoObject so that the same two calls reach them.

#include "KernelObject.h"
#include "Win32/File.h"

#include <atomic>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

namespace Platform
{
class IoObject : public KernelObject
{
public:
    virtual BOOL Read(LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) = 0;
    virtual BOOL Write(LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped) = 0;
    virtual DWORD FileType() const = 0;
};

// A Linux descriptor opened by CreateFileW, or one of the standard streams (not owned: closing the handle
// leaves the stream open).
class FileObject : public IoObject
{
public:
    FileObject(int fd, bool owned, std::string path, DWORD access, bool deleteOnClose);

    BOOL Read(LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) override;
    BOOL Write(LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped) override;
    DWORD FileType() const override;
    int IoDescriptor() const override { return m_fd; }

    int Fd() const { return m_fd; }
    const std::string& Path() const { return m_path; }
    // The descriptor is known to be a regular file (the open made or found it so): no read or write asks the system.
    void SetRegularFile() { m_stream.store(0, std::memory_order_relaxed); }

protected:
    ~FileObject() override;

private:
    // Whether the descriptor is a pipe or a socket, whose overlapped reads and writes wait for their stream.
    bool IsStream() const;

    const int m_fd;
    const bool m_owned;
    const std::string m_path;
    const DWORD m_access;
    const bool m_deleteOnClose;
    // -1 until asked, then 1 for a stream and 0 for anything else.
    mutable std::atomic<signed char> m_stream {-1};
};

// The status of a file handle's descriptor, and the handle's object (for its path), counted: the caller releases
// it (ObjectRef). Null, with the last error set, when the handle is no file's or the call fails.
FileObject* StatHandle(HANDLE file, struct statx& st);

// The Windows attributes of a file of this mode at this path: a folder, read-only without the owner's write
// bit, hidden when its name starts with a dot.
DWORD AttributesOfPath(mode_t mode, const std::string& path);
}
