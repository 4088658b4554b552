/*
 * Adds copying, comparison, linear search and export as one block to an array of strings.
 */
#include "Core/VStringArray.h"

#include <cstring>

VStringArray::VStringArray(size_t initialSize) : VArray<VUnicodeString>(initialSize)
{
}

VStringArray::VStringArray(const VStringArray& other) : VArray<VUnicodeString>(other.GetCount())
{
    CopyElementsFrom(other);
}

VStringArray& VStringArray::operator=(const VStringArray& other)
{
    CopyElementsFrom(other);
    return *this;
}

bool VStringArray::operator!=(const VStringArray& other) const
{
    return ElementsDiffer(other);
}

// Returns the index of the first match, or -1.
int VStringArray::Find(const WCHAR* text) const
{
    for (size_t i = 0; i < GetCount(); ++i)
    {
        if (GetAt(i) == text)
            return static_cast<int>(i);
    }
    return -1;
}

// The caller owns the block and must free it with delete[].
WCHAR* VStringArray::ToMultiSz() const
{
    // Starts at 1 for the null that closes the list. "a" and "bc" need 1 + 2 + 3 = 6 units: each
    // string with its own null, then the final one. An empty array gives a single null.
    size_t units = 1;
    for (size_t i = 0; i < GetCount(); ++i)
        units += GetAt(i).GetLength() + 1;
    auto* block = new WCHAR[units];
    size_t at = 0;
    for (size_t i = 0; i < GetCount(); ++i)
    {
        const VUnicodeString& element = GetAt(i);
        std::memcpy(block + at, static_cast<const WCHAR*>(element), element.GetLength() * sizeof(WCHAR));
        at += element.GetLength();
        block[at++] = 0;
    }
    block[at] = 0;
    return block;
}
