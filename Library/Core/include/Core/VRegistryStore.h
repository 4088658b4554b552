#pragma once
// The registry back end of the configuration store model.

#include "Core/VProfileStore.h"
#include "Core/VRegistryKey.h"

class VRegistryStoreFactory : public VProfileStoreFactory
{
public:
    VRegistryStoreFactory(HKEY root, const WCHAR* path);
    VProfilePrivateStore* CreateStore() const override;

private:
    HKEY m_root;
    VUnicodeString m_path;
};

class VRegistryStore : public VProfilePrivateStore
{
public:
    VRegistryStore(HKEY root, const VUnicodeString& path);
    VProfilePrivateKey* CreatePrivateKey(bool readOnly) override;

private:
    HKEY m_root;
    VUnicodeString m_path;
};

// One registry key of a store. A writable key is opened for reading and writing (created when missing); where
// that fails it falls back to a read-only key, so a writable store yields readable keys where the caller may
// not write.
class VRegistryProfileKey : public VProfilePrivateKey
{
public:
    VRegistryProfileKey(HKEY root, const WCHAR* path, bool readOnly);
    VRegistryProfileKey(const VRegistryKey& parent, const WCHAR* name, bool readOnly,
                        const VSecurityDescriptor* security);
    ~VRegistryProfileKey() override;

    bool GetSecurity(const WCHAR* name, VSecurityDescriptor& descriptor) override;
    bool GetMultiString(const WCHAR* name, VStringArray& list) override;
    bool GetBinary(const WCHAR* name, void* buffer, DWORD& length) override;
    bool GetString(const WCHAR* name, VUnicodeString& text) override;
    bool GetDword(const WCHAR* name, DWORD& value) override;
    bool SetSecurity(const WCHAR* name, const VSecurityDescriptor& descriptor) override;
    bool SetMultiString(const WCHAR* name, const VStringArray& list) override;
    bool SetBinary(const WCHAR* name, const void* data, DWORD length) override;
    bool SetString(const WCHAR* name, const WCHAR* text) override;
    bool SetDword(const WCHAR* name, DWORD value) override;
    bool DeleteValue(const WCHAR* name) override;
    bool DeleteSubkey(const WCHAR* name) override;
    bool SubkeyExists(const WCHAR* name) override;
    bool IsWritable() override;
    bool SetKeySecurity(const VSecurityDescriptor* descriptor) override;
    IReportMessageParams* GetError() override;
    VProfilePrivateKey* CreatePrivateKey(const WCHAR* name, const VSecurityDescriptor* security) override;
    VProfilePrivateKeyIterator* CreatePrivateKeyIterator(bool values) const override;

private:
    void Open(HKEY rootHandle, const VRegistryKey* parent, const WCHAR* path, const VSecurityDescriptor* security);

    bool m_readOnly;
    VRegistryKey* m_key;
};
