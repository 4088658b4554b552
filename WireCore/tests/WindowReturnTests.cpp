// When a channel gives the client's window back for the bytes its sink has passed on.

#include "../fuzz/PlainPump.h"
#include "Channel.h"

#include "SSH2/SSHPacket.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{
constexpr BYTE kWindowAdjust = 93;

// The connection under one channel: keeps the window grants it is given and says how many received bytes wait to
// be read.
class GrantPump final : public SSH2Fuzz::PlainPump
{
public:
    void SendPacket(SSH2::SSHPacket* packet) override
    {
        const BYTE* bytes = packet->GetDataPointer() + packet->GetStart();
        if (packet->GetDataLength() - packet->GetStart() == 9 && bytes[0] == kWindowAdjust)
            grants.push_back(DWORD(bytes[5]) << 24 | DWORD(bytes[6]) << 16 | DWORD(bytes[7]) << 8 | bytes[8]);
        packet->Release();
    }
    std::size_t BytesStillToRead() override { return stillToRead; }

    std::vector<DWORD> grants;
    std::size_t stillToRead = 0;
};

// A session's channel opened with no window, given its window once its program runs, then data in chunks that the
// sink passes on one by one, with the same number of bytes waiting to be read behind each.
TEST(WindowReturn, HalfAWindowAtATimeWhileTheClientHasPlentyQuartersOnceItMayBeShort)
{
    struct Case
    {
        const char* what;
        DWORD window;
        DWORD chunk;
        int chunks;
        std::size_t stillToRead;
        std::vector<DWORD> grants;
    } cases[] = {
        {"keeping up, the default window", 131072, 32768, 8, 0, {65536, 65536, 65536, 65536}},
        // After each packet two more have come: less than half the window is left to the client.
        {"behind, the default window", 131072, 32768, 8, 65536, std::vector<DWORD>(8, 32768)},
        {"keeping up, 2 MiB", 2 << 20, 32768, 64, 0, {1 << 20, 1 << 20}},
        // A quarter of a large window is more than a packet.
        {"behind, 2 MiB", 2 << 20, 32768, 64, 3 << 19, std::vector<DWORD>(4, 1 << 19)},
        {"one packet behind, the default window", 131072, 32768, 4, 32768, {65536, 65536}},
        // Under two packets: steps of more than half of it, whatever waits; the last 20,000 stay owed while the
        // client still has them to send.
        {"a window under two packets", 40000, 10000, 8, 0, {30000, 30000}},
        {"a window under two packets, behind", 40000, 10000, 8, 20000, {30000, 30000}},
    };
    for (const Case& c : cases)
    {
        GrantPump pump;
        auto* channel = new SSH2::Channel(&pump, nullptr, 0, 0, 0, 32768);
        channel->SetWindowAndPacket(0, 32768);
        // The program has started: the whole window goes at once.
        channel->ReturnWindow(c.window);
        ASSERT_EQ(pump.grants, std::vector<DWORD>{c.window}) << c.what;
        pump.grants.clear();
        DWORD passedOn = 0;
        for (int i = 0; i < c.chunks; ++i)
        {
            // The client never sends beyond its window.
            ASSERT_TRUE(channel->ConsumeLocalWindow(c.chunk)) << c.what << ", chunk " << i;
            pump.stillToRead = c.stillToRead;
            channel->ReturnWindow(c.chunk);
            passedOn += c.chunk;
        }
        EXPECT_EQ(pump.grants, c.grants) << c.what;
        DWORD granted = 0;
        for (DWORD grant : pump.grants)
            granted += grant;
        EXPECT_EQ(channel->GetLocalWindow(), c.window - passedOn + granted) << c.what;
        channel->Release();
    }
}
}
