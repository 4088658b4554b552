#include "HostnameResult.h"

void CopyHostnameResult(const IHostnameResolverSink::Result& from, IHostnameResolverSink::Result& to)
{
    IInternetAddress* old = nullptr;
    while (to.addresses.RemoveHead(old))
        old->Release();
    to.aliases.RemoveAll();
    to.name = from.name;
    ForEachAddress(from, [&](IInternetAddress* address) {
        address->AddRef();
        to.addresses.AddTail(address);
    });
    VList<VString>::Iterator aliases(const_cast<VList<VString>&>(from.aliases));
    VString alias;
    while (aliases.Next(alias))
        to.aliases.AddTail(alias);
}
