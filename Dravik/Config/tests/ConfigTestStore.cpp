#include "ConfigTestStore.h"

#include "Core/VAcl.h"
#include "Core/VRegistryStore.h"
#include "Core/VSid.h"
#include "IO/IReportMessageParams.h"
#include "IO/VLogEvent.h"
#include "IO/VReportMessageRouter.h"
#include "Win32/Memory.h"
#include "Win32/Security.h"

#include <gtest/gtest.h>

#include <mutex>

namespace
{
VRegistryStoreFactory& Factory()
{
    static VRegistryStoreFactory factory(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Dravik");
    return factory;
}

VUnicodeString TestKeyName()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
        if (c == '/')
            c = '.';
    return VUnicodeString(name.c_str());
}
class RecordingDestination : public VReportMessageDestination
{
public:
    RecordingDestination() : VReportMessageDestination(u"test")
    {
    }
    void ReportMessage(IReportMessageParams* message) override
    {
        Record(message, message->GetTopic());
    }
    void LogEvent(ILogEvent* event) override
    {
        Record(event->GetMessage(), event->GetTopic());
    }
    void Record(IReportMessageParams* message, int topic)
    {
        if (message == nullptr)
            return;
        LoggedEvents::Event event{message->GetMessageId(), topic, {}};
        const VStringArray& strings = message->GetStrings();
        for (size_t i = 0; i < strings.GetCount(); ++i)
            event.inserts.emplace_back(static_cast<const WCHAR*>(strings[i]), strings[i].GetLength());
        const std::lock_guard<std::mutex> hold(lock);
        events.push_back(event);
    }

    std::mutex lock;
    std::vector<LoggedEvents::Event> events;
};

VReportMessageSimpleRouter g_router;
RecordingDestination* g_recorder = nullptr;
} // namespace

VReportMessageRouter* GetReportMessageRouter()
{
    return &g_router;
}

LoggedEvents::LoggedEvents()
{
    g_recorder = new RecordingDestination;
    g_router.AddDestination(g_recorder);
}

LoggedEvents::~LoggedEvents()
{
    g_router.RemoveDestination(g_recorder);
    delete g_recorder;
    g_recorder = nullptr;
}

const std::vector<LoggedEvents::Event>& LoggedEvents::Get() const
{
    return g_recorder->events;
}

std::vector<LoggedEvents::Event> LoggedEvents::Find(DWORD messageId) const
{
    std::vector<Event> found;
    for (const Event& event : g_recorder->events)
        if (event.messageId == messageId)
            found.push_back(event);
    return found;
}

VProfileStoreFactory* GetProfileStoreFactory()
{
    return &Factory();
}

TestConfigurationKey::TestConfigurationKey(bool readOnly)
    : m_store(std::make_unique<VProfileStore>(readOnly, &Factory())),
      m_key(std::make_unique<VProfileKey>(m_store->GetRootKey(), TestKeyName()))
{
}

TestConfigurationKey::~TestConfigurationKey() = default;

void TestConfigurationKey::Restrict(ACCESS_MASK rights) const
{
    const VUnicodeString path = VUnicodeString(u"SOFTWARE\\Felmora\\Dravik\\") + TestKeyName();
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS | WRITE_OWNER, &key), ERROR_SUCCESS);
    // The owner may always change the access list: here nobody of this machine owns the key.
    PSID stranger = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(u"S-1-5-21-9-9-9-1234", &stranger));
    VSecurityDescriptor restricted;
    VAcl acl;
    acl.GrantSid(VSid(SID_IDENTIFIER_AUTHORITY {{0, 0, 0, 0, 0, 1}}, 1, 0), rights, CONTAINER_INHERIT_ACE);
    restricted.SetDacl(acl.Get());
    restricted.SetOwner(stranger);
    EXPECT_EQ(RegSetKeySecurity(key, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                restricted.GetDescriptor()),
              ERROR_SUCCESS);
    LocalFree(stranger);
    RegCloseKey(key);
}

std::unique_ptr<VProfileKey> TestConfigurationKey::Reopen(bool readOnly) const
{
    VProfileStore store(readOnly, &Factory());
    return std::make_unique<VProfileKey>(store.GetRootKey(), TestKeyName());
}
