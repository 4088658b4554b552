/*
 * Writes log lines to one file per local day in a folder, as fields for log events or as plain
 * comma-separated text in the derived class. A message or event is formatted on the caller's
 * thread, then written directly or queued for the writer thread; both ways end in WriteLogLineNow,
 * which opens or changes the file first. Lines that find no open file wait in a ring of strings
 * until one opens. File, pending text and ring are guarded by m_lock, and failures go to the
 * fallback destination.
 */
#include "IO/VW3CFileDestination.h"

#include "LoggingMessages.h"

#include "Core/VAcl.h"
#include "Core/VFileInfo.h"
#include "Core/VFindFile.h"
#include "Core/VPath.h"
#include "Core/VSid.h"
#include "Core/VSynchLock.h"
#include "Core/VTime.h"
#include "Core/VUnicodeStringI.h"

#include "Win32/Errors.h"
#include "Win32/Security.h"
#include "Win32/Text.h"
#include "Win32/Time.h"

#include <cstdlib>
#include <string>

namespace
{
constexpr size_t kMaxPath = 260;
constexpr ULONGLONG kUtf8MarkLength = 3;

// The log's escape of a character: "%" and its code in two hexadecimal digits, more where it needs them.
void AppendHex(std::u16string& text, WCHAR c)
{
    static const char16_t kDigits[] = u"0123456789ABCDEF";
    text.push_back(u'%');
    // The first shift fixes the digit count: a blank (0x20) starts at 4 and gives %20, U+0142 at 8
    // gives %142, U+20AC at 12 gives %20AC.
    for (int shift = c > 0xFF ? (c > 0xFFF ? 12 : 8) : 4; shift >= 0; shift -= 4)
        text.push_back(kDigits[(c >> shift) & 0xF]);
}

// C0, DEL and C1: a terminal takes each of them, U+009B too, as a command.
bool IsControl(WCHAR c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

VUnicodeString TrailingBlanksRemoved(const WCHAR* text)
{
    size_t end = lstrlenW(text);
    while (end > 0 && text[end - 1] == u' ')
        --end;
    return VUnicodeString(text, end);
}

ULONG64 FileTimeValue(const FILETIME& time)
{
    return (static_cast<ULONG64>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

LONGLONG UnixSeconds(const FILETIME& time)
{
    // FILETIME counts 100-nanosecond steps from 1601; dividing gives seconds, and 11644473600 of
    // them lie between 1601 and 1970. A time before 1970 comes out negative.
    return static_cast<LONGLONG>(FileTimeValue(time) / 10000000ull) - 11644473600ll;
}

// A log line is built in one buffer, escaped as it is appended: a busy server logs a line per file it moves, and a
// string for each field and each joint cost more than the rest of the line's work.
class LineBuilder
{
public:
    explicit LineBuilder(std::u16string& text) : m_text(text)
    {
        m_text.clear();
    }

    void Raw(const WCHAR* text)
    {
        m_text.append(text);
    }
    void Raw(WCHAR c)
    {
        m_text.push_back(c);
    }
    void Decimal(ULONG64 value)
    {
        // Digits are filled in from the end, and 24 places are enough for the 20 digits of the
        // largest 64-bit value. The loop runs once even for 0, which gives "0".
        WCHAR digits[24];
        size_t at = sizeof digits / sizeof digits[0];
        do
        {
            digits[--at] = static_cast<WCHAR>(u'0' + value % 10);
            value /= 10;
        } while (value != 0);
        m_text.append(digits + at, sizeof digits / sizeof digits[0] - at);
    }
    void Padded(unsigned value, int width)
    {
        // Digits beyond the width are dropped, so the value must fit, and the width may be at most
        // 8. With width 2, 7 becomes 07.
        WCHAR digits[8];
        for (int i = width - 1; i >= 0; --i)
        {
            digits[i] = static_cast<WCHAR>(u'0' + value % 10);
            value /= 10;
        }
        m_text.append(digits, static_cast<size_t>(width));
    }
    // EscapeLogText's escape, with blanks as %20 where the text is a field.
    void Escaped(const WCHAR* text, size_t length, bool field)
    {
        const auto escapes = [field](WCHAR c) {
            return c == u'%' || c == u'"' || c < 0x20 || c > 0x7E || (field && c == u' ');
        };
        // The text between escapes goes in as one piece.
        size_t start = 0;
        for (size_t i = 0; i < length; ++i)
        {
            if (!escapes(text[i]))
                continue;
            m_text.append(text + start, i - start);
            AppendHex(m_text, text[i]);
            start = i + 1;
        }
        m_text.append(text + start, length - start);
    }
    // EscapeLogField: "-" for an empty value.
    void Field(const WCHAR* text)
    {
        if (text == nullptr || *text == 0)
            m_text.push_back(u'-');
        else
            Escaped(text, std::char_traits<WCHAR>::length(text), true);
    }

private:
    std::u16string& m_text;
};
}

void VCircularStringCache::Add(const VUnicodeString& line)
{
    // Equal head and tail mean either empty or full, and only the text in the tail slot tells
    // which, so stored lines must not be empty. The test comes before the store, which would make
    // an empty ring look full.
    const bool full = m_head == m_tail && !m_slots[m_tail].IsEmpty();
    m_slots[m_head] = line;
    if (full)
    {
        m_tail = (m_tail + 1) % kSlots;
        ++m_lost;
    }
    m_head = (m_head + 1) % kSlots;
}

int VCircularStringCache::GetCount() const
{
    if (m_head == m_tail && !m_slots[m_tail].IsEmpty())
        return kSlots;
    // The head may have wrapped round behind the tail: head 2 and tail 5 give -3, and adding
    // kSlots gives the number of lines held.
    const int count = m_head - m_tail;
    return count < 0 ? count + kSlots : count;
}

bool VCircularStringCache::Pop(VUnicodeString& line)
{
    if (GetCount() == 0)
        return false;
    line = m_slots[m_tail];
    // An emptied slot marks the place as free; without it the ring would look full once the tail
    // caught up with the head.
    m_slots[m_tail].Empty();
    m_tail = (m_tail + 1) % kSlots;
    return true;
}

void ReportDroppedLines(VReportMessageDestination& destination, unsigned long long dropped,
                        unsigned long long urgentDropped, const WCHAR* urgentKinds)
{
    if (dropped == 0)
        return;
    VReportMessageParams message(urgentDropped != 0 ? QMX_I_LOG_URGENT_LINES_DROPPED : QMX_I_LOG_LINES_DROPPED);
    message.AddFormatted(u"%1!I64u!", dropped);
    if (urgentDropped != 0)
    {
        message.AddFormatted(u"%1!I64u!", urgentDropped);
        message.AddString(urgentKinds != nullptr ? urgentKinds : u"");
    }
    message.SetTopic(2);
    destination.ReportMessage(&message);
}

VUnicodeString EscapeLogText(const WCHAR* text)
{
    std::u16string escaped;
    LineBuilder(escaped).Escaped(text, std::char_traits<WCHAR>::length(text), false);
    return VUnicodeString(escaped.data(), escaped.size());
}

VUnicodeString EscapeLogField(const WCHAR* text)
{
    std::u16string escaped;
    LineBuilder(escaped).Field(text);
    return VUnicodeString(escaped.data(), escaped.size());
}

VUnicodeString TextWithSafeInserts(IReportMessageParams* message)
{
    const VStringArray& strings = message->GetStrings();
    // Only the inserts are checked, so line breaks in the message's own wording stay. When an
    // insert holds a control character, the text is built again from the same message id with the
    // inserts escaped.
    bool unsafe = false;
    for (size_t i = 0; i < strings.GetCount() && !unsafe; ++i)
        for (const WCHAR* c = strings.GetAt(i); *c != 0 && !unsafe; ++c)
            unsafe = IsControl(*c);
    if (!unsafe)
        return VUnicodeString(message->GetText());
    VReportMessageParams copy(message->GetMessageId(), message->GetModule());
    for (size_t i = 0; i < strings.GetCount(); ++i)
        copy.AddString(ControlsEscaped(strings.GetAt(i)));
    return VUnicodeString(copy.GetText());
}

VUnicodeString ControlsEscaped(const WCHAR* text)
{
    std::u16string escaped;
    for (const WCHAR* c = text; *c != 0; ++c)
    {
        if (IsControl(*c))
            AppendHex(escaped, *c);
        else
            escaped.push_back(*c);
    }
    return VUnicodeString(escaped.data(), escaped.size());
}

void BuildOwnerOnlyFileSecurity(VSecurityDescriptor& descriptor)
{
    VSid owner;
    owner.SetCurrentUser();
    VAcl acl;
    // The only entry in the list, so no other account is granted access through this descriptor.
    acl.GrantSid(owner, FILE_ALL_ACCESS, 0);
    descriptor.SetOwner(owner);
    descriptor.SetDacl(acl.Get());
}

void RestrictToOwner(const WCHAR* path)
{
    VSecurityDescriptor descriptor;
    BuildOwnerOnlyFileSecurity(descriptor);
    SetNamedSecurityInfoW(const_cast<LPWSTR>(path), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                          descriptor.GetDacl(), nullptr);
}

void RestrictLogFolder(const WCHAR* prefix, const WCHAR* folder)
{
    const VUnicodeString start(prefix);
    VFindFile search;
    if (search.Open(folder) != ERROR_SUCCESS)
        return;
    // The folder itself is restricted only if nothing but this prefix's log files is in it; a
    // foreign file or a subfolder leaves the folder's access as it was.
    bool onlyLogFiles = true;
    VUnicodeString name;
    while (search.NextName(name))
    {
        if (name == u"." || name == u"..")
            continue;
        const VUnicodeString path = VJoinPath(folder, name);
        const VFileInfo info(path);
        // Eight characters of date and ".log" make the 12: prefix ex gives names such as
        // ex20240131.log, 14 characters long. The eight are not checked for digits here.
        const bool logFile = info.Exists() && !info.IsDirectory() && name.GetLength() == start.GetLength() + 12 &&
                             name.Left(start.GetLength()) == start && name.Right(4) == u".log";
        if (logFile)
            RestrictToOwner(path);
        else
            onlyLogFiles = false;
    }
    if (onlyLogFiles)
        RestrictToOwner(folder);
}

void PurgeOldLogFiles(const WCHAR* prefix, const WCHAR* folder, DWORD days)
{
    if (days == 0)
        return;
    // A file's date counts as midnight at its start. With one day to keep, at 15:00 on 10 March
    // the cutoff is 15:00 on 9 March, so the file of the 9th goes and that of the 10th stays.
    const VTime cutoff = VTime().SubtractSeconds(static_cast<LONGLONG>(days) * 86400);
    const VUnicodeString start(prefix);
    VFindFile search;
    if (search.Open(folder) != ERROR_SUCCESS)
        return;
    VUnicodeString name;
    while (search.NextName(name))
    {
        const size_t length = name.GetLength();
        if (length != start.GetLength() + 12 || name.Left(start.GetLength()) != start ||
            !(name.Right(4) == u".log"))
            continue;
        const VUnicodeString path = VJoinPath(folder, name);
        const VFileInfo info(path);
        if (!info.Exists() || info.IsDirectory())
            continue;
        const VString date(name.Mid(start.GetLength(), 8));
        const char* digits = date;
        const auto field = [digits](size_t at, size_t count) {
            const std::string part(digits + at, count);
            return std::strtol(part.c_str(), nullptr, 10);
        };
        const long year = field(0, 4), month = field(4, 2), day = field(6, 2);
        // strtol gives 0 for a part that does not start with a number, so a name such as
        // exNOTADATE.log is left alone although its length, prefix and ending fit.
        if (year == 0 || month == 0 || day == 0)
            continue;
        if (cutoff > VTime(static_cast<int>(year), static_cast<int>(month), static_cast<int>(day), 0, 0, 0))
            VFile::Delete(path);
    }
}

VW3CFileDestination::VW3CFileDestination(VReportMessageDestination* fallback, const WCHAR* name,
                                         ILogFileDestinationSink* owner)
    : VReportMessageDestination(name), m_fallback(fallback), m_lock(new VCriticalSection), m_owner(owner)
{
    if (fallback != nullptr)
    {
        if (!fallback->IsTopicEnabled(0))
            fallback->AddTopic(0, u"Severe");
        if (!fallback->IsTopicEnabled(2))
            fallback->AddTopic(2, u"Informational");
    }
}

VW3CFileDestination::~VW3CFileDestination()
{
    // The lines still waiting are written while the file is still open.
    m_writeBehind.reset();
    // WriteBatch takes this lock, so it may go only after the writer has been ended above.
    m_lock->Release();
    delete m_cache;
    m_file.Close();
}

bool VW3CFileDestination::SetLogFolder(const WCHAR* folder)
{
    VSynchLock lock(m_lock);
    m_folderSet = true;
    if (lstrlenW(folder) >= kMaxPath)
    {
        VReportMessageParams message(QMX_E_LOGFILE_PATH_TOO_LONG);
        message.AddString(folder);
        Report(&message);
        return false;
    }
    m_folder = folder;
    if (HasFolder())
        RestrictLogFolder(m_prefix, m_folder);
    return OpenCurrentFile();
}

void VW3CFileDestination::SetDaysToKeep(DWORD days)
{
    VSynchLock lock(m_lock);
    m_daysToKeep = days;
    if (m_purgeDone)
        return;
    // Only the first call purges here; later purges happen when WriteLogLineNow meets a new date,
    // with the days stored above.
    m_purgeDone = true;
    if (HasFolder())
        PurgeOldLogFiles(m_prefix, m_folder, days);
}

bool VW3CFileDestination::OpenCurrentFile()
{
    bool created = false;
    if (!OpenFileForToday(created))
        return false;
    if (created)
    {
        const VUnicodeString header =
            VUnicodeString(u"#Version: 1.0\r\n#Date: ") + VTime().Format(u"%Y-%m-%d %H:%M:%S") +
            VUnicodeString(u"\r\n#Fields: date time x-source x-topic x-session c-ip c-port cs-username cs-method "
                           u"uri-stem sc-status cs-bytes sc-bytes bytes s-ip s-port x-message\r\n");
        WriteToFile(header);
        // The lines that waited come after the header, which has to lead the file; OpenLogFile
        // leaves them alone when the file is new.
        FlushLineCache();
    }
    return true;
}

bool VW3CFileDestination::OpenFileForToday(bool& created)
{
    created = false;
    // What was gathered belongs to the file open now.
    const bool gathering = m_gathering;
    // With gathering left on, WriteToFile would only append the text to m_pending again instead of
    // writing it.
    m_gathering = false;
    WritePending();
    m_gathering = gathering;
    m_file.Close();
    const VTime now;
    SYSTEMTIME local;
    now.ToLocalSystemTime(local);
    // Set before anything can fail, so a failed opening is tried again at the next line without
    // purging once more.
    m_fileDate = LocalDate {local.wYear, local.wMonth, local.wDay};
    if (!HasFolder())
        return false;
    const VUnicodeString datePart = now.Format(u"%Y%m%d.log");
    // The 1 is for the separator, and reaching 260 is already too long since the closing zero
    // needs a place. A folder of 245 characters with prefix ex gives 245 + 1 + 2 + 12 = 260 and is
    // refused.
    if (m_prefix.GetLength() + 1 + datePart.GetLength() + m_folder.GetLength() >= kMaxPath)
    {
        VReportMessageParams message(QMX_E_LOGFILE_PATH_TOO_LONG);
        message.AddString(VJoinPathInForm(m_folder, datePart));
        Report(&message);
        return false;
    }
    return OpenLogFile(VJoinPathInForm(m_folder, m_prefix + datePart), created);
}

bool VW3CFileDestination::OpenLogFile(const VUnicodeString& path, bool& created)
{
    const DWORD access = GENERIC_READ | FILE_APPEND_DATA;
    auto* security = new VSecurityDescriptor;
    BuildOwnerOnlyFileSecurity(*security);
    m_file.SetSecurityDescriptor(security);
    m_file.SetEncoding(VTextFile::Utf8);
    m_file.SetShareMode(0);
    // CREATE_NEW succeeds only for the one who makes the file, which is how a new file is told
    // from one that exists. It stays unshared until it is closed and opened again below.
    if (m_file.Open(path, access, CREATE_NEW))
    {
        created = true;
        if (m_owner != nullptr)
        {
            // While this is set, lines that reach WriteLogLineNow from OnLogFileCreated go to the
            // cache instead of opening the file again from within this call; they are written
            // after the header.
            m_announcing = true;
            m_owner->OnLogFileCreated();
            m_announcing = false;
        }
        m_file.Close();
    }
    else
    {
        const DWORD error = GetLastError();
        m_file.Close();
        if (error != ERROR_FILE_EXISTS)
        {
            ReportFileError(QMX_E_LOGFILE_CREATE, path, error);
            return false;
        }
    }
    // Linux has no sharing violation to wait out: a file that cannot be opened now is tried again at the
    // next line, and the lines wait in the cache meanwhile.
    m_file.SetShareMode(FILE_SHARE_READ | FILE_SHARE_WRITE);
    if (!m_file.Open(path, access, OPEN_ALWAYS))
    {
        const DWORD error = GetLastError();
        m_file.Close();
        ReportFileError(QMX_E_LOGFILE_OPEN, path, error);
        return false;
    }
    // A file made before log files were kept from other accounts is brought to the same access.
    if (!created)
        RestrictToOwner(path);
    m_file.Seek(0, FILE_END);
    // A file that holds no more than its mark (its creation was cut short) still needs its header.
    if (m_file.GetPosition() <= kUtf8MarkLength)
        created = true;
    if (!created && m_cache != nullptr)
        FlushLineCache();
    return true;
}

void VW3CFileDestination::FlushLineCache()
{
    if (m_cache == nullptr)
        return;
    if (m_cache->GetLostCount() != 0)
    {
        VReportMessageParams message(QMX_I_LOGFILE_LINES_LOST);
        message.AddFormatted(u"%1!u!", m_cache->GetLostCount());
        message.SetTopic(2);
        Report(&message);
    }
    VUnicodeString line;
    while (m_cache->Pop(line))
        WriteToFile(line);
    // Deleting the cache also drops its count of lost lines, so the next outage is counted afresh.
    delete m_cache;
    m_cache = nullptr;
}

void VW3CFileDestination::StartWriteBehind()
{
    // A queued line is measured by its text in bytes, the date not counted: 100 characters count
    // as 200.
    m_writeBehind = std::make_unique<VWriteBehind<QueuedLine>>(
        [this](std::vector<QueuedLine>& batch, unsigned long long dropped, unsigned long long) {
            WriteBatch(batch, dropped);
        },
        [](const QueuedLine& queued) { return queued.line.GetLength() * sizeof(WCHAR); });
}

void VW3CFileDestination::Flush()
{
    if (m_writeBehind != nullptr)
        m_writeBehind->Flush();
}

void VW3CFileDestination::WriteBatch(std::vector<QueuedLine>& batch, unsigned long long dropped)
{
    // Held for the whole batch, so lines from elsewhere cannot come in between. WriteLogLineNow
    // takes it again, so the lock must admit the thread that already holds it.
    VSynchLock fileLock(m_lock);
    // Until this is cleared WriteToFile only collects, so a batch goes to the file in one write;
    // only a change of file writes the collected text earlier.
    m_gathering = true;
    for (const QueuedLine& queued : batch)
        WriteLogLineNow(queued.date, queued.line);
    // On the writer thread the notice is written at once, after the lines that had room.
    ReportDroppedLines(*this, dropped);
    m_gathering = false;
    WritePending();
}

void VW3CFileDestination::WritePending()
{
    if (m_pending.IsEmpty())
        return;
    const VUnicodeString text = m_pending;
    m_pending.Empty();
    WriteToFile(text);
}

void VW3CFileDestination::WriteToFile(const VUnicodeString& line)
{
    if (m_gathering)
    {
        m_pending += line;
        return;
    }
    if (m_file.Write(line))
    {
        m_writeFailed = false;
        return;
    }
    // A full disk fails every line: the first failure is reported, the next ones only after a success.
    const DWORD error = GetLastError();
    if (m_writeFailed)
        return;
    m_writeFailed = true;
    ReportFileError(QMX_E_LOGFILE_WRITE, m_file.GetPath(), error);
}

void VW3CFileDestination::WriteLogLine(const LocalDate& date, const VUnicodeString& line)
{
    // The writer thread itself (the owner logging as it hears of a new file) writes as ever.
    if (m_writeBehind != nullptr && !m_writeBehind->IsWriterThread())
    {
        // The date travels with the line: one logged at 23:59 and written at 00:01 still matches
        // m_fileDate and goes to the old day's file.
        m_writeBehind->Add(QueuedLine {date, line});
        return;
    }
    WriteLogLineNow(date, line);
}

void VW3CFileDestination::WriteLogLineNow(const LocalDate& date, const VUnicodeString& line)
{
    VSynchLock lock(m_lock);
    if (!m_announcing && HasFolder())
    {
        if (date != m_fileDate)
        {
            PurgeOldLogFiles(m_prefix, m_folder, m_daysToKeep);
            OpenCurrentFile();
        }
        else if (!m_file.IsOpen())
            OpenCurrentFile();
    }
    if (m_file.IsOpen() && !m_announcing)
    {
        WriteToFile(line);
        return;
    }
    if (m_cache == nullptr)
        m_cache = new VCircularStringCache;
    m_cache->Add(line);
}

void VW3CFileDestination::Report(IReportMessageParams* message)
{
    ReportToFallback(m_fallback, message);
}

void VW3CFileDestination::ReportFileError(DWORD id, const WCHAR* path, DWORD error)
{
    VReportMessageParams systemText(error);
    VReportMessageParams message(id);
    message.AddString(path);
    message.AddString(systemText.GetTextOneLine());
    Report(&message);
}

void VW3CFileDestination::ReportMessage(IReportMessageParams* message)
{
    if (IsTopicEnabled(message->GetTopic()))
        ReportMessageAsEvent(this, message);
}

void VW3CFileDestination::LogEvent(ILogEvent* event)
{
    if (!IsTopicEnabled(event->GetTopic()))
        return;
    VUnicodeString line;
    FormatLine(event, line, true);
    FILETIME time;
    event->GetTime(&time);
    const __time64_t seconds = UnixSeconds(time);
    struct tm local {};
    LocalDate date;
    // The event's own time, not the present one, picks the day. tm counts years from 1900 and
    // months from 0: 124 and 2 become 2024 and 3.
    if (_localtime64_s(&local, &seconds) == 0)
        date = LocalDate {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday};
    WriteLogLine(date, line);
}

void VW3CFileDestination::FormatLine(ILogEvent* event, VUnicodeString& line, bool withDateAndTime)
{
    FormatLogLine(*this, event, line, withDateAndTime);
}

namespace
{
void AddressFields(LineBuilder& line, IInternetAddress* endpoint)
{
    if (endpoint == nullptr)
    {
        line.Raw(u"- -");
        return;
    }
    VUnicodeString text;
    endpoint->GetText(&text, false);
    line.Field(text);
    line.Raw(u' ');
    line.Decimal(endpoint->GetPort());
    // The caller's reference to the address is taken over, and given back here.
    endpoint->Release();
}
}

// Fields must be written in the order of the #Fields line in OpenCurrentFile. A missing name,
// address or session is written as "-", so that the columns stay in step.
void FormatLogLine(VReportMessageDestination& destination, ILogEvent* event, VUnicodeString& line,
                   bool withDateAndTime)
{
    std::u16string buffer;
    buffer.reserve(320);
    LineBuilder out(buffer);
    if (withDateAndTime)
    {
        FILETIME time;
        event->GetTime(&time);
        // Exactly 0, the first second of 1970, is taken as no time, and the two marks below fill
        // both the date and the time column.
        if (UnixSeconds(time) != 0)
        {
            SYSTEMTIME local;
            VTime(time).ToLocalSystemTime(local);
            out.Decimal(local.wYear);
            out.Raw(u'-');
            out.Padded(local.wMonth, 2);
            out.Raw(u'-');
            out.Padded(local.wDay, 2);
            out.Raw(u' ');
            out.Padded(local.wHour, 2);
            out.Raw(u':');
            out.Padded(local.wMinute, 2);
            out.Raw(u':');
            out.Padded(local.wSecond, 2);
            out.Raw(u' ');
        }
        else
        {
            out.Raw(u"- - ");
        }
    }
    out.Field(destination.GetName());
    out.Raw(u' ');
    // Blanks at the end would otherwise be written as %20.
    out.Field(TrailingBlanksRemoved(destination.GetTopicName(event->GetTopic())));
    out.Raw(u' ');
    if (event->GetSessionId() == 0)
        out.Raw(u'-');
    else
        out.Decimal(event->GetSessionId());
    out.Raw(u' ');
    AddressFields(out, event->GetClientAddress());
    out.Raw(u' ');
    VUnicodeStringI user, method, uriStem;
    event->GetUserName(&user);
    event->GetMethod(&method);
    event->GetUriStem(&uriStem);
    out.Field(user);
    out.Raw(u' ');
    out.Field(method);
    out.Raw(u' ');
    out.Field(uriStem);
    out.Raw(u' ');
    out.Decimal(static_cast<unsigned>(event->GetStatus()));
    out.Raw(u' ');
    const ULONG64 received = event->GetBytesReceived();
    const ULONG64 sent = event->GetBytesSent();
    out.Decimal(received);
    out.Raw(u' ');
    out.Decimal(sent);
    out.Raw(u' ');
    // The sum is written only if it fits: with 10 sent, more received than the 64-bit maximum less
    // 10 would wrap round, so "-" is written.
    if (received > ~0ull - sent)
        out.Raw(u'-');
    else
        out.Decimal(received + sent);
    out.Raw(u' ');
    AddressFields(out, event->GetServerAddress());
    out.Raw(u" \"");
    if (IReportMessageParams* message = event->GetMessage())
    {
        const VUnicodeString trimmed = VUnicodeString(message->GetTextOneLine()).Trimmed();
        // Blanks stay, since the quotes hold the message together, but a quote inside it becomes
        // %22 and cannot end it early.
        out.Escaped(trimmed, trimmed.GetLength(), false);
        message->Release();
    }
    out.Raw(u"\"\n");
    line = VUnicodeString(buffer.data(), buffer.size());
}

VFileDestination::VFileDestination(VReportMessageDestination* fallback, ILogFileDestinationSink* owner)
    : VW3CFileDestination(fallback, u"", owner)
{
}

bool VFileDestination::OpenCurrentFile()
{
    bool created = false;
    if (!OpenFileForToday(created))
        return false;
    // This format has no header, so the waiting lines go straight into a new file; an existing one
    // had them from OpenLogFile already.
    if (created)
        FlushLineCache();
    return true;
}

void VFileDestination::ReportMessage(IReportMessageParams* message)
{
    const int topic = message->GetTopic();
    if (!IsTopicEnabled(topic))
        return;
    // One moment serves both the text and the date that picks the file, so the two agree even at
    // midnight.
    const VTime now;
    // Once a folder has been set the date is left out, since a file's name carries it: 14:05:09
    // instead of 2024-03-05 14:05:09.
    const VUnicodeString clock = now.Format(m_folderSet ? u"%H:%M:%S" : u"%Y-%m-%d %H:%M:%S");
    const VUnicodeString comma(u",");
    const VUnicodeString line = clock + comma + VUnicodeString(GetTopicName(topic)) + comma + TextWithSafeInserts(message);
    SYSTEMTIME local;
    now.ToLocalSystemTime(local);
    WriteLogLine(LocalDate {local.wYear, local.wMonth, local.wDay}, line);
}

void VFileDestination::LogEvent(ILogEvent* event)
{
    // Events take the detour here that messages take in the base class: ReportMessage is what
    // builds the line.
    ReportEventAsMessage(this, event);
}
