#pragma once
// Host-name resolvers: the synchronous base on the system's resolver, and the threaded one that runs each lookup
// as a deferred procedure on a pool, so that no I/O thread waits for the name service.

#include "Core/VString.h"
#include "Core/VUnknown.h"
#include "IO/IHostnameResolver.h"
#include "IO/VThreadPool.h"

class VBaseHostnameResolver : public VUnknown<IHostnameResolver>
{
public:
    VBaseHostnameResolver();

    void Resolve(IHostnameResolverSink* sink, void* context, const char* host, USHORT port, int reserved,
                 int protocol) override;
    void ResolveNoOp(IHostnameResolverSink* sink, void* context, const char* host, USHORT port, int reserved,
                     int protocol) override;
    void ReverseResolve(IHostnameResolverSink* sink, void* context, IInternetAddress* address,
                        int reserved) override;

    // Delivers a result; here on the calling thread.
    virtual void NotifySink(IHostnameResolverSink* sink, void* context, IReportMessageParams* error,
                            const IHostnameResolverSink::Result& result);
    // Fills the error from the thread's last Winsock error.
    virtual void SetSocketError(IReportMessageParams* error, const char* sourceFile, int line) = 0;

    // The alias that a forward lookup adds when the canonical name's first label differs from the requested one;
    // empty when none.
    static VString AliasFor(const VString& requested, const VString& canonical);

private:
    void SocketErrorWithFallback(IReportMessageParams* error, int line);
};

class VThreadedHostnameResolver : public VBaseHostnameResolver, public IDeferredProcedure
{
public:
    explicit VThreadedHostnameResolver(IDeferredProcedureDispatcher* dispatcher);

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    void Resolve(IHostnameResolverSink* sink, void* context, const char* host, USHORT port, int reserved,
                 int protocol) override;
    void ReverseResolve(IHostnameResolverSink* sink, void* context, IInternetAddress* address,
                        int reserved) override;
    void SetSocketError(IReportMessageParams* error, const char* sourceFile, int line) override;
    HRESULT Execute(void* parameter) override;

    ~VThreadedHostnameResolver() override;

private:
    struct Request;
    void Queue(Request* request);

    IDeferredProcedureDispatcher* m_dispatcher;
};
