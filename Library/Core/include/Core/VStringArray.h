#pragma once
// An array of UTF-16 strings with the string operations the library needs: search, comparison, the multi-string
// block and the serialised form handed to the SSH library as an algorithm-name list.

#include "Core/VArray.h"
#include "Core/VByteSwap.h"
#include "Core/VUnicodeString.h"

#include "Win32/Types.h"

#include <cstdint>

class VStringArray : public VArray<VUnicodeString>
{
public:
    explicit VStringArray(size_t initialSize = 3);
    VStringArray(const VStringArray& other);
    VStringArray& operator=(const VStringArray& other);

    bool operator!=(const VStringArray& other) const;
    // Index of the first element equal to the text (exact), -1 when none.
    int Find(const WCHAR* text) const;

    // Appends to a byte buffer (anything with IBuffer's Append (data, count, extra), which answers null when it
    // fails): the total length, the sum of each element's byte length + 4, then for each element its byte length
    // and its UTF-16 units low byte first; lengths are 32-bit, most significant byte first.
    template <class Buffer>
    bool Serialize(Buffer* buffer) const;

    // Every element followed by a zero unit, then one more zero unit; the caller deletes the block with delete[].
    WCHAR* ToMultiSz() const;
};

template <class Buffer>
bool VStringArray::Serialize(Buffer* buffer) const
{
    std::uint32_t total = 0;
    for (size_t i = 0; i < GetCount(); ++i)
        total += static_cast<std::uint32_t>(GetAt(i).GetLength() * sizeof(WCHAR) + 4);
    const std::uint32_t totalField = VByteSwap32(total);
    if (buffer->Append(&totalField, sizeof totalField, 0) == nullptr)
        return false;
    for (size_t i = 0; i < GetCount(); ++i)
    {
        const VUnicodeString& element = GetAt(i);
        const auto bytes = static_cast<std::uint32_t>(element.GetLength() * sizeof(WCHAR));
        const std::uint32_t lengthField = VByteSwap32(bytes);
        if (buffer->Append(&lengthField, sizeof lengthField, 0) == nullptr)
            return false;
        // As raw bytes: a buffer's text overloads count characters, not bytes.
        const void* text = static_cast<const WCHAR*>(element);
        if (bytes != 0 && buffer->Append(text, bytes, 0) == nullptr)
            return false;
    }
    return true;
}
