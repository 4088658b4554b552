/*
 * Holds a named mutex that processes share, and lets one process ask another over a named pipe to
 * bring up a window. AskToRaiseWindow connects to a pipe named after the lock, sends a title and
 * waits for a one-byte answer. VRaiseWindowServer is the other end: its thread takes one client at
 * a time and passes each title to the raise function. Its destructor sets m_stopping, connects
 * once itself to release the thread, and joins it before closing the pipe.
 */
#include "IO/VIpcLock.h"

#include "Win32/File.h"
#include "Win32/NamedPipe.h"

namespace
{
// A title is at most this many characters; a request is the title's UTF-16 text, the answer one byte.
constexpr DWORD kMostTitleCharacters = 512;

std::u16string RaisePipeName(const std::u16string& lockName)
{
    return u"\\\\.\\pipe\\" + lockName + u"-raise";
}
} // namespace

#include "Win32/Synch.h"

VIpcLock::VIpcLock(const WCHAR* name) : m_name(name), m_mutex(CreateMutexW(nullptr, FALSE, name)), m_creationError(GetLastError())
{
    // After a successful CreateMutexW just ERROR_ALREADY_EXISTS is kept; another leftover last
    // error would look like a failure.
    if (m_mutex != nullptr && m_creationError != ERROR_ALREADY_EXISTS)
        m_creationError = ERROR_SUCCESS;
}

VIpcLock::~VIpcLock()
{
    if (m_locked)
        Unlock();
    if (m_mutex != nullptr)
        CloseHandle(m_mutex);
}

bool VIpcLock::Lock()
{
    if (m_mutex == nullptr)
        return false;
    const DWORD result = WaitForSingleObject(m_mutex, INFINITE);
    // WAIT_ABANDONED grants ownership too: the previous holder ended without releasing the mutex.
    m_locked = result == WAIT_OBJECT_0 || result == WAIT_ABANDONED;
    return m_locked;
}

void VIpcLock::Unlock()
{
    if (!m_locked)
        return;
    ReleaseMutex(m_mutex);
    m_locked = false;
}

bool VIpcLock::AskToRaiseWindow(const WCHAR* title) const
{
    const HANDLE pipe = CreateFileW(RaisePipeName(m_name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
        return false;
    const std::u16string request = std::u16string(title).substr(0, kMostTitleCharacters);
    DWORD done = 0;
    char raised = 0;
    // A request counts as answered when the write succeeds and exactly one byte comes back; an
    // answer of 0 means the window was not raised.
    const bool answered =
        WriteFile(pipe, request.data(), static_cast<DWORD>(request.size() * sizeof(WCHAR)), &done, nullptr) &&
        ReadFile(pipe, &raised, 1, &done, nullptr) && done == 1;
    CloseHandle(pipe);
    return answered && raised == 1;
}

VRaiseWindowServer::VRaiseWindowServer(const VIpcLock& lock, RaiseFunction raise)
    : m_pipeName(RaisePipeName(lock.GetName())), m_raise(std::move(raise)),
      m_pipe(CreateNamedPipeW(m_pipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 64,
                              kMostTitleCharacters * sizeof(WCHAR), 0, nullptr))
{
    if (m_pipe != INVALID_HANDLE_VALUE)
        m_thread = std::thread([this] { Serve(); });
}

VRaiseWindowServer::~VRaiseWindowServer()
{
    if (m_pipe == INVALID_HANDLE_VALUE)
        return;
    // The server waits for a client: this one only wakes it.
    m_stopping = true;
    const HANDLE wake = CreateFileW(m_pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                                    nullptr);
    if (wake != INVALID_HANDLE_VALUE)
        CloseHandle(wake);
    m_thread.join();
    CloseHandle(m_pipe);
}

void VRaiseWindowServer::Serve()
{
    while (ConnectNamedPipe(m_pipe, nullptr) && !m_stopping)
    {
        WCHAR title[kMostTitleCharacters];
        DWORD read = 0;
        if (ReadFile(m_pipe, title, sizeof(title), &read, nullptr))
        {
            // The count is in bytes, so ten bytes make a title of five characters. The client
            // waits while the raise function runs on this thread.
            const char raised = m_raise(std::u16string(title, read / sizeof(WCHAR))) ? 1 : 0;
            DWORD written = 0;
            WriteFile(m_pipe, &raised, 1, &written, nullptr);
        }
        DisconnectNamedPipe(m_pipe);
    }
}
