#pragma once
// A packet pump for driving the connection layer without a transport: a lock of its own, no session identifier,
// no transport sink, reference counts that do nothing, and no bytes waiting to be read. What becomes of the
// packets it is given is its subclass's.

#include "Core/VCriticalSection.h"
#include "SSH2/IPacketPump.h"
#include "SSH2/SSHBuffer.h"

namespace SSH2Fuzz
{
class PlainPump : public SSH2::IPacketPump
{
public:
    PlainPump() : m_lock(new VCriticalSection()) {}
    ~PlainPump() override { m_lock->Release(); }
    PlainPump(const PlainPump&) = delete;
    PlainPump& operator=(const PlainPump&) = delete;

    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    void Disconnect(DWORD, IReportMessageParams*, IReportMessageParams*, bool) override {}
    void StartService(SSH2::Service*) override {}
    void AuthenticationComplete() override {}
    SSH2::Service* GetConnectionService() override { return nullptr; }
    const SSH2::SSHBuffer& GetSessionIdentifier() override { return m_sessionId; }
    void Lock() override { m_lock->Lock(); }
    void Unlock() override { m_lock->Unlock(); }
    ISynchObject* GetLock() override
    {
        m_lock->AddRef();
        return m_lock;
    }
    SSH2::ITransportSink* GetTransportSink() override { return nullptr; }

private:
    VCriticalSection* m_lock;
    SSH2::SSHBuffer m_sessionId;
};
}
