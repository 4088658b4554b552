#pragma once
// The client side of an authentication agent: the keys it holds and signatures by them, over the agent's Unix
// socket (the one SSH_AUTH_SOCK names), in the agent's own framed messages. The private keys never leave the
// agent.

#include "SSH2/SSHBuffer.h"

#include <string>
#include <string_view>
#include <vector>

namespace SSH2
{
class AgentClient
{
public:
    struct Identity
    {
        SSHBuffer blob;
        std::string comment;
    };

    // timeoutMilliseconds bounds each answer of the agent.
    explicit AgentClient(unsigned timeoutMilliseconds) : m_timeout(timeoutMilliseconds) {}
    ~AgentClient();
    AgentClient(const AgentClient&) = delete;
    AgentClient& operator=(const AgentClient&) = delete;

    // Connects to the socket at the path; false when there is none or it does not answer.
    bool Connect(const std::string& path);
    // The keys the agent holds, in its order.
    bool ListIdentities(std::vector<Identity>& identities);
    // The signature blob of the key over data with the algorithm ("rsa-sha2-256" and "rsa-sha2-512" are asked for
    // with their flags; other algorithms are the key's own).
    bool Sign(ByteView keyBlob, std::string_view algorithm, ByteView data, SSHBuffer& signatureBlob);

private:
    // One request and its answer (without the length in front).
    bool Call(const SSHBuffer& request, SSHBuffer& answer);

    unsigned m_timeout;
    int m_socket = -1;
};
}
