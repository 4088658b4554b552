#pragma once
// The remote configuration store on a session channel: an administrator's control panel on another machine reads
// and writes this server's configuration keys, below the configuration root only, in the messages of
// SSH2/RemoteRegistryProtocol.h. Writes inside a batch are kept until its commit, which applies them in order while
// it holds the configuration write lock, as a local save does; the service then reloads as after a local save.
// Anything malformed or out of bounds ends the channel, never the connection.

#include "Core/VUnknown.h"
#include "SSH2/IChannel.h"
#include "SSH2/PacketChannel.h"
#include "SSH2/RemoteRegistryProtocol.h"
#include "Server/Logon/Loggable.h"
#include "SessionHost/ChannelTakeover.h"

#include "Win32/Types.h"

#include <initializer_list>
#include <string>
#include <vector>

namespace SSH2
{
class IPacketPump;
class SSHPacket;
}
struct IClientSession;
struct ISynchObject;

namespace Interface
{
struct RegistryHost : SSH2::IChannelSink, SSH2::IPacketChannelSink
{
};
}

class RegistryHost : public ChannelTakeover<VUnknown<Interface::RegistryHost>>, public Loggable
{
public:
    // The subsystem factory: the channel's new sink with one reference, or null.
    static SSH2::IChannelSink* Create(SSH2::IPacketPump* pump, SSH2::IChannel* channel, bool wantReply);

    RegistryHost(SSH2::IPacketPump* pump, SSH2::IChannel* channel, bool wantReply);

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // SSH2::IChannelSink
    void OnWindowAdjust() override;
    void OnData(const BYTE* data, DWORD length, ULONG_PTR context) override;
    void OnExtendedData(DWORD type, const BYTE* data, DWORD length) override;
    void OnEof() override;
    void OnClose(DWORD messageId) override;
    const char* GetName() override;
    std::string GetChannelType() override;

    // SSH2::IPacketChannelSink
    void OnPacket(SSH2::SSHPacket* packet) override;

    // Loggable
    bool GetSessionId(DWORD& sessionId) override;
    bool GetRemoteAddress(IInternetAddress** address) override;
    bool GetUserName(VUnicodeString& name) override;
    int GetTopic() override;

protected:
    ~RegistryHost() override;

private:
    using Request = SSH2::RemoteRegistry::Request;
    using Answer = SSH2::RemoteRegistry::Answer;

    void Dispatch(const Request& request);
    void Hello(const Request& request);
    void Commit(Answer& answer);
    // Runs one operation on the machine's registry and fills the answer's status and result.
    void Execute(const Request& request, Answer& answer);
    bool IsAdministrator();

    void Send(const Answer& answer);
    // A protocol error: logged, the channel closes and later packets are ignored.
    void Refuse(const std::string& why);
    void ClosePacketChannel();
    // A message of this plug-in with the session number first, then the inserts; logged.
    void Log(DWORD messageId, std::initializer_list<const WCHAR*> inserts = {});

    // The connection's lock, with a reference.
    ISynchObject* m_lock;
    IClientSession* m_session;
    SSH2::IPacketChannel* m_packetChannel;
    // The configuration root of this server below HKEY_LOCAL_MACHINE.
    VUnicodeString m_rootPath;
    bool m_greeted = false;
    bool m_inBatch = false;
    std::vector<Request> m_batch;
    std::size_t m_batchBytes = 0;
};
