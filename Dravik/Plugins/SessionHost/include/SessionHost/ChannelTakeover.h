#pragma once
// What every sink that takes a session channel over (a subsystem or a command of its own, Subsystem.h) shares: it
// keeps the session channel's sink it replaced and hands that sink the channel's requests and, through
// PassOnClose, the channel's end; the channel was open before it came, so the opening events are nothing to it.
// `Base` is the taking class's interface base, an SSH2::IChannelSink.

#include "SSH2/IChannel.h"

#include <string>

namespace SSH2
{
class SSHPacket;
}

template <typename Base>
class ChannelTakeover : public Base
{
public:
    void OnOpen() override {}
    void OnOpenConfirmation() override {}
    void OnOpenFailure(DWORD, const std::string&) override {}

    void OnRequest(const char* name, bool wantReply, SSH2::SSHPacket* packet) override
    {
        if (m_replaced != nullptr)
            m_replaced->OnRequest(name, wantReply, packet);
    }

    void OnRequestSuccess() override
    {
        if (m_replaced != nullptr)
            m_replaced->OnRequestSuccess();
    }

    void OnRequestFailure() override
    {
        if (m_replaced != nullptr)
            m_replaced->OnRequestFailure();
    }

protected:
    ChannelTakeover() = default;
    ~ChannelTakeover()
    {
        if (m_replaced != nullptr)
            m_replaced->Release();
    }

    // Called before the taking sink replaces the channel's present one, which it keeps with a reference.
    void KeepReplacedSink(SSH2::IChannel* channel) { m_replaced = channel->GetSink(); }

    void PassOnClose(DWORD messageId)
    {
        if (m_replaced != nullptr)
            m_replaced->OnClose(messageId);
    }

private:
    SSH2::IChannelSink* m_replaced = nullptr;
};
