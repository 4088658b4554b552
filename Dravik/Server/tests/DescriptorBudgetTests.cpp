// The descriptor budget's arithmetic, which whole servers show only at one limit each: the shares of a limit add up
// to it, an account borrows only what leaves room for each account that may still come, and a connection's channel
// bounds.

#include "Server/DescriptorBudget.h"

#include "ServerMessages.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>

namespace
{
TEST(DescriptorBudget, TheSharesOfALimitAddUpToIt)
{
    const struct
    {
        unsigned long limit, reserve, loggingOn, pool, account, kept;
    } cases[] = {
        {400, 100, 200, 100, 25, 18},
        {1024, 256, 512, 256, 64, 48},
        {4096, 1024, 2048, 1024, 256, 192},
        {20000, 1024, 10000, 8976, 2244, 1683},
        {524288, 1024, 262144, 261120, 65280, 48960},
    };
    for (const auto& c : cases)
    {
        const DescriptorBudget::Shares shares = DescriptorBudget::SharesOf(c.limit);
        EXPECT_EQ(shares.reserve, c.reserve) << c.limit;
        EXPECT_EQ(shares.loggingOn, c.loggingOn) << c.limit;
        EXPECT_EQ(shares.pool, c.pool) << c.limit;
        EXPECT_EQ(shares.account, c.account) << c.limit;
        EXPECT_EQ(shares.kept, c.kept) << c.limit;
        EXPECT_EQ(shares.reserve + shares.loggingOn + shares.pool, c.limit);
    }
}

// Takes SFTP handles (one descriptor each) for the account until the budget refuses; how many it took.
unsigned long TakeAll(const std::u16string& account, DWORD connection, const DescriptorBudget::Shares& shares,
                      VReportMessageParams& refusal)
{
    unsigned long taken = 0;
    while (taken <= shares.pool && DescriptorBudget::Take(account, connection, DescriptorUse::SftpHandle, shares,
                                                          refusal))
        ++taken;
    return taken;
}

// Under a limit of 1,024 the pool is 256, a share 64, and 48 are kept for each account that may still come: in
// whichever order the first accounts come, what they borrow and hold leaves each of the next its room.
TEST(DescriptorBudget, WhatAnAccountBorrowsLeavesEachAccountThatMayStillComeItsRoom)
{
    const DescriptorBudget::Shares shares = DescriptorBudget::SharesOf(1024);
    VReportMessageParams refusal;
    const auto giveAll = [](std::initializer_list<std::tuple<const char16_t*, DWORD, unsigned long>> holdings) {
        for (const auto& [account, connection, held] : holdings)
            DescriptorBudget::Give(account, connection, DescriptorUse::SftpHandle, held);
    };
    // The first alone keeps three rooms free; the next three each find theirs, which fill the pool; a fifth finds
    // nothing, and is told the pool is taken, not that it is past a share.
    EXPECT_EQ(TakeAll(u"HOST\\first", 101, shares, refusal), 112u);
    EXPECT_EQ(refusal.GetMessageId(), static_cast<DWORD>(MSG_SERVER_ACCOUNT_SHARE_REACHED));
    for (const auto& [account, connection] :
         {std::pair {u"HOST\\second", 102}, {u"HOST\\third", 103}, {u"HOST\\fourth", 104}})
    {
        EXPECT_EQ(TakeAll(account, connection, shares, refusal), 48u) << connection;
        EXPECT_EQ(refusal.GetMessageId(), static_cast<DWORD>(MSG_SERVER_ACCOUNT_POOL_TAKEN));
    }
    EXPECT_FALSE(DescriptorBudget::Take(u"HOST\\fifth", 105, DescriptorUse::Logon, shares, refusal));
    EXPECT_EQ(refusal.GetMessageId(), static_cast<DWORD>(MSG_SERVER_ACCOUNT_POOL_TAKEN));
    // What the first gives back serves the fifth, within its share; the first may not take it again while no share
    // is free.
    DescriptorBudget::Give(u"HOST\\first", 101, DescriptorUse::SftpHandle, 10);
    EXPECT_FALSE(DescriptorBudget::Take(u"HOST\\first", 101, DescriptorUse::SftpHandle, shares, refusal));
    EXPECT_EQ(TakeAll(u"HOST\\fifth", 105, shares, refusal), 10u);
    giveAll({{u"HOST\\first", 101, 102}, {u"HOST\\second", 102, 48}, {u"HOST\\third", 103, 48},
             {u"HOST\\fourth", 104, 48}, {u"HOST\\fifth", 105, 10}});

    // Given back, the first borrows as much again. When one holds its whole share first (it keeps a share of what it
    // took alone), the one that borrows after it keeps two rooms free, which the next two find.
    EXPECT_EQ(TakeAll(u"HOST\\first", 101, shares, refusal), 112u);
    DescriptorBudget::Give(u"HOST\\first", 101, DescriptorUse::SftpHandle, 112);
    EXPECT_EQ(TakeAll(u"HOST\\second", 102, shares, refusal), 112u);
    DescriptorBudget::Give(u"HOST\\second", 102, DescriptorUse::SftpHandle, 48);
    EXPECT_EQ(TakeAll(u"HOST\\first", 101, shares, refusal), 96u);
    EXPECT_EQ(refusal.GetMessageId(), static_cast<DWORD>(MSG_SERVER_ACCOUNT_SHARE_REACHED));
    EXPECT_EQ(TakeAll(u"HOST\\third", 103, shares, refusal), 48u);
    EXPECT_EQ(TakeAll(u"HOST\\fourth", 104, shares, refusal), 48u);
    giveAll({{u"HOST\\first", 101, 96}, {u"HOST\\second", 102, 64}, {u"HOST\\third", 103, 48},
             {u"HOST\\fourth", 104, 48}});
}

TEST(DescriptorBudget, AConnectionsChannelsStopAtItsBoundsWhateverTheAccountHolds)
{
    const DescriptorBudget::Shares shares = DescriptorBudget::SharesOf(100000);
    const std::u16string account = u"HOST\\channels";
    VReportMessageParams refusal;
    for (DWORD i = 0; i < DescriptorBudget::kMostSessionChannels; ++i)
        ASSERT_TRUE(DescriptorBudget::Take(account, 201, DescriptorUse::SessionChannel, shares, refusal)) << i;
    EXPECT_FALSE(DescriptorBudget::Take(account, 201, DescriptorUse::SessionChannel, shares, refusal));
    EXPECT_EQ(refusal.GetMessageId(), static_cast<DWORD>(MSG_SERVER_CONNECTION_CHANNEL_LIMIT));
    // Another connection of the account, and the forwarding channels of the first, count on their own.
    EXPECT_TRUE(DescriptorBudget::Take(account, 202, DescriptorUse::SessionChannel, shares, refusal));
    for (DWORD i = 0; i < DescriptorBudget::kMostForwardChannels; ++i)
        ASSERT_TRUE(DescriptorBudget::Take(account, 201, DescriptorUse::ForwardChannel, shares, refusal)) << i;
    EXPECT_FALSE(DescriptorBudget::Take(account, 201, DescriptorUse::ForwardChannel, shares, refusal));
    // A channel closed makes room for one more.
    DescriptorBudget::Give(account, 201, DescriptorUse::SessionChannel, 1);
    EXPECT_TRUE(DescriptorBudget::Take(account, 201, DescriptorUse::SessionChannel, shares, refusal));
    DescriptorBudget::Give(account, 201, DescriptorUse::SessionChannel, DescriptorBudget::kMostSessionChannels);
    DescriptorBudget::Give(account, 201, DescriptorUse::ForwardChannel, DescriptorBudget::kMostForwardChannels);
    DescriptorBudget::Give(account, 202, DescriptorUse::SessionChannel, 1);
    // Refusals took nothing: the account holds nothing now, so it may take a whole share at once.
    EXPECT_EQ(TakeAll(account, 203, DescriptorBudget::SharesOf(1024), refusal), 112u);
    DescriptorBudget::Give(account, 203, DescriptorUse::SftpHandle, 112);
}
}
