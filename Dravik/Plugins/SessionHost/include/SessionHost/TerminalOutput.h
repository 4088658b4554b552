#pragma once
// The output modes a client's "pty-req" names, for the programs whose output is a pipe and not a terminal (tty
// mode): what a terminal's line discipline does to the bytes on their way to the client is done to the pipe's.

#include "Win32/Types.h"

#include <string>

namespace SSH2
{
class SSHPacket;
}

class TerminalOutputModes
{
public:
    // The request's encoded terminal modes: opcode bytes, those of 1 to 159 each followed by a uint32 value, to
    // opcode 0 or the first undefined one (160 to 255). A mode the client leaves out keeps a terminal's default
    // (output processing on, line feeds shown as CR LF); a list cut short keeps what came before the cut.
    void Read(SSH2::SSHPacket& modes);

    // Whether output is changed at all: output processing (OPOST) and line feeds as CR LF (ONLCR) both on.
    bool ChangesOutput() const { return m_processOutput && m_lineFeedAsCrLf; }

    // The bytes as the terminal hands them on: true, with shown holding them, when they differ from data. A line
    // feed becomes CR LF unless a carriage return is right before it, also at the end of the last call's bytes
    // (a console echoes a typed line end as CR LF already); the client's screen shows both alike.
    bool Apply(const BYTE* data, DWORD length, std::string& shown);

private:
    bool m_processOutput = true;
    bool m_lineFeedAsCrLf = true;
    bool m_afterCarriageReturn = false;
};
