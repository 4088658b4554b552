#pragma once
// Back-pressure from the peer's reading to the channels' producers. A client that stops reading while its windows
// stay open would otherwise let every channel pile its output up in the transport. While more than kLimit bytes
// wait in the transport, channels take no more data: their Send answers short as for a closed window, and the
// producer resumes from OnWindowAdjust, which the channel's sink hears once the output has drained.
//
// It also decides how much of a large window a channel uses. A peer close by (a round trip of about a millisecond
// or less) that grants a large window gets no more than half of it and two packets in flight: a client reads its
// connection faster than its program takes the data, so everything we send within its window waits in the
// client's own buffers, and the bigger they grow the more the client spends on each byte (OpenSSH's client takes
// half as much CPU for a download with 1 MiB in flight as with 2 MiB). Half the window and two packets still
// keep the client adjusting: clients grant window back once half of it is used, or sooner. A peer farther off
// keeps its whole window, which its round trip needs for speed.

#include "Core/VInterfacePtr.h"
#include "SSH2/ServerTransportEngine.h"
#include "Win32/Types.h"

#include <atomic>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

namespace SSH2
{
class Channel;

class OutputGate
{
public:
    static constexpr std::size_t kLimit = 2 * 1024 * 1024;

    // The transport tells how much of its output waits; an empty function (the transport is gone) opens the gate.
    // The round trip is the connection's shortest, in microseconds.
    void Attach(std::function<std::size_t()> waitingOutput,
                DWORD minRoundTripMicroseconds = ServerTransportEngine::kUnknownRoundTrip);
    // How much of the peer's window (as it stands when the channel opens) the channel keeps in flight.
    DWORD WindowToUse(DWORD window, DWORD maxPacket) const;
    // Asked by a channel before it takes data. False: too much waits; the channel's sink hears OnWindowAdjust
    // once it has drained.
    bool Admit(Channel* channel);
    // Called by the transport after a write, holding no lock: wakes the channels that waited when the output has
    // drained below the limit.
    void Drained();
    // The connection is over: nobody is woken any more and the waiting channels are let go.
    void Close();

private:
    std::mutex m_lock;
    std::function<std::size_t()> m_waitingOutput;
    std::vector<VInterfacePtr<Channel>> m_waiting;
    bool m_closed = false;
    std::atomic<DWORD> m_minRoundTrip{ServerTransportEngine::kUnknownRoundTrip};
};
}
