#pragma once
// The "publickey" subsystem on a session channel: the client lists, adds and removes the keys of its key folder
// in uint32-framed packets that each start with the request's name. The object takes the channel over from the
// session channel object, answers through WireCore's packet channel, and passes the channel's close and requests
// back to the session channel object.

#include "SSH2/IChannel.h"
#include "SSH2/PacketChannel.h"
#include "SessionHost/PacketSubsystem.h"

#include "Win32/Types.h"

#include <initializer_list>
#include <string>

namespace SSH2
{
class IPacketPump;
class PublicKey;
class SSHPacket;
}
struct IClientSession;
struct IUser;
struct ISynchObject;
class VPacket;

namespace Interface
{
struct PubkeyHost : SSH2::IChannelSink, SSH2::IPacketChannelSink
{
};
}

class PubkeyHost : public PacketSubsystem<Interface::PubkeyHost>
{
public:
    // The subsystem factory: the channel's new sink with one reference, or null.
    static SSH2::IChannelSink* Create(SSH2::IPacketPump* pump, SSH2::IChannel* channel, bool wantReply);

    PubkeyHost(SSH2::IPacketPump* pump, SSH2::IChannel* channel, bool wantReply);

    // SSH2::IChannelSink
    void OnExtendedData(DWORD type, const BYTE* data, DWORD length) override;
    const char* GetName() override;
    std::string GetChannelType() override;

    // SSH2::IPacketChannelSink
    void OnPacket(SSH2::SSHPacket* packet) override;

private:
    using RequestHandler = void (PubkeyHost::*)(SSH2::SSHPacket* packet);
    struct RequestHandlerEntry
    {
        const char* name;
        RequestHandler handler;
    };
    // Reads an attribute's value and critical flag; false fails the whole key.
    using AttributeHandler = bool (PubkeyHost::*)(SSH2::SSHPacket* packet, SSH2::PublicKey& key);
    struct AttributeHandlerEntry
    {
        const char* name;
        AttributeHandler handler;
    };
    static const RequestHandlerEntry kRequests[];
    static const AttributeHandlerEntry kAttributes[];

    void HandleVersion(SSH2::SSHPacket* packet);
    void HandleAdd(SSH2::SSHPacket* packet);
    void HandleRemove(SSH2::SSHPacket* packet);
    void HandleList(SSH2::SSHPacket* packet);
    void HandleListAttributes(SSH2::SSHPacket* packet);

    // A loaded key, or null when the request was answered or the channel closed.
    SSH2::PublicKey* ParseKey(SSH2::SSHPacket* packet, bool commentFirst, bool attributes);
    bool ParseAttributes(SSH2::SSHPacket* packet, SSH2::PublicKey& key);
    bool SetCommentAttribute(SSH2::SSHPacket* packet, SSH2::PublicKey& key);
    bool CheckOtherAttribute(SSH2::SSHPacket* packet, SSH2::PublicKey& key);

    // "add", "remove" and "list" before "version": status 6, logged, and the channel closes. True when so.
    bool RefuseWithoutVersion();
    DWORD EffectiveVersion() const { return m_version <= 2 ? m_version : 2; }
    // The user's key folder; false (answered, logged) when it cannot be made ready or others can change it.
    bool PrepareFolder(IUser* user, VUnicodeString& folder);

    void SendVersion();
    void SendStatus(DWORD code, const WCHAR* message, const char* language);
    void SendStatus(DWORD code, VReportMessageParams& message);
    void Send(VPacket* packet);

    DWORD m_version = 0;
};
