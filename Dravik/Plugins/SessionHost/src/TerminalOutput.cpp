#include "SessionHost/TerminalOutput.h"

#include "SSH2/SSHPacket.h"

namespace
{
// The opcodes of the encoded terminal modes that act here.
constexpr BYTE kEndOfModes = 0;
constexpr BYTE kOutputProcessing = 70;
constexpr BYTE kLineFeedAsCrLf = 72;
// Opcodes from here on are undefined: their arguments' size is unknown, so nothing after one can be read.
constexpr BYTE kFirstUndefined = 160;
}

void TerminalOutputModes::Read(SSH2::SSHPacket& modes)
{
    SSH2::PacketExceptionController shortReadsAnswerFalse(&modes);
    BYTE opcode = kEndOfModes;
    DWORD value = 0;
    while (modes.Get_byte(opcode) && opcode != kEndOfModes && opcode < kFirstUndefined && modes.Get_uint32(value))
    {
        if (opcode == kOutputProcessing)
            m_processOutput = value != 0;
        else if (opcode == kLineFeedAsCrLf)
            m_lineFeedAsCrLf = value != 0;
    }
}

bool TerminalOutputModes::Apply(const BYTE* data, DWORD length, std::string& shown)
{
    shown.clear();
    if (!ChangesOutput())
        return false;
    bool changed = false;
    for (DWORD i = 0; i < length; ++i)
    {
        const char c = static_cast<char>(data[i]);
        if (c == '\n' && !m_afterCarriageReturn)
        {
            if (!changed)
            {
                shown.reserve(length + length / 8 + 1);
                shown.assign(reinterpret_cast<const char*>(data), i);
                changed = true;
            }
            shown += '\r';
        }
        if (changed)
            shown += c;
        m_afterCarriageReturn = c == '\r';
    }
    return changed;
}
