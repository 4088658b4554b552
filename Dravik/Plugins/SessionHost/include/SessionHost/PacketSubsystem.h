#pragma once
// What every built-in subsystem that speaks in uint32-framed packets shares: it takes the session channel over
// (ChannelTakeover.h), answers through WireCore's packet channel, logs its messages with the session's context and
// ends its channel with "exit-status" before the close. `Interface` is the subsystem's interface, an
// SSH2::IChannelSink and an SSH2::IPacketChannelSink; the subsystem reads its packets in OnPacket.

#include "Core/VSynchLock.h"
#include "Core/VUnknown.h"
#include "IO/VReportMessageParams.h"
#include "SSH2/IChannel.h"
#include "SSH2/IPacketPump.h"
#include "SSH2/ITransportSink.h"
#include "SSH2/PacketChannel.h"
#include "Server/IClientSession.h"
#include "Server/Logon/IUser.h"
#include "Server/Logon/Loggable.h"
#include "SessionHost/ChannelTakeover.h"

#include "Win32/Synch.h"
#include "Win32/Types.h"

#include <initializer_list>

template <typename Interface>
class PacketSubsystem : public ChannelTakeover<VUnknown<Interface>>, public Loggable
{
public:
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        return VUnknown<Interface>::QueryInterface(iid, object);
    }
    ULONG AddRef() override { return VUnknown<Interface>::AddRef(); }
    ULONG Release() override { return VUnknown<Interface>::Release(); }

    // SSH2::IChannelSink: the packet channel reads the data; the subsystem's own packets come through OnPacket.
    void OnWindowAdjust() override {}
    void OnData(const BYTE*, DWORD, ULONG_PTR) override {}

    // The client ended the subsystem.
    void OnEof() override
    {
        VSynchLock lock(m_lock);
        ClosePacketChannel(0);
    }

    void OnClose(DWORD messageId) override
    {
        this->PassOnClose(messageId);
        // The packet channel holds this object as its sink: letting go of it here ends the pair once WireCore has.
        SSH2::IPacketChannel* packetChannel;
        {
            VSynchLock lock(m_lock);
            OnChannelEnd();
            packetChannel = m_packetChannel;
            m_packetChannel = nullptr;
        }
        if (packetChannel != nullptr)
            packetChannel->Release();
    }

    // Loggable
    bool GetSessionId(DWORD& sessionId) override
    {
        sessionId = m_session->GetSessionId();
        return true;
    }

    bool GetRemoteAddress(IInternetAddress** address) override { return m_session->GetRemoteAddress(address); }

    bool GetUserName(VUnicodeString& name) override
    {
        IUser* user = SessionUser();
        if (user == nullptr)
            return false;
        user->GetAccountName(name);
        user->Release();
        return true;
    }

    int GetTopic() override { return 100; }

    // Whether the pump's connection is a client session, which every such subsystem needs.
    static bool HasSession(SSH2::IPacketPump* pump)
    {
        return dynamic_cast<IClientSession*>(pump->GetTransportSink()) != nullptr;
    }

protected:
    // `module` is the plug-in's image, whose message table holds the messages that Log writes.
    PacketSubsystem(SSH2::IPacketPump* pump, SSH2::IChannel* channel, bool wantReply, HMODULE module)
        : m_lock(pump->GetLock()), m_session(dynamic_cast<IClientSession*>(pump->GetTransportSink())),
          m_module(module)
    {
        m_session->AddRef();
        this->KeepReplacedSink(channel);
        m_packetChannel = SSH2::CreatePacketChannel(pump, channel);
        m_packetChannel->SetSink(this);
        m_packetChannel->ReplySuccess(wantReply);
    }

    ~PacketSubsystem() override
    {
        if (m_packetChannel != nullptr)
            m_packetChannel->Release();
        m_session->Release();
        m_lock->Release();
    }

    // Under the connection's lock, when the channel has closed: what the subsystem still holds of it ends here.
    virtual void OnChannelEnd() {}

    // The user of the session, with a reference; null before the logon.
    IUser* SessionUser()
    {
        IUser* user = nullptr;
        return m_session->GetUser(&user) ? user : nullptr;
    }

    // Sends "exit-status" (0 when the client ended the subsystem, 1 on an error) and closes the channel; later
    // packets are ignored.
    void ClosePacketChannel(DWORD exitStatus = 1)
    {
        if (m_packetChannel == nullptr)
            return;
        m_packetChannel->SendExitStatus(exitStatus);
        m_packetChannel->Close(0);
        m_packetChannel->Release();
        m_packetChannel = nullptr;
    }

    // A message of the plug-in with the session number first, then the inserts; logged.
    void Log(DWORD messageId, std::initializer_list<const WCHAR*> inserts = {})
    {
        VReportMessageParams message(messageId, m_module);
        message.AddFormatted(u"%1!05d!", m_session->GetSessionId());
        LogEvent(message, true, inserts);
    }

    // The connection's lock, with a reference.
    ISynchObject* m_lock;
    IClientSession* m_session;
    SSH2::IPacketChannel* m_packetChannel = nullptr;

private:
    HMODULE m_module;
};
