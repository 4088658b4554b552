/*
 * Implements the client side of the SSH transport and user authentication over one blocking
 * socket. Connect exchanges identifications and runs the first key exchange, Authenticate follows,
 * and then Send and Receive carry the messages of the layer above. Outgoing packets are encoded
 * into m_out at once but written in batches, and ReadRaw flushes them before it waits for the
 * server. Incoming bytes collect in m_in, with m_inPos marking how far they are decoded. Receive
 * answers a server's new KEXINIT by itself, so its callers do not see rekeying. The first failure
 * is sticky: it closes the socket and makes later sends and reads fail.
 */
#include "SSH2/ClientTransport.h"

#include "ClientSocket.h"
#include "KeyCodec.h"
#include "MessageNumbers.h"

#include "SSH2/Algorithms.h"
#include "SSH2/HostKeys.h"
#include "SSH2/KeyExchangeMethod.h"
#include "SSH2/KeyFile.h"
#include "SSH2/PrivateKey.h"
#include "SSH2/SSHPacket.h"
#include "SSH2/WireReader.h"

#include "Win32/Message.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace SSH2
{
namespace
{
constexpr char kStrictClient[] = "kex-strict-c-v00@openssh.com";
constexpr char kStrictServer[] = "kex-strict-s-v00@openssh.com";
constexpr std::size_t kMaxIdentificationLines = 50;
constexpr std::size_t kMaxIdentificationLine = 1024;
constexpr DWORD kByApplication = 11;
constexpr std::size_t kSendBatch = 256 * 1024;

bool Contains(const std::string& list, std::string_view name)
{
    for (const std::string& entry : SplitNameList(list))
        if (entry == name)
            return true;
    return false;
}

std::string Fingerprint(ByteView blob)
{
    SSHBuffer digest;
    if (!ComputeDigest("SHA256", blob, digest))
        return {};
    // SHA-256 gives 32 bytes, which are 44 Base64 characters with one '=' at the end; 43 remain
    // after the trimming.
    std::string text = KeyFile::Base64Encode(digest.View());
    while (!text.empty() && text.back() == '=')
        text.pop_back();
    return "SHA256:" + text;
}

// The value of a Diffie-Hellman mpint as the key exchange takes it: no sign bit, no leading zeros.
bool MpintMagnitude(ByteView& value)
{
    // A set top bit marks a negative mpint, which cannot be a public value. Otherwise 00 9A 01
    // becomes 9A 01, and a zero becomes an empty view. Only the view moves; the bytes stay in the
    // packet.
    if (!value.empty() && (value[0] & 0x80) != 0)
        return false;
    while (!value.empty() && value[0] == 0)
        value = value.subspan(1);
    return true;
}
}

std::string ClientTransport::ErrorText(DWORD error)
{
    char* text = nullptr;
    // The system allocates the text, so it must be given back with LocalFree after the copy. When
    // no message exists for the code, the length is zero and the number itself is shown.
    DWORD length = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                      FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                  nullptr, error, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string result = length != 0 ? std::string(text, length) : "error " + std::to_string(error);
    LocalFree(text);
    while (!result.empty() && (result.back() == ' ' || result.back() == '\r' || result.back() == '\n'))
        result.pop_back();
    return result;
}

// Takes over the caller's reference and enters the packet's controller; Reset undoes both. Reading
// the type moves the packet on to the first field after it, and a packet without a type counts as
// type 0.
ReceivedPacket::ReceivedPacket(SSHPacket* packet) : m_packet(packet)
{
    m_packet->EnterController();
    if (!m_packet->Get_packet_type(m_type))
        m_type = 0;
}

// The source is left without a packet, so only one of the two objects leaves the controller and
// releases.
ReceivedPacket::ReceivedPacket(ReceivedPacket&& other) noexcept
    : m_packet(std::exchange(other.m_packet, nullptr)), m_type(other.m_type)
{
}

ReceivedPacket& ReceivedPacket::operator=(ReceivedPacket&& other) noexcept
{
    if (this != &other)
    {
        // The packet held so far is released before the new one is taken. ReadRaw depends on this
        // when a caller reads into the same object twice.
        Reset();
        m_packet = std::exchange(other.m_packet, nullptr);
        m_type = other.m_type;
    }
    return *this;
}

ReceivedPacket::~ReceivedPacket()
{
    Reset();
}

void ReceivedPacket::Reset()
{
    if (m_packet != nullptr)
    {
        m_packet->LeaveController();
        m_packet->Release();
    }
    m_packet = nullptr;
    m_type = 0;
}

ClientTransport::ClientTransport(Options options)
    : m_options(std::move(options)), m_socket(std::make_unique<ClientSocket>())
{
    m_in.Reserve(64 * 1024);
}

// Defined here because destroying the unique_ptr needs the complete ClientSocket type.
ClientTransport::~ClientTransport() = default;

void ClientTransport::Log(const std::string& line)
{
    if (m_logger)
        m_logger(line);
}

bool ClientTransport::Fail(Failure failure, const std::string& text)
{
    // Only the first failure is recorded. Closing the socket usually provokes further errors, and
    // these must not replace the cause.
    if (m_failure == Failure::None)
    {
        m_failure = failure;
        m_errorText = text;
    }
    m_socket->Close();
    return false;
}

bool ClientTransport::Flush()
{
    if (m_out.IsEmpty())
        return true;
    DWORD error = m_socket->Write(m_out.GetDataPointer(), m_out.GetDataLength(), m_options.timeoutMilliseconds);
    // The buffer is emptied even after an error, so a broken connection does not get the same
    // bytes again.
    m_out.Clear();
    // Until authentication has succeeded a lost connection counts as a failed connect, afterwards
    // as a protocol failure. ReadRaw draws the same line.
    if (error != 0)
        return Fail(m_authenticated ? Failure::Protocol : Failure::Connect,
                    "Connection lost: " + ErrorText(error));
    return true;
}

bool ClientTransport::Connect(const std::string& host, std::uint16_t port, const HostKeyCheck& check)
{
    // Kept as a member because the check is made inside RunKeyExchange, once the host key's
    // signature has been verified.
    m_hostKeyCheck = check;
    Log("Connecting to " + host + " port " + std::to_string(port));
    DWORD error = m_socket->Connect(host, port, m_options.timeoutMilliseconds);
    if (error != 0)
        return Fail(Failure::Connect,
                    "Cannot connect to " + host + " port " + std::to_string(port) + ": " + ErrorText(error));
    m_clientVersion = GetIdentificationString();
    m_out.AppendBytes(m_clientVersion.data(), m_clientVersion.size());
    m_out.AppendBytes("\r\n", 2);
    // Our identification and KEXINIT leave together without waiting for the server's line, which
    // saves a round trip. The identification has to be first in m_out, as the packets follow it in
    // the stream.
    if (!SendKexInit() || !Flush() || !ReadIdentification())
        return false;
    ReceivedPacket kexInit;
    if (!ReadRaw(kexInit))
        return false;
    if (kexInit.Type() != kKexInit)
        return Fail(Failure::Protocol, "The server did not start the key exchange");
    return RunKeyExchange(kexInit);
}

bool ClientTransport::ReadIdentification()
{
    // A server may send other lines before its identification (RFC 4253 section 4.2).
    for (std::size_t lines = 0; lines < kMaxIdentificationLines;)
    {
        // The pointer is taken afresh in each round, because appending to m_in may move its
        // storage.
        const std::uint8_t* begin = m_in.GetDataPointer() + m_inPos;
        std::size_t available = m_in.GetDataLength() - m_inPos;
        const void* newline = std::memchr(begin, '\n', available);
        if (newline == nullptr)
        {
            // The limit applies to text still without a line end; together with the limit on lines
            // it stops a server that keeps sending without identifying itself.
            if (available > kMaxIdentificationLine)
                return Fail(Failure::Protocol, "The server's identification line is too long");
            std::uint8_t chunk[4096];
            std::size_t received = 0;
            DWORD error = m_socket->Read(chunk, sizeof chunk, received, m_options.timeoutMilliseconds);
            if (error != 0 || received == 0)
                return Fail(Failure::Connect, "The server closed the connection before it identified itself" +
                                                  (error != 0 ? ": " + ErrorText(error) : std::string()));
            m_in.AppendBytes(chunk, received);
            continue;
        }
        std::size_t lineLength = static_cast<const std::uint8_t*>(newline) - begin;
        std::string line(reinterpret_cast<const char*>(begin), lineLength);
        // Only the line is consumed. Bytes read beyond it are the start of the server's packets,
        // and ReadRaw continues from m_inPos.
        m_inPos += lineLength + 1;
        ++lines;
        // The line end is not part of the identification: the exchange hash takes the line without
        // CR and LF, and keeping them would make the signature check fail.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.starts_with("SSH-"))
        {
            // By convention 1.99 is announced by servers that speak version 2 and also support
            // older clients.
            if (!line.starts_with("SSH-2.0-") && !line.starts_with("SSH-1.99-"))
                return Fail(Failure::Protocol, "The server speaks another protocol version: " + line);
            m_serverVersion = line;
            Log("Server version: " + line);
            return true;
        }
    }
    return Fail(Failure::Protocol, "The server did not identify itself");
}

bool ClientTransport::SendKexInit()
{
    std::vector<std::string> kex;
    // Group exchange needs an additional request and answer before the init message, while
    // RunKeyExchange sends one init and expects one reply.
    for (std::string& name : SplitNameList(ProtocolListText(GetKeyExchangeMethod, false)))
        if (name.find("group-exchange") == std::string::npos)
            kex.push_back(std::move(name));
    // The strict marker is an announcement and not a method, and it counts only in the first
    // KEXINIT of a connection.
    if (m_firstKex)
        kex.emplace_back(kStrictClient);
    // Host keys of the types already known for this server first, so that a known key is the one checked.
    std::vector<std::string> hostKeys = SplitNameList(AcceptedSignatureAlgorithms(*GetPublicKeyAlgorithmList()));
    // Known types are compared by the type of the key blob, because one key can have several
    // signature names: rsa-sha2-256 and rsa-sha2-512 both use ssh-rsa keys. The partition is
    // stable, so the order of preference holds within each group.
    std::stable_partition(hostKeys.begin(), hostKeys.end(), [&](const std::string& name) {
        std::string blobType;
        KeyCodec::FamilyOf(name, &blobType);
        return std::find(m_options.preferredHostKeyTypes.begin(), m_options.preferredHostKeyTypes.end(),
                         blobType) != m_options.preferredHostKeyTypes.end();
    });
    std::string ciphers = ProtocolListText(GetCipherAlgorithm, false);
    std::string macs = ProtocolListText(GetMacAlgorithm, false);

    auto* packet = new SSHPacket(1024);
    packet->Put_packet_type(kKexInit);
    RAND_bytes(packet->Extend(16), 16);
    // The order is fixed by the protocol: key exchange, host key, then a pair each for ciphers,
    // MACs, compression and languages, with client to server first. RunKeyExchange reads these ten
    // lists back in the same order.
    packet->Put_string(JoinNameList(kex));
    packet->Put_string(JoinNameList(hostKeys));
    packet->Put_string(ciphers);
    packet->Put_string(ciphers);
    packet->Put_string(macs);
    packet->Put_string(macs);
    packet->Put_string("none");
    packet->Put_string("none");
    packet->Put_string(std::string_view());
    packet->Put_string(std::string_view());
    // We send no guessed exchange packet, so the server has nothing to drop.
    packet->Put_boolean(false);
    packet->Put_uint32(0);
    // The payload goes into the exchange hash byte for byte and is also parsed again for the
    // negotiation. It must be copied before Send, which releases the packet.
    m_clientKexInit.Assign(ByteView(packet->GetPayloadPointer(), packet->GetDataLength() - SSHPacket::kHeaderLength));
    return Send(packet);
}

// Takes ownership of the packet and releases it on every path, so a caller must not touch it
// afterwards. The packet is encoded at once with the keys then in force, even if its bytes are
// written later. True can therefore mean that it still waits in m_out, until 262144 bytes have
// collected or ReadRaw needs more input.
bool ClientTransport::Send(SSHPacket* packet)
{
    if (m_failure != Failure::None)
    {
        packet->Release();
        return false;
    }
    std::size_t wire = m_packets.Encode(*packet, m_out, m_authenticated);
    packet->Release();
    if (wire == 0)
        return Fail(Failure::Protocol, "A packet could not be protected");
    // Packets go out together once enough of them wait, or before we wait for an answer.
    return m_out.GetDataLength() < kSendBatch || Flush();
}

// Delivers the next packet that is not handled here, KEXINIT included. Each call decodes only as
// far as that packet, which matters at NEWKEYS: the bytes behind it stay undecoded in m_in until
// the caller has installed the new keys.
bool ClientTransport::ReadRaw(ReceivedPacket& packet)
{
    for (;;)
    {
        if (m_failure != Failure::None)
            return false;
        std::size_t consumed = 0;
        // Whatever was decoded is owned by the local ReceivedPacket below, so skipped messages are
        // released when the loop goes on.
        SSHPacket* decoded = nullptr;
        PacketLayer::DecodeResult result = m_packets.Decode(m_in.GetDataPointer() + m_inPos,
                                                            m_in.GetDataLength() - m_inPos, consumed, decoded,
                                                            m_authenticated);
        m_inPos += consumed;
        if (result == PacketLayer::DecodeResult::Packet)
        {
            ReceivedPacket received(decoded);
            switch (received.Type())
            {
            case kDisconnect:
            {
                DWORD reason = 0;
                std::string description;
                received->Get_uint32(reason);
                received->Get_string(description);
                return Fail(m_authenticated ? Failure::Protocol : Failure::Connect,
                            "The server ended the connection: " + description);
            }
            case kIgnore:
            case kDebug:
            case kUnimplemented:
            case kExtInfo:
                // Strict key exchange allows nothing but its own messages until the first NEWKEYS.
                if (m_strict && m_firstKex)
                    return Fail(Failure::Protocol, "Unexpected message during strict key exchange");
                continue;
            default:
                packet = std::move(received);
                return true;
            }
        }
        if (result != PacketLayer::DecodeResult::NeedMore)
            return Fail(Failure::Protocol, result == PacketLayer::DecodeResult::BadMac
                                               ? "Message authentication code incorrect"
                                               : "Malformed packet from the server");
        // Runs only when no complete packet is left. The undecoded rest moves to the front, so the
        // buffer does not grow with the length of the connection; memmove is needed because the
        // ranges may overlap.
        if (m_inPos != 0)
        {
            std::size_t rest = m_in.GetDataLength() - m_inPos;
            std::memmove(m_in.GetWritablePointer(), m_in.GetDataPointer() + m_inPos, rest);
            m_in.Resize(rest);
            m_inPos = 0;
        }
        // The server may be waiting for what is still in m_out, and reading first could leave both
        // sides waiting until the time-out.
        if (!Flush())
            return false;
        std::size_t before = m_in.GetDataLength();
        std::uint8_t* at = m_in.Extend(64 * 1024);
        std::size_t received = 0;
        DWORD error = m_socket->Read(at, 64 * 1024, received, m_options.timeoutMilliseconds);
        // The buffer was extended by a full 64 KiB, so it is cut back to what really came, also
        // after an error; otherwise unwritten bytes would be decoded as input.
        m_in.Resize(before + received);
        if (error != 0 || received == 0)
            return Fail(m_authenticated ? Failure::Protocol : Failure::Connect,
                        "Connection lost" + (error != 0 ? ": " + ErrorText(error) : std::string()));
    }
}

// Runs a whole exchange, from the server's KEXINIT to the new keys in both directions. The first
// one is called from Connect, after our own KEXINIT went out; later ones come from Receive and
// send ours here.
bool ClientTransport::RunKeyExchange(ReceivedPacket& serverKexInit)
{
    // The counter already stands at the next packet, so one less is the number of this KEXINIT: 0
    // when it was the first packet received.
    std::uint32_t serverKexInitSequence = m_packets.SequenceIn() - 1;
    SSHBuffer serverKexInitPayload;
    serverKexInitPayload.Assign(ByteView(serverKexInit->GetPayloadPointer(), serverKexInit->GetPayloadLength()));
    std::vector<std::string> server;
    bool guessFollows = false;
    if (!ReadKexInit(serverKexInit.Get(), server, guessFollows))
        return Fail(Failure::Protocol, "Malformed KEXINIT from the server");
    if (!m_firstKex && !SendKexInit())
        return false;
    // Our lists are read back from the saved payload, so the negotiation uses exactly what the
    // server was sent. The type byte and the 16 cookie bytes come before them.
    WireReader ours(m_clientKexInit.View());
    std::uint8_t type = 0;
    ByteView cookie;
    ours.GetByte(type);
    ours.GetBytes(16, cookie);
    std::vector<std::string> client(10);
    for (std::string& list : client)
        ours.GetString(list);

    NegotiatedAlgorithms n;
    std::string failed;
    if (!NegotiateKexInit(client, server, n, failed))
        return Fail(Failure::Protocol, "No matching " + failed + " found");
    Log("Key exchange: " + n.kex + ", host key " + n.hostKey + ", cipher " + n.cipherClientToServer + ", MAC " +
        n.macClientToServer);
    // Strictness is settled in the first exchange and kept for later ones. Ignorable messages
    // before the KEXINIT could not be refused while reading, since the server's support was
    // unknown then; the sequence number shows them now.
    if (m_firstKex)
    {
        m_strict = Contains(server[0], kStrictServer);
        if (m_strict && serverKexInitSequence != 0)
            return Fail(Failure::Protocol, "KEXINIT was not the server's first packet");
    }
    // A guessed exchange packet that does not fit what was agreed is dropped (RFC 4253 section 7).
    bool dropGuess = guessFollows && (SplitNameList(server[0]).front() != n.kex ||
                                      SplitNameList(server[1]).front() != n.hostKey);

    std::unique_ptr<KeyExchangeMethod> method = KeyExchangeMethod::Create(n.kex);
    SSHBuffer ourPublic;
    if (!method || !method->Generate(ourPublic))
        return Fail(Failure::Protocol, "Key exchange failed");
    auto* init = new SSHPacket(1024);
    init->Put_packet_type(kKexEcdhInit);
    // Classic Diffie-Hellman values travel as mpints, the public keys of the curve methods as
    // plain strings. The reply is read by the same distinction.
    if (method->PublicIsMpint())
        init->Put_mpint(ourPublic.View());
    else
        init->Put_string(ourPublic.View());
    if (!Send(init))
        return false;

    ReceivedPacket reply;
    // After a wrong guess the first packet read is discarded by the second read into the same
    // object.
    if (!ReadRaw(reply) || (dropGuess && !ReadRaw(reply)))
        return false;
    // These views point into the reply, so it has to stay alive until the hash, the signature and
    // the host key check are done.
    ByteView hostKeyBlob, serverPublic, signature;
    if (reply.Type() != kKexEcdhReply || !reply->Get_string(hostKeyBlob) || !reply->Get_string(serverPublic) ||
        !reply->Get_string(signature) || (method->PublicIsMpint() && !MpintMagnitude(serverPublic)))
        return Fail(Failure::Protocol, "Malformed key exchange reply from the server");
    SSHBuffer sharedSecret;
    sharedSecret.SetSensitive(true);
    SSHBuffer prefix, exchangeHash;
    // The server signs a hash over the same fields, so the order must be kept: both
    // identifications, both KEXINIT payloads, client first each time, then the host key.
    // ComputeExchangeHash is given the public values and the secret in addition.
    prefix.AppendString(m_clientVersion);
    prefix.AppendString(m_serverVersion);
    prefix.AppendString(m_clientKexInit.View());
    prefix.AppendString(serverKexInitPayload.View());
    prefix.AppendString(hostKeyBlob);
    if (!method->Agree(serverPublic, sharedSecret) ||
        !method->ComputeExchangeHash(prefix, ourPublic.View(), serverPublic, sharedSecret, exchangeHash))
        return Fail(Failure::Protocol, "Key exchange failed");

    std::string blobType;
    Pkey hostKey = KeyCodec::ReadPublicBlob(hostKeyBlob, &blobType);
    // A valid signature shows that the server holds the private key and saw the same negotiation,
    // since the KEXINIT payloads are part of the hash. Whether the key is the expected one is a
    // separate question, asked below.
    if (!hostKey || !KeyCodec::Verify(hostKey.get(), n.hostKey, exchangeHash.View(), signature))
        return Fail(Failure::HostKey, "The server's host key signature is not valid");
    if (m_firstKex)
    {
        std::string fingerprint = Fingerprint(hostKeyBlob);
        Log("Server host key: " + blobType + " " + fingerprint);
        // Without a callback the key is refused, so a caller who forgets to pass one gets an error
        // and not an unchecked connection.
        if (!m_hostKeyCheck || !m_hostKeyCheck(blobType, hostKeyBlob, fingerprint))
            return Fail(Failure::HostKey, "The server's host key is not trusted: " + blobType + " " + fingerprint);
        // The first exchange hash is the session identifier for the whole connection. Rekeying
        // must leave it alone, because key derivation and the public key signature use it.
        m_sessionId = exchangeHash;
    }

    auto* newKeys = new SSHPacket(8);
    newKeys->Put_packet_type(kNewKeys);
    // NEWKEYS itself must still go out under the old keys. Send encodes it immediately, so the
    // outgoing keys may be replaced straight afterwards even if the bytes are still waiting in
    // m_out.
    if (!Send(newKeys))
        return false;
    const char* digest = method->DigestName();
    if (!m_packets.InstallKeys(true, true, n.cipherClientToServer, n.macClientToServer,
                               n.compressionClientToServer, 6, digest, sharedSecret, exchangeHash, m_sessionId))
        return Fail(Failure::Protocol, "Key derivation failed");
    // In strict mode the numbering starts again at zero with each change of keys, separately for
    // each direction and at that direction's NEWKEYS. A reset elsewhere would put the two sides'
    // counters out of step and break the next MAC.
    if (m_strict)
        m_packets.ResetSequenceOut();
    ReceivedPacket serverNewKeys;
    if (!ReadRaw(serverNewKeys))
        return false;
    if (serverNewKeys.Type() != kNewKeys)
        return Fail(Failure::Protocol, "The server did not finish the key exchange");
    // The incoming keys wait for the server's NEWKEYS, because everything up to and including that
    // packet is protected with the old ones.
    if (!m_packets.InstallKeys(false, false, n.cipherServerToClient, n.macServerToClient,
                               n.compressionServerToClient, 6, digest, sharedSecret, exchangeHash, m_sessionId))
        return Fail(Failure::Protocol, "Key derivation failed");
    if (m_strict)
        m_packets.ResetSequenceIn();
    // Cleared last, since ReadRaw refuses ignorable messages in strict mode for as long as this is
    // set, up to the server's NEWKEYS.
    m_firstKex = false;
    return true;
}

// A KEXINIT is answered with a complete exchange, and then the loop goes on to the message the
// caller wants. Callers should read through this method, as ReadRaw would hand them the KEXINIT.
bool ClientTransport::Receive(ReceivedPacket& packet)
{
    for (;;)
    {
        if (!ReadRaw(packet))
            return false;
        if (packet.Type() != kKexInit)
            return true;
        if (!RunKeyExchange(packet))
            return false;
    }
}

bool ClientTransport::Authenticate(const std::string& user, const std::vector<std::string>& methods,
                                   const std::string& password, const PrivateKey* key)
{
    std::vector<const PrivateKey*> keys;
    // A null key gives an empty list, with which the publickey method is skipped.
    if (key != nullptr)
        keys.push_back(key);
    return Authenticate(user, methods, password, keys);
}

ClientTransport::Signer ClientTransport::SignerOf(const PrivateKey& key)
{
    Signer signer;
    signer.blob = key.GetBlob();
    // The key is captured by reference, so it must outlive the signer. In the overloads here the
    // signers last only as long as the call.
    signer.sign = [&key](std::string_view algorithm, ByteView data, SSHBuffer& signatureBlob) {
        return key.Sign(algorithm, data, signatureBlob);
    };
    return signer;
}

bool ClientTransport::Authenticate(const std::string& user, const std::vector<std::string>& methods,
                                   const std::string& password, const std::vector<const PrivateKey*>& keys)
{
    std::vector<Signer> signers;
    for (const PrivateKey* key : keys)
        signers.push_back(SignerOf(*key));
    return Authenticate(user, methods, password, signers);
}

// The other overloads end here, with keys reduced to a public blob and a signing function. False
// means that the transport has failed and is closed, also when the server merely refused the user,
// so another attempt needs a new connection.
bool ClientTransport::Authenticate(const std::string& user, const std::vector<std::string>& methods,
                                   const std::string& password, const std::vector<Signer>& keys)
{
    auto* request = new SSHPacket(64);
    request->Put_packet_type(kServiceRequest);
    request->Put_string("ssh-userauth");
    ReceivedPacket accept;
    if (!Send(request) || !Receive(accept))
        return false;
    if (accept.Type() != kServiceAccept)
        return Fail(Failure::Protocol, "The server refused user authentication");
    std::vector<std::string> allowed;
    bool success = false;
    // The "none" request is normally refused, and the refusal lists the methods the server
    // accepts. A server that needs no authentication may accept it, and then the loop below ends
    // at once.
    if (!AuthenticateWith(user, "none", {}, nullptr, allowed, success))
        return false;
    for (const std::string& method : methods)
    {
        if (success)
            break;
        bool usable = (method == "password" && !password.empty()) || (method == "publickey" && !keys.empty());
        // The caller's order decides, and each refusal replaces the allowed list. With publickey
        // before password, the password is tried only if the last refusal still names it.
        if (!usable || std::find(allowed.begin(), allowed.end(), method) == allowed.end())
            continue;
        Log("Trying authentication method " + method);
        if (method == "password")
        {
            if (!AuthenticateWith(user, method, password, nullptr, allowed, success))
                return false;
            continue;
        }
        // Each key in turn, as long as the server still accepts the method.
        for (const Signer& key : keys)
        {
            if (success || std::find(allowed.begin(), allowed.end(), method) == allowed.end())
                break;
            if (!AuthenticateWith(user, method, password, &key, allowed, success))
                return false;
        }
    }
    if (!success)
        return Fail(Failure::Authentication, "Authentication failed for user " + user + " (the server accepts: " +
                                                 JoinNameList(allowed) + ")");
    Log("Authenticated as " + user);
    return true;
}

bool ClientTransport::AuthenticateWith(const std::string& user, const std::string& method,
                                       const std::string& password, const Signer* key,
                                       std::vector<std::string>& allowed, bool& success)
{
    auto* request = new SSHPacket(512);
    request->Put_packet_type(kUserauthRequest);
    request->Put_string(user);
    request->Put_string("ssh-connection");
    request->Put_string(method);
    if (method == "password")
    {
        // Marked before the password is written into the packet.
        request->SetSensitive(true);
        // False says that this is a login and not a change of password.
        request->Put_boolean(false);
        request->Put_string(password);
    }
    else if (method == "publickey")
    {
        WireReader blob(key->blob.View());
        std::string keyType;
        blob.GetString(keyType);
        std::vector<std::string> algorithms = SplitNameList(KeyCodec::SignatureAlgorithmsFor(keyType));
        if (algorithms.empty())
        {
            request->Release();
            return Fail(Failure::Authentication, "The key's type cannot sign: " + keyType);
        }
        const std::string& algorithm = algorithms.front();
        // True says that the signature is included, so the key is offered and proved in one
        // message without first asking whether the server would take it.
        request->Put_boolean(true);
        request->Put_string(algorithm);
        request->Put_packet(key->blob);
        // The signature covers the session identifier and the request as far as here (RFC 4252 section 7).
        SSHBuffer signedData;
        // The session identifier ties the signature to this connection, so it is of no use on
        // another one. The request's bytes are taken without the packet header, and the signature
        // may be appended only after they are copied.
        signedData.AppendString(m_sessionId.View());
        signedData.AppendBytes(request->GetPayloadPointer(), request->GetDataLength() - SSHPacket::kHeaderLength);
        SSHBuffer signature;
        if (!key->sign(algorithm, signedData.View(), signature))
        {
            request->Release();
            return Fail(Failure::Authentication, "The key could not sign the request");
        }
        request->Put_packet(signature);
    }
    return Send(request) && AwaitAuthenticationAnswer(allowed, success);
}

bool ClientTransport::AwaitAuthenticationAnswer(std::vector<std::string>& allowed, bool& success)
{
    for (;;)
    {
        ReceivedPacket answer;
        if (!Receive(answer))
            return false;
        switch (answer.Type())
        {
        case kUserauthBanner:
            // A banner is only text for the user and may come before the real answer, so the wait
            // goes on.
            continue;
        case kUserauthSuccess:
            success = true;
            // Set as soon as the success message is read, because Encode and Decode are told of
            // this state for every later packet and failures are classified by it.
            m_authenticated = true;
            return true;
        case kUserauthFailure:
        {
            std::string methods;
            bool partial = false;
            if (!answer->Get_string(methods) || !answer->Get_boolean(partial))
                return Fail(Failure::Protocol, "Malformed authentication answer from the server");
            // Replaces the list used by Authenticate to choose the next method. The call still
            // returns true: a refusal is an answer, and only success tells it apart from
            // acceptance.
            allowed = SplitNameList(methods);
            return true;
        }
        default:
            return Fail(Failure::Protocol, "Unexpected message during authentication");
        }
    }
}

void ClientTransport::Disconnect()
{
    // The farewell is sent only on a working connection and its result is ignored. Flush is needed
    // because nothing will be read afterwards that would push the packet out before the socket
    // closes.
    if (m_failure == Failure::None)
    {
        auto* packet = new SSHPacket(64);
        packet->Put_packet_type(kDisconnect);
        packet->Put_uint32(kByApplication);
        packet->Put_string("done");
        packet->Put_string(std::string_view());
        if (Send(packet))
            Flush();
    }
    m_socket->Close();
}
}
