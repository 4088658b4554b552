#pragma once
// The server side of "ssh-userauth", one per connection, made by WireCore through the registered factory.

namespace SSH2
{
class IPacketPump;
class Service;
}

// The "ssh-userauth" factory: a new service holding one reference for WireCore, or null.
SSH2::Service* CreateAuthenticationService(SSH2::IPacketPump* pump);
