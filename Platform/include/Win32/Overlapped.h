#pragma once
// The record of an I/O request, shared by files, sockets, pipes and completion ports. The offset pair gives the
// position of a file read or write; the layer keeps the Win32 error of a finished operation in Internal and its
// byte count in InternalHigh.

#include "Win32/Types.h"

struct OVERLAPPED
{
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union
    {
        struct
        {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
};
using LPOVERLAPPED = OVERLAPPED*;
