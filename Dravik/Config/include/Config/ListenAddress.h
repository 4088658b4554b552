#pragma once
// The listen addresses of the FTPS and HTTP(S) services that share the settings record: each a numeric address
// with an optional port, a server certificate and, for FTPS, the encryption it requires. Stored as "Listen Address
// [n]" subkeys below the setting's key, and written only where the service that uses them is installed.

#include "Config/ProfileValidatedSettings.h"
#include "Config/SubkeyArray.h"
#include "Config/VProfile.h"

#include "Core/IRandomSource.h"
#include "Core/VArray.h"

class ListenAddress
{
public:
    ListenAddress();
    ListenAddress(const ListenAddress& other);
    ListenAddress& operator=(const ListenAddress& other);
    virtual ~ListenAddress();

    // "Address" and "Certificate Path" are required; with credentials also the password flag and the password.
    virtual bool Load(VProfileKey& key, bool credentials);
    // False when a value could not be written.
    virtual bool Save(VProfileKey& key, bool credentials, IRandomSource* random) const;
    bool Validate(const WCHAR* valueName, VReportMessageParams& report) const;
    // Every stored field: addresses as internet addresses, certificate paths in their long form, the password
    // flag and the password exactly.
    bool Differs(const ListenAddress& other) const;

    VUnicodeString m_address;
    VUnicodeString m_certificatePath;
    bool m_passwordProtected;
    VUnicodeString m_certificatePassword;
    VUnicodeString m_subkeyName;
};

class FtpsListenAddress : public ListenAddress
{
public:
    FtpsListenAddress();

    // Takes "Required Encryption Level", or the older "Require Encrypted Connections" (non-zero 2, zero 0).
    bool Load(VProfileKey& key, bool credentials) override;
    bool Save(VProfileKey& key, bool credentials, IRandomSource* random) const override;
    bool Differs(const FtpsListenAddress& other) const;

    // 0 nothing required, 1 encrypted authentication, 2 encrypted connections; taken as stored.
    DWORD m_requiredEncryptionLevel;
};

template <class Record>
class ListenAddressArray : public VArray<Record>, public ISubkeyArray
{
public:
    ListenAddressArray() : VArray<Record>(3)
    {
    }
    ListenAddressArray(const ListenAddressArray& other) : VArray<Record>(3)
    {
        for (std::uint32_t i = 0; i < other.GetCount(); ++i)
            this->Add(other.GetAt(i));
    }
    ListenAddressArray& operator=(const ListenAddressArray& other)
    {
        if (this != &other)
        {
            this->RemoveAll();
            for (std::uint32_t i = 0; i < other.GetCount(); ++i)
                this->Add(other.GetAt(i));
        }
        return *this;
    }

    bool operator!=(const ListenAddressArray& other) const
    {
        if (GetCount() != other.GetCount())
            return true;
        for (std::uint32_t i = 0; i < GetCount(); ++i)
            if (this->GetAt(i).Differs(other.GetAt(i)))
                return true;
        return false;
    }

    std::uint32_t GetCount() const override
    {
        return static_cast<std::uint32_t>(VArray<Record>::GetCount());
    }
    VUnicodeString GetSubkeyName(std::uint32_t index) const override
    {
        return this->GetAt(index).m_subkeyName;
    }
};

using HttpListenAddressArray = ListenAddressArray<ListenAddress>;
using FtpsListenAddressArray = ListenAddressArray<FtpsListenAddress>;

// The storage of a listen-address list: the credentials switch, the next subkey number, the random source of the
// password encipherment, and the program whose presence lets the list be written.
template <class Array>
class ProfileListenAddressData : public VProfileData
{
public:
    ProfileListenAddressData(const WCHAR* serviceProgram = u"")
        : m_credentials(1), m_nextIndex(0), m_random(nullptr), m_serviceProgram(serviceProgram)
    {
    }
    ProfileListenAddressData(const ProfileListenAddressData& other)
        : VProfileData(other), m_credentials(other.m_credentials), m_nextIndex(other.m_nextIndex),
          m_random(other.m_random), m_serviceProgram(other.m_serviceProgram)
    {
        if (m_random != nullptr)
            m_random->AddRef();
    }
    ~ProfileListenAddressData() override
    {
        if (m_random != nullptr)
            m_random->Release();
    }

    void SetRandomSource(IRandomSource* random)
    {
        if (random != nullptr)
            random->AddRef();
        if (m_random != nullptr)
            m_random->Release();
        m_random = random;
    }
    void SetCredentials(bool credentials)
    {
        m_credentials = credentials ? 1 : 0;
    }
    void SetServiceProgram(const WCHAR* program)
    {
        m_serviceProgram = program;
    }

    bool ReadKeyValue(VProfileKey* key, const WCHAR* name, Array& value);
    // Writes nothing where the service's program is not beside this one. Records that cannot be written are
    // reported; the flag stays, so that the next save tries them again.
    bool WriteKeyValue(VProfileKey* key, const WCHAR* name, Array& value);

protected:
    BYTE m_credentials;
    std::uint64_t m_nextIndex;
    IRandomSource* m_random;
    VUnicodeString m_serviceProgram;
};

template <class Array>
class ProfileListenAddresses : public VProfile2<Array, ProfileListenAddressData<Array>>, public IProfileDataValidator
{
public:
    explicit ProfileListenAddresses(const WCHAR* serviceProgram)
    {
        this->SetServiceProgram(serviceProgram);
    }
    // Each record in order; the first failure ends the check.
    bool Validate(VReportMessageParams& report) override
    {
        for (std::uint32_t i = 0; i < this->m_value.GetCount(); ++i)
            if (!this->m_value.GetAt(i).Validate(this->GetName(), report))
                return false;
        return true;
    }
};

using ProfileHttpListenAddressData = ProfileListenAddressData<HttpListenAddressArray>;
using ProfileFtpsListenAddressData = ProfileListenAddressData<FtpsListenAddressArray>;
// "HTTP Listen Addresses", "HTTPS Listen Addresses": written only beside "dravik-https.exe".
using ProfileHttpListenAddresses = ProfileListenAddresses<HttpListenAddressArray>;
// "FTPS Implicit Listen Addresses V2", "FTPS Explicit Listen Addresses V2": written only beside "dravik-ftps.exe".
using ProfileFtpsListenAddresses = ProfileListenAddresses<FtpsListenAddressArray>;
