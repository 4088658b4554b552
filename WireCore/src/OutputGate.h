#pragma once
// Back-pressure from the peer's reading to the channels' producers. A client that stops reading while its windows
// stay open would otherwise let every channel pile its output up in the transport. While more than kLimit bytes
// wait in the transport, channels take no more data: their Send answers short as for a closed window, and the
// producer resumes from OnWindowAdjust, which the channel's sink hears once the output has drained.

#include "Core/VInterfacePtr.h"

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
    void Attach(std::function<std::size_t()> waitingOutput);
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
};
}
