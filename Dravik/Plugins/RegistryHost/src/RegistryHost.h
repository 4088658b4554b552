#pragma once
// The remote configuration store on a session channel: an administrator's control panel on another machine reads
// and writes this server's configuration keys, below the configuration root only, in the messages of
// SSH2/RemoteRegistryProtocol.h. Writes inside a batch are kept until its commit, which applies them in order while
// it holds the configuration write lock, as a local save does; the service then reloads as after a local save.
// Anything malformed or out of bounds ends the channel, never the connection.

#include "SSH2/IChannel.h"
#include "SSH2/PacketChannel.h"
#include "SSH2/RemoteRegistryProtocol.h"
#include "SessionHost/PacketSubsystem.h"

#include "Win32/Types.h"

#include <deque>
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

class RegistryHost : public PacketSubsystem<Interface::RegistryHost>
{
public:
    // The subsystem factory: the channel's new sink with one reference, or null.
    static SSH2::IChannelSink* Create(SSH2::IPacketPump* pump, SSH2::IChannel* channel, bool wantReply);

    RegistryHost(SSH2::IPacketPump* pump, SSH2::IChannel* channel, bool wantReply);

    // SSH2::IChannelSink
    void OnExtendedData(DWORD type, const BYTE* data, DWORD length) override;
    const char* GetName() override;
    std::string GetChannelType() override;

    // SSH2::IPacketChannelSink
    void OnPacket(SSH2::SSHPacket* packet) override;

private:
    // A batch without its commit is dropped: the connection broke off in the middle of a save.
    void OnChannelEnd() override;

    using Request = SSH2::RemoteRegistry::Request;
    using Answer = SSH2::RemoteRegistry::Answer;

    void Dispatch(const Request& request);
    void Hello(const Request& request);
    // Hands the batch to a worker thread, which waits for the configuration write lock and applies it in one
    // registry transaction; the answer goes out from there, and requests that arrive meanwhile wait their turn.
    void StartCommit(const Request& request);
    // On the worker: the batch's writes, all or none; the answer's status tells which.
    void ApplyBatch(const std::vector<Request>& batch, Answer& answer);
    void FinishCommit(const Answer& answer);
    // Runs one operation on the machine's registry and fills the answer's status and result.
    void Execute(const Request& request, Answer& answer);
    bool IsAdministrator();

    void Send(const Answer& answer);
    // A protocol error: logged, the channel closes and later packets are ignored.
    void Refuse(const std::string& why);

    // The configuration root of this server below HKEY_LOCAL_MACHINE.
    VUnicodeString m_rootPath;
    bool m_greeted = false;
    bool m_inBatch = false;
    // A commit is being applied on a worker thread; the requests that came meanwhile, in their order.
    bool m_committing = false;
    std::deque<Request> m_waiting;
    std::vector<Request> m_batch;
    std::size_t m_batchBytes = 0;
};
