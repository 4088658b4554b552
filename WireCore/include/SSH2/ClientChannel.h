#pragma once
// One channel of a client connection, used in blocking fashion: opened as a "session", given a subsystem, then a
// byte stream in both directions under the peer's window and maximum packet, with our own window granted back as
// the caller takes the data.

#include "SSH2/ClientTransport.h"

#include <cstdint>
#include <string>

namespace SSH2
{
class ClientChannel
{
public:
    explicit ClientChannel(ClientTransport& transport) : m_transport(transport) {}

    // Opens a "session" channel and starts the subsystem on it; false with GetErrorText telling why.
    bool OpenSubsystem(const std::string& subsystem);
    // Sends every byte, waiting for window as needed.
    bool Write(const std::uint8_t* data, std::size_t length);
    // Waits until data is there, then moves what has arrived into out (appended); false when the channel or the
    // connection ended.
    bool Read(SSHBuffer& out);
    // EOF and CLOSE, and waits for the peer's CLOSE.
    void Close();

    const std::string& GetErrorText() const { return m_errorText; }

private:
    // Reads and handles one connection message.
    bool Pump();
    bool Fail(const std::string& text);
    // Answers a global or channel request of the server that wants a reply with a failure.
    bool RefuseRequest(ReceivedPacket& packet, bool forChannel);

    ClientTransport& m_transport;
    static constexpr std::uint32_t kLocalChannel = 0;
    std::uint32_t m_remoteChannel = 0;
    std::uint32_t m_remoteWindow = 0;
    std::uint32_t m_remoteMaxPacket = 0;
    std::uint32_t m_localWindow = 0;
    std::uint32_t m_consumedSinceGrant = 0;
    bool m_open = false;
    bool m_opened = false;
    bool m_closed = false;
    int m_pendingReplies = 0;
    bool m_lastReplySuccess = false;
    SSHBuffer m_incoming;
    std::string m_errorText;
};
}
