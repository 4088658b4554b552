#include "Config/LoadedProfileMap.h"
#include "Config/ServiceCommandLine.h"
#include "ConfigSettingsMessages.h"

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
    std::u16string program = u"C:\\Program Files\\Dravik\\Dravik.exe";
    std::u16string service = u"DravikSSH2";
    ServiceCommandLine record(program.c_str(), service.c_str());
    // The caller's texts may change or go once the record is built: it keeps its own copies.
    program.assign(program.size(), u'x');
    service.assign(service.size(), u'x');
    EXPECT_EQ(record.mode, ServiceMode::Service);
    EXPECT_EQ(record.error.GetMessageId(), 0u);
    EXPECT_TRUE(record.configurationName.IsEmpty());

    // The error the runner prints formats from the program's own messages, the names as its inserts.
    record.error.Reset(MSG_CONFIG_ERROR_ON_LINE);
    record.error.AddString(u"1");
    record.error.AddString(record.programName);
    record.error.AddString(record.serviceName);
    EXPECT_EQ(std::u16string(record.error.GetText()),
              u"Error on line 1 in file 'C:\\Program Files\\Dravik\\Dravik.exe': DravikSSH2\r\n");

    ServiceCommandLine empty(nullptr, nullptr);
    EXPECT_TRUE(empty.programName.IsEmpty());
    EXPECT_TRUE(empty.serviceName.IsEmpty());
}

TEST(LoadedProfileMap, OneMapForTheProcessGuardedByItsLock)
{
    // Stand-ins for the profiles: the map only keeps their addresses.
    auto profileOf = [](int generation) {
        return reinterpret_cast<VWin32ProfileInfo*>(static_cast<uintptr_t>(0x1000 + 16 * generation));
    };
    const VUnicodeString sid(u"S-1-5-21-1-2-3-1000");
    LoadedProfileMapType* const map = &LoadedProfileMap();
    // Guarded by the lock, like the map itself: the holders of the current profile and the profiles made so far.
    int holders = 0;
    int generation = 0;
    std::vector<std::thread> sessions;
    // Sessions of one user come and go on eight threads at once, each finding the user's profile or entering a new
    // one, and taking it out as its last holder. A holder always finds its own profile in the map.
    for (int thread = 0; thread < 8; ++thread)
        sessions.emplace_back([&] {
            EXPECT_EQ(&LoadedProfileMap(), map);
            for (int round = 0; round < 500; ++round)
            {
                VWin32ProfileInfo* mine = nullptr;
                {
                    VSynchLock lock(&LoadedProfileLock());
                    if (!LoadedProfileMap().Lookup(sid, mine))
                    {
                        mine = profileOf(++generation);
                        LoadedProfileMap().Set(sid, mine);
                    }
                    ++holders;
                }
                std::this_thread::yield();
                VSynchLock lock(&LoadedProfileLock());
                VWin32ProfileInfo* found = nullptr;
                EXPECT_TRUE(LoadedProfileMap().Lookup(sid, found));
                EXPECT_EQ(found, mine);
                if (--holders == 0)
                {
                    EXPECT_TRUE(LoadedProfileMap().RemoveKey(sid));
                }
            }
        });
    for (auto& session : sessions)
        session.join();
    EXPECT_EQ(holders, 0);
    EXPECT_GE(generation, 1);
    EXPECT_TRUE(LoadedProfileMap().IsEmpty());
}
}
