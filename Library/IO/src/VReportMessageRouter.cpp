#include "IO/VReportMessageRouter.h"

#include "IO/VReportMessageParams.h"

#include "Win32/Text.h"

#include <algorithm>
#include <mutex>

VReportMessageDestination::VReportMessageDestination(const WCHAR* name)
    : m_name(name != nullptr ? name : u""), m_topics(new TopicTable(10))
{
    m_tables.emplace_back(m_topics);
}

VReportMessageDestination::~VReportMessageDestination() = default;

namespace
{
VReportMessageDestination::TopicEntry MakeTopicEntry(int id, const WCHAR* name)
{
    VReportMessageDestination::TopicEntry entry;
    entry.id = id;
    if (name != nullptr)
    {
        const size_t length = std::min<size_t>(lstrlenW(name), 31);
        std::copy_n(name, length, entry.name);
    }
    return entry;
}
}

void VReportMessageDestination::AddTopic(int id, const WCHAR* name)
{
    const TopicEntry entry = MakeTopicEntry(id, name);
    std::unique_lock<std::shared_mutex> lock(m_topicsLock);
    auto* table = new TopicTable(std::max<size_t>(10, m_topics->GetCount() + 1));
    for (size_t i = 0; i < m_topics->GetCount(); ++i)
        table->Add(m_topics->GetAt(i));
    table->Add(entry);
    Publish(table);
}

void VReportMessageDestination::SetTopics(const std::vector<std::pair<int, const WCHAR*>>& topics)
{
    auto* table = new TopicTable(std::max<size_t>(10, topics.size()));
    for (const auto& [id, name] : topics)
        table->Add(MakeTopicEntry(id, name));
    std::unique_lock<std::shared_mutex> lock(m_topicsLock);
    Publish(table);
}

void VReportMessageDestination::RemoveAllTopics()
{
    SetTopics({});
}

void VReportMessageDestination::Publish(TopicTable* table)
{
    m_tables.emplace_back(table);
    m_topics = table;
}

const VReportMessageDestination::TopicEntry* VReportMessageDestination::FindTopic(int id) const
{
    const TopicTable* table;
    {
        std::shared_lock<std::shared_mutex> lock(m_topicsLock);
        table = m_topics;
    }
    for (size_t i = 0; i < table->GetCount(); ++i)
        if (table->GetAt(i).id == id)
            return &table->GetAt(i);
    return nullptr;
}

bool VReportMessageDestination::IsTopicEnabled(int id) const
{
    return FindTopic(id) != nullptr;
}

const WCHAR* VReportMessageDestination::GetTopicName(int id) const
{
    const TopicEntry* entry = FindTopic(id);
    return entry != nullptr ? entry->name : u"Unknown";
}

VReportMessageRouter::VReportMessageRouter() : m_destinations(5)
{
}

VReportMessageRouter::~VReportMessageRouter() = default;

int VReportMessageRouter::AddDestination(VReportMessageDestination* destination)
{
    std::unique_lock<std::shared_mutex> lock(m_destinationsLock);
    return static_cast<int>(m_destinations.Add(destination));
}

void VReportMessageRouter::RemoveDestination(VReportMessageDestination* destination)
{
    std::unique_lock<std::shared_mutex> lock(m_destinationsLock);
    for (size_t i = m_destinations.GetCount(); i-- > 0;)
        if (m_destinations[i] == destination)
            m_destinations.RemoveAt(i);
}

VReportMessageDestination* VReportMessageRouter::GetDestination(int index)
{
    std::shared_lock<std::shared_mutex> lock(m_destinationsLock);
    if (index < 0 || static_cast<size_t>(index) >= m_destinations.GetCount())
        return nullptr;
    return m_destinations[static_cast<size_t>(index)];
}

int VReportMessageRouter::GetDestinationCount()
{
    std::shared_lock<std::shared_mutex> lock(m_destinationsLock);
    return static_cast<int>(m_destinations.GetCount());
}

void VReportMessageRouter::RemoveAllDestinations()
{
    std::unique_lock<std::shared_mutex> lock(m_destinationsLock);
    m_destinations.RemoveAll();
}

void VReportMessageSimpleRouter::ReportMessage(IReportMessageParams* message)
{
    std::shared_lock<std::shared_mutex> lock(m_destinationsLock);
    for (size_t i = 0; i < m_destinations.GetCount() && m_destinations[i] != nullptr; ++i)
        m_destinations[i]->ReportMessage(message);
}

void VReportMessageSimpleRouter::LogEvent(ILogEvent* event)
{
    std::shared_lock<std::shared_mutex> lock(m_destinationsLock);
    for (size_t i = 0; i < m_destinations.GetCount() && m_destinations[i] != nullptr; ++i)
        m_destinations[i]->LogEvent(event);
}

void VReportMessageDestination::ReportToFallback(VReportMessageDestination* fallback, IReportMessageParams* message)
{
    if (fallback == nullptr)
        return;
    if (message->GetTopic() == -1)
        message->SetTopic(0);
    fallback->ReportMessage(message);
}

void RouteReportMessage(int topic, IReportMessageParams* message)
{
    message->SetTopic(topic);
    if (VReportMessageRouter* router = GetReportMessageRouter())
        router->ReportMessage(message);
}

void RouteReportMessageAndRelease(int topic, IReportMessageParams* message)
{
    RouteReportMessage(topic, message);
    message->Release();
}

void RouteReportMessageCopy(int topic, IReportMessageParams* message)
{
    if (IReportMessageParams* copy = CloneReportMessageParams(message))
        RouteReportMessageAndRelease(topic, copy);
}

void RouteErrorMessage(DWORD id)
{
    VReportMessageParams message(id);
    RouteReportMessageCopy(0, &message);
}

void RouteMessageWithString(int topic, DWORD id, const WCHAR* s1)
{
    VReportMessageParams message(id);
    message.AddString(s1);
    RouteReportMessageCopy(topic, &message);
}

void RouteMessageWithStrings(int topic, DWORD id, const WCHAR* s1, const WCHAR* s2)
{
    VReportMessageParams message(id);
    message.AddString(s1);
    message.AddString(s2);
    RouteReportMessageCopy(topic, &message);
}
