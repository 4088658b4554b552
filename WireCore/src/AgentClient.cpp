/*
 * Speaks the SSH agent protocol over a Unix-domain socket, to list the agent's keys and to have it
 * sign data. Connect has to succeed first. ListIdentities and Sign then each build a request, pass
 * it to Call and parse the answer with a WireReader. Call does the framing and allows one request
 * and one answer at a time. A refusal, a timeout and a malformed answer all come back as a plain
 * false.
 */
#include "SSH2/AgentClient.h"

#include "SSH2/WireReader.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace SSH2
{
namespace
{
constexpr std::uint8_t kFailure = 5;
constexpr std::uint8_t kRequestIdentities = 11;
constexpr std::uint8_t kIdentitiesAnswer = 12;
constexpr std::uint8_t kSignRequest = 13;
constexpr std::uint8_t kSignResponse = 14;
// These two are flag bits for the last field of a sign request, not message numbers like those
// above.
constexpr std::uint32_t kRsaSha256 = 2;
constexpr std::uint32_t kRsaSha512 = 4;
// More than any agent's answer needs (a few hundred keys); a longer length is a broken agent.
constexpr std::uint32_t kMaxAnswer = 256 * 1024;

using Clock = std::chrono::steady_clock;

// Waits for the socket until the deadline; false when it passed or the wait failed.
bool WaitFor(int socket, short events, Clock::time_point deadline)
{
    // A signal that interrupts poll leads to another pass with the time left worked out afresh, so
    // signals cannot stretch the wait.
    for (;;)
    {
        // The cast drops fractions, so less than a whole millisecond left counts as passed.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd entry{socket, events, 0};
        const int ready = poll(&entry, 1, static_cast<int>(left));
        // An error or a hang-up on the socket also makes poll answer above 0; the send or recv
        // that follows then reports it.
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}
}

AgentClient::~AgentClient()
{
    if (m_socket >= 0)
        close(m_socket);
}

bool AgentClient::Connect(const std::string& path)
{
    sockaddr_un address{};
    // A path as long as sun_path is refused because the terminating zero needs a byte; the zeroed
    // address supplies it.
    if (path.empty() || path.size() >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    m_socket = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_socket < 0)
        return false;
    if (connect(m_socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    {
        close(m_socket);
        // Back to -1, so that Call refuses to run and the destructor does not close the same
        // descriptor number a second time.
        m_socket = -1;
        return false;
    }
    return true;
}

bool AgentClient::Call(const SSHBuffer& request, SSHBuffer& answer)
{
    if (m_socket < 0)
        return false;
    // One deadline covers sending and receiving together; a slow send leaves less time for the
    // answer.
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(m_timeout);
    SSHBuffer framed;
    // The frame is a uint32 length before the message, the same form as an SSH string: a one-byte
    // identities request goes out as 00 00 00 01 0B.
    framed.AppendString(request.View());
    for (std::size_t sent = 0; sent < framed.GetDataLength();)
    {
        if (!WaitFor(m_socket, POLLOUT, deadline))
            return false;
        // MSG_NOSIGNAL turns a write to an agent that has gone into an error instead of a SIGPIPE,
        // which would by default end the process.
        const ssize_t wrote =
            send(m_socket, framed.GetDataPointer() + sent, framed.GetDataLength() - sent, MSG_NOSIGNAL);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        sent += static_cast<std::size_t>(wrote);
    }
    std::uint8_t header[4];
    std::size_t have = 0;
    std::size_t want = sizeof header;
    std::uint8_t* into = header;
    // Two passes through the same read loop: first the 4 header bytes, then, with into and want
    // switched over, as many body bytes as the header named.
    for (bool body = false;;)
    {
        while (have < want)
        {
            if (!WaitFor(m_socket, POLLIN, deadline))
                return false;
            const ssize_t got = recv(m_socket, into + have, want - have, 0);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return false;
            have += static_cast<std::size_t>(got);
        }
        if (body)
            return true;
        const std::uint32_t length = SSHBuffer::LoadUint32(header);
        // Checked before the buffer is sized, so a bogus length cannot cause a huge allocation.
        // Zero is refused since an answer has at least its type byte.
        if (length == 0 || length > kMaxAnswer)
            return false;
        answer.Resize(length);
        into = answer.GetWritablePointer();
        have = 0;
        want = length;
        body = true;
    }
}

bool AgentClient::ListIdentities(std::vector<Identity>& identities)
{
    SSHBuffer request;
    request.AppendByte(kRequestIdentities);
    SSHBuffer answer;
    if (!Call(request, answer))
        return false;
    WireReader reader(answer.View());
    std::uint8_t type = 0;
    std::uint32_t count = 0;
    if (!reader.GetByte(type) || type != kIdentitiesAnswer || !reader.GetUint32(count))
        return false;
    // Cleared only once the answer's head is valid. A truncated entry further on returns false
    // with the entries before it already in the list.
    identities.clear();
    for (std::uint32_t i = 0; i < count; ++i)
    {
        ByteView blob;
        Identity identity;
        if (!reader.GetString(blob) || !reader.GetString(identity.comment))
            return false;
        identity.blob.Assign(blob);
        identities.push_back(std::move(identity));
    }
    return true;
}

bool AgentClient::Sign(ByteView keyBlob, std::string_view algorithm, ByteView data, SSHBuffer& signatureBlob)
{
    SSHBuffer request;
    request.AppendByte(kSignRequest);
    request.AppendString(keyBlob);
    request.AppendString(data);
    // Only the two RSA SHA-2 names need a flag; any other algorithm, such as ssh-ed25519, sends 0.
    request.AppendUint32(algorithm == "rsa-sha2-256"   ? kRsaSha256
                         : algorithm == "rsa-sha2-512" ? kRsaSha512
                                                       : 0);
    SSHBuffer answer;
    if (!Call(request, answer))
        return false;
    WireReader reader(answer.View());
    std::uint8_t type = kFailure;
    ByteView signature;
    if (!reader.GetByte(type) || type != kSignResponse || !reader.GetString(signature))
        return false;
    // The agent signs with what the flags asked for; a signature of another algorithm would only be refused.
    WireReader inner(signature);
    // A signature blob opens with its algorithm's name. An agent that ignores the flags and
    // answers ssh-rsa to rsa-sha2-512 fails here, with signatureBlob untouched.
    std::string signedWith;
    if (!inner.GetString(signedWith) || signedWith != algorithm)
        return false;
    signatureBlob.Assign(signature);
    return true;
}
}
