/*
 * Lists a folder one entry at a time and, over a separate overlapped handle, watches it for
 * changes. A single ReadRequest circulates: IssueRead starts it, the completion port hands it to
 * DirectoryReadCompletion, and OnReadCompleted stores its records and issues it again until an
 * error ends the watch. Client request ids queue up in TakeChanges, and DeliverChanges pairs the
 * oldest id with the records gathered so far, once the folder has been quiet for the wanted
 * period. m_lock guards the records, the queue and the directory handle. WatchChanges must supply
 * the sink before anything can be delivered.
 */
#include "Vfs/SftpDirectoryHandle.h"

#include "Vfs/DirectoryListing.h"

#include "Server/IDravik.h"

#include "Core/VCriticalSection.h"
#include "Core/VSynchLock.h"
#include "Core/VTextConversion.h"
#include "IO/VTimerQueue.h"

#include "Win32/Errors.h"
#include "Win32/IoCompletion.h"
#include "Win32/Time.h"

#include <cstddef>

namespace
{
constexpr DWORD kBufferSize = 8192;
// Every change the client can ask to watch: names of files and folders, attributes, size, last write, last access,
// creation and security.
constexpr DWORD kAllChanges = 0x17F;

// Counts in units of 100 ns, the unit that the quiet-period arithmetic in DeliverChanges and
// OnTimer relies on.
ULONGLONG Now()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

// FileNameLength counts bytes and the name has no terminator, so the length must be passed:
// "a.txt" arrives as 10 bytes and is converted as 5 characters.
VString NameOf(const FILE_NOTIFY_INFORMATION& entry)
{
    return VConvertToUTF8(entry.FileName, entry.FileNameLength / sizeof(WCHAR));
}
}

// One outstanding change read; the OVERLAPPED comes first, so the completion finds its request.
struct SftpDirectoryHandle::ReadRequest
{
    OVERLAPPED overlapped {};
    SftpDirectoryHandle* owner; // counted
    DWORD bufferSize = kBufferSize;
    // ReadDirectoryChangesW requires a DWORD-aligned buffer.
    alignas(DWORD) BYTE buffer[kBufferSize];
    DWORD error = 0;
    DWORD bytes = 0;

    explicit ReadRequest(SftpDirectoryHandle* handle) : owner(handle) { owner->AddRef(); }
    ~ReadRequest() { owner->Release(); }
    ReadRequest(const ReadRequest&) = delete;
    ReadRequest& operator=(const ReadRequest&) = delete;
};

SftpDirectoryHandle::SftpDirectoryHandle()
    : m_find(INVALID_HANDLE_VALUE), m_directory(INVALID_HANDLE_VALUE), m_entry {}, m_lock(new VCriticalSection),
      m_sink(nullptr), m_watchSubtree(false), m_filter(0), m_period(0), m_lastChange(0), m_timer(nullptr)
{
}

// An outstanding read holds a reference to the handle, so no read can still be using the members
// when this runs.
SftpDirectoryHandle::~SftpDirectoryHandle()
{
    if (m_find != INVALID_HANDLE_VALUE)
        FindClose(m_find);
    if (m_directory != INVALID_HANDLE_VALUE)
        CloseHandle(m_directory);
    if (m_timer != nullptr)
        GetDravik()->GetTimerQueue()->CancelTimer(&m_timer);
    if (m_sink != nullptr)
        m_sink->Release();
    m_lock->Release();
}

bool SftpDirectoryHandle::Open()
{
    const DWORD error = OpenDirectoryListing(m_path, m_find, m_entry);
    if (error != ERROR_SUCCESS)
    {
        SetLastWindowsError(error);
        return false;
    }
    return true;
}

// Works one entry ahead: m_entry already holds the entry to return, first from Open and later from
// the previous call. The call that returns the last entry also closes the search, and the call
// after it returns false with the error recorded then, normally ERROR_NO_MORE_FILES.
bool SftpDirectoryHandle::ReadEntry(VString& name, SSH2::SftpAttrib& attributes)
{
    if (m_find == INVALID_HANDLE_VALUE)
        return false;
    name = VConvertToUTF8(m_entry.cFileName, std::char_traits<WCHAR>::length(m_entry.cFileName));
    attributes = m_entry;
    if (!FindNextFileW(m_find, &m_entry))
    {
        SetLastWindowsError(::GetLastError());
        FindClose(m_find);
        m_find = INVALID_HANDLE_VALUE;
    }
    return true;
}

bool SftpDirectoryHandle::WatchChanges(IDirectoryChangeSink* sink, bool watchSubtree, int filter, DWORD period)
{
    // The new sink is counted before the old one is released, so passing the same sink again
    // cannot destroy it.
    sink->AddRef();
    if (m_sink != nullptr)
        m_sink->Release();
    m_sink = sink;
    m_watchSubtree = watchSubtree;
    m_period = period;
    IDravik* server = GetDravik();
    if (period != 0 && m_timer == nullptr)
        m_timer = server->GetTimerQueue()->AddTimerSeconds(0, this, nullptr);
    // The client's security bit (0x80) is the system's FILE_NOTIFY_CHANGE_SECURITY (0x100).
    if (filter < 0)
        m_filter = kAllChanges;
    else
        m_filter = (static_cast<DWORD>(filter) & ~0x80u) | ((filter & 0x80) ? FILE_NOTIFY_CHANGE_SECURITY : 0u);
    const VUnicodeString path = VConvertFromUTF8(m_path, m_path.GetLength());
    // Backup semantics are what lets CreateFileW open a folder, and the overlapped flag lets
    // change reads finish through the completion port instead of blocking.
    HANDLE directory = CreateFileW(path, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (directory == INVALID_HANDLE_VALUE)
    {
        SetLastWindowsError(::GetLastError());
        return false;
    }
    // The completion key carries the address of the completion function. IssueRead posts its
    // failures with the same key, so both kinds arrive at the same place.
    CreateIoCompletionPort(directory, server->GetIoCompletionPort(),
                           reinterpret_cast<ULONG_PTR>(&SftpDirectoryHandle::DirectoryReadCompletion), 0);
    // Held until the first read is issued: a completion on another thread waits in OnReadCompleted
    // until m_directory is set.
    VSynchLock guard(m_lock);
    m_directory = directory;
    IssueRead(new ReadRequest(this));
    return true;
}

// Failures travel the completion path as results do: the request is posted with its error.
void SftpDirectoryHandle::IssueRead(ReadRequest* request)
{
    request->overlapped = OVERLAPPED {};
    request->error = 0;
    request->bytes = 0;
    // Callers hold m_lock. Close may have run since the last completion, and then the request
    // still has to come back once so that it is deleted and the waiting ids are answered.
    if (m_directory == INVALID_HANDLE_VALUE)
        request->error = ERROR_OPERATION_ABORTED;
    else if (!ReadDirectoryChangesW(m_directory, request->buffer, request->bufferSize, m_watchSubtree, m_filter,
                                    nullptr, &request->overlapped, nullptr))
        request->error = ::GetLastError();
    if (request->error != 0)
        PostQueuedCompletionStatus(GetDravik()->GetIoCompletionPort(), 0,
                                   reinterpret_cast<ULONG_PTR>(&SftpDirectoryHandle::DirectoryReadCompletion),
                                   &request->overlapped);
}

void SftpDirectoryHandle::DirectoryReadCompletion(DWORD error, DWORD bytes, OVERLAPPED* overlapped)
{
    auto* request = reinterpret_cast<ReadRequest*>(reinterpret_cast<BYTE*>(overlapped) -
                                                   offsetof(ReadRequest, overlapped));
    // A posted failure arrives with a zero error here, so the error already stored in the request
    // must not be overwritten.
    if (error != 0)
        request->error = error;
    request->bytes = bytes;
    request->owner->OnReadCompleted(request);
}

void SftpDirectoryHandle::OnReadCompleted(ReadRequest* request)
{
    // Deleting the request drops its reference to this handle, perhaps the last one. This extra
    // reference keeps the handle alive until the method is done with it.
    AddRef();
    {
        VSynchLock guard(m_lock);
        // An empty result without error normally means lost changes. After Close it means the end
        // of the watch, and must not start another round.
        if (request->error == 0 && request->bytes == 0 && m_directory == INVALID_HANDLE_VALUE)
            request->error = ERROR_OPERATION_ABORTED;
        if (request->error != 0)
        {
            // The watch ends here: no further read.
            SetLastWindowsError(request->error);
            guard.Unlock();
            delete request;
            DeliverChanges();
            Release();
            return;
        }
        if (request->bytes != 0)
        {
            m_lastChange = Now();
            KeepRecords(*request);
        }
        if (request->bytes == 0 || m_records.size() > kMaximumRecords)
        {
            // The system lost changes, or more wait than are kept: the client must look at the directory again.
            m_records.clear();
            m_records.push_back({DirectoryChangesLost, VString(), VString()});
        }
        // The request is reused with its buffer, so its records must have been copied out by
        // KeepRecords before this point.
        IssueRead(request);
    }
    // Called directly to deliver what is due now and to set the timer for what must still wait.
    OnTimer(nullptr, nullptr);
    Release();
}

// Copies the raw chain into m_records, joining the two halves of a rename. Renaming "a.txt" to
// "b.txt" yields an old-name entry, which is held back, then a new-name entry; together they
// become one record with action FILE_ACTION_RENAMED_OLD_NAME, name "a.txt" and newName "b.txt".
void SftpDirectoryHandle::KeepRecords(const ReadRequest& request)
{
    const BYTE* at = request.buffer;
    DirectoryChangeRecord record {0, VString(), VString()};
    for (;;)
    {
        const auto& entry = *reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(at);
        bool store = true;
        if (entry.Action == FILE_ACTION_RENAMED_NEW_NAME)
        {
            // The second half of a rename; alone, it is a name that appeared.
            if (record.action == FILE_ACTION_RENAMED_OLD_NAME)
                record.newName = NameOf(entry);
            else
                record = {DirectoryChangeAdded, NameOf(entry), VString()};
        }
        else
        {
            record.action = entry.Action >= 1 && entry.Action <= 4 ? entry.Action : DirectoryChangeOther;
            record.name = NameOf(entry);
            store = record.action != FILE_ACTION_RENAMED_OLD_NAME;
        }
        // Repeated modifications of one file collapse into one record while nothing else comes
        // between them, even across separate reads.
        if (store && record.action == DirectoryChangeModified && !m_records.empty() &&
            m_records.back().action == DirectoryChangeModified && m_records.back().name == record.name)
            store = false;
        if (store)
            m_records.push_back(record);
        record.newName = VString();
        // The walk stops at the entry with offset zero, or where the next entry would start beyond
        // the bytes received.
        const size_t next = static_cast<size_t>(at - request.buffer) + entry.NextEntryOffset;
        if (entry.NextEntryOffset == 0 || next >= request.bytes)
            break;
        at += entry.NextEntryOffset;
    }
}

bool SftpDirectoryHandle::TakeChanges(DWORD requestId)
{
    {
        // An ended watch takes no more requests; the caller reports why.
        VSynchLock guard(m_lock);
        if (m_lastError.GetMessageId() != 0)
            return false;
        m_waitingRequests.push_back(requestId);
    }
    DeliverChanges();
    return true;
}

void SftpDirectoryHandle::DeliverChanges()
{
    VSynchLock guard(m_lock);
    if (m_waitingRequests.empty())
        return;
    IDirectoryChangeSink* sink = m_sink;
    if (sink == nullptr)
        return;
    // The lock is released around calls to the sink, during which WatchChanges could replace
    // m_sink; this reference keeps the one in use alive.
    sink->AddRef();
    if (m_lastError.GetMessageId() != 0)
    {
        // The watch has ended: the waiting requests learn why (all of them once the directory is closed).
        do
        {
            const DWORD requestId = m_waitingRequests.front();
            m_waitingRequests.pop_front();
            const VReportMessageParams error(m_lastError);
            guard.Unlock();
            sink->SendStatus(requestId, error);
            guard.Lock();
        } while (!m_waitingRequests.empty() && m_directory == INVALID_HANDLE_VALUE);
        guard.Unlock();
        sink->Release();
        return;
    }
    // Dividing by 10000 gives milliseconds. With a period of 500 and the last change 200 ms ago
    // the records are held back, unless kMaximumRecords of them are already waiting.
    const ULONGLONG quiet = (Now() - m_lastChange) / 10000;
    if (m_records.empty() || (quiet < m_period && m_records.size() < kMaximumRecords))
    {
        guard.Unlock();
        sink->Release();
        return;
    }
    const DWORD requestId = m_waitingRequests.front();
    m_waitingRequests.pop_front();
    IPacket* reply = sink->CreateReplyPacket(requestId);
    // One request receives every record pending now.
    std::deque<DirectoryChangeRecord> records;
    // Swapping under the lock leaves m_records empty for new changes while these are sent without
    // it.
    records.swap(m_records);
    guard.Unlock();
    for (const DirectoryChangeRecord& record : records)
        sink->AddChangeRecord(reply, record.action, record.name, record.newName);
    sink->SendReplyPacket(reply);
    sink->Release();
}

void SftpDirectoryHandle::OnTimer(IUnknown*, void*)
{
    DeliverChanges();
    VSynchLock guard(m_lock);
    // Records still held become due one period after the last change: a period of 500 adds
    // 5,000,000 units of 100 ns. Each new change moves that moment further on.
    if (!m_records.empty() && m_period != 0 && m_timer != nullptr)
        GetDravik()->GetTimerQueue()->ResetTimer(m_timer, static_cast<LONG64>(m_lastChange + m_period * 10000ull));
}

void SftpDirectoryHandle::Close(IClientSession*, CorvaneConfig*)
{
    if (m_find != INVALID_HANDLE_VALUE)
    {
        FindClose(m_find);
        m_find = INVALID_HANDLE_VALUE;
    }
    VSynchLock guard(m_lock);
    if (m_directory != INVALID_HANDLE_VALUE)
    {
        // The outstanding read completes with ERROR_OPERATION_ABORTED, which answers the waiting requests.
        CloseHandle(m_directory);
        m_directory = INVALID_HANDLE_VALUE;
    }
    if (m_period != 0 && m_timer != nullptr)
    {
        GetDravik()->GetTimerQueue()->CancelTimer(&m_timer);
        // A zero period also keeps OnTimer from setting the timer again.
        m_period = 0;
    }
}
