#pragma once
// The look-up record the sessions keep and pass on: walked address by address, and copied whole.

#include "IO/IHostnameResolver.h"
#include "IO/IInternetAddress.h"

template <class Visit>
void ForEachAddress(const IHostnameResolverSink::Result& result, Visit visit)
{
    // Walking does not change the list; its iterator only asks for a list it could change.
    VList<IInternetAddress*>::Iterator addresses(const_cast<VList<IInternetAddress*>&>(result.addresses));
    IInternetAddress* address = nullptr;
    while (addresses.Next(address))
        visit(address);
}

// Replaces the target's name, addresses (with references of its own) and aliases by the source's.
void CopyHostnameResult(const IHostnameResolverSink::Result& from, IHostnameResolverSink::Result& to);
