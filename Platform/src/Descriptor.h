#pragma once
// Kernel objects that stand for a stream descriptor: the ends of anonymous pipes and the client ends of named
// pipes. ReadFile and WriteFile reach them without OVERLAPPED only.

#include "FileObject.h"

namespace Platform
{
class DescriptorObject : public IoObject
{
public:
    explicit DescriptorObject(int fd) : m_fd(fd) {}
    int IoDescriptor() const override { return m_fd; }
    BOOL Read(LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPOVERLAPPED overlapped) override;
    BOOL Write(LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPOVERLAPPED overlapped) override;
    DWORD FileType() const override { return FILE_TYPE_PIPE; }

protected:
    ~DescriptorObject() override;

private:
    const int m_fd;
};

// The descriptor behind a handle, or -1 (with ERROR_INVALID_HANDLE) when it has none.
int DescriptorFromHandle(HANDLE handle);

// Blocking reads and writes on a stream, with the pipe errors Windows gives: a peer that has gone answers reads
// with ERROR_BROKEN_PIPE and writes with ERROR_NO_DATA. A write sends every byte before it returns.
BOOL StreamRead(int fd, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead);
BOOL StreamWrite(int fd, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten);
}
