#pragma once
// An SFTP version 3 client over the "sftp" subsystem of a client connection: what an upload needs (stat, open
// for writing, pipelined writes, close, remove), one request or a window of write requests at a time.

#include "SSH2/ClientChannel.h"
#include "SSH2/WireReader.h"

#include "Win32/Types.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

namespace SSH2
{
class SftpClient
{
public:
    enum class Failure
    {
        None,
        Connection, // the channel or the connection failed, or the server broke the protocol
        Server,     // the server answered a request with an error status
        Source,     // the caller's data source failed
    };

    // Fills up to length bytes at data; 0 bytes at the end. A non-zero result is the source's error.
    using Source = std::function<DWORD(std::uint8_t* data, std::size_t length, std::size_t& produced)>;

    explicit SftpClient(ClientTransport& transport) : m_channel(transport) {}

    // Opens the subsystem and agrees on version 3.
    bool Start();
    // Whether the path exists and is a folder; a path that does not exist is no failure.
    bool Stat(const std::string& path, bool& exists, bool& isDirectory);
    // Creates or truncates the file for writing.
    bool OpenForWriting(const std::string& path, std::string& handle);
    // Writes everything the source gives from offset 0, with up to a window of requests in flight; written
    // counts the bytes the server confirmed.
    bool WriteAll(const std::string& handle, const Source& source, std::uint64_t& written);
    bool CloseHandle(const std::string& handle);
    bool Remove(const std::string& path);
    // Ends the subsystem's channel.
    void Finish() { m_channel.Close(); }

    Failure GetFailure() const { return m_failure; }
    // The server's SSH_FX_* status for Failure::Server, the source's error for Failure::Source, else 0.
    DWORD GetStatus() const { return m_status; }
    const std::string& GetErrorText() const { return m_errorText; }

private:
    bool Fail(Failure failure, const std::string& text, DWORD status = 0);
    bool SendRequest(SSHBuffer& request);
    // The next whole reply; its type and id read, the rest at the read position of reader.
    bool ReadReply(BYTE& type, std::uint32_t& id, WireReader& reader);
    // Sends the request and reads its reply, which must answer the id.
    bool Exchange(SSHBuffer& request, std::uint32_t id, BYTE& type, WireReader& reader);
    // The same for a request answered by a STATUS: true when it says OK.
    bool ExpectStatus(SSHBuffer& request, std::uint32_t id, const char* what);
    bool CheckStatus(WireReader& reader, const char* what);
    struct PendingWrite
    {
        std::uint32_t id;
        std::size_t length;
    };
    // Reads the reply to one of the writes in flight and takes it off the list.
    bool AwaitWrite(std::deque<PendingWrite>& pending, std::uint64_t& written);
    // A request of the type with the next id (given in id); its length is filled in when it is sent.
    SSHBuffer NewRequest(BYTE type, std::uint32_t& id);

    ClientChannel m_channel;
    std::uint32_t m_nextId = 1;
    SSHBuffer m_input;
    std::size_t m_inputPos = 0;
    SSHBuffer m_reply;
    Failure m_failure = Failure::None;
    DWORD m_status = 0;
    std::string m_errorText;
};
}
