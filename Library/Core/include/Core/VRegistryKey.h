#pragma once
// One open registry key with typed value access, and the enumerators over its values and subkeys.

#include "Core/VSecurityDescriptor.h"
#include "Core/VStringArray.h"
#include "Core/VUnicodeString.h"

#include "IO/VReportMessageParams.h"

#include "Win32/Registry.h"

class VRegistryKey
{
public:
    VRegistryKey(HKEY root, const WCHAR* path, REGSAM access, DWORD options, SECURITY_ATTRIBUTES* attributes,
                 bool create);
    VRegistryKey(const VRegistryKey& parent, const WCHAR* path, REGSAM access, SECURITY_ATTRIBUTES* attributes,
                 bool create);
    virtual ~VRegistryKey();
    VRegistryKey(const VRegistryKey&) = delete;
    VRegistryKey& operator=(const VRegistryKey&) = delete;

    // A multi-string value is read as the descriptor's text form, a binary value as a self-relative descriptor.
    virtual bool GetSecurity(const WCHAR* name, VSecurityDescriptor& descriptor);
    virtual bool GetMultiString(const WCHAR* name, VStringArray& list);
    virtual bool GetBinary(const WCHAR* name, void* buffer, DWORD& length);
    // REG_SZ as stored; REG_EXPAND_SZ with its environment variables expanded.
    virtual bool GetString(const WCHAR* name, VUnicodeString& text);
    virtual bool GetDword(const WCHAR* name, DWORD& value);
    // Stored as the descriptor's self-relative bytes.
    virtual bool SetSecurity(const WCHAR* name, const VSecurityDescriptor& descriptor);
    virtual bool SetMultiString(const WCHAR* name, const VStringArray& list);
    virtual bool SetBinary(const WCHAR* name, const void* data, DWORD length);
    virtual bool SetString(const WCHAR* name, const WCHAR* text);
    virtual bool SetDword(const WCHAR* name, DWORD value);
    virtual bool DeleteValue(const WCHAR* name);
    // Deletes the subkey and everything below it, deepest and last-listed first.
    virtual bool DeleteSubkey(const WCHAR* name);
    virtual bool SubkeyExists(const WCHAR* name);
    virtual bool IsWritable();
    // Applies the DACL of the descriptor to the key itself; null does nothing.
    virtual bool SetKeySecurity(const VSecurityDescriptor* descriptor);
    virtual IReportMessageParams* GetError();

    HKEY GetHandle() const { return m_handle; }
    DWORD GetDisposition() const { return m_disposition; }
    REGSAM GetAccess() const { return m_access; }

private:
    void Open(HKEY parent, const WCHAR* path, REGSAM access, DWORD options, SECURITY_ATTRIBUTES* attributes,
              bool create);
    bool Query(const WCHAR* name, DWORD& type, DWORD& size);

    HKEY m_handle;
    REGSAM m_access;
    DWORD m_disposition;
    VReportMessageParams m_error;
};

// The key's values or subkeys in registry order. The handle is borrowed.
class VRegistryKeyEnumerator
{
public:
    VRegistryKeyEnumerator(HKEY key, bool values);
    // The next name (and, for values, its registry type); false at the end.
    bool Next(VUnicodeString& name, DWORD* type = nullptr);

private:
    HKEY m_key;
    bool m_values;
    DWORD m_index;
};

// The key's subkeys from the last to the first. The handle is borrowed.
class VRegistrySubkeyReverseEnumerator
{
public:
    explicit VRegistrySubkeyReverseEnumerator(HKEY key);
    bool Next(VUnicodeString& name);

private:
    HKEY m_key;
    int m_index;
};

// The maker's registry root below HKEY_LOCAL_MACHINE: "SOFTWARE\Felmora".
VUnicodeString MakerRootPath();
