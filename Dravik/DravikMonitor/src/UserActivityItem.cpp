/*
 * Keeps one session as a row of the tree and turns its running byte counters into speeds. Each
 * update compares the new counters with those of the previous one, so the row carries the old
 * values and the time between calls. The raw numbers also serve for sorting, since the formatted
 * texts would not sort by size.
 */
#include "UserActivityItem.h"

#include "Mfc/CString.h"

#include <QTreeWidget>

#include <cstdio>
#include <iterator>
#include <string>

namespace
{
// FILETIME values count in units of 100 nanoseconds.
constexpr ULONG64 kTicksPerSecond = 10000000;

ULONG64 Now()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    return (static_cast<ULONG64>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
}

FILETIME AsFileTime(ULONG64 value)
{
    return FILETIME {static_cast<DWORD>(value), static_cast<DWORD>(value >> 32)};
}

QString ToQt(const WCHAR* text)
{
    return CStringW(text).ToQString();
}

// A speed as the columns show it: "12 bytes/s", "1.1 KB/s".
QString SpeedText(ULONG64 bytesPerSecond)
{
    bool unit = false;
    QString text = FormatByteCount(bytesPerSecond, unit);
    if (!unit)
        text += QStringLiteral(" bytes");
    return text + QStringLiteral("/s");
}

// The count carries no word for bytes below 1024, the speed does: 500 and 12 give "500 (12
// bytes/s)", 2048 and 12 give "2.0 KB (12 bytes/s)".
QString CounterText(ULONG64 count, ULONG64 bytesPerSecond)
{
    bool unit = false;
    return FormatByteCount(count, unit) + QStringLiteral(" (") + SpeedText(bytesPerSecond) + u')';
}
}

QString FormatByteCount(ULONG64 value, bool& unitWritten)
{
    unitWritten = value >= 1024;
    if (!unitWritten)
        return QString::number(value);
    static const struct
    {
        int shift;
        const char* unit;
    } units[] = {{10, " KB"}, {20, " MB"}, {30, " GB"}, {40, " TB"}, {50, " PB"}, {60, " EB"}};
    size_t chosen = 0;
    // Picks the largest unit not above the value: 5000000 passes 2^20 but not 2^30, so it is shown
    // in MB. The last unit, 2^60, still fits the 64-bit shift.
    while (chosen + 1 < std::size(units) && value >= (1ULL << units[chosen + 1].shift))
        ++chosen;
    const ULONG64 divisor = 1ULL << units[chosen].shift;
    const bool kilobytes = chosen == 0;
    double quotient = static_cast<double>(value) / static_cast<double>(divisor);
    // Half of the last shown digit is added so that a remainder rounds up: 1025 gives 1.001 +
    // 0.05, shown as "1.1 KB", while 2048 stays "2.0 KB".
    if (value % divisor != 0)
        quotient += kilobytes ? 0.05 : 0.005;
    char text[64];
    snprintf(text, sizeof text, kilobytes ? "%.1f%s" : "%.2f%s", quotient, units[chosen].unit);
    return QString::fromUtf8(text);
}

// The service name keeps equal session numbers of different servers apart.
VUnicodeString RowKey(const WmiSessionInfo& session)
{
    VUnicodeString key(session.ServiceName);
    key += "_";
    key += std::to_string(session.ID).c_str();
    return key;
}

// The baseline is the traffic already counted when the row is made, so the average covers only
// what is seen afterwards. A connect time that cannot be parsed is replaced by the current time.
UserActivityItem::UserActivityItem(const WmiSessionInfo& session)
    : m_connectTime(Now()),
      m_baseline(session.BytesSent + session.BytesReceived),
      m_previousSent(session.BytesSent),
      m_previousReceived(session.BytesReceived)
{
    FILETIME connected;
    if (ParseCimDateTime(session.ConnectTime, connected))
        m_connectTime = (static_cast<ULONG64>(connected.dwHighDateTime) << 32) | connected.dwLowDateTime;
    m_lastUpdate = m_connectTime;
    for (int column = ColumnBytesSent; column <= ColumnAverage; ++column)
        setTextAlignment(column, Qt::AlignRight | Qt::AlignVCenter);
    Update(session);
}

void UserActivityItem::Update(const WmiSessionInfo& session)
{
    setText(ColumnUserName, ToQt(session.UserName));
    setText(ColumnLoginTime, ToQt(FormatLocalTime(AsFileTime(m_connectTime), "%b %d %H:%M  ")));
    setText(ColumnAddress, ToQt(session.RemoteAddress));
    setText(ColumnProtocol, ToQt(session.Protocol));
    const ULONG64 now = Now();
    // Counters that went down belong to a restarted server that reused the number: they count from here.
    if (session.BytesSent < m_previousSent || session.BytesReceived < m_previousReceived)
    {
        m_baseline = session.BytesSent + session.BytesReceived;
        m_previousSent = session.BytesSent;
        m_previousReceived = session.BytesReceived;
    }
    const ULONG64 total = session.BytesSent + session.BytesReceived;
    // Only intervals with traffic add to the active time, so idle periods do not lower the
    // average. With 20000 bytes since the baseline and 4 active seconds it is 5000 bytes per
    // second.
    if (total != m_previousSent + m_previousReceived)
    {
        const ULONG64 delta = now - m_lastUpdate;
        m_activeTime += delta == 0 ? 1 : delta;
        ULONG64 seconds = m_activeTime / kTicksPerSecond;
        if (seconds == 0)
            seconds = 1;
        setText(ColumnAverage, SpeedText((total - m_baseline) / seconds));
    }
    // Whole seconds, at least 1, because the speeds divide by it: 2.9 seconds count as 2, and 0.4
    // as 1.
    const LONG64 elapsedSeconds = static_cast<LONG64>(now - m_lastUpdate) / static_cast<LONG64>(kTicksPerSecond);
    const LONG low = static_cast<LONG>(static_cast<ULONG>(elapsedSeconds));
    const ULONG64 elapsed = low < 1 ? 1 : static_cast<ULONG64>(low);
    m_lastUpdate = now;
    // The speed has to be worked out before the previous counter is overwritten, or the difference
    // would be zero.
    const ULONG64 sentSpeed = (session.BytesSent - m_previousSent) / elapsed;
    m_previousSent = session.BytesSent;
    setText(ColumnBytesSent, CounterText(session.BytesSent, sentSpeed));
    const ULONG64 receivedSpeed = (session.BytesReceived - m_previousReceived) / elapsed;
    m_previousReceived = session.BytesReceived;
    setText(ColumnBytesReceived, CounterText(session.BytesReceived, receivedSpeed));
    m_key = RowKey(session);
    m_serviceName = session.ServiceName;
    m_sessionNumber = session.ID;
}

// Time and traffic columns compare the stored numbers, because as text "10.0 KB" would come before
// "2.0 KB". The traffic columns sort by total bytes, not by the speed shown beside them.
bool UserActivityItem::operator<(const QTreeWidgetItem& other) const
{
    const auto* row = dynamic_cast<const UserActivityItem*>(&other);
    const int column = treeWidget() != nullptr ? treeWidget()->sortColumn() : 0;
    if (row == nullptr)
        return QTreeWidgetItem::operator<(other);
    switch (column)
    {
    case ColumnLoginTime: return m_connectTime < row->m_connectTime;
    case ColumnBytesSent: return m_previousSent < row->m_previousSent;
    case ColumnBytesReceived: return m_previousReceived < row->m_previousReceived;
    default: return QTreeWidgetItem::operator<(other);
    }
}
