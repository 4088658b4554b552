#pragma once
// Daily log files: one file per local day ("%Y%m%d.log") in the configured folder, either in W3C extended log
// format (VW3CFileDestination) or as plain "time,topic,text" lines (VFileDestination). At the first line of a new
// day the next file is opened and files older than the days to keep are deleted. While the file cannot be opened
// the last 100 lines wait in memory; what was lost meanwhile is counted and reported. The destination's own
// failures go to its fallback destination, never back through the router.
//
// Client-supplied text reaches the inserts of messages; in plain lines control characters in inserts are
// written as %XX (as the W3C form escapes them), so no client can start a line of its own.

#include "IO/VLogEvent.h"
#include "IO/VReportMessageRouter.h"

#include "Core/VCriticalSection.h"
#include "Core/VTextFile.h"
#include "Core/VUnicodeString.h"

#include "Win32/Unknown.h"

#include "IO/VWriteBehind.h"

#include <memory>

// The owner of a log-file destination learns of each file the destination creates.
struct ILogFileDestinationSink : public IUnknown
{
    // Called while the new file is open; lines logged from inside the call follow the file's header.
    virtual void OnLogFileCreated() = 0;
};

// A ring of the last 100 lines, with the count of lines it had to drop.
class VCircularStringCache
{
public:
    static constexpr int kSlots = 100;

    virtual ~VCircularStringCache() = default;
    void Add(const VUnicodeString& line);
    int GetCount() const;
    // The oldest line; false when none is kept.
    bool Pop(VUnicodeString& line);
    DWORD GetLostCount() const { return m_lost; }

private:
    VUnicodeString m_slots[kSlots];
    int m_head = 0;
    int m_tail = 0;
    DWORD m_lost = 0;
};

class VW3CFileDestination : public VReportMessageDestination
{
public:
    // name: the x-source of the lines (the service name). A fallback gets topic 0 "Severe" and topic 2
    // "Informational" when it does not list them yet.
    VW3CFileDestination(VReportMessageDestination* fallback, const WCHAR* name, ILogFileDestinationSink* owner);
    ~VW3CFileDestination() override;

    void ReportMessage(IReportMessageParams* message) override;
    void LogEvent(ILogEvent* event) override;
    virtual bool OpenCurrentFile();

    // A folder of 260 characters or more is refused (reported to the fallback). Until a folder is set nothing
    // is written: lines wait in the cache.
    bool SetLogFolder(const WCHAR* folder);
    // 0 keeps every file. The first call in the destination's life purges once.
    void SetDaysToKeep(DWORD days);

    // One W3C entry line, with or without its leading date and time.
    void FormatLine(ILogEvent* event, VUnicodeString& line, bool withDateAndTime);

    // From now on the lines are written by a thread of the destination's own, which writes the lines that come
    // within a twentieth of a second of each other in one system call: the threads that log make none for their
    // lines. Called once, before the destination is in use. The lines still waiting are written when the
    // destination is destroyed and when the process exits, also through quick_exit.
    void StartWriteBehind();
    // Returns once every line logged before the call is written (or waits in the cache, as ever).
    void Flush();

protected:
    struct LocalDate
    {
        int year = 0;
        int month = 0;
        int day = 0;
        bool operator!=(const LocalDate& other) const
        {
            return year != other.year || month != other.month || day != other.day;
        }
    };

    struct QueuedLine
    {
        LocalDate date;
        VUnicodeString line;
    };

    bool OpenFileForToday(bool& created);
    bool OpenLogFile(const VUnicodeString& path, bool& created);
    void WriteLogLine(const LocalDate& date, const VUnicodeString& line);
    void WriteLogLineNow(const LocalDate& date, const VUnicodeString& line);
    // Writes one batch of the writer thread's in one system call.
    void WriteBatch(std::vector<QueuedLine>& batch, unsigned long long dropped);
    // Writes what the writer thread gathered; the caller holds m_lock.
    void WritePending();
    void FlushLineCache();
    void WriteToFile(const VUnicodeString& line);
    bool HasFolder() const { return m_folderSet && !m_folder.IsEmpty(); }
    void Report(IReportMessageParams* message);
    void ReportFileError(DWORD id, const WCHAR* path, DWORD error);

    VTextFile m_file;
    bool m_folderSet = false;
    VUnicodeString m_folder;
    LocalDate m_fileDate;
    VReportMessageDestination* m_fallback;
    VCriticalSection* m_lock;
    VCircularStringCache* m_cache = nullptr;
    DWORD m_daysToKeep = 0;
    bool m_purgeDone = false;
    VUnicodeString m_prefix;
    ILogFileDestinationSink* m_owner;
    // Set while the owner hears of a new file: lines then wait in the cache for the file's header.
    bool m_announcing = false;
    // Set after a failed write has been reported, until a write succeeds again.
    bool m_writeFailed = false;

    std::unique_ptr<VWriteBehind<QueuedLine>> m_writeBehind;
    // Set while the writer thread writes a batch: the lines' text gathers in m_pending, under m_lock.
    bool m_gathering = false;
    VUnicodeString m_pending;
};

class VFileDestination : public VW3CFileDestination
{
public:
    VFileDestination(VReportMessageDestination* fallback, ILogFileDestinationSink* owner);

    void ReportMessage(IReportMessageParams* message) override;
    void LogEvent(ILogEvent* event) override;
    bool OpenCurrentFile() override;
};

// One W3C entry line for an event as the destination sees it: its name is the x-source and its topic table
// names the topic. The emulator destination writes events in this form too.
void FormatLogLine(VReportMessageDestination& destination, ILogEvent* event, VUnicodeString& line,
                   bool withDateAndTime);

// Access for the writing account alone (root, or the service's own account). Log files and the folders made for
// them have it: their lines name users, their addresses and the files they moved.
void BuildOwnerOnlyFileSecurity(VSecurityDescriptor& descriptor);

// Gives an existing file or folder the access of BuildOwnerOnlyFileSecurity.
void RestrictToOwner(const WCHAR* path);
// Brings the folder's log files ("<prefix>YYYYMMDD.log"), and the folder itself when it holds nothing else, to
// owner-only access: a folder shared with other things keeps the access it has.
void RestrictLogFolder(const WCHAR* prefix, const WCHAR* folder);

// Deletes the folder's log files ("<prefix>YYYYMMDD.log") whose day began more than the days to keep ago.
void PurgeOldLogFiles(const WCHAR* prefix, const WCHAR* folder, DWORD days);

// Logs on a destination how many lines its write-behind queue dropped, when any were, and how many of them were
// urgent (the kinds of line that are urgent named in urgentKinds); called on the queue's writer thread.
void ReportDroppedLines(VReportMessageDestination& destination, unsigned long long dropped,
                        unsigned long long urgentDropped = 0, const WCHAR* urgentKinds = nullptr);

// The W3C text escape: '%' and '"' and every character outside 0x20-0x7E as %XX (at least two hex digits).
VUnicodeString EscapeLogText(const WCHAR* text);
// The W3C field escape: "-" for an empty value, else the text escape with blanks as %20.
VUnicodeString EscapeLogField(const WCHAR* text);
// The message's text with the control characters of its inserts written as %XX, so that client-supplied text
// can neither start a line of its own nor forge a record; the message's own line breaks stay.
VUnicodeString TextWithSafeInserts(IReportMessageParams* message);
// The text with its control characters written as %XX.
VUnicodeString ControlsEscaped(const WCHAR* text);
