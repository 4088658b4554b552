/*
 * Wraps one open Windows registry key handle and reads, writes, enumerates and deletes what lies
 * under it. Construction opens or creates the key and reports a registry failure through m_error
 * and a null handle, which the typed getters and setters test before they touch the registry. The
 * getters for numbers and text ask for type and size before they read the data, whereas GetBinary
 * does it in one call. Security descriptors are stored through the multi-string and binary
 * methods, and subkey deletion recurses with the help of the reverse enumerator.
 */
#include "Core/VRegistryKey.h"

#include "Win32/Errors.h"
#include "Win32/Memory.h"
#include "Win32/Text.h"

#include <vector>

namespace
{
constexpr REGSAM kReadAccess = KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS;

// Reads one name at index with a buffer that starts at 32 characters and doubles while the name does not fit.
LSTATUS EnumName(HKEY key, bool values, DWORD index, VUnicodeString& name, DWORD* type)
{
    std::vector<WCHAR> buffer(32);
    for (;;)
    {
        // The count is both input and output, so it is set again from the buffer size on each
        // pass. A name of 40 characters needs 41 with its terminator: the 32-character buffer is
        // refused, and the next pass with 64 succeeds.
        DWORD characters = static_cast<DWORD>(buffer.size());
        const LSTATUS status = values ? RegEnumValueW(key, index, buffer.data(), &characters, nullptr, type, nullptr,
                                                      nullptr)
                                      : RegEnumKeyExW(key, index, buffer.data(), &characters, nullptr, nullptr,
                                                      nullptr, nullptr);
        if (status == ERROR_MORE_DATA)
        {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (status == ERROR_SUCCESS)
            name = VUnicodeString(buffer.data());
        return status;
    }
}
}

VUnicodeString MakerRootPath()
{
    return VUnicodeString(u"SOFTWARE\\Felmora");
}

VRegistryKey::VRegistryKey(HKEY root, const WCHAR* path, REGSAM access, DWORD options, SECURITY_ATTRIBUTES* attributes,
                           bool create)
    : m_handle(nullptr), m_access(access), m_disposition(REG_OPENED_EXISTING_KEY)
{
    Open(root, path, access, options, attributes, create);
}

VRegistryKey::VRegistryKey(const VRegistryKey& parent, const WCHAR* path, REGSAM access,
                           SECURITY_ATTRIBUTES* attributes, bool create)
    : m_handle(nullptr), m_access(access), m_disposition(REG_OPENED_EXISTING_KEY)
{
    Open(parent.m_handle, path, access, 0, attributes, create);
}

VRegistryKey::~VRegistryKey()
{
    if (m_handle != nullptr)
        RegCloseKey(m_handle);
}

void VRegistryKey::Open(HKEY parent, const WCHAR* path, REGSAM access, DWORD options, SECURITY_ATTRIBUTES* attributes,
                        bool create)
{
    const LSTATUS status = create ? RegCreateKeyExW(parent, path, 0, nullptr, options, access, attributes, &m_handle,
                                                    &m_disposition)
                                  : RegOpenKeyExW(parent, path, 0, access, &m_handle);
    m_error.Reset(static_cast<DWORD>(status));
    if (status != ERROR_SUCCESS)
        m_handle = nullptr;
}

bool VRegistryKey::Query(const WCHAR* name, DWORD& type, DWORD& size)
{
    const LSTATUS status = RegQueryValueExW(m_handle, name, nullptr, &type, nullptr, &size);
    m_error.Reset(static_cast<DWORD>(status));
    return status == ERROR_SUCCESS;
}

bool VRegistryKey::GetDword(const WCHAR* name, DWORD& value)
{
    if (m_handle == nullptr)
        return false;
    DWORD type = 0;
    DWORD size = sizeof(DWORD);
    if (!Query(name, type, size))
        return false;
    if (type != REG_DWORD)
    {
        m_error.Reset(ERROR_DATATYPE_MISMATCH);
        return false;
    }
    // The value is read into a local copy: a short value must not touch the caller's.
    DWORD read = 0;
    size = sizeof read;
    const LSTATUS status = RegQueryValueExW(m_handle, name, nullptr, nullptr, reinterpret_cast<BYTE*>(&read), &size);
    m_error.Reset(static_cast<DWORD>(status));
    if (status != ERROR_SUCCESS)
        return false;
    // Registry data need not match the size of its declared type: a REG_DWORD stored with 2 bytes
    // reads without an error but leaves size at 2, and is refused here. One stored with 8 bytes
    // already failed above with ERROR_MORE_DATA.
    if (size != sizeof read)
    {
        m_error.Reset(ERROR_INVALID_DATA);
        return false;
    }
    value = read;
    return true;
}

bool VRegistryKey::GetString(const WCHAR* name, VUnicodeString& text)
{
    if (m_handle == nullptr)
        return false;
    DWORD type = 0;
    DWORD size = 0;
    if (!Query(name, type, size))
        return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ)
    {
        m_error.Reset(ERROR_DATATYPE_MISMATCH);
        return false;
    }
    // The extra element covers an odd byte count and guarantees a zero after the data. For 7
    // bytes, 7 / 2 + 1 gives 4 characters, room for 8 bytes.
    std::vector<WCHAR> buffer(size / sizeof(WCHAR) + 1, 0);
    DWORD read = size;
    const LSTATUS status =
        RegQueryValueExW(m_handle, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer.data()), &read);
    m_error.Reset(static_cast<DWORD>(status));
    if (status != ERROR_SUCCESS)
    {
        // If the value grew after the size query, the read fails with ERROR_MORE_DATA. A failure
        // here empties text, whereas the earlier exits leave it as it was.
        text.Empty();
        return false;
    }
    // A value stored without a terminator reads whole.
    size_t length = 0;
    const size_t limit = read / sizeof(WCHAR);
    while (length < limit && buffer[length] != 0)
        ++length;
    const VUnicodeString stored(buffer.data(), length);
    if (type == REG_SZ)
    {
        text = stored;
        return true;
    }
    // The first call only measures, and its count includes the terminator: a result of 11 means 10
    // characters of text, hence needed - 1. A result of 0 gives an empty string.
    const DWORD needed = ExpandEnvironmentStringsW(stored, nullptr, 0);
    std::vector<WCHAR> expanded(needed != 0 ? needed : 1, 0);
    ExpandEnvironmentStringsW(stored, expanded.data(), needed);
    text = VUnicodeString(expanded.data(), needed != 0 ? needed - 1 : 0);
    return true;
}

bool VRegistryKey::GetBinary(const WCHAR* name, void* buffer, DWORD& length)
{
    if (m_handle == nullptr)
        return false;
    DWORD type = 0;
    // On entry length is the capacity, on success the stored byte count. A null buffer turns the
    // call into a size query, which GetSecurity relies on. The type is known only after the copy,
    // so on a type mismatch buffer and length may already have changed.
    const LSTATUS status = RegQueryValueExW(m_handle, name, nullptr, &type, static_cast<BYTE*>(buffer), &length);
    m_error.Reset(static_cast<DWORD>(status));
    if (status != ERROR_SUCCESS)
        return false;
    if (type != REG_BINARY)
    {
        m_error.Reset(ERROR_DATATYPE_MISMATCH);
        return false;
    }
    return true;
}

bool VRegistryKey::GetMultiString(const WCHAR* name, VStringArray& list)
{
    if (m_handle == nullptr)
        return false;
    DWORD type = 0;
    DWORD size = 0;
    if (!Query(name, type, size))
        return false;
    if (type != REG_MULTI_SZ)
    {
        m_error.Reset(ERROR_DATATYPE_MISMATCH);
        return false;
    }
    std::vector<WCHAR> data(size / sizeof(WCHAR) + 1, 0);
    DWORD read = size;
    const LSTATUS status = RegQueryValueExW(m_handle, name, nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()), &read);
    m_error.Reset(static_cast<DWORD>(status));
    if (status != ERROR_SUCCESS)
        return false;
    list.RemoveAll();
    const size_t count = read / sizeof(WCHAR);
    size_t offset = 0;
    // The characters a, 0, 0, b, 0, 0 give a, an empty string and b: at offset 2 more data
    // follows, so the empty entry is kept, while at offset 5 the scan stops. Data without final
    // terminators still yields its last string.
    while (offset < count)
    {
        size_t end = offset;
        while (end < count && data[end] != 0)
            ++end;
        // An empty string whose terminator is the data's last character ends the list.
        if (end == offset && end + 1 >= count)
            break;
        list.Add(VUnicodeString(data.data() + offset, end - offset));
        offset = end + 1;
    }
    return true;
}

bool VRegistryKey::GetSecurity(const WCHAR* name, VSecurityDescriptor& descriptor)
{
    // Two stored forms are accepted. Text lines in a REG_MULTI_SZ value are tried first, and when
    // that read fails the value is read as REG_BINARY.
    VStringArray lines;
    if (GetMultiString(name, lines))
    {
        VReportMessageParams dropped;
        descriptor.FromText(lines, dropped);
        return true;
    }
    DWORD size = 0;
    if (!GetBinary(name, nullptr, size))
        return false;
    std::vector<BYTE> data(size);
    if (!GetBinary(name, data.data(), size))
        return false;
    // Stored bytes are checked against their length before they are read as a descriptor.
    if (!RtlValidRelativeSecurityDescriptor(data.data(), size, 0) || !IsValidSecurityDescriptor(data.data()))
        return false;
    descriptor = static_cast<PSECURITY_DESCRIPTOR>(data.data());
    return true;
}

bool VRegistryKey::SetDword(const WCHAR* name, DWORD value)
{
    if (m_handle == nullptr)
        return false;
    const LSTATUS status = RegSetValueExW(m_handle, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4);
    m_error.Reset(static_cast<DWORD>(status));
    return status == ERROR_SUCCESS;
}

bool VRegistryKey::SetString(const WCHAR* name, const WCHAR* text)
{
    if (m_handle == nullptr)
        return false;
    // A null text is stored as an empty string. The byte count includes the terminator, so "ab"
    // takes 3 * 2 = 6 bytes.
    const WCHAR* value = text != nullptr ? text : u"";
    const DWORD bytes = static_cast<DWORD>((lstrlenW(value) + 1) * sizeof(WCHAR));
    const LSTATUS status = RegSetValueExW(m_handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), bytes);
    m_error.Reset(static_cast<DWORD>(status));
    return status == ERROR_SUCCESS;
}

bool VRegistryKey::SetBinary(const WCHAR* name, const void* data, DWORD length)
{
    if (m_handle == nullptr)
        return false;
    const LSTATUS status = RegSetValueExW(m_handle, name, 0, REG_BINARY, static_cast<const BYTE*>(data), length);
    m_error.Reset(static_cast<DWORD>(status));
    return status == ERROR_SUCCESS;
}

bool VRegistryKey::SetMultiString(const WCHAR* name, const VStringArray& list)
{
    if (m_handle == nullptr)
        return false;
    // Entries are joined with one terminator each and a final one for the list: a and b become a,
    // 0, b, 0, 0, or 10 bytes. An empty list is a single 0, which GetMultiString reads back as no
    // entries.
    std::vector<WCHAR> data;
    for (size_t i = 0; i < list.GetCount(); ++i)
    {
        const VUnicodeString& entry = list[i];
        data.insert(data.end(), static_cast<const WCHAR*>(entry), static_cast<const WCHAR*>(entry) + entry.GetLength());
        data.push_back(0);
    }
    data.push_back(0);
    const LSTATUS status = RegSetValueExW(m_handle, name, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                                          static_cast<DWORD>(data.size() * sizeof(WCHAR)));
    m_error.Reset(static_cast<DWORD>(status));
    return status == ERROR_SUCCESS;
}

bool VRegistryKey::SetSecurity(const WCHAR* name, const VSecurityDescriptor& descriptor)
{
    if (m_handle == nullptr)
        return false;
    // MakeSelfRelative is not const, so it runs on a copy. It returns a flat LocalAlloc block,
    // without pointers, that can be stored as bytes and must be released with LocalFree.
    VSecurityDescriptor copy(descriptor);
    PSECURITY_DESCRIPTOR relative = copy.MakeSelfRelative();
    if (relative == nullptr)
        return false;
    const bool ok = SetBinary(name, relative, GetSecurityDescriptorLength(relative));
    LocalFree(relative);
    return ok;
}

bool VRegistryKey::DeleteValue(const WCHAR* name)
{
    if (m_handle == nullptr)
        return false;
    const LSTATUS status = RegDeleteValueW(m_handle, name);
    m_error.Reset(static_cast<DWORD>(status));
    return status == ERROR_SUCCESS;
}

bool VRegistryKey::DeleteSubkey(const WCHAR* name)
{
    if (m_handle == nullptr)
        return false;
    VRegistryKey subkey(*this, name, kReadAccess, nullptr, false);
    if (subkey.m_handle == nullptr)
    {
        m_error.Assign(&subkey.m_error);
        return false;
    }
    // RegDeleteKeyW refuses a key that still has subkeys, so the children go first, recursively.
    // After one child fails no further child is deleted, but the key itself is still tried, and
    // m_error then holds the status of that last call.
    bool children = true;
    VRegistrySubkeyReverseEnumerator names(subkey.m_handle);
    VUnicodeString child;
    while (names.Next(child))
        if (children && !subkey.DeleteSubkey(child))
            children = false;
    const LSTATUS status = RegDeleteKeyW(m_handle, name);
    m_error.Reset(static_cast<DWORD>(status));
    return children && status == ERROR_SUCCESS;
}

bool VRegistryKey::SubkeyExists(const WCHAR* name)
{
    if (m_handle == nullptr)
        return false;
    HKEY key = nullptr;
    if (RegOpenKeyExW(m_handle, name, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

bool VRegistryKey::IsWritable()
{
    // Judged from the access asked for at construction, without a test write; KEY_WRITE contains
    // both bits.
    return (m_access & KEY_SET_VALUE) != 0 && (m_access & KEY_CREATE_SUB_KEY) != 0;
}

bool VRegistryKey::SetKeySecurity(const VSecurityDescriptor* descriptor)
{
    m_error.Reset(ERROR_SUCCESS);
    if (descriptor == nullptr)
        return true;
    HKEY key = nullptr;
    // A null subkey name opens the same key again through a second handle, because the access mask
    // of m_handle need not include WRITE_DAC. Only the DACL of the descriptor is then applied.
    LSTATUS status = RegOpenKeyExW(m_handle, nullptr, 0, WRITE_DAC, &key);
    m_error.Reset(static_cast<DWORD>(status));
    if (status == ERROR_SUCCESS)
    {
        VSecurityDescriptor copy(*descriptor);
        status = RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, copy.GetDescriptor());
        m_error.Reset(static_cast<DWORD>(status));
        RegCloseKey(key);
    }
    return m_error.GetMessageId() == ERROR_SUCCESS;
}

IReportMessageParams* VRegistryKey::GetError()
{
    return &m_error;
}

VRegistryKeyEnumerator::VRegistryKeyEnumerator(HKEY key, bool values) : m_key(key), m_values(values), m_index(0)
{
}

bool VRegistryKeyEnumerator::Next(VUnicodeString& name, DWORD* type)
{
    if (m_key == nullptr)
        return false;
    if (EnumName(m_key, m_values, m_index, name, type) != ERROR_SUCCESS)
        return false;
    ++m_index;
    return true;
}

VRegistrySubkeyReverseEnumerator::VRegistrySubkeyReverseEnumerator(HKEY key) : m_key(key), m_index(-1)
{
    // Counting down keeps the remaining indexes valid while the caller deletes. With 3 subkeys the
    // order is 2, 1, 0; removing number 2 does not shift 0 and 1. A null key, a failed query or no
    // subkeys leaves -1, which Next treats as finished.
    DWORD count = 0;
    if (key != nullptr && RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr) == ERROR_SUCCESS)
        m_index = static_cast<int>(count) - 1;
}

bool VRegistrySubkeyReverseEnumerator::Next(VUnicodeString& name)
{
    if (m_key == nullptr || m_index < 0)
        return false;
    if (EnumName(m_key, false, static_cast<DWORD>(m_index), name, nullptr) != ERROR_SUCCESS)
        return false;
    --m_index;
    return true;
}
