/*
 * Parks channels while the transport holds too much output and wakes them once it has drained.
 * Admit puts a refused channel on the waiting list, Drained empties that list and calls the sinks,
 * and Close drops it for good. The count is called with the gate's lock released.
 */
#include "OutputGate.h"

#include "Channel.h"

#include <algorithm>

namespace SSH2
{
void OutputGate::Attach(std::function<std::size_t()> waitingOutput, DWORD minRoundTripMicroseconds)
{
    std::lock_guard guard(m_lock);
    m_waitingOutput = std::move(waitingOutput);
    m_minRoundTrip = minRoundTripMicroseconds;
}

DWORD OutputGate::WindowToUse(DWORD window, DWORD maxPacket) const
{
    // The part in use still lets the channel run at 1 GiB/s over the round trip, or the whole window is used.
    constexpr std::uint64_t kBytesPerSecond = 1024 * 1024 * 1024;
    // With a 2 MiB window and 32 KiB packets this is 1114112 bytes, used up to a round trip of
    // 1037 microseconds; from 1038 the whole window is. A 64 KiB window gives 96 KiB here, so it
    // is used whole.
    const std::uint64_t part = window / 2 + 2 * std::uint64_t(maxPacket);
    const std::uint64_t roundTrip = m_minRoundTrip.load();
    if (part >= window || roundTrip == ServerTransportEngine::kUnknownRoundTrip ||
        roundTrip * kBytesPerSecond > part * 1000000)
        return window;
    return static_cast<DWORD>(part);
}

bool OutputGate::Admit(Channel* channel)
{
    // Lock order: the connection's lock (held by the sending channel, taken again by the count) before ours.
    std::function<std::size_t()> waitingOutput;
    {
        std::lock_guard guard(m_lock);
        if (m_closed || !m_waitingOutput)
            return true;
        // Copied because Close may clear the member while the count runs.
        waitingOutput = m_waitingOutput;
    }
    if (waitingOutput() < kLimit)
        return true;
    std::lock_guard guard(m_lock);
    // Close may have run since the first check, and a channel added after it would stay
    // referenced. A channel refused repeatedly is listed once.
    if (!m_closed && std::find(m_waiting.begin(), m_waiting.end(), channel) == m_waiting.end())
        m_waiting.emplace_back(channel);
    return false;
}

void OutputGate::Drained()
{
    std::function<std::size_t()> waitingOutput;
    {
        std::lock_guard guard(m_lock);
        if (m_waiting.empty() || !m_waitingOutput)
            return;
        waitingOutput = m_waitingOutput;
    }
    if (waitingOutput() >= kLimit)
        return;
    std::vector<VInterfacePtr<Channel>> waiting;
    {
        std::lock_guard guard(m_lock);
        // Emptied before the sinks run, so a channel refused again while resuming can queue itself
        // anew.
        waiting.swap(m_waiting);
    }
    for (Channel* channel : waiting)
        if (auto sink = VInterfacePtr<IChannelSink>::Adopt(channel->GetSink()))
            sink->OnWindowAdjust();
}

void OutputGate::Close()
{
    std::vector<VInterfacePtr<Channel>> waiting;
    {
        std::lock_guard guard(m_lock);
        m_closed = true;
        m_waitingOutput = nullptr;
        waiting.swap(m_waiting);
    }
}
}
