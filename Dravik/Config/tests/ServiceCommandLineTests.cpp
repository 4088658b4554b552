#include "Config/LoadedProfileMap.h"
#include "Config/ServiceCommandLine.h"

#include "Core/VSynchLock.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace
{
TEST(ServiceCommandLine, StartsUsableInServiceModeWithTheNamesGiven)
{
    ServiceCommandLine record(u"C:\\Program Files\\Dravik\\Dravik.exe", u"DravikSSH2");
    EXPECT_EQ(record.mode, ServiceMode::Service);
    EXPECT_TRUE(record.configurationName.IsEmpty());
    EXPECT_FALSE(record.startAtOnce);
    EXPECT_EQ(record.error.GetMessageId(), 0u);
    EXPECT_EQ(record.error.GetTopic(), -1);
    EXPECT_TRUE(record.programName == u"C:\\Program Files\\Dravik\\Dravik.exe");
    EXPECT_TRUE(record.serviceName == u"DravikSSH2");

    ServiceCommandLine empty(nullptr, nullptr);
    EXPECT_TRUE(empty.programName.IsEmpty());
    EXPECT_TRUE(empty.serviceName.IsEmpty());
}

TEST(LoadedProfileMap, OneMapForTheProcessGuardedByItsLock)
{
    // Stand-ins for the profiles: the map only keeps their addresses.
    auto profileOf = [](int user) {
        return reinterpret_cast<VWin32ProfileInfo*>(static_cast<uintptr_t>(0x1000 + 16 * user));
    };
    std::vector<std::thread> sessions;
    // Sessions of eight users come and go on several threads at once; each finds its own entry only.
    for (int user = 0; user < 8; ++user)
        sessions.emplace_back([user, profileOf] {
            const VUnicodeString sid =
                VUnicodeString(u"S-1-5-21-1-2-3-") + VUnicodeString(std::to_string(1000 + user).c_str());
            for (int round = 0; round < 200; ++round)
            {
                VSynchLock lock(&LoadedProfileLock());
                VWin32ProfileInfo* found = nullptr;
                EXPECT_FALSE(LoadedProfileMap().Lookup(sid, found));
                LoadedProfileMap().Set(sid, profileOf(user));
                EXPECT_TRUE(LoadedProfileMap().Lookup(sid, found));
                EXPECT_EQ(found, profileOf(user));
                EXPECT_TRUE(LoadedProfileMap().RemoveKey(sid));
            }
        });
    for (auto& session : sessions)
        session.join();
    EXPECT_TRUE(LoadedProfileMap().IsEmpty());
}
}
