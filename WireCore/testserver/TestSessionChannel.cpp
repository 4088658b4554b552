#include "TestSessionChannel.h"

#include "SSH2/IPacketPump.h"
#include "SSH2/SSHPacket.h"
#include "TestServer.h"
#include "TestSftpSubsystem.h"
#include "Win32/Interlocked.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <stdexcept>
#include <thread>

namespace
{
constexpr DWORD kWindow = 4 * 1024 * 1024;
// What cat may hold of its input while the client does not take the output.
constexpr DWORD kCatWindow = 1024 * 1024;

// "NAME N" with N a whole decimal number that fits the value; anything else is not this command.
template <class Number>
bool ParseNumberCommand(const std::string& command, std::string_view name, Number& value)
{
    if (command.size() <= name.size() + 1 || !command.starts_with(name) || command[name.size()] != ' ')
        return false;
    const char* first = command.data() + name.size() + 1;
    const char* last = command.data() + command.size();
    auto [end, error] = std::from_chars(first, last, value);
    return error == std::errc() && end == last;
}

std::string ReadFirstLine(USHORT port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string line;
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
    {
        timeval timeout{10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        char c = 0;
        while (recv(fd, &c, 1, 0) == 1 && c != '\n')
            if (c != '\r')
                line += c;
    }
    if (fd >= 0)
        close(fd);
    return line.empty() ? std::string("no answer") : line;
}
}

SSH2::IChannelSink* TestSessionChannel::Create(SSH2::ITransportSink*, SSH2::IPacketPump* pump,
                                               SSH2::IChannel* channel)
{
    return new TestSessionChannel(pump, channel);
}

TestSessionChannel::TestSessionChannel(SSH2::IPacketPump* pump, SSH2::IChannel* channel)
    : m_pump(pump), m_channel(channel)
{
    m_channel->AddRef();
}

TestSessionChannel::~TestSessionChannel()
{
    m_channel->Release();
}

ULONG TestSessionChannel::AddRef()
{
    return static_cast<ULONG>(InterlockedIncrement(&m_refs));
}

ULONG TestSessionChannel::Release()
{
    LONG refs = InterlockedDecrement(&m_refs);
    if (refs == 0)
        delete this;
    return static_cast<ULONG>(refs);
}

void TestSessionChannel::OnOpen()
{
    // Like the server's own session channel: the client starts with no window until a program runs.
    DWORD maxPacket = TestServer::ChannelMaxPacket();
    m_channel->SetWindowAndPacket(0, maxPacket != 0 ? maxPacket : 32768);
}

void TestSessionChannel::OnRequest(const char* name, bool wantReply, SSH2::SSHPacket* packet)
{
    std::string request(name);
    if (request == "subsystem")
    {
        std::string subsystem;
        packet->Get_string(subsystem);
        if (subsystem != "sftp")
        {
            m_channel->ReplyFailure(wantReply);
            return;
        }
        m_channel->AdjustWindow(kWindow);
        TestSftpSubsystem::Start(m_pump, m_channel, wantReply);
        return;
    }
    if (request != "exec")
    {
        m_channel->ReplyFailure(wantReply);
        return;
    }
    std::string command;
    packet->Get_string(command);
    m_channel->ReplySuccess(wantReply);
    m_channel->AdjustWindow(command == "cat" ? kCatWindow : kWindow);
    if (command.starts_with("echo"))
    {
        std::string text = command.size() > 5 ? command.substr(5) + "\n" : "\n";
        std::lock_guard guard(m_lock);
        m_pending = text;
        m_eof = true;
        Flush();
    }
    else if (command == "cat")
        m_mode = Mode::Cat;
    else if (command == "discard")
        m_mode = Mode::Discard;
    else if (command == "channels")
    {
        // The types of the connection's open channels, as the server's session lists them.
        std::string text;
        SSH2::ChannelIterator next(m_pump->GetConnectionService());
        SSH2::IChannel* channel = nullptr;
        while (next(&channel))
            if (SSH2::IChannelSink* sink = channel->GetSink())
            {
                text += sink->GetChannelType() + "\n";
                sink->Release();
            }
        std::lock_guard guard(m_lock);
        m_pending = text;
        m_eof = true;
        Flush();
    }
    else if (command == "connect-forwarded")
    {
        // From another thread, as a program would: connect to this connection's remote forward and print the
        // first line that comes back.
        AddRef();
        m_mode = Mode::Background;
        std::thread([this] {
            std::string line = ReadFirstLine(TestServer::LastForwardPort());
            {
                std::lock_guard guard(m_lock);
                m_mode = Mode::None;
                m_pending = line + "\n";
                m_eof = true;
                Flush();
            }
            Release();
        }).detach();
    }
    else if (command == "fault")
        throw std::runtime_error("the test command failed on purpose");
    else if (DWORD status = 0; ParseNumberCommand(command, "exit", status))
        Exit(status);
    else if (ParseNumberCommand(command, "generate", m_toGenerate))
    {
        std::lock_guard guard(m_lock);
        m_mode = Mode::Generate;
        Generate();
    }
    else
    {
        std::lock_guard guard(m_lock);
        m_pending = "unknown command\n";
        m_eof = true;
        Flush();
    }
}

void TestSessionChannel::OnData(const BYTE* data, DWORD length, ULONG_PTR)
{
    std::lock_guard guard(m_lock);
    if (m_mode == Mode::Discard)
    {
        m_count += length;
        m_consumed += length;
        if (m_consumed >= kWindow / 2)
        {
            m_channel->AdjustWindow(m_consumed);
            m_consumed = 0;
        }
        return;
    }
    if (m_mode != Mode::Cat)
        return;
    m_pending.append(reinterpret_cast<const char*>(data), length);
    Flush();
}

void TestSessionChannel::OnWindowAdjust()
{
    std::lock_guard guard(m_lock);
    if (m_mode == Mode::Generate)
        Generate();
    else
        Flush();
}

// Makes output only while the channel takes it whole; what it does not take waits for OnWindowAdjust.
void TestSessionChannel::Generate()
{
    static const std::string kBlock(64 * 1024, 'g');
    while (m_toGenerate != 0)
    {
        DWORD length = static_cast<DWORD>(std::min<unsigned long long>(m_toGenerate, kBlock.size()));
        DWORD sent = m_channel->Send(kBlock.data(), length);
        m_toGenerate -= sent;
        if (sent < length)
            return;
    }
    Exit(0);
}

void TestSessionChannel::OnEof()
{
    std::lock_guard guard(m_lock);
    m_eof = true;
    if (m_mode == Mode::Discard)
        m_pending = std::to_string(m_count) + "\n";
    if (m_mode != Mode::Background && m_mode != Mode::Generate)
        Flush();
}

// Sends what the client's window takes; grants our window back as the echoed bytes leave, so cat's input never
// outruns its output by more than one window.
void TestSessionChannel::Flush()
{
    if (!m_pending.empty())
    {
        DWORD sent = m_channel->Send(m_pending.data(), static_cast<DWORD>(m_pending.size()));
        m_pending.erase(0, sent);
        if (m_mode == Mode::Cat)
        {
            m_consumed += sent;
            if (m_consumed >= kCatWindow / 4)
            {
                m_channel->AdjustWindow(m_consumed);
                m_consumed = 0;
            }
        }
    }
    if (m_pending.empty() && m_eof)
        Exit(0);
}

void TestSessionChannel::Exit(DWORD status)
{
    if (m_exited)
        return;
    m_exited = true;
    auto* packet = new SSH2::SSHPacket(128, false);
    packet->Put_packet_type(98);
    packet->Put_uint32(m_channel->GetRemoteChannelId());
    packet->Put_string("exit-status");
    packet->Put_boolean(false);
    packet->Put_uint32(status);
    m_pump->SendPacket(packet);
    m_channel->SendEof();
    m_channel->Close(0);
}

void TestSessionChannel::OnClose(DWORD)
{
}
