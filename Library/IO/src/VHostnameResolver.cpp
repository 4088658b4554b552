/*
 * Looks up addresses for host names and names for addresses, and hands each outcome to a sink as
 * an error object plus a result. The base resolver works on the calling thread, with getaddrinfo
 * and getnameinfo when the system has IPv6 and the older hostent calls when it has not. The
 * threaded resolver packs the arguments into a Request for the dispatcher, and Execute later runs
 * the base method on them. An error whose message id is still 0 means success, so each failing
 * path has to set one.
 */
#include "IO/VHostnameResolver.h"

#include "IO/IInternetAddress.h"
#include "IO/SocketErrors.h"
#include "IO/VReportMessageParams.h"
#include "SocketsMessages.h"
#include "Win32/Winsock.h"

#include <cstring>

IHostnameResolverSink::Result::Result() = default;

// The result owns one reference to each address in its list. A sink that keeps an address beyond
// OnHostname needs a reference of its own.
IHostnameResolverSink::Result::~Result()
{
    IInternetAddress* address;
    while (addresses.RemoveHead(address))
        address->Release();
}

namespace
{
constexpr int kMostAsciiHostCharacters = 1024;

// The host as the system functions receive it: its IDNA ASCII form, or the text unchanged when the conversion
// rejects it.
VString PrepareHostName(const char* host)
{
    const VUnicodeString wide(host);
    WCHAR ascii[kMostAsciiHostCharacters + 1];
    // The length of -1 has the terminator converted too, so ascii ends in a null. "bücher" becomes
    // "xn--bcher-kva", while "my_host" breaks the STD3 rules by its underscore and is passed on
    // unchanged.
    const int length = IdnToAscii(IDN_USE_STD3_ASCII_RULES, wide, -1, ascii, kMostAsciiHostCharacters + 1);
    if (length <= 0)
        return VString(host);
    return VString(ascii);
}

// The system has an IPv6 stack when an IPv6 socket can be made.
bool HasIPv6()
{
    const SOCKET probe = socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    if (probe == INVALID_SOCKET)
        return false;
    closesocket(probe);
    return true;
}

DWORD LookupMessageId(int code)
{
    switch (code)
    {
    case 8: return MSG_SOCKET_NO_MEMORY;
    case WSAEINVAL: return MSG_SOCKET_EINVAL;
    case WSAESOCKTNOSUPPORT: return MSG_SOCKET_TYPE_NOT_SUPPORTED;
    case WSAEAFNOSUPPORT: return MSG_SOCKET_FAMILY_NOT_SUPPORTED;
    case WSATYPE_NOT_FOUND: return MSG_SOCKET_CLASS_NOT_FOUND;
    case WSAHOST_NOT_FOUND: return MSG_HOST_NOT_FOUND;
    case WSATRY_AGAIN: return MSG_HOST_TRY_AGAIN;
    case WSANO_RECOVERY: return MSG_HOST_NO_RECOVERY;
    default: return MSG_HOST_UNEXPECTED_ERROR;
    }
}

void SetLookupError(IReportMessageParams* error, int code)
{
    const DWORD id = LookupMessageId(code);
    error->Reset(id);
    // Only the catch-all message carries the code as an insert; the other messages already tell
    // which code it was.
    if (id == MSG_HOST_UNEXPECTED_ERROR)
        error->AddFormatted(u"%1!d!", static_cast<DWORD>(code));
}

// First label and domain of a name split at its first dot; a name without a dot, or starting with one, is all
// label.
void SplitName(const VString& name, VString* label, VString* domain)
{
    const int dot = name.Find('.');
    if (dot <= 0)
    {
        *label = name;
        domain->Empty();
        return;
    }
    *label = name.Left(static_cast<size_t>(dot));
    *domain = name.Mid(static_cast<size_t>(dot + 1));
}

// An address that cannot be created or filled is skipped, and the others still reach the result.
void FillFromHostEntry(const hostent* host, USHORT port, int protocol, IHostnameResolverSink::Result* result)
{
    if (host->h_name != nullptr)
        result->name = host->h_name;
    for (int i = 0; host->h_addr_list != nullptr && host->h_addr_list[i] != nullptr; ++i)
    {
        if (host->h_addrtype != AF_INET && host->h_addrtype != AF_INET6)
            continue;
        IInternetAddress* address = CreateInternetAddressForFamily(host->h_addrtype);
        if (address == nullptr)
            continue;
        // SetFromHostent refuses IPv6 entries, so their 16 raw bytes are set directly instead.
        const bool filled = host->h_addrtype == AF_INET ? address->SetFromHostent(host, i, port)
                                                        : address->SetAddressBytes(host->h_addr_list[i], 16);
        if (!filled)
        {
            address->Release();
            continue;
        }
        address->SetPort(port);
        address->SetProtocol(protocol);
        address->SetSocketType(ProtocolToSocketType(protocol));
        // The reference from creation passes to the list, and the result's destructor releases it.
        result->addresses.AddTail(address);
    }
    for (int i = 0; host->h_aliases != nullptr && host->h_aliases[i] != nullptr; ++i)
        result->aliases.AddTail(VString(host->h_aliases[i]));
}
}

VBaseHostnameResolver::VBaseHostnameResolver() = default;

VString VBaseHostnameResolver::AliasFor(const VString& requested, const VString& canonical)
{
    VString requestedLabel, requestedDomain, canonicalLabel, canonicalDomain;
    SplitName(requested, &requestedLabel, &requestedDomain);
    SplitName(canonical, &canonicalLabel, &canonicalDomain);
    if (requestedLabel == canonicalLabel)
        return VString();
    VString alias = requestedLabel;
    if (!canonicalDomain.IsEmpty())
        alias = alias + VString(".") + canonicalDomain;
    else if (!requestedDomain.IsEmpty())
        alias = alias + VString(".") + requestedDomain;
    return alias;
}

void VBaseHostnameResolver::NotifySink(IHostnameResolverSink* sink, void* context, IReportMessageParams* error,
                                       const IHostnameResolverSink::Result& result)
{
    sink->OnHostname(context, error, result);
}

void VBaseHostnameResolver::SocketErrorWithFallback(IReportMessageParams* error, int line)
{
    SetSocketError(error, "VBaseHostnameResolver", line);
    // If no socket error was recorded the id is still 0, which the sink would take for success, so
    // a general message replaces it.
    if (error->GetMessageId() == 0)
    {
        error->Reset(MSG_SOCKET_UNEXPECTED_ERROR);
        error->AddFormatted(u"%1!d!", 0);
        error->AddStringA("VBaseHostnameResolver");
        error->AddFormatted(u"%1!d!", static_cast<DWORD>(line));
    }
}

void VBaseHostnameResolver::Resolve(IHostnameResolverSink* sink, void* context, const char* host, USHORT port, int,
                                    int protocol)
{
    const VString name = PrepareHostName(host);
    auto* error = new VReportMessageParams(0);
    IHostnameResolverSink::Result result;
    // Any protocol other than TCP or UDP leaves the type at 0, which getaddrinfo takes as no
    // restriction.
    const int socketType = protocol == IPPROTO_TCP ? SOCK_STREAM : protocol == IPPROTO_UDP ? SOCK_DGRAM : 0;
    if (!HasIPv6())
    {
        if (hostent* entry = gethostbyname(name))
            FillFromHostEntry(entry, port, protocol, &result);
        else
            SocketErrorWithFallback(error, 119);
    }
    else
    {
        addrinfo hints {};
        hints.ai_flags = AI_CANONNAME;
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = socketType;
        hints.ai_protocol = protocol;
        addrinfo* list = nullptr;
        const int code = getaddrinfo(name, nullptr, &hints, &list);
        if (code != 0)
            SetLookupError(error, code);
        else
        {
            // getaddrinfo sets the canonical name on the first entry only, so it is read before
            // the loop.
            if (list->ai_canonname != nullptr)
            {
                result.name = list->ai_canonname;
                // Compared with the host text as the caller gave it, not with its IDNA form.
                const VString alias = AliasFor(VString(host), result.name);
                if (!alias.IsEmpty())
                    result.aliases.AddTail(alias);
            }
            for (addrinfo* entry = list; entry != nullptr; entry = entry->ai_next)
            {
                // Makes SetFromAddrinfo store the type that was asked for, whatever the system
                // filled in.
                entry->ai_socktype = socketType;
                IInternetAddress* address = CreateInternetAddressForFamily(entry->ai_family);
                if (address == nullptr)
                    continue;
                if (!address->SetFromAddrinfo(entry))
                {
                    address->Release();
                    continue;
                }
                // The lookup named no service, so the entries carry port 0. The port must be set
                // after SetFromAddrinfo, which overwrites the stored one.
                address->SetPort(port);
                result.addresses.AddTail(address);
            }
            // A lookup that succeeded but gave no usable address is reported as a failure.
            if (result.addresses.IsEmpty())
                SetLookupError(error, WSAEAFNOSUPPORT);
            freeaddrinfo(list);
        }
    }
    NotifySink(sink, context, error, result);
    // The sink has returned by now; this drops the reference that creating the error gave.
    error->Release();
}

void VBaseHostnameResolver::ResolveNoOp(IHostnameResolverSink*, void*, const char*, USHORT, int, int)
{
}

void VBaseHostnameResolver::ReverseResolve(IHostnameResolverSink* sink, void* context, IInternetAddress* address,
                                           int)
{
    auto* error = new VReportMessageParams(0);
    IHostnameResolverSink::Result result;
    const sockaddr* name = nullptr;
    int length = 0;
    address->GetSockaddr(&name, &length);
    if (!HasIPv6())
    {
        const void* bytes = nullptr;
        int byteCount = 0;
        address->GetAddressBytes(&bytes, &byteCount);
        if (hostent* entry = gethostbyaddr(static_cast<const char*>(bytes), byteCount, address->GetFamily()))
            FillFromHostEntry(entry, address->GetPort(), address->GetProtocol(), &result);
        else
            SocketErrorWithFallback(error, 182);
    }
    else
    {
        char host[NI_MAXHOST];
        // NI_NAMEREQD makes an address without a name an error; otherwise the numeric text would
        // come back as if it were a name.
        const int code = getnameinfo(name, length, host, sizeof host, nullptr, 0, NI_NAMEREQD);
        // The result gets its own copy of the address, because its destructor releases whatever is
        // in the list and the caller's object must not lose a reference.
        if (code != 0)
            SetLookupError(error, code);
        else if (IInternetAddress* copy = CreateInternetAddressFromSockaddr(name, length))
        {
            result.name = host;
            result.addresses.AddTail(copy);
        }
        else
            SetLookupError(error, WSAEAFNOSUPPORT);
    }
    NotifySink(sink, context, error, result);
    error->Release();
}

// One queued lookup. The host is held as a VString because the lookup may run after the caller's
// buffer is gone; address is null for forward lookups. The sink and the address are plain pointers
// whose references Queue takes and Execute, or a refused Queue, gives back.
struct VThreadedHostnameResolver::Request
{
    bool forward;
    VString host;
    USHORT port;
    int reserved;
    int protocol;
    IInternetAddress* address;
    IHostnameResolverSink* sink;
    void* context;
};

VThreadedHostnameResolver::VThreadedHostnameResolver(IDeferredProcedureDispatcher* dispatcher)
    : m_dispatcher(dispatcher)
{
    m_dispatcher->AddRef();
}

VThreadedHostnameResolver::~VThreadedHostnameResolver()
{
    m_dispatcher->Release();
}

// This and the next two methods forward to the base resolver, so the object has a single reference
// count.
HRESULT VThreadedHostnameResolver::QueryInterface(REFIID iid, void** object)
{
    return VBaseHostnameResolver::QueryInterface(iid, object);
}

ULONG VThreadedHostnameResolver::AddRef()
{
    return VBaseHostnameResolver::AddRef();
}

ULONG VThreadedHostnameResolver::Release()
{
    return VBaseHostnameResolver::Release();
}

void VThreadedHostnameResolver::Queue(Request* request)
{
    // The references are taken before Dispatch, since the request may run on another thread and be
    // finished and deleted before Dispatch returns. After a successful dispatch nothing here may
    // touch it.
    request->sink->AddRef();
    if (request->address != nullptr)
        request->address->AddRef();
    if (m_dispatcher->Dispatch(this, request))
        return;
    // The pool refused the lookup: the sink still gets its one answer, a failure, and the request is freed.
    auto* error = new VReportMessageParams(MSG_HOST_SYSTEM_ERROR);
    IHostnameResolverSink::Result empty;
    // On this path the sink is called on the caller's own thread, before Resolve or ReverseResolve
    // has returned.
    NotifySink(request->sink, request->context, error, empty);
    error->Release();
    if (request->address != nullptr)
        request->address->Release();
    request->sink->Release();
    delete request;
}

void VThreadedHostnameResolver::Resolve(IHostnameResolverSink* sink, void* context, const char* host, USHORT port,
                                        int reserved, int protocol)
{
    Queue(new Request {true, VString(host), port, reserved, protocol, nullptr, sink, context});
}

void VThreadedHostnameResolver::ReverseResolve(IHostnameResolverSink* sink, void* context, IInternetAddress* address,
                                               int reserved)
{
    // Port and protocol are 0 because the address object carries its own.
    Queue(new Request {false, VString(), 0, reserved, 0, address, sink, context});
}

HRESULT VThreadedHostnameResolver::Execute(void* parameter)
{
    auto* request = static_cast<Request*>(parameter);
    // The qualified calls bypass the overrides above, which would only queue the request again.
    if (request->forward)
        VBaseHostnameResolver::Resolve(request->sink, request->context, request->host, request->port,
                                       request->reserved, request->protocol);
    else
        VBaseHostnameResolver::ReverseResolve(request->sink, request->context, request->address, request->reserved);
    if (request->address != nullptr)
        request->address->Release();
    request->sink->Release();
    delete request;
    // The outcome of the lookup goes to the sink, so a failed lookup returns S_OK as well.
    return S_OK;
}

void VThreadedHostnameResolver::SetSocketError(IReportMessageParams* error, const char* sourceFile, int line)
{
    VReportMessageParams message;
    // Winsock keeps the last error per thread, so this must run on the thread that did the lookup,
    // before another socket call replaces the code.
    VGetSocketErrorMessage(message, static_cast<DWORD>(WSAGetLastError()), sourceFile, line);
    error->Assign(&message);
}
