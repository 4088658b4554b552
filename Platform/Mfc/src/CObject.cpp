/*
 * Provides run-time class records for objects and a binary archive over a file in memory. Each
 * record can name a function that returns the record of its base class, and IsKindOf follows these
 * links upwards from the object's own record. The archive operators copy the raw bytes of a value
 * without any type tag, so values must be read in the order and with the types in which they were
 * written.
 */
#include "Mfc/CObject.h"

#include "Mfc/CArchive.h"

#include <cstring>

CRuntimeClass CObject::classCObject = {"CObject", sizeof(CObject), nullptr, nullptr};

CObject* CRuntimeClass::CreateObject() const
{
    return m_pfnCreateObject != nullptr ? m_pfnCreateObject() : nullptr;
}

// Records are compared by address, not by name. A class counts as derived from itself, and a null
// base gives false.
bool CRuntimeClass::IsDerivedFrom(const CRuntimeClass* base) const
{
    for (const CRuntimeClass* current = this; current != nullptr;
         current = current->m_pfnGetBaseClass != nullptr ? current->m_pfnGetBaseClass() : nullptr)
        if (current == base)
            return true;
    return false;
}

CRuntimeClass* CObject::GetRuntimeClass() const
{
    return &classCObject;
}

CRuntimeClass* CObject::GetThisClass()
{
    return &classCObject;
}

void CObject::Serialize(CArchive&) {}

bool CObject::IsKindOf(const CRuntimeClass* runtimeClass) const
{
    return GetRuntimeClass()->IsDerivedFrom(runtimeClass);
}

void CMemFile::Write(const void* data, UINT count)
{
    const auto* bytes = static_cast<const BYTE*>(data);
    m_data.insert(m_data.end(), bytes, bytes + count);
}

UINT CMemFile::Read(void* data, UINT count)
{
    const size_t available = m_data.size() - m_position;
    // No more than what is left is taken, so m_position stops at the end of the data and a later
    // call returns 0.
    const UINT taken = count < available ? count : static_cast<UINT>(available);
    std::memcpy(data, m_data.data() + m_position, taken);
    m_position += taken;
    return taken;
}

void CArchive::Read(void* data, UINT count)
{
    // A partial value is not accepted, though the bytes that were there may already have been
    // copied into data.
    if (m_file->Read(data, count) != count)
        throw CArchiveException();
}

CArchive& CArchive::operator<<(int value)
{
    Write(&value, sizeof value);
    return *this;
}

CArchive& CArchive::operator<<(DWORD value)
{
    Write(&value, sizeof value);
    return *this;
}

CArchive& CArchive::operator<<(const CStringW& text)
{
    // The length in UTF-16 units goes first and no terminator follows: "abc" takes 4 + 3 * 2 = 10
    // bytes.
    const DWORD length = static_cast<DWORD>(text.GetLength());
    *this << length;
    Write(text.GetString(), length * sizeof(WCHAR));
    return *this;
}

CArchive& CArchive::operator>>(int& value)
{
    Read(&value, sizeof value);
    return *this;
}

CArchive& CArchive::operator>>(DWORD& value)
{
    Read(&value, sizeof value);
    return *this;
}

CArchive& CArchive::operator>>(CStringW& text)
{
    DWORD length = 0;
    *this >> length;
    // A length beyond what is left is a damaged archive, not a reason to allocate.
    if (length > m_file->GetLength())
        throw CArchiveException();
    std::u16string units(length, u'\0');
    Read(units.data(), length * sizeof(WCHAR));
    text = CStringW(units);
    return *this;
}
