/*
 * Registers stub factories under test names and compares the addresses that lookups return. Names
 * match whole and with case, a later registration of the same form replaces the earlier one, and a
 * name's subsystem and exec forms are kept and looked up separately.
 */
#include "SessionHost/Subsystem.h"

#include <gtest/gtest.h>

namespace
{
// Never called: only the addresses of these stubs matter.
SSH2::IChannelSink* FirstFactory(SSH2::IPacketPump*, SSH2::IChannel*, bool)
{
    return nullptr;
}
SSH2::IChannelSink* SecondFactory(SSH2::IPacketPump*, SSH2::IChannel*, bool)
{
    return nullptr;
}
// The fourth parameter gives this stub another function type, which is what tells an exec
// registration from a subsystem one.
SSH2::IChannelSink* ExecCommand(SSH2::IPacketPump*, SSH2::IChannel*, bool, const WCHAR*)
{
    return nullptr;
}
}

// One process-wide registry, so the cases run in order in one test.
TEST(Subsystem, RegistersAndLooksUpByExactName)
{
    EXPECT_EQ(Subsystem::Lookup("never-registered"), nullptr);
    EXPECT_EQ(Subsystem::LookupExec("never-registered"), nullptr);

    Subsystem::Register("test-sftp", &FirstFactory);
    EXPECT_EQ(Subsystem::Lookup("test-sftp"), &FirstFactory);
    EXPECT_EQ(Subsystem::Lookup("TEST-SFTP"), nullptr);
    EXPECT_EQ(Subsystem::Lookup("test-sft"), nullptr);
    EXPECT_EQ(Subsystem::LookupExec("test-sftp"), nullptr);

    Subsystem::Register("test-sftp", &SecondFactory);
    EXPECT_EQ(Subsystem::Lookup("test-sftp"), &SecondFactory);

    // The exec form joins the entry without touching its subsystem form.
    Subsystem::Register("test-sftp", &ExecCommand);
    EXPECT_EQ(Subsystem::Lookup("test-sftp"), &SecondFactory);
    EXPECT_EQ(Subsystem::LookupExec("test-sftp"), &ExecCommand);

    // A name with an exec form alone stays unknown to Lookup.
    Subsystem::Register("test-scp", &ExecCommand);
    EXPECT_EQ(Subsystem::Lookup("test-scp"), nullptr);
    EXPECT_EQ(Subsystem::LookupExec("test-scp"), &ExecCommand);

    // Two names may share one factory.
    Subsystem::Register("test-publickey@example.com", &FirstFactory);
    Subsystem::Register("test-publickey", &FirstFactory);
    EXPECT_EQ(Subsystem::Lookup("test-publickey@example.com"), Subsystem::Lookup("test-publickey"));
}
