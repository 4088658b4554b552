#pragma once
// What the machine is, and the process's error mode.

#include "Win32/Types.h"

#define PROCESSOR_ARCHITECTURE_INTEL 0
#define PROCESSOR_ARCHITECTURE_ARM64 12
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_ARCHITECTURE_UNKNOWN 0xFFFF

struct SYSTEM_INFO
{
    WORD wProcessorArchitecture;
    WORD wReserved;
    DWORD dwPageSize;
    LPVOID lpMinimumApplicationAddress;
    LPVOID lpMaximumApplicationAddress;
    DWORD_PTR dwActiveProcessorMask;
    DWORD dwNumberOfProcessors;
    DWORD dwProcessorType;
    DWORD dwAllocationGranularity;
    WORD wProcessorLevel;
    WORD wProcessorRevision;
};
using LPSYSTEM_INFO = SYSTEM_INFO*;

// The processors are the ones this process may run on (its CPU affinity), so that pools sized from the count
// fit a container or a pinned service. The allocation granularity is the page size.
void GetSystemInfo(LPSYSTEM_INFO systemInfo);

#define SEM_FAILCRITICALERRORS 0x0001u
#define SEM_NOGPFAULTERRORBOX 0x0002u
#define SEM_NOALIGNMENTFAULTEXCEPT 0x0004u
#define SEM_NOOPENFILEERRORBOX 0x8000u

// Linux never shows error boxes: the mode is kept and answered, and changes nothing else.
UINT SetErrorMode(UINT mode);
UINT GetErrorMode();

namespace Platform
{
// Windows sets a process no limit of handles short of its memory; Linux limits its open descriptors (1024 by default
// under systemd), which every socket takes one of. Raises the soft limit to the hard one and answers the limit then
// in force.
unsigned long RaiseOpenHandleLimit();
// The limit of open descriptors in force now (the soft one), which another process may have changed since start.
unsigned long GetOpenHandleLimit();

// The C library gives each thread that allocates an arena of its own, up to eight for each processor, and each
// arena keeps the pages and fragments its thread freed. A server whose pools serve one connection on whichever of
// their dozens of threads is free then spreads every connection over as many arenas and grows with the
// connections it has served, not with those it holds. Makes every thread allocate from the program's one arena,
// where memory one connection freed is there for the next; called before the program starts its threads.
void ShareOneHeapArena();

// The C library also keeps, for each thread, up to seven freed blocks of each small size (up to about a kilobyte)
// for that thread's next allocations, counted as in use and given back only when the thread ends. A pool wakes its
// threads in turn, and each one that has served keeps its own such blocks, scattered over the heap's pages: the
// server's memory grows with the connections it has served until every thread that will ever serve has filled its
// stores. Without the stores every allocation takes the shared arena's lock, which costs the pools' threads more CPU
// under concurrency than the memory is worth; a store of three blocks of each size keeps the pairs of allocation and
// release a thread makes in a row off the lock as well as seven do. Most of what the stores hold is their larger
// blocks (four fifths of it above 256 bytes, measured on the server's threads), while most allocations, and the ones
// made and released in a row, are smaller: stores kept to blocks of up to 256 bytes hold a fifth as much for each
// thread, with no CPU cost seen. The stores can be set only as the program starts, through the environment the library
// reads then: unless the program's environment already sets both, the program is executed again in its own process
// with the smaller stores (a setting the environment gives is kept), and the restarted program puts back the
// environment it was given, for the programs it starts. Called first in main, before any thread starts; it returns in
// the restarted program (or where the program could not be executed again).
void StartWithSmallThreadBlockStores(char** argv);
// The number of freed blocks of each small size a thread keeps in a program so started.
constexpr int kThreadBlockStoreSize = 3;
// The largest allocation, in bytes, whose freed blocks a thread keeps in a program so started.
constexpr int kThreadBlockStoreLargest = 256;

// The C library gives the heap's memory back to the system only from its top, above the highest block in use; the
// pages of blocks freed below it stay with the process, to be taken again by later allocations. A server whose
// connections each leave a few blocks at new places (buffers, records of the logon) then holds more pages with
// every connection it has served. Gives back every whole page inside the heap's free blocks and its free top; a
// later allocation there is handed fresh zeroed pages. It holds the heap's lock while it walks the free blocks, so
// it is for moments when the program has little to do.
void GiveBackFreeHeapPages();

// A thread's stack keeps every page its deepest call touched for as long as the thread runs. Gives back the pages
// of the calling thread's stack below its caller's frame, for a thread about to wait long: what the thread does
// from there on touches them again as fresh zeroed pages.
void GiveBackStackBelowCaller();
}
