#include "Core/VStringArray.h"

#include <cstring>

VStringArray::VStringArray(size_t initialSize) : VArray<VUnicodeString>(initialSize)
{
}

VStringArray::VStringArray(const VStringArray& other) : VArray<VUnicodeString>(other.GetCount())
{
    for (size_t i = 0; i < other.GetCount(); ++i)
        Add(other.GetAt(i));
}

VStringArray& VStringArray::operator=(const VStringArray& other)
{
    if (this == &other)
        return *this;
    RemoveAll();
    for (size_t i = 0; i < other.GetCount(); ++i)
        Add(other.GetAt(i));
    return *this;
}

bool VStringArray::operator!=(const VStringArray& other) const
{
    if (GetCount() != other.GetCount())
        return true;
    for (size_t i = 0; i < GetCount(); ++i)
    {
        if (GetAt(i) != other.GetAt(i))
            return true;
    }
    return false;
}

int VStringArray::Find(const WCHAR* text) const
{
    for (size_t i = 0; i < GetCount(); ++i)
    {
        if (GetAt(i) == text)
            return static_cast<int>(i);
    }
    return -1;
}

WCHAR* VStringArray::ToMultiSz() const
{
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
