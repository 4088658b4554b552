#pragma once
// The layer's side of named pipes that other facilities use: the client's credentials and the client open.

#include "Win32/Types.h"

#include <string>
#include <sys/types.h>

namespace Platform
{
struct PipePeer
{
    pid_t pid;
    uid_t uid;
    gid_t gid;
};

// The connected client of a server instance; false (ERROR_PIPE_NOT_CONNECTED) before a client came.
bool GetPipePeer(HANDLE pipe, PipePeer& peer);

// The Linux socket path of a pipe name ("\\.\pipe\..."); 0 or ERROR_INVALID_NAME.
DWORD PipeSocketPath(const std::u16string& name, std::string& path);

// Whether a file name is a pipe's ("\\.\pipe\..."), for CreateFileW.
bool IsPipeName(const std::u16string& name);

// Connects to a pipe as its client, for CreateFileW on "\\.\pipe\" names: the handle reads and writes the
// connection. ERROR_FILE_NOT_FOUND when no server listens, ERROR_PIPE_BUSY when its backlog is full,
// ERROR_ACCESS_DENIED when the socket's mode refuses the caller.
HANDLE OpenPipeClient(const std::u16string& name);
}
