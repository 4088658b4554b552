/*
 * Gives callers a profile store as a tree of named keys, with the storage itself hidden behind
 * private store, key and iterator objects. A store asks a factory for its private store and then
 * builds its root key from it; child keys come from the parent's private key, and iterators come
 * from a key. The wrappers own their private counterparts and delete them, while reads and writes
 * pass straight through, so errors and batches are handled by the backing key.
 */
#include "Core/VProfileStore.h"

VProfileStore::VProfileStore(VProfileStoreFactory* factory) : VProfileStore(false, factory)
{
}

VProfileStore::VProfileStore(bool readOnly, VProfileStoreFactory* factory) : m_readOnly(readOnly)
{
    // The private store must exist before the root key is built, because the VProfileKey
    // constructor calls back into CreatePrivateKey, which uses both m_privateStore and m_readOnly.
    // A null factory selects the one from GetProfileStoreFactory.
    m_privateStore = (factory != nullptr ? factory : GetProfileStoreFactory())->CreateStore();
    m_rootKey = new VProfileKey(*this);
}

VProfileStore::~VProfileStore()
{
    delete m_privateStore;
    delete m_rootKey;
}

VProfilePrivateKey* VProfileStore::CreatePrivateKey()
{
    return m_privateStore->CreatePrivateKey(m_readOnly);
}

VProfileKey::VProfileKey(VProfileStore& store) : m_privateKey(store.CreatePrivateKey())
{
}

VProfileKey::VProfileKey(const VProfileKey& parent, const WCHAR* name)
    : m_privateKey(parent.m_privateKey->CreatePrivateKey(name, nullptr))
{
}

VProfileKey::VProfileKey(const VProfileKey& parent, const WCHAR* name, const VSecurityDescriptor* security)
    : m_privateKey(parent.m_privateKey->CreatePrivateKey(name, security))
{
}

VProfileKey::~VProfileKey()
{
    delete m_privateKey;
}

bool VProfileKey::GetSecurity(const WCHAR* name, VSecurityDescriptor& descriptor)
{
    return m_privateKey->GetSecurity(name, descriptor);
}

bool VProfileKey::GetMultiString(const WCHAR* name, VStringArray& list)
{
    return m_privateKey->GetMultiString(name, list);
}

bool VProfileKey::GetBinary(const WCHAR* name, void* buffer, size_t& length)
{
    // The private key counts in DWORD, so the call works on a local copy. On success length
    // becomes the byte count reported; on failure it keeps the capacity the caller passed in.
    DWORD local = static_cast<DWORD>(length);
    const bool ok = m_privateKey->GetBinary(name, buffer, local);
    if (ok)
        length = local;
    return ok;
}

bool VProfileKey::GetString(const WCHAR* name, VUnicodeString& text)
{
    return m_privateKey->GetString(name, text);
}

bool VProfileKey::GetDword(const WCHAR* name, DWORD& value)
{
    // The local starts from the caller's value and is copied back only on success, so a default
    // set before the call survives a failed read.
    DWORD local = value;
    const bool ok = m_privateKey->GetDword(name, local);
    if (ok)
        value = local;
    return ok;
}

bool VProfileKey::SetSecurity(const WCHAR* name, const VSecurityDescriptor& descriptor)
{
    return m_privateKey->SetSecurity(name, descriptor);
}

bool VProfileKey::SetMultiString(const WCHAR* name, const VStringArray& list)
{
    return m_privateKey->SetMultiString(name, list);
}

bool VProfileKey::SetBinary(const WCHAR* name, const void* data, size_t length)
{
    return m_privateKey->SetBinary(name, data, static_cast<DWORD>(length));
}

bool VProfileKey::SetString(const WCHAR* name, const WCHAR* text)
{
    return m_privateKey->SetString(name, text);
}

bool VProfileKey::SetDword(const WCHAR* name, DWORD value)
{
    return m_privateKey->SetDword(name, value);
}

bool VProfileKey::DeleteValue(const WCHAR* name)
{
    return m_privateKey->DeleteValue(name);
}

bool VProfileKey::DeleteSubkey(const WCHAR* name)
{
    return m_privateKey->DeleteSubkey(name);
}

bool VProfileKey::SubkeyExists(const WCHAR* name)
{
    return m_privateKey->SubkeyExists(name);
}

bool VProfileKey::IsWritable()
{
    return m_privateKey->IsWritable();
}

bool VProfileKey::SetKeySecurity(const VSecurityDescriptor* descriptor)
{
    return m_privateKey->SetKeySecurity(descriptor);
}

IReportMessageParams* VProfileKey::GetError()
{
    return m_privateKey->GetError();
}

bool VProfileKey::BeginBatch()
{
    return m_privateKey->BeginBatch();
}

bool VProfileKey::EndBatch(bool commit)
{
    return m_privateKey->EndBatch(commit);
}

bool VProfileKey::IsRemote() const
{
    return m_privateKey->IsRemote();
}

VProfilePrivateKeyIterator* VProfileKey::CreatePrivateKeyIterator(bool values) const
{
    return m_privateKey->CreatePrivateKeyIterator(values);
}

// The key must outlive this object: a private iterator may read through a handle that the key
// owns, as the registry one does.
VProfileKeyIterator::VProfileKeyIterator(const VProfileKey& key, bool values)
    : m_privateIterator(key.CreatePrivateKeyIterator(values))
{
}

VProfileKeyIterator::~VProfileKeyIterator()
{
    delete m_privateIterator;
}

bool VProfileKeyIterator::GetNext(VUnicodeString& name, int& type)
{
    return m_privateIterator->GetNext(name, type);
}

bool VProfileKeyIterator::GetNextName(VUnicodeString& name)
{
    return m_privateIterator->GetNextName(name);
}
