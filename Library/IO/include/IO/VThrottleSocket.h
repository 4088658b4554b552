#pragma once
// A socket held to a bandwidth limit: outgoing data is passed on only as fast as the send limit allows and
// received data is handed up only as fast as the receive limit allows. Waiting costs no thread: a held queue arms a
// one-shot timer on the process's timer queue and resumes when it fires.

#include "Core/VCriticalSection.h"
#include "Core/VSynchLock.h"
#include "Core/VTransferRateLimiter.h"
#include "Core/VUnknown.h"
#include "IO/ISocket.h"
#include "IO/VTimerQueue.h"

#include <deque>

// The pair of rate limiters a throttled socket consults, one per direction.
struct IThrottleSocketSink : IUnknown
{
    virtual bool ConsumeReceived(DWORD limit, ULONG64 bytes, VTransferRateResult* result) = 0;
    virtual bool ConsumeSent(DWORD limit, ULONG64 bytes, VTransferRateResult* result) = 0;
    // Counts bytes that went through unchecked.
    virtual void AddReceived(ULONG64 bytes) = 0;
    virtual void AddSent(ULONG64 bytes) = 0;

protected:
    ~IThrottleSocketSink() = default;
};

struct IWrapperSocket : IUnknown
{
    // Puts the wrapper between its caller and the caller's socket: socket comes back as the wrapper.
    virtual void Wrap(ISocket*& socket, ISocketSink* sink) = 0;

protected:
    ~IWrapperSocket() = default;
};

struct IShutdownSocketSink : IUnknown
{
    virtual void OnShutdown(DWORD value) = 0;

protected:
    ~IShutdownSocketSink() = default;
};

class VThrottleSocketSink : public VUnknown<IThrottleSocketSink>
{
public:
    VThrottleSocketSink();

    bool ConsumeReceived(DWORD limit, ULONG64 bytes, VTransferRateResult* result) override;
    bool ConsumeSent(DWORD limit, ULONG64 bytes, VTransferRateResult* result) override;
    void AddReceived(ULONG64 bytes) override;
    void AddSent(ULONG64 bytes) override;

private:
    VTransferRateLimiter m_receiveLimiter;
    VTransferRateLimiter m_sendLimiter;
    VCriticalSection m_receiveLock;
    VCriticalSection m_sendLock;
};

class VThrottleSocket : public VUnknown<ISocket>,
                        public ISocketSink,
                        public IShutdownSocketSink,
                        public ITimer,
                        public IWrapperSocket
{
public:
    // limit: KiB per second in each direction.
    VThrottleSocket(IThrottleSocketSink* limiterSink, DWORD limit);

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    void Read(void* context, IBuffer* buffer) override;
    void Write(void* context, IBuffer* buffer) override;
    void Close() override;
    void SetSink(ISocketSink* sink) override;
    void SetAcceptSink(IListenSocketSink* sink) override;
    DWORD Create(IInternetAddress* address) override;
    DWORD Bind(void* context, IInternetAddress* address) override;
    DWORD Listen(int backlog) override;
    void Accept(void* context) override;
    void Connect(void* context, const char* host, USHORT port, IHostnameResolverSink* resolverSink) override;
    void Connect(void* context, IInternetAddress* address) override;
    void CreateAndConnect(void* context, const char* host, USHORT port, IHostnameResolverSink* resolverSink) override;
    DWORD Shutdown(int how) override;
    DWORD EnableInheritance(bool inherit) override;
    DWORD SetSockOpt(int option, const void* value, int length, int level) override;
    DWORD GetSockOpt(int option, void* value, int* length, int level) override;
    DWORD Ioctl(DWORD code, const void* in, DWORD inLength, void* out, DWORD outLength, DWORD* returned) override;
    DWORD GetPeerName(IInternetAddress*& address) override;
    DWORD GetSockName(IInternetAddress*& address) override;
    void ReadOOB(void* context, IBuffer* buffer) override;
    void WriteOOB(void* context, IBuffer* buffer) override;
    void WriteTo(void* context, IInternetAddress* destination, IBuffer* buffer) override;
    void ReadFrom(void* context, IBuffer* buffer) override;

    void OnRead(void* context, DWORD error, IBuffer* buffer) override;
    void OnWrite(void* context, DWORD error, IBuffer* buffer, DWORD bytes) override;
    void OnReadOOB(void* context, DWORD error, IBuffer* buffer) override;
    void OnWriteOOB(void* context, DWORD error, IBuffer* buffer, DWORD bytes) override;
    void OnConnect(void* context, DWORD error) override;
    void OnShutdown(DWORD value) override;
    void OnTimer(IUnknown* entry, void* context) override;
    void Wrap(ISocket*& socket, ISocketSink* sink) override;

    ~VThrottleSocket() override;

private:
    enum OperationKind
    {
        KindRead,
        KindReadOOB,
        KindReadFrom,
        KindWrite,
        KindWriteOOB,
        KindWriteTo,
    };
    enum CompletionKind
    {
        AnswerRead,
        AnswerReadOOB,
        AnswerWrite,
        AnswerWriteOOB,
    };
    struct ThrottleOperation
    {
        OperationKind kind;
        void* context;
        IBuffer* buffer;
        IInternetAddress* destination;
    };
    struct ThrottleCompletion
    {
        CompletionKind kind;
        void* context;
        DWORD error;
        IBuffer* buffer;
        DWORD bytes;
    };

    ISocket* TakeWrapped();
    void Submit(OperationKind kind, void* context, IBuffer* buffer, IInternetAddress* destination);
    void Answer(CompletionKind kind, void* context, DWORD error, IBuffer* buffer, DWORD bytes);
    void ProcessSendQueue(ThrottleOperation* operation);
    void ProcessReceiveQueue(ThrottleCompletion* completion);
    void PassOn(ThrottleOperation* operation, VSynchLock& lock);
    void Deliver(ThrottleCompletion* completion, VSynchLock& lock);
    // Arms the direction's one-shot timer; false when there is no queue or it refused.
    bool ScheduleRetry(DWORD delay, ULONG_PTR context, bool& armed, VSynchLock& lock);

    IThrottleSocketSink* m_limiterSink;
    ISocket* m_wrapped;
    ISocketSink* m_sink;
    ITimerQueue* m_timerQueue;
    VCriticalSection m_sendLock;
    VCriticalSection m_receiveLock;
    DWORD m_limit;
    std::deque<ThrottleOperation*> m_sendQueue;
    std::deque<ThrottleCompletion*> m_receiveQueue;
    bool m_sendRunning;
    bool m_sendRepeat;
    bool m_receiveRunning;
    bool m_receiveRepeat;
    bool m_sendTimerArmed;
    bool m_receiveTimerArmed;
};
