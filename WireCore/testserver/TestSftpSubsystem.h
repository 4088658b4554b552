#pragma once
// The tests' "sftp" subsystem on a packet channel: just enough of SFTP version 3 (INIT, OPEN, WRITE, CLOSE,
// REALPATH) to count the bytes a client writes; large WRITEs arrive streamed. REALPATH of "count" answers that
// count as the file name, of "streams" the number of WRITEs that came in pieces, of any other path that path
// under "/".

#include "SSH2/PacketChannel.h"

#include <cstdint>
#include <string>

class TestSftpSubsystem final : public SSH2::IChannelSink,
                                public SSH2::IPacketChannelSink,
                                public SSH2::IPacketChannelStream
{
public:
    // Takes the channel over from its session sink, as a subsystem does inside the session's request.
    static void Start(SSH2::IPacketPump* pump, SSH2::IChannel* channel, bool wantReply);

    HRESULT QueryInterface(REFIID, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    void OnPacket(SSH2::SSHPacket* packet) override;
    bool AcceptStream(SSH2::SSHPacket* header) override;
    bool OnStreamStart(SSH2::SSHPacket* header) override;
    void OnStreamData(const BYTE* data, DWORD length, ULONG_PTR context) override;
    void OnStreamEnd() override;

    void OnWindowAdjust() override {}
    void OnData(const BYTE*, DWORD, ULONG_PTR) override {}
    void OnExtendedData(DWORD, const BYTE*, DWORD) override {}
    void OnEof() override;
    void OnOpen() override {}
    void OnOpenConfirmation() override {}
    void OnOpenFailure(DWORD, const std::string&) override {}
    void OnClose(DWORD messageId) override;
    void OnRequest(const char*, bool wantReply, SSH2::SSHPacket*) override;
    void OnRequestSuccess() override {}
    void OnRequestFailure() override {}
    const char* GetName() override { return "sftp-subsystem"; }
    std::string GetChannelType() override { return "sftp"; }

private:
    TestSftpSubsystem(SSH2::IPacketChannel* channel, SSH2::IChannelSink* previous);
    ~TestSftpSubsystem() override;
    void Status(DWORD id, DWORD code);

    LONG m_refs = 1;
    SSH2::IPacketChannel* m_channel;
    SSH2::IChannelSink* m_previous;
    std::uint64_t m_written = 0;
    std::uint64_t m_streams = 0;
    DWORD m_streamId = 0;
};
