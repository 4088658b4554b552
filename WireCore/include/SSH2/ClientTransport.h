#pragma once
// The client side of an SSH connection, for programs that do one job and wait for each answer: connects, runs
// the key exchange with WireCore's algorithms, has the caller judge the server's host key, authenticates the user
// by "password" or "publickey", and then carries the connection layer's messages one at a time.

#include "SSH2/PacketLayer.h"
#include "SSH2/SSHBuffer.h"

#include "Win32/Types.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace SSH2
{
class ClientSocket;
class KeyExchangeMethod;
class PrivateKey;
class SSHPacket;

// A received message, read without exceptions (short reads answer false) and released with this holder.
class ReceivedPacket
{
public:
    ReceivedPacket() = default;
    explicit ReceivedPacket(SSHPacket* packet);
    ReceivedPacket(ReceivedPacket&& other) noexcept;
    ReceivedPacket& operator=(ReceivedPacket&& other) noexcept;
    ~ReceivedPacket();
    SSHPacket* operator->() const { return m_packet; }
    SSHPacket* Get() const { return m_packet; }
    explicit operator bool() const { return m_packet != nullptr; }
    // The message type; the read position stands after it.
    BYTE Type() const { return m_type; }

private:
    void Reset();
    SSHPacket* m_packet = nullptr;
    BYTE m_type = 0;
};

class ClientTransport
{
public:
    // What went wrong, in the terms a user of the client acts on.
    enum class Failure
    {
        None,
        Connect,        // the host cannot be resolved or reached, or the connection broke before authentication
        HostKey,        // the caller did not trust the server's host key
        Authentication, // no offered method was accepted
        Protocol,       // the server broke the protocol or ended the connection
    };

    struct Options
    {
        DWORD timeoutMilliseconds = 60000;
        // Blob types ("ssh-ed25519", "ssh-rsa", ...) whose host keys are asked for first: those already known.
        std::vector<std::string> preferredHostKeyTypes;
    };

    // Judges the server's host key: its blob type, blob and SHA-256 fingerprint ("SHA256:..."); false refuses it.
    using HostKeyCheck =
        std::function<bool(const std::string& blobType, ByteView blob, const std::string& fingerprint)>;
    // Progress lines for a verbose log; never handed a secret.
    using Logger = std::function<void(const std::string& line)>;

    explicit ClientTransport(Options options);
    ~ClientTransport();
    ClientTransport(const ClientTransport&) = delete;
    ClientTransport& operator=(const ClientTransport&) = delete;

    void SetLogger(Logger logger) { m_logger = std::move(logger); }
    // The system's one-line text of a Windows or Winsock error code.
    static std::string ErrorText(DWORD error);

    // Connects and runs the first key exchange; false with GetFailure and GetErrorText telling why.
    bool Connect(const std::string& host, std::uint16_t port, const HostKeyCheck& check);
    // "ssh-userauth" for the user: "none" first to learn the server's methods, then each allowed method in
    // order: "password" with the password, "publickey" with the key. Unknown names are skipped.
    bool Authenticate(const std::string& user, const std::vector<std::string>& methods, const std::string& password,
                      const PrivateKey* key);
    // The same with several keys, offered one after the other until one is accepted.
    bool Authenticate(const std::string& user, const std::vector<std::string>& methods, const std::string& password,
                      const std::vector<const PrivateKey*>& keys);

    // A key for "publickey" whose private half may be held elsewhere (an agent): its public blob, and the
    // signature over data with one of its type's algorithms.
    struct Signer
    {
        SSHBuffer blob;
        std::function<bool(std::string_view algorithm, ByteView data, SSHBuffer& signatureBlob)> sign;
    };
    static Signer SignerOf(const PrivateKey& key);
    bool Authenticate(const std::string& user, const std::vector<std::string>& methods, const std::string& password,
                      const std::vector<Signer>& signers);

    // The connection layer: messages sent and received in order. A received KEXINIT starts a key exchange that
    // is run before the next message is handed out; IGNORE, DEBUG and EXT_INFO are dropped.
    bool Send(SSHPacket* packet);
    bool Receive(ReceivedPacket& packet);
    // Sends DISCONNECT (by application) and closes.
    void Disconnect();

    Failure GetFailure() const { return m_failure; }
    const std::string& GetErrorText() const { return m_errorText; }
    DWORD GetTimeout() const { return m_options.timeoutMilliseconds; }

private:
    bool Fail(Failure failure, const std::string& text);
    bool Flush();
    bool ReadRaw(ReceivedPacket& packet);
    bool ReadIdentification();
    bool SendKexInit();
    bool RunKeyExchange(ReceivedPacket& serverKexInit);
    bool AuthenticateWith(const std::string& user, const std::string& method, const std::string& password,
                          const Signer* key, std::vector<std::string>& allowed, bool& success);
    bool AwaitAuthenticationAnswer(std::vector<std::string>& allowed, bool& success);
    void Log(const std::string& line);

    Options m_options;
    std::unique_ptr<ClientSocket> m_socket;
    PacketLayer m_packets;
    SSHBuffer m_in;
    std::size_t m_inPos = 0;
    SSHBuffer m_out;
    std::string m_clientVersion;
    std::string m_serverVersion;
    SSHBuffer m_clientKexInit;
    SSHBuffer m_sessionId;
    HostKeyCheck m_hostKeyCheck;
    bool m_firstKex = true;
    bool m_strict = false;
    bool m_authenticated = false;
    Failure m_failure = Failure::None;
    std::string m_errorText;
    Logger m_logger;
};
}
