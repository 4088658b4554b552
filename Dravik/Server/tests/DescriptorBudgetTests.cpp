// The descriptor budget's arithmetic, which whole servers show only at one limit each: the shares of a limit add up
// to it, an account borrows past its share only while a share stays free, and a connection's channel bounds.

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
        unsigned long limit, reserve, loggingOn, pool, account;
    } cases[] = {
        {400, 100, 200, 100, 25},
        {1024, 256, 512, 256, 64},
        {4096, 1024, 2048, 1024, 256},
        {20000, 1024, 10000, 8976, 2244},
        {524288, 1024, 262144, 261120, 65280},
    };
    for (const auto& c : cases)
    {
        const DescriptorBudget::Shares shares = DescriptorBudget::SharesOf(c.limit);
        EXPECT_EQ(shares.reserve, c.reserve) << c.limit;
        EXPECT_EQ(shares.loggingOn, c.loggingOn) << c.limit;
        EXPECT_EQ(shares.pool, c.pool) << c.limit;
        EXPECT_EQ(shares.account, c.account) << c.limit;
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

TEST(DescriptorBudget, OneAccountBorrowsAllButTheLastShareWhichOthersShare)
{
    const DescriptorBudget::Shares shares = DescriptorBudget::SharesOf(1024);
    VReportMessageParams refusal;
    // Alone, the first account takes the pool but for one share, which is left for the others.
    EXPECT_EQ(TakeAll(u"HOST\\first", 101, shares, refusal), 192u);
    EXPECT_EQ(refusal.GetMessageId(), static_cast<DWORD>(MSG_SERVER_ACCOUNT_SHARE_REACHED));
    // A second takes its whole share from what is left: the pool is then full.
    EXPECT_EQ(TakeAll(u"HOST\\second", 102, shares, refusal), 64u);
    EXPECT_EQ(refusal.GetMessageId(), static_cast<DWORD>(MSG_SERVER_ACCOUNT_SHARE_REACHED));
    // A third finds nothing, and is told the pool is taken, not that it is past a share.
    EXPECT_FALSE(DescriptorBudget::Take(u"HOST\\third", 103, DescriptorUse::Logon, shares, refusal));
    EXPECT_EQ(refusal.GetMessageId(), static_cast<DWORD>(MSG_SERVER_ACCOUNT_POOL_TAKEN));
    // What the first gives back serves the third, within its share; the first may not take it again while the
    // pool has no share free.
    DescriptorBudget::Give(u"HOST\\first", 101, DescriptorUse::SftpHandle, 10);
    EXPECT_FALSE(DescriptorBudget::Take(u"HOST\\first", 101, DescriptorUse::SftpHandle, shares, refusal));
    EXPECT_EQ(TakeAll(u"HOST\\third", 103, shares, refusal), 10u);
    for (const auto& [account, connection, held] :
         {std::tuple {u"HOST\\first", 101, 182}, {u"HOST\\second", 102, 64}, {u"HOST\\third", 103, 10}})
        DescriptorBudget::Give(account, connection, DescriptorUse::SftpHandle, held);
    // All given back: the first borrows as much as before.
    EXPECT_EQ(TakeAll(u"HOST\\first", 101, shares, refusal), 192u);
    DescriptorBudget::Give(u"HOST\\first", 101, DescriptorUse::SftpHandle, 192);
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
    EXPECT_EQ(TakeAll(account, 203, DescriptorBudget::SharesOf(1024), refusal), 192u);
    DescriptorBudget::Give(account, 203, DescriptorUse::SftpHandle, 192);
}
}
