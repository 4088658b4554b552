#pragma once
// The configuration store model: a tree of keys holding named, typed values and named subkeys, reached through
// three handle classes over a back end that a factory chooses (the registry, XML files, a remote registry).

#include "Core/VSecurityDescriptor.h"
#include "Core/VStringArray.h"
#include "Core/VUnicodeString.h"

#include "IO/VReportMessageParams.h"

#include "Win32/Synch.h"
#include "Win32/Types.h"

// Value kinds, the same for every back end.
enum ProfileValueType : int
{
    ProfileValueOther = -1,
    ProfileValueDword = 0,
    ProfileValueString = 1,
    ProfileValueBinary = 2,
    ProfileValueMultiString = 3,
    ProfileValueSubkey = 4,
};

class VProfilePrivateKey;
class VProfilePrivateKeyIterator;

class VProfilePrivateStore
{
public:
    virtual ~VProfilePrivateStore() = default;
    // The store's root key, owned by the caller.
    virtual VProfilePrivateKey* CreatePrivateKey(bool readOnly) = 0;
};

class VProfileStoreFactory
{
public:
    VProfileStoreFactory() = default;
    virtual ~VProfileStoreFactory() = default;
    virtual VProfilePrivateStore* CreateStore() const = 0;

    // Attributes that every registry key created through the store receives; only the registry back end reads
    // them, and only from the program's default factory.
    SECURITY_ATTRIBUTES* GetSecurityAttributes() const { return m_securityAttributes; }
    void SetSecurityAttributes(SECURITY_ATTRIBUTES* attributes) { m_securityAttributes = attributes; }

private:
    SECURITY_ATTRIBUTES* m_securityAttributes = nullptr;
};

// The program's default factory, supplied by every program that makes a store without a factory.
VProfileStoreFactory* GetProfileStoreFactory();

// The operations of one key of a back end. Getters answer false and leave their output unchanged when no value
// of the wanted kind stands under the name; a failed setter leaves the stored value unchanged.
class VProfilePrivateKey
{
public:
    virtual ~VProfilePrivateKey() = default;
    virtual bool GetSecurity(const WCHAR* name, VSecurityDescriptor& descriptor) = 0;
    virtual bool GetMultiString(const WCHAR* name, VStringArray& list) = 0;
    // A null buffer asks for the length; length in: the buffer's size, out: the bytes stored or needed.
    virtual bool GetBinary(const WCHAR* name, void* buffer, DWORD& length) = 0;
    virtual bool GetString(const WCHAR* name, VUnicodeString& text) = 0;
    virtual bool GetDword(const WCHAR* name, DWORD& value) = 0;
    virtual bool SetSecurity(const WCHAR* name, const VSecurityDescriptor& descriptor) = 0;
    virtual bool SetMultiString(const WCHAR* name, const VStringArray& list) = 0;
    virtual bool SetBinary(const WCHAR* name, const void* data, DWORD length) = 0;
    virtual bool SetString(const WCHAR* name, const WCHAR* text) = 0;
    virtual bool SetDword(const WCHAR* name, DWORD value) = 0;
    virtual bool DeleteValue(const WCHAR* name) = 0;
    // Removes the subkey with everything below it.
    virtual bool DeleteSubkey(const WCHAR* name) = 0;
    virtual bool SubkeyExists(const WCHAR* name) = 0;
    virtual bool IsWritable() = 0;
    virtual bool SetKeySecurity(const VSecurityDescriptor* descriptor) = 0;
    // The key's error record, owned by the key; message id 0: no error.
    virtual IReportMessageParams* GetError() = 0;
    // A batch of writes through every key of the store: a back end that can apply them together (a remote store)
    // keeps them until EndBatch, which applies them (commit) or drops them; the others write at once and do
    // nothing here.
    virtual bool BeginBatch() { return true; }
    virtual bool EndBatch(bool) { return true; }
    // True for another machine's configuration, whose server applies each batch under its own configuration write
    // lock, all of it or none; a save through it has no use for this machine's lock.
    virtual bool IsRemote() const { return false; }
    // The subkey, created in a writable store when missing (with the security at creation when given).
    virtual VProfilePrivateKey* CreatePrivateKey(const WCHAR* name, const VSecurityDescriptor* security) = 0;
    // Over the values (true) or the subkeys (false).
    virtual VProfilePrivateKeyIterator* CreatePrivateKeyIterator(bool values) const = 0;
};

class VProfilePrivateKeyIterator
{
public:
    virtual ~VProfilePrivateKeyIterator() = default;
    // The next name and its ProfileValueType (subkeys always 4); false after the last.
    virtual bool GetNext(VUnicodeString& name, int& type) = 0;
    virtual bool GetNextName(VUnicodeString& name) = 0;
};

class VProfileKey;

class VProfileStore
{
public:
    // A store of the factory, or of the program's default factory when none is given.
    explicit VProfileStore(VProfileStoreFactory* factory = nullptr);
    explicit VProfileStore(bool readOnly, VProfileStoreFactory* factory = nullptr);
    virtual ~VProfileStore();
    VProfileStore(const VProfileStore&) = delete;
    VProfileStore& operator=(const VProfileStore&) = delete;

    VProfileKey& GetRootKey() { return *m_rootKey; }
    VProfilePrivateKey* CreatePrivateKey();
    bool IsReadOnly() const { return m_readOnly; }

private:
    VProfilePrivateStore* m_privateStore;
    VProfileKey* m_rootKey;
    bool m_readOnly;
};

class VProfileKey
{
public:
    // The store's root key.
    explicit VProfileKey(VProfileStore& store);
    VProfileKey(const VProfileKey& parent, const WCHAR* name);
    VProfileKey(const VProfileKey& parent, const WCHAR* name, const VSecurityDescriptor* security);
    virtual ~VProfileKey();
    VProfileKey(const VProfileKey&) = delete;
    VProfileKey& operator=(const VProfileKey&) = delete;

    bool GetSecurity(const WCHAR* name, VSecurityDescriptor& descriptor);
    bool GetMultiString(const WCHAR* name, VStringArray& list);
    bool GetBinary(const WCHAR* name, void* buffer, size_t& length);
    bool GetString(const WCHAR* name, VUnicodeString& text);
    bool GetDword(const WCHAR* name, DWORD& value);
    bool SetSecurity(const WCHAR* name, const VSecurityDescriptor& descriptor);
    bool SetMultiString(const WCHAR* name, const VStringArray& list);
    bool SetBinary(const WCHAR* name, const void* data, size_t length);
    bool SetString(const WCHAR* name, const WCHAR* text);
    bool SetDword(const WCHAR* name, DWORD value);
    bool DeleteValue(const WCHAR* name);
    bool DeleteSubkey(const WCHAR* name);
    bool SubkeyExists(const WCHAR* name);
    bool IsWritable();
    bool SetKeySecurity(const VSecurityDescriptor* descriptor);
    IReportMessageParams* GetError();
    bool BeginBatch();
    bool EndBatch(bool commit);
    bool IsRemote() const;
    VProfilePrivateKeyIterator* CreatePrivateKeyIterator(bool values) const;

private:
    VProfilePrivateKey* m_privateKey;
};

class VProfileKeyIterator
{
public:
    // Every iterator of the system goes over subkeys (values false).
    VProfileKeyIterator(const VProfileKey& key, bool values);
    virtual ~VProfileKeyIterator();
    VProfileKeyIterator(const VProfileKeyIterator&) = delete;
    VProfileKeyIterator& operator=(const VProfileKeyIterator&) = delete;

    virtual bool GetNext(VUnicodeString& name, int& type);
    virtual bool GetNextName(VUnicodeString& name);

private:
    VProfilePrivateKeyIterator* m_privateIterator;
};
