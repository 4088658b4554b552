#pragma once
// Where a connection comes from, as sharing the room for connections that have not logged on sees it: an IPv4
// address, or the /64 network of an IPv6 address (the least that a provider hands one subscriber, who can use any
// address in it). An IPv4-mapped IPv6 address is its IPv4 address.

#include "Core/VUnicodeString.h"

#include <cstddef>
#include <cstdint>

struct IInternetAddress;

struct ConnectionSource
{
    // 4 or 6; 0 for a connection whose address is unknown (all such are one source).
    std::uint8_t version = 0;
    // The IPv4 address, or the first 64 bits of the IPv6 one, in network order from the high bits down.
    std::uint64_t bits = 0;

    bool operator==(const ConnectionSource&) const = default;
};

struct ConnectionSourceHash
{
    std::size_t operator()(const ConnectionSource& source) const
    {
        return static_cast<std::size_t>(source.bits * 0x9E3779B97F4A7C15ull) ^ source.version;
    }
};

ConnectionSource SourceOf(IInternetAddress* remote);
// "192.0.2.7", "2001:db8:1:2::/64", or empty for an unknown one.
VUnicodeString SourceText(const ConnectionSource& source);
