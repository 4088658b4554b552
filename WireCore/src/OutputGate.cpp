#include "OutputGate.h"

#include "Channel.h"

#include <algorithm>

namespace SSH2
{
void OutputGate::Attach(std::function<std::size_t()> waitingOutput)
{
    std::lock_guard guard(m_lock);
    m_waitingOutput = std::move(waitingOutput);
}

bool OutputGate::Admit(Channel* channel)
{
    // Lock order: the connection's lock (held by the sending channel, taken again by the count) before ours.
    std::function<std::size_t()> waitingOutput;
    {
        std::lock_guard guard(m_lock);
        if (m_closed || !m_waitingOutput)
            return true;
        waitingOutput = m_waitingOutput;
    }
    if (waitingOutput() < kLimit)
        return true;
    std::lock_guard guard(m_lock);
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
