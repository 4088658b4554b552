#pragma once
// An open real directory: its listing (entries in the system's order, "." and ".." included) or a watch of its
// changes. A watch keeps one change read outstanding on the server's I/O completion port, keeps the changes as
// records, and answers each read-directory-changes request through the sink once changes are there and have been
// quiet for the period, or as soon as many have piled up.

#include "Vfs/SftpHandle.h"

#include "Core/VString.h"
#include "Core/VUnknown.h"

#include "Win32/File.h"
#include "Win32/Overlapped.h"

#include <deque>

class VCriticalSection;

// One change as the client is told it.
struct DirectoryChangeRecord
{
    DWORD action;
    VString name;    // relative to the watched directory; for a rename, the old name
    VString newName; // the new name of a rename; empty otherwise
};

class SftpDirectoryHandle final : public VUnknown<Interface::SftpDirectoryHandle>
{
public:
    SftpDirectoryHandle();

    bool WatchChanges(IDirectoryChangeSink* sink, bool watchSubtree, int filter, DWORD period) override;
    bool Open() override;
    bool ReadEntry(VString& name, SSH2::SftpAttrib& attributes) override;
    bool TakeChanges(DWORD requestId) override;
    VReportMessageParams& GetLastError() override { return m_lastError; }
    void OnTimer(IUnknown* entry, void* context) override;
    void Close(IClientSession* session, CorvaneConfig* config) override;

    // More pending records than this replace them all by one "changes were lost" record.
    static constexpr size_t kMaximumRecords = 1024;

private:
    struct ReadRequest;

    ~SftpDirectoryHandle() override;

    static void DirectoryReadCompletion(DWORD error, DWORD bytes, OVERLAPPED* overlapped);
    void IssueRead(ReadRequest* request);
    void OnReadCompleted(ReadRequest* request);
    void DeliverChanges();
    void KeepRecords(const ReadRequest& request);

    HANDLE m_find;
    HANDLE m_directory;
    WIN32_FIND_DATAW m_entry;
    VCriticalSection* m_lock;
    IDirectoryChangeSink* m_sink;
    bool m_watchSubtree;
    DWORD m_filter;
    DWORD m_period;
    ULONGLONG m_lastChange;
    IUnknown* m_timer;
    std::deque<DWORD> m_waitingRequests;
    std::deque<DirectoryChangeRecord> m_records;
};
