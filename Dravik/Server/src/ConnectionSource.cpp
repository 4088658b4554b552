#include "Server/ConnectionSource.h"

#include "IO/IInternetAddress.h"

#include <cstring>

namespace
{
std::uint64_t HighBits(const unsigned char* bytes, int count)
{
    std::uint64_t bits = 0;
    for (int i = 0; i < count; ++i)
        bits = bits << 8 | bytes[i];
    return bits;
}

bool IsMappedIPv4(const unsigned char* bytes)
{
    static const unsigned char prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::memcmp(bytes, prefix, sizeof prefix) == 0;
}
}

ConnectionSource SourceOf(IInternetAddress* remote)
{
    const void* raw = nullptr;
    int length = 0;
    if (remote == nullptr || !remote->GetAddressBytes(&raw, &length) || raw == nullptr)
        return {};
    const auto* bytes = static_cast<const unsigned char*>(raw);
    if (length == 4)
        return {4, HighBits(bytes, 4)};
    if (length != 16)
        return {};
    if (IsMappedIPv4(bytes))
        return {4, HighBits(bytes + 12, 4)};
    return {6, HighBits(bytes, 8)};
}

VUnicodeString SourceText(const ConnectionSource& source)
{
    if (source.version == 0)
        return VUnicodeString();
    unsigned char bytes[16] = {};
    const int length = source.version == 4 ? 4 : 16;
    const int kept = source.version == 4 ? 4 : 8;
    for (int i = 0; i < kept; ++i)
        bytes[i] = static_cast<unsigned char>(source.bits >> (8 * (kept - 1 - i)));
    IInternetAddress* address = CreateInternetAddressForFamily(source.version == 4 ? 2 : 23);
    if (address == nullptr)
        return VUnicodeString();
    VUnicodeString text;
    if (address->SetAddressBytes(bytes, length))
        address->GetText(&text, false);
    address->Release();
    if (source.version == 6 && !text.IsEmpty())
        text += VUnicodeString(u"/64");
    return text;
}
