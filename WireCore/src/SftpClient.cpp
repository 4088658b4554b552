/*
 * Runs the client side of SFTP version 3 over an SSH channel, enough to look up, write and remove
 * remote files. Start must come first, since it opens the subsystem and settles the version. Most
 * calls build a request with NewRequest and pass it through Exchange, which sends it and takes the
 * next reply; WriteAll instead keeps many writes unanswered and matches replies by id. Incoming
 * bytes gather in m_input, from which ReadReply cuts one message at a time. Errors end in Fail,
 * which keeps the first one for the caller.
 */
#include "SSH2/SftpClient.h"

#include "SSH2/WireReader.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <vector>

namespace SSH2
{
namespace
{
enum SftpType : BYTE
{
    kInit = 1,
    kVersion = 2,
    kOpen = 3,
    kClose = 4,
    kWrite = 6,
    kRemove = 13,
    kStat = 17,
    kStatus = 101,
    kHandle = 102,
    kAttrs = 105,
};

constexpr std::uint32_t kNoSuchFile = 2;
constexpr std::uint32_t kOpenWrite = 0x02;
constexpr std::uint32_t kOpenCreate = 0x08;
constexpr std::uint32_t kOpenTruncate = 0x10;
// The attribute flags tell which fields follow in an attributes reply; a field whose bit is clear
// takes no bytes at all.
constexpr std::uint32_t kAttrSize = 0x01;
constexpr std::uint32_t kAttrUidGid = 0x02;
constexpr std::uint32_t kAttrPermissions = 0x04;
constexpr std::uint32_t kDirectoryType = 0040000;
constexpr std::uint32_t kFileTypeMask = 0170000;

// OpenSSH's server takes writes of up to 256 KiB; 32 KiB pieces keep each within one channel packet.
constexpr std::size_t kWriteLength = 32 * 1024;
// With 32 KiB pieces this bounds the unanswered data to 64 * 32 KiB = 2 MiB.
constexpr std::size_t kWritesInFlight = 64;
// A reply larger than this is not an SFTP version 3 answer to anything we ask.
constexpr std::uint32_t kMaxReply = 256 * 1024;
}

// The first failure wins, so an error met while cleaning up cannot hide its cause. It returns
// false so that callers can fail and return in one statement.
bool SftpClient::Fail(Failure failure, const std::string& text, DWORD status)
{
    if (m_failure == Failure::None)
    {
        m_failure = failure;
        m_errorText = text;
        m_status = status;
    }
    return false;
}

SSHBuffer SftpClient::NewRequest(BYTE type, std::uint32_t& id)
{
    id = m_nextId++;
    SSHBuffer request;
    // Holds the place of the length, which SendRequest fills in once the body is complete.
    request.AppendUint32(0);
    request.AppendByte(type);
    request.AppendUint32(id);
    return request;
}

bool SftpClient::SendRequest(SSHBuffer& request)
{
    // The length does not count its own four bytes: a close request with a 4-byte handle is 17
    // bytes long and stores 13.
    SSHBuffer::StoreUint32(request.GetWritablePointer(), static_cast<std::uint32_t>(request.GetDataLength() - 4));
    if (!m_channel.Write(request.GetDataPointer(), request.GetDataLength()))
        return Fail(Failure::Connection, m_channel.GetErrorText());
    return true;
}

// Blocks until one whole reply has arrived. The reader looks into m_reply, which the next call
// overwrites, so a caller must be done with one reply before asking for another.
bool SftpClient::ReadReply(BYTE& type, std::uint32_t& id, WireReader& reader)
{
    for (;;)
    {
        std::size_t available = m_input.GetDataLength() - m_inputPos;
        if (available >= 4)
        {
            std::uint32_t length = SSHBuffer::LoadUint32(m_input.GetDataPointer() + m_inputPos);
            // Five bytes are the least a reply can hold: the type and a 32-bit id, or the version
            // number in its place. Checking before the body arrives keeps a bad length from making
            // the loop gather data without end.
            if (length < 5 || length > kMaxReply)
                return Fail(Failure::Connection, "Malformed SFTP reply from the server");
            if (available >= 4 + std::size_t(length))
            {
                m_reply.Assign(ByteView(m_input.GetDataPointer() + m_inputPos + 4, length));
                m_inputPos += 4 + length;
                reader = WireReader(m_reply.View());
                reader.GetByte(type);
                id = 0;
                // The version reply carries no id; its number stays unread for Start.
                if (type != kVersion && !reader.GetUint32(id))
                    return Fail(Failure::Connection, "Malformed SFTP reply from the server");
                return true;
            }
        }
        // Reached only when no whole reply is left. The partial one moves to the front so that
        // m_input does not grow with each reply already consumed.
        if (m_inputPos != 0)
        {
            std::size_t rest = m_input.GetDataLength() - m_inputPos;
            std::memmove(m_input.GetWritablePointer(), m_input.GetDataPointer() + m_inputPos, rest);
            m_input.Resize(rest);
            m_inputPos = 0;
        }
        if (!m_channel.Read(m_input))
            return Fail(Failure::Connection, m_channel.GetErrorText());
    }
}

bool SftpClient::CheckStatus(WireReader& reader, const char* what)
{
    std::uint32_t code = 0;
    std::string message;
    if (!reader.GetUint32(code))
        return Fail(Failure::Connection, "Malformed SFTP status from the server");
    if (code == 0)
        return true;
    // The result is ignored on purpose: with no readable text the message falls back to the
    // number, such as "status 4".
    reader.GetString(message);
    return Fail(Failure::Server,
                std::string(what) + " failed: " + (message.empty() ? "status " + std::to_string(code) : message),
                code);
}

// Usable only while no write is pending, because the very next reply must carry this request's id.
bool SftpClient::Exchange(SSHBuffer& request, std::uint32_t id, BYTE& type, WireReader& reader)
{
    std::uint32_t replyId = 0;
    if (!SendRequest(request) || !ReadReply(type, replyId, reader))
        return false;
    if (replyId != id)
        return Fail(Failure::Connection, "Unexpected SFTP reply from the server");
    return true;
}

bool SftpClient::ExpectStatus(SSHBuffer& request, std::uint32_t id, const char* what)
{
    BYTE type = 0;
    WireReader reader;
    if (!Exchange(request, id, type, reader))
        return false;
    if (type != kStatus)
        return Fail(Failure::Connection, "Unexpected SFTP reply from the server");
    return CheckStatus(reader, what);
}

bool SftpClient::Start()
{
    if (!m_channel.OpenSubsystem("sftp"))
        return Fail(Failure::Connection, m_channel.GetErrorText());
    SSHBuffer init;
    init.AppendUint32(0);
    init.AppendByte(kInit);
    // The version stands where other requests have their id, so this message is not built by
    // NewRequest.
    init.AppendUint32(3);
    BYTE type = 0;
    std::uint32_t ignored = 0;
    WireReader reader;
    if (!SendRequest(init) || !ReadReply(type, ignored, reader))
        return false;
    std::uint32_t version = 0;
    if (type != kVersion || !reader.GetUint32(version) || version < 3)
        return Fail(Failure::Connection, "The server does not speak SFTP version 3");
    return true;
}

// A missing path is a successful answer with exists false; the call returns false only when the
// lookup itself failed.
bool SftpClient::Stat(const std::string& path, bool& exists, bool& isDirectory)
{
    exists = isDirectory = false;
    std::uint32_t id = 0;
    SSHBuffer request = NewRequest(kStat, id);
    request.AppendString(path);
    BYTE type = 0;
    WireReader reader;
    if (!Exchange(request, id, type, reader))
        return false;
    if (type == kStatus)
    {
        std::uint32_t code = 0;
        std::size_t at = reader.Position();
        if (reader.GetUint32(code) && code == kNoSuchFile)
            return true;
        // CheckStatus reads the code itself, so the reader goes back to where it stood.
        reader.SetPosition(at);
        // A status that says OK answers no STAT.
        return CheckStatus(reader, ("Looking up " + path).c_str()) &&
               Fail(Failure::Connection, "Unexpected SFTP reply from the server");
    }
    std::uint32_t flags = 0, permissions = 0;
    std::uint64_t ignored64 = 0;
    std::uint32_t ignored32 = 0;
    bool ok = type == kAttrs && reader.GetUint32(flags);
    // Fields come in a fixed order, so size and owner must be read past to reach the permissions.
    // What follows them is left unread.
    if (ok && (flags & kAttrSize) != 0)
        ok = reader.GetUint64(ignored64);
    if (ok && (flags & kAttrUidGid) != 0)
        ok = reader.GetUint32(ignored32) && reader.GetUint32(ignored32);
    if (ok && (flags & kAttrPermissions) != 0)
        ok = reader.GetUint32(permissions);
    if (!ok)
        return Fail(Failure::Connection, "Malformed SFTP attributes from the server");
    exists = true;
    // The type sits in the high mode bits: 0040755 & 0170000 gives 0040000, a directory. If the
    // server sends no permissions, the path is reported as existing but not as a directory.
    isDirectory = (flags & kAttrPermissions) != 0 && (permissions & kFileTypeMask) == kDirectoryType;
    return true;
}

bool SftpClient::OpenForWriting(const std::string& path, std::string& handle)
{
    std::uint32_t id = 0;
    SSHBuffer request = NewRequest(kOpen, id);
    request.AppendString(path);
    request.AppendUint32(kOpenWrite | kOpenCreate | kOpenTruncate);
    // Empty attribute flags: the server chooses the mode of a new file.
    request.AppendUint32(0);
    BYTE type = 0;
    WireReader reader;
    if (!Exchange(request, id, type, reader))
        return false;
    if (type == kStatus)
        return CheckStatus(reader, ("Opening " + path).c_str()) &&
               Fail(Failure::Connection, "Unexpected SFTP reply from the server");
    if (type != kHandle || !reader.GetString(handle))
        return Fail(Failure::Connection, "Malformed SFTP handle from the server");
    return true;
}

bool SftpClient::AwaitWrite(std::deque<PendingWrite>& pending, std::uint64_t& written)
{
    // Replies may come in any order (draft-ietf-secsh-filexfer-02 section 6).
    BYTE type = 0;
    std::uint32_t id = 0;
    WireReader reader;
    if (!ReadReply(type, id, reader))
        return false;
    auto match = std::find_if(pending.begin(), pending.end(), [id](const PendingWrite& p) { return p.id == id; });
    if (type != kStatus || match == pending.end())
        return Fail(Failure::Connection, "Unexpected SFTP reply from the server");
    std::size_t length = match->length;
    // The entry goes before the status is checked, since a refused write has been answered too and
    // must not be awaited again.
    pending.erase(match);
    if (!CheckStatus(reader, "Writing"))
        return false;
    written += length;
    return true;
}

// Fills the window with writes, then takes one reply for each further round, so sending does not
// wait a round trip per piece. A 100 KiB source read in full pieces goes out at offsets 0, 32768,
// 65536 and 98304. On return, written counts only the bytes the server acknowledged.
bool SftpClient::WriteAll(const std::string& handle, const Source& source, std::uint64_t& written)
{
    std::deque<PendingWrite> pending;
    std::uint64_t offset = 0;
    written = 0;
    bool atEnd = false;
    std::vector<std::uint8_t> piece(kWriteLength);
    while (!atEnd || !pending.empty())
    {
        while (!atEnd && pending.size() < kWritesInFlight)
        {
            std::size_t produced = 0;
            DWORD error = source(piece.data(), piece.size(), produced);
            if (error != 0)
            {
                // Recorded before the drain below, so that a failing reply there does not replace
                // the source's error.
                Fail(Failure::Source, "Reading the source failed", error);
                // The writes already sent are answered before the handle can be closed.
                while (!pending.empty() && AwaitWrite(pending, written))
                {
                }
                return false;
            }
            // Zero bytes mean the end of the source. A short piece does not, as the offset
            // advances by what was produced.
            if (produced == 0)
            {
                atEnd = true;
                break;
            }
            std::uint32_t id = 0;
            SSHBuffer request = NewRequest(kWrite, id);
            request.AppendString(handle);
            request.AppendUint64(offset);
            request.AppendString(ByteView(piece.data(), produced));
            if (!SendRequest(request))
                return false;
            pending.push_back({id, produced});
            offset += produced;
        }
        if (!pending.empty() && !AwaitWrite(pending, written))
            return false;
    }
    return true;
}

bool SftpClient::CloseHandle(const std::string& handle)
{
    std::uint32_t id = 0;
    SSHBuffer request = NewRequest(kClose, id);
    request.AppendString(handle);
    return ExpectStatus(request, id, "Closing");
}

bool SftpClient::Remove(const std::string& path)
{
    std::uint32_t id = 0;
    SSHBuffer request = NewRequest(kRemove, id);
    request.AppendString(path);
    return ExpectStatus(request, id, ("Removing " + path).c_str());
}
}
