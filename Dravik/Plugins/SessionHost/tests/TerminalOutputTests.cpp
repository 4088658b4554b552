#include "SessionHost/TerminalOutput.h"

#include "SSH2/SSHPacket.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace
{
// A "pty-req"'s encoded modes: each pair an opcode and its value; then the bytes given as they are.
TerminalOutputModes ModesOf(const std::vector<std::pair<BYTE, DWORD>>& modes, const std::string& tail = "")
{
    auto* packet = new SSH2::SSHPacket(64, true);
    for (const auto& [opcode, value] : modes)
    {
        packet->Put_byte(opcode);
        packet->Put_uint32(value);
    }
    for (const char c : tail)
        packet->Put_byte(static_cast<BYTE>(c));
    packet->Seal();
    TerminalOutputModes read;
    read.Read(*packet);
    packet->Release();
    return read;
}

// What the client is sent for the pieces the program wrote, in that order.
std::string Shown(TerminalOutputModes modes, const std::vector<std::string>& pieces)
{
    std::string all;
    for (const std::string& piece : pieces)
    {
        std::string shown;
        const bool changed = modes.Apply(reinterpret_cast<const BYTE*>(piece.data()),
                                         static_cast<DWORD>(piece.size()), shown);
        EXPECT_EQ(changed, !shown.empty()) << piece;
        all += changed ? shown : piece;
    }
    return all;
}

constexpr BYTE kOpost = 70;
constexpr BYTE kOnlcr = 72;
constexpr BYTE kOcrnl = 73;
constexpr BYTE kIspeed = 128;

// The modes a client names, in the forms clients send them (OpenSSH's client names every mode when its input is a
// terminal, none when it is not), and lists that end early: the output modes decide what a line feed becomes.
TEST(TerminalOutputModes, TheRequestsOutputModesDecideTheLineEnds)
{
    const std::string crLf = "a\r\nb\r\n";
    const std::string bare = "a\nb\n";
    const struct
    {
        const char* what;
        TerminalOutputModes modes;
        std::string shown;
    } cases[] = {
        {"no modes at all", ModesOf({}), crLf},
        {"a terminal's modes", ModesOf({{kIspeed, 38400}, {kOpost, 1}, {kOnlcr, 1}, {kOcrnl, 0}}), crLf},
        {"line feeds left alone", ModesOf({{kIspeed, 38400}, {kOpost, 1}, {kOnlcr, 0}}), bare},
        {"no output processing", ModesOf({{kOpost, 0}, {kOnlcr, 1}}), bare},
        {"the list's end comes first", ModesOf({{0, 0}, {kOnlcr, 0}}), crLf},
        {"an undefined opcode comes first", ModesOf({{160, 0}, {kOnlcr, 0}}), crLf},
        {"a value cut short", ModesOf({{kOpost, 1}}, std::string("\x48\x00\x00", 3)), crLf},
    };
    for (const auto& test : cases)
    {
        SCOPED_TRACE(test.what);
        EXPECT_EQ(Shown(test.modes, {bare}), test.shown);
    }
}

// A line feed that follows a carriage return, in the same piece or at the start of the next, gets none in front:
// a console's echo of a line end is CR LF already.
TEST(TerminalOutputModes, ALineFeedAfterACarriageReturnStaysAlone)
{
    const TerminalOutputModes modes = ModesOf({});
    EXPECT_EQ(Shown(modes, {"typed\r\n", "out\n", "\n"}), "typed\r\nout\r\n\r\n");
    EXPECT_EQ(Shown(modes, {"typed\r", "\nout\n"}), "typed\r\nout\r\n");
    EXPECT_EQ(Shown(modes, {"\r", "x", "\n"}), "\rx\r\n");
    EXPECT_EQ(Shown(modes, {"no line end", ""}), "no line end");
}
}
