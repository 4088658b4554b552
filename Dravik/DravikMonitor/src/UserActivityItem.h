#pragma once
// One row of the session view: a session of one server, with the counters its speeds and its average throughput
// are worked out from between refreshes. The row sorts the login time and the byte counts by value.

#include "WmiSessionQuery.h"

#include <QString>
#include <QTreeWidgetItem>

enum UserActivityColumn
{
    ColumnUserName,
    ColumnLoginTime,
    ColumnAddress,
    ColumnProtocol,
    ColumnBytesSent,
    ColumnBytesReceived,
    ColumnAverage,
    ColumnCount
};

// A byte count with a unit above 1023 bytes (1536: "1.6 KB", 1048577: "1.01 MB"); unitWritten tells whether one was.
QString FormatByteCount(ULONG64 value, bool& unitWritten);

// The row key: the service's name, "_" and the session number (two servers can both have a session 5).
VUnicodeString RowKey(const WmiSessionInfo& session);

class UserActivityItem : public QTreeWidgetItem
{
public:
    // A new row: its counters start at the session's, so its speeds start at 0 and its average stays empty until
    // the session moves bytes.
    explicit UserActivityItem(const WmiSessionInfo& session);

    void Update(const WmiSessionInfo& session);
    bool operator<(const QTreeWidgetItem& other) const override;

    const VUnicodeString& Key() const { return m_key; }
    const VUnicodeString& ServiceName() const { return m_serviceName; }
    LONG SessionNumber() const { return m_sessionNumber; }

private:
    VUnicodeString m_key;
    VUnicodeString m_serviceName;
    LONG m_sessionNumber = 0;
    ULONG64 m_connectTime = 0;
    ULONG64 m_lastUpdate = 0;
    // The sum of the refresh intervals in which the session moved bytes, in 100-nanosecond units.
    ULONG64 m_activeTime = 0;
    ULONG64 m_baseline = 0;
    ULONG64 m_previousSent = 0;
    ULONG64 m_previousReceived = 0;
};
