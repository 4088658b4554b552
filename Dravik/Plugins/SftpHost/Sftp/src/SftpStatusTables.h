#pragma once
// The STATUS code of a failure, by protocol version: four read-only tables of {message id, status code}, each
// ended by the id 0xFFFFFFFF. A message id is a Windows error code or an id of the system's message tables.

#include "Win32/Types.h"

struct SftpStatusRow
{
    DWORD messageId;
    DWORD status;
};

constexpr DWORD kSftpStatusTableEnd = 0xFFFFFFFF;

// The table of a version: below 4 the first, 4 the second, 5 the third, anything above the fourth.
const SftpStatusRow* SftpStatusTableFor(DWORD version);
// The code of the first row holding the id; 4 (SSH_FX_FAILURE) when none does.
DWORD SftpStatusCode(const SftpStatusRow* table, DWORD messageId);
