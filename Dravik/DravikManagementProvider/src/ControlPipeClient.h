#pragma once
// The client side of the servers' control pipes: one request per connection, length-framed, with one time limit
// for the whole request and a bound on what a reply may announce.

#include "Core/VUnicodeString.h"

#include <string>
#include <vector>

// Opcodes of the requests.
inline constexpr unsigned char kGetSession = 1;
inline constexpr unsigned char kListSessions = 2;
inline constexpr unsigned char kDisconnectSession = 3;
inline constexpr unsigned char kStatusReply = 0x80;
inline constexpr unsigned char kSessionListReply = 0x81;

// The writes and reads of one request together wait at most this long; a reply may not announce more than the
// bound.
inline constexpr unsigned kControlPipeTimeoutMs = 5000;
inline constexpr size_t kMaxControlPipeReply = 16u * 1024 * 1024;

// A service name that names a pipe and nothing else: letters, digits, ".", "_" and "-", not "." or "..".
bool IsValidServiceName(const VUnicodeString& serviceName);

// The request body (opcode, then the number for opcodes 1 and 3).
std::string ControlPipeRequest(unsigned char opcode, unsigned long sessionId = 0);

// Sends the request to the server's pipe and reads one reply (its body, after the length word). False when the
// name is not a service name, the pipe does not open, its server runs as neither root nor the account the service
// is installed to run as, or no complete reply arrives within the time limits.
bool SendControlPipeRequest(const VUnicodeString& serviceName, const std::string& request, std::string& reply);

// The replies of every server listed under the product's "ControlPipeServers", in the registry's order; servers
// that do not answer are skipped. False when none answered.
bool QueryControlPipes(const std::string& request, std::vector<std::string>& replies);

// Reads the big-endian fields of a reply body.
class ReplyReader
{
public:
    explicit ReplyReader(const std::string& body) : m_body(body) {}

    bool Byte(unsigned char& value);
    bool UInt32(unsigned long& value);
    bool UInt64(unsigned long long& value);
    // A uint32 byte count, then the bytes.
    bool Bytes(std::string& value);
    bool AtEnd() const { return m_at == m_body.size(); }

private:
    const std::string& m_body;
    size_t m_at = 0;
};
