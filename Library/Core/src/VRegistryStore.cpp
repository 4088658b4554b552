/*
 * Backs profile stores with the Windows registry. The factory holds a root handle and a path, the
 * store turns them into the root profile key, and child keys are opened relative to their parent's
 * VRegistryKey. Opening prefers write access and settles for read access, so a key object exists
 * even when the registry refuses it; reads, writes and deletions forward to that VRegistryKey,
 * where errors are kept.
 */
#include "Core/VRegistryStore.h"

namespace
{
constexpr REGSAM kReadWrite = KEY_READ | KEY_WRITE;
constexpr REGSAM kRead = KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS;

// Registry type to ProfileValueType; REG_EXPAND_SZ and every other type are "other".
int ProfileType(DWORD registryType)
{
    switch (registryType)
    {
    case REG_DWORD:
        return ProfileValueDword;
    case REG_SZ:
        return ProfileValueString;
    case REG_BINARY:
        return ProfileValueBinary;
    case REG_MULTI_SZ:
        return ProfileValueMultiString;
    default:
        return ProfileValueOther;
    }
}

class Iterator : public VProfilePrivateKeyIterator
{
public:
    Iterator(HKEY key, bool values) : m_enumerator(key, values), m_values(values) {}

    bool GetNext(VUnicodeString& name, int& type) override
    {
        // Types exist only for values, so a subkey enumeration passes null and reports
        // ProfileValueSubkey. The caller's type is written only when an entry was found.
        DWORD registryType = REG_NONE;
        if (!m_enumerator.Next(name, m_values ? &registryType : nullptr))
            return false;
        type = m_values ? ProfileType(registryType) : ProfileValueSubkey;
        return true;
    }

    // Shares its position with GetNext, so mixing the two calls moves through one sequence without
    // repeating an entry.
    bool GetNextName(VUnicodeString& name) override { return m_enumerator.Next(name); }

private:
    VRegistryKeyEnumerator m_enumerator;
    bool m_values;
};
}

VRegistryStoreFactory::VRegistryStoreFactory(HKEY root, const WCHAR* path) : m_root(root), m_path(path)
{
}

VProfilePrivateStore* VRegistryStoreFactory::CreateStore() const
{
    return new VRegistryStore(m_root, m_path);
}

VRegistryStore::VRegistryStore(HKEY root, const VUnicodeString& path) : m_root(root), m_path(path)
{
}

VProfilePrivateKey* VRegistryStore::CreatePrivateKey(bool readOnly)
{
    return new VRegistryProfileKey(m_root, m_path, readOnly);
}

VRegistryProfileKey::VRegistryProfileKey(HKEY root, const WCHAR* path, bool readOnly)
    : m_readOnly(readOnly), m_key(nullptr)
{
    Open(root, nullptr, path, nullptr);
}

VRegistryProfileKey::VRegistryProfileKey(const VRegistryKey& parent, const WCHAR* name, bool readOnly,
                                         const VSecurityDescriptor* security)
    : m_readOnly(readOnly), m_key(nullptr)
{
    Open(nullptr, &parent, name, security);
}

VRegistryProfileKey::~VRegistryProfileKey()
{
    delete m_key;
}

void VRegistryProfileKey::Open(HKEY rootHandle, const VRegistryKey* parent, const WCHAR* path,
                               const VSecurityDescriptor* security)
{
    if (!m_readOnly)
    {
        SECURITY_ATTRIBUTES attributes {12, nullptr, FALSE};
        const VProfileStoreFactory* defaultFactory = GetProfileStoreFactory();
        // The default factory's attributes come first; a descriptor passed by the caller then
        // replaces only their descriptor pointer.
        if (defaultFactory != nullptr && defaultFactory->GetSecurityAttributes() != nullptr)
            attributes = *defaultFactory->GetSecurityAttributes();
        // This object is declared outside the block below because attributes points into it until
        // the key has been created.
        VSecurityDescriptor given;
        if (security != nullptr)
        {
            given = *security;
            attributes.lpSecurityDescriptor = given.GetDescriptor();
        }
        m_key = parent != nullptr ? new VRegistryKey(*parent, path, kReadWrite, &attributes, true)
                                  : new VRegistryKey(rootHandle, path, kReadWrite, 0, &attributes, true);
        // Creation covers both a new and an existing key. When it fails, for instance because the
        // user may only read the key, the object is dropped and the key is opened again below for
        // reading.
        if (m_key->GetError()->GetMessageId() == 0)
            return;
        delete m_key;
    }
    // Nothing is created here, so a missing key leaves a VRegistryKey with a null handle and its
    // error set. m_key is still non-null, which the forwarding methods depend on since they do not
    // test it. After a fallback IsWritable returns false, as kRead lacks the write bits.
    m_key = parent != nullptr ? new VRegistryKey(*parent, path, kRead, nullptr, false)
                              : new VRegistryKey(rootHandle, path, kRead, 0, nullptr, false);
}

bool VRegistryProfileKey::GetSecurity(const WCHAR* name, VSecurityDescriptor& descriptor)
{
    return m_key->GetSecurity(name, descriptor);
}

bool VRegistryProfileKey::GetMultiString(const WCHAR* name, VStringArray& list)
{
    return m_key->GetMultiString(name, list);
}

bool VRegistryProfileKey::GetBinary(const WCHAR* name, void* buffer, DWORD& length)
{
    return m_key->GetBinary(name, buffer, length);
}

bool VRegistryProfileKey::GetString(const WCHAR* name, VUnicodeString& text)
{
    return m_key->GetString(name, text);
}

bool VRegistryProfileKey::GetDword(const WCHAR* name, DWORD& value)
{
    return m_key->GetDword(name, value);
}

bool VRegistryProfileKey::SetSecurity(const WCHAR* name, const VSecurityDescriptor& descriptor)
{
    return m_key->SetSecurity(name, descriptor);
}

bool VRegistryProfileKey::SetMultiString(const WCHAR* name, const VStringArray& list)
{
    return m_key->SetMultiString(name, list);
}

bool VRegistryProfileKey::SetBinary(const WCHAR* name, const void* data, DWORD length)
{
    return m_key->SetBinary(name, data, length);
}

bool VRegistryProfileKey::SetString(const WCHAR* name, const WCHAR* text)
{
    return m_key->SetString(name, text);
}

bool VRegistryProfileKey::SetDword(const WCHAR* name, DWORD value)
{
    return m_key->SetDword(name, value);
}

bool VRegistryProfileKey::DeleteValue(const WCHAR* name)
{
    return m_key->DeleteValue(name);
}

bool VRegistryProfileKey::DeleteSubkey(const WCHAR* name)
{
    return m_key->DeleteSubkey(name);
}

bool VRegistryProfileKey::SubkeyExists(const WCHAR* name)
{
    return m_key->SubkeyExists(name);
}

bool VRegistryProfileKey::IsWritable()
{
    return m_key->IsWritable();
}

bool VRegistryProfileKey::SetKeySecurity(const VSecurityDescriptor* descriptor)
{
    return m_key->SetKeySecurity(descriptor);
}

IReportMessageParams* VRegistryProfileKey::GetError()
{
    return m_key->GetError();
}

VProfilePrivateKey* VRegistryProfileKey::CreatePrivateKey(const WCHAR* name, const VSecurityDescriptor* security)
{
    // The child inherits the requested mode, not the access its parent obtained: below a parent
    // that fell back to reading, a child still tries write access first.
    return new VRegistryProfileKey(*m_key, name, m_readOnly, security);
}

VProfilePrivateKeyIterator* VRegistryProfileKey::CreatePrivateKeyIterator(bool values) const
{
    // The iterator borrows the handle, which closes with this key.
    return new Iterator(m_key->GetHandle(), values);
}
