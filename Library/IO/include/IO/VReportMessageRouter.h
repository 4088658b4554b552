#pragma once
// Every report message and log event of a process goes to one router, which hands it to each destination in
// the order they were added; each destination writes only what belongs to a topic of its table.
//
// Topics the server registers: 0 "err ", 1 "warn", 2 "info", 3 "dbg ", 4 "emul", 100 "conn", 101 "auth",
// 102 "sftp", 103 "fwd "; -1 is a message without a topic, which no destination lists.
//
// Destination lists and topic tables change while other threads route: routing holds the router's list shared
// while it calls the destinations, and a removal waits until routing that may still use the removed
// destination has left it (so a destination is never removed from inside one of its own calls). A topic table
// is replaced whole, and a replaced table stays readable until the destination is destroyed, so a topic name
// handed out earlier stays valid.

#include "Core/VArray.h"
#include "Core/VUnicodeString.h"

#include "Win32/Types.h"

#include <memory>
#include <shared_mutex>
#include <utility>
#include <vector>

struct IReportMessageParams;
class ILogEvent;

class VReportMessageDestination
{
public:
    struct TopicEntry
    {
        int id = -1;
        WCHAR name[32] = {};
    };

    explicit VReportMessageDestination(const WCHAR* name);
    VReportMessageDestination(const VReportMessageDestination&) = delete;
    VReportMessageDestination& operator=(const VReportMessageDestination&) = delete;
    virtual ~VReportMessageDestination();

    virtual void ReportMessage(IReportMessageParams* message) = 0;
    virtual void LogEvent(ILogEvent* event) = 0;

    // A name of 32 characters or more is cut to 31. Adding an id twice keeps both entries; the first wins.
    void AddTopic(int id, const WCHAR* name);
    // Replaces the whole table in one step: what is routed meanwhile finds the old table or the new one, never
    // one half filled (a topic listed in both is never off).
    void SetTopics(const std::vector<std::pair<int, const WCHAR*>>& topics);
    void RemoveAllTopics();
    bool IsTopicEnabled(int id) const;
    // The name as registered (trailing blanks included), "Unknown" when the id is not listed.
    const WCHAR* GetTopicName(int id) const;

    const VUnicodeString& GetName() const { return m_name; }

protected:
    // Hands one of this destination's own failures to its fallback: topic 0 when the message has none.
    static void ReportToFallback(VReportMessageDestination* fallback, IReportMessageParams* message);

private:
    using TopicTable = VArray<TopicEntry>;

    const TopicEntry* FindTopic(int id) const;
    // Makes the table the destination's own; called with m_topicsLock held.
    void Publish(TopicTable* table);

    VUnicodeString m_name;
    mutable std::shared_mutex m_topicsLock;
    TopicTable* m_topics;
    std::vector<std::unique_ptr<TopicTable>> m_tables;
};

class VReportMessageRouter
{
public:
    VReportMessageRouter();
    VReportMessageRouter(const VReportMessageRouter&) = delete;
    VReportMessageRouter& operator=(const VReportMessageRouter&) = delete;
    virtual ~VReportMessageRouter();

    virtual int AddDestination(VReportMessageDestination* destination);
    // Removes every entry equal to it; the destination itself is untouched.
    virtual void RemoveDestination(VReportMessageDestination* destination);
    // Null when the index is negative or not below the count.
    virtual VReportMessageDestination* GetDestination(int index);
    virtual int GetDestinationCount();
    virtual void RemoveAllDestinations();
    virtual void ReportMessage(IReportMessageParams* message) = 0;
    virtual void LogEvent(ILogEvent* event) = 0;

protected:
    // Held shared while a message is handed to the destinations, exclusively while the list changes.
    std::shared_mutex m_destinationsLock;
    VArray<VReportMessageDestination*> m_destinations;
};

// Calls every destination in the order they were added, each once, on the calling thread.
class VReportMessageSimpleRouter : public VReportMessageRouter
{
public:
    void ReportMessage(IReportMessageParams* message) override;
    void LogEvent(ILogEvent* event) override;
};

// The process's router, supplied by every deliverable; null while there is none.
VReportMessageRouter* GetReportMessageRouter();

// Routing through the process's router; nothing happens without one.
void RouteReportMessage(int topic, IReportMessageParams* message);
void RouteReportMessageAndRelease(int topic, IReportMessageParams* message);
// Routes a copy under the topic; the caller's message keeps its topic.
void RouteReportMessageCopy(int topic, IReportMessageParams* message);
void RouteErrorMessage(DWORD id);
void RouteMessageWithString(int topic, DWORD id, const WCHAR* s1);
void RouteMessageWithStrings(int topic, DWORD id, const WCHAR* s1, const WCHAR* s2);
