#pragma once
// Handles that ReadFile and WriteFile serve: files and standard streams here; other byte streams of the layer
// (pipes) derive from IoObject so that the same two calls reach them.

#include "KernelObject.h"
#include "Win32/File.h"

#include <string>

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

protected:
    ~FileObject() override;

private:
    const int m_fd;
    const bool m_owned;
    const std::string m_path;
    const DWORD m_access;
    const bool m_deleteOnClose;
};
}
