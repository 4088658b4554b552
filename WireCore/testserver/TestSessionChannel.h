#pragma once
// The tests' "session" channel: exec requests with built-in commands "echo ARGS", "cat" (echoes its input),
// "discard" (reads all input, prints the byte count), "channels" (the types of the open channels), "exit N",
// "generate N" (N bytes of output, made only as fast as the channel takes them, as a program's relay does) and
// "fault" (throws from the request handler, as a faulty channel would).

#include "SSH2/ConnectionService.h"

#include <mutex>
#include <string>

class TestSessionChannel final : public SSH2::IChannelSink
{
public:
    static SSH2::IChannelSink* Create(SSH2::ITransportSink* transportSink, SSH2::IPacketPump* pump,
                                      SSH2::IChannel* channel);

    HRESULT QueryInterface(REFIID, void** object) override
    {
        if (object != nullptr)
            *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override;
    ULONG Release() override;
    void OnWindowAdjust() override;
    void OnData(const BYTE* data, DWORD length, ULONG_PTR context) override;
    void OnExtendedData(DWORD, const BYTE*, DWORD) override {}
    void OnEof() override;
    void OnOpen() override;
    void OnOpenConfirmation() override {}
    void OnOpenFailure(DWORD, const std::string&) override {}
    void OnClose(DWORD messageId) override;
    void OnRequest(const char* name, bool wantReply, SSH2::SSHPacket* packet) override;
    void OnRequestSuccess() override {}
    void OnRequestFailure() override {}
    const char* GetName() override { return "<test session>"; }
    std::string GetChannelType() override { return "session"; }

private:
    TestSessionChannel(SSH2::IPacketPump* pump, SSH2::IChannel* channel);
    ~TestSessionChannel() override;
    void Flush();
    void Generate();
    void Exit(DWORD status);

    enum class Mode
    {
        None,
        Cat,
        Discard,
        Generate,
        // Output comes from another thread; the client's EOF does not end the command.
        Background,
    };

    LONG m_refs = 1;
    SSH2::IPacketPump* m_pump;
    SSH2::IChannel* m_channel;
    std::mutex m_lock;
    Mode m_mode = Mode::None;
    std::string m_pending;
    unsigned long long m_count = 0;
    unsigned long long m_toGenerate = 0;
    bool m_eof = false;
    bool m_exited = false;
    DWORD m_consumed = 0;
};
