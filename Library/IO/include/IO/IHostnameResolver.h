#pragma once
// Host-name lookups and their answers.

#include "Core/VList.h"
#include "Core/VString.h"
#include "Win32/Types.h"
#include "Win32/Unknown.h"

struct IInternetAddress;
struct IReportMessageParams;

struct IHostnameResolverSink : IUnknown
{
    // The answer of one lookup: the canonical (forward) or found (reverse) name, the addresses in the order the
    // system gave them, each a reference held by the record, and the aliases.
    struct Result
    {
        Result();
        ~Result();
        Result(const Result&) = delete;
        Result& operator=(const Result&) = delete;

        VString name;
        VList<IInternetAddress*> addresses;
        VList<VString> aliases;
    };

    // Called once per lookup that runs; the error's id is 0 when it succeeded, and the result is empty otherwise.
    virtual void OnHostname(void* context, IReportMessageParams* error, const Result& result) = 0;

protected:
    ~IHostnameResolverSink() = default;
};

struct IHostnameResolver : IUnknown
{
    virtual void Resolve(IHostnameResolverSink* sink, void* context, const char* host, USHORT port, int reserved,
                         int protocol) = 0;
    virtual void ResolveNoOp(IHostnameResolverSink* sink, void* context, const char* host, USHORT port,
                             int reserved, int protocol) = 0;
    virtual void ReverseResolve(IHostnameResolverSink* sink, void* context, IInternetAddress* address,
                                int reserved) = 0;

protected:
    ~IHostnameResolver() = default;
};
