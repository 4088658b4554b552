#include "TestSftpSubsystem.h"

#include "IO/VPacket.h"
#include "SSH2/SSHPacket.h"
#include "Win32/Interlocked.h"

namespace
{
enum : BYTE
{
    kInit = 1,
    kVersion = 2,
    kOpen = 3,
    kClose = 4,
    kWrite = 6,
    kRealPath = 16,
    kStatus = 101,
    kHandle = 102,
    kName = 104,
};

void PutString(VPacket* packet, const std::string& text)
{
    packet->PutBytes(reinterpret_cast<const BYTE*>(text.data()), static_cast<DWORD>(text.size()), PacketLength32);
}
}

void TestSftpSubsystem::Start(SSH2::IPacketPump* pump, SSH2::IChannel* channel, bool wantReply)
{
    SSH2::IChannelSink* previous = channel->GetSink();
    SSH2::IPacketChannel* packetChannel = SSH2::CreatePacketChannel(pump, channel);
    auto* subsystem = new TestSftpSubsystem(packetChannel, previous);
    packetChannel->SetSink(subsystem);
    packetChannel->EnableStreaming(29);
    packetChannel->ReplySuccess(wantReply);
    subsystem->Release();
    packetChannel->Release();
    if (previous != nullptr)
        previous->Release();
}

TestSftpSubsystem::TestSftpSubsystem(SSH2::IPacketChannel* channel, SSH2::IChannelSink* previous)
    : m_channel(channel), m_previous(previous)
{
    m_channel->AddRef();
    if (m_previous != nullptr)
        m_previous->AddRef();
}

TestSftpSubsystem::~TestSftpSubsystem()
{
    m_channel->Release();
    if (m_previous != nullptr)
        m_previous->Release();
}

HRESULT TestSftpSubsystem::QueryInterface(REFIID, void** object)
{
    if (object != nullptr)
        *object = nullptr;
    return E_NOINTERFACE;
}

ULONG TestSftpSubsystem::AddRef()
{
    return static_cast<ULONG>(InterlockedIncrement(&m_refs));
}

ULONG TestSftpSubsystem::Release()
{
    LONG refs = InterlockedDecrement(&m_refs);
    if (refs == 0)
        delete this;
    return static_cast<ULONG>(refs);
}

void TestSftpSubsystem::Status(DWORD id, DWORD code)
{
    auto* reply = new VPacket();
    reply->PutUInt32(0);
    reply->PutByte(static_cast<BYTE>(kStatus));
    reply->PutUInt32(id);
    reply->PutUInt32(code);
    PutString(reply, code == 0 ? "ok" : "unsupported");
    PutString(reply, "");
    m_channel->SendPacket(reply, 0);
    reply->Release();
}

void TestSftpSubsystem::OnPacket(SSH2::SSHPacket* packet)
{
    DWORD length = 0, id = 0;
    BYTE type = 0;
    packet->Get_uint32(length);
    packet->Get_byte(type);
    auto* reply = new VPacket();
    reply->PutUInt32(0);
    if (type == kInit)
    {
        reply->PutByte(static_cast<BYTE>(kVersion));
        reply->PutUInt32(3);
    }
    else
    {
        packet->Get_uint32(id);
        std::string text;
        if (type == kRealPath)
        {
            packet->Get_string(text);
            reply->PutByte(static_cast<BYTE>(kName));
            reply->PutUInt32(id);
            reply->PutUInt32(1);
            std::string name = text == "count"     ? std::to_string(m_written)
                               : text == "streams" ? std::to_string(m_streams)
                                                   : "/" + text;
            PutString(reply, name);
            PutString(reply, name);
            reply->PutUInt32(0);
        }
        else if (type == kOpen)
        {
            reply->PutByte(static_cast<BYTE>(kHandle));
            reply->PutUInt32(id);
            PutString(reply, "h001");
        }
        else if (type == kWrite)
        {
            // A WRITE that arrived whole goes through the same path as a streamed one.
            packet->Rewind(-1);
            OnStreamStart(packet);
            SSH2::ByteView data;
            packet->Get_string(data);
            OnStreamData(data.data(), static_cast<DWORD>(data.size()), 0);
            reply->Release();
            OnStreamEnd();
            return;
        }
        else
        {
            reply->Release();
            Status(id, type == kClose ? 0 : 8);
            return;
        }
    }
    m_channel->SendPacket(reply, 0);
    reply->Release();
}

bool TestSftpSubsystem::AcceptStream(SSH2::SSHPacket* header)
{
    DWORD length = 0;
    BYTE type = 0;
    header->Get_uint32(length);
    header->Get_byte(type);
    header->Rewind(-1);
    if (type != kWrite)
        return false;
    ++m_streams;
    return true;
}

bool TestSftpSubsystem::OnStreamStart(SSH2::SSHPacket* header)
{
    DWORD length = 0, dataLength = 0;
    BYTE type = 0;
    ULONGLONG offset = 0;
    SSH2::PacketExceptionController controller(header);
    header->Get_uint32(length);
    header->Get_byte(type);
    header->Get_uint32(m_streamId);
    SSH2::ByteView handle;
    header->Get_string(handle);
    header->Get_uint64(offset);
    // A whole packet's data length is read by the caller with the data.
    if (header->GetRemaining() == 4)
        header->Get_uint32(dataLength);
    return true;
}

void TestSftpSubsystem::OnStreamData(const BYTE*, DWORD length, ULONG_PTR)
{
    m_written += length;
}

void TestSftpSubsystem::OnStreamEnd()
{
    Status(m_streamId, 0);
}

void TestSftpSubsystem::OnEof()
{
    m_channel->Close(0);
}

void TestSftpSubsystem::OnClose(DWORD messageId)
{
    if (m_previous != nullptr)
        m_previous->OnClose(messageId);
}

void TestSftpSubsystem::OnRequest(const char*, bool wantReply, SSH2::SSHPacket*)
{
    m_channel->ReplyFailure(wantReply);
}
