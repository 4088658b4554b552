#pragma once
// The setting templates of which every member of the settings record is made. VProfile<T> is a number or a switch
// stored as a DWORD; VProfile2<T, Base> a value object (a string, a list, a record array) whose storage is Base's;
// ProfileCredential<T> a string setting that can be told to keep its credential out of the store. Each holds the
// value and the copy last loaded or saved, and saves only when forced, marked modified, or changed. A save whose
// write fails answers false and keeps the saved copy and the flag, so that the change is written next time; so does
// a save that UndoSave takes back.

#include "Core/VProfileData.h"
#include "Core/VStringArray.h"
#include "Core/VUnicodeString.h"
#include "IO/IReportMessageParams.h"

#include <cstdlib>
#include <type_traits>

// The receipt policy of file transfers, stored as a DWORD.
enum ReceiptConfig
{
    DISALLOW = 0,
    ALLOW_UNSIGNED = 1,
    ALLOW_SIGNED = 2,
    ALLOW_EITHER = 3,
    REQUIRE_UNSIGNED = 4,
    REQUIRE_SIGNED = 5,
    REQUIRE_EITHER = 6,
};

namespace ProfileDetail
{
template <class T>
DWORD ToDword(T value)
{
    if constexpr (std::is_same_v<T, bool>)
        return value ? 1 : 0;
    else
        return static_cast<DWORD>(value);
}

template <class T>
T FromDword(DWORD value)
{
    if constexpr (std::is_same_v<T, bool>)
        return value != 0;
    else if constexpr (std::is_same_v<T, unsigned short>)
        return static_cast<unsigned short>(value & 0xFFFF);
    else
        return static_cast<T>(value);
}

template <class T>
bool Differ(const T& a, const T& b)
{
    if constexpr (requires { a != b; })
        return a != b;
    else
        return !(a == b);
}

// 0xE104006B with the setting's name: the value offered does not fit the setting.
void ReportInvalidValue(const VProfileData& setting, IReportMessageParams* error);
}

template <class T>
class VProfile : public VProfileDword
{
public:
    VProfile() : m_value(), m_saved(), m_numberBase(0)
    {
    }
    VProfile(const VProfile& other) = default;

    T GetValue() const
    {
        return m_value;
    }
    // The value only: the saved copy and the modified flag stay, so the change shows in IsChanged.
    void Set(T value)
    {
        m_value = value;
    }

    // False, with nothing changed, without a key or a DWORD under the name.
    bool Load(VProfileKey* key)
    {
        DWORD stored = 0;
        if (key == nullptr || !ReadKeyValue(key, GetName(), &stored))
            return false;
        m_value = ProfileDetail::FromDword<T>(stored);
        SetModified(false);
        m_saved = m_value;
        return true;
    }

    bool ParseTextValue(const VString& text, IProfileTextReader* reader, IReportMessageParams* error) override
    {
        if constexpr (std::is_same_v<T, bool>)
        {
            BYTE parsed = 0;
            if (reader == nullptr || !reader->ReadBool(parsed, text, error))
                return false;
            m_value = parsed != 0;
        }
        else
        {
            const long parsed = std::strtol(text, nullptr, m_numberBase);
            m_value = ProfileDetail::FromDword<T>(static_cast<DWORD>(parsed));
        }
        m_saved = m_value;
        SetModified(false);
        return true;
    }

    bool Save(VProfileKey* key, bool force) override
    {
        if (!force && !IsModified() && m_value == m_saved)
            return true;
        if (!WriteKeyValue(key, GetName(), ProfileDetail::ToDword(m_value)))
            return false;
        m_saved = m_value;
        return true;
    }

    bool IsChanged() const override
    {
        return m_value != m_saved;
    }

    void Commit() override
    {
        if (m_value != m_saved)
            SetModified(true);
        m_saved = m_value;
    }

    void Revert() override
    {
        m_value = m_saved;
    }

    void UndoSave(const VProfileData& before) override
    {
        VProfileDword::UndoSave(before);
        m_saved = static_cast<const VProfile&>(before).m_saved;
    }

    void CopyFrom(const VProfileData& other) override
    {
        m_value = static_cast<const VProfile&>(other).GetValue();
    }

    VProfileData* GetValueObject(void*) override
    {
        return this;
    }

    bool WriteTo(IProfileValueArchive* archive, IReportMessageParams* error) override
    {
        return archive->PutDword(ProfileDetail::ToDword(m_value), error);
    }

    bool ReadFrom(IProfileValueArchive* archive, IReportMessageParams* error) override
    {
        DWORD value = 0;
        if (!archive->GetDword(value, error))
            return false;
        if constexpr (std::is_same_v<T, ReceiptConfig>)
        {
            if (value >= 7)
            {
                ProfileDetail::ReportInvalidValue(*this, error);
                return false;
            }
        }
        m_value = ProfileDetail::FromDword<T>(value);
        return true;
    }

protected:
    T m_value;
    T m_saved;
    int m_numberBase;
};

template <class T, class Base>
class VProfile2 : public Base
{
public:
    VProfile2() : m_value(), m_saved()
    {
    }
    VProfile2(const VProfile2& other) = default;
    ~VProfile2() override = default;

    const T& GetValue() const
    {
        return m_value;
    }
    T& GetValue()
    {
        return m_value;
    }
    // The value only: the saved copy and the modified flag stay, so the change shows in IsChanged.
    void Set(const T& value)
    {
        m_value = value;
    }

    // Reads the value; on success it is also the saved copy and the setting is clean.
    bool Load(VProfileKey* key)
    {
        if (!ReadFromKey(key))
            return false;
        this->SetModified(false);
        m_saved = m_value;
        return true;
    }

    // Load, or else the default as a value that the next save writes. Always true.
    bool LoadOrDefault(VProfileKey* key, const T& defaultValue)
    {
        if (!Load(key))
        {
            m_value = defaultValue;
            this->SetModified(true);
            m_saved = m_value;
        }
        return true;
    }

    bool LoadOrDefault(VProfileKey* key, const WCHAR* name, const T& defaultValue)
    {
        this->SetName(name);
        return LoadOrDefault(key, defaultValue);
    }

    bool ParseTextValue(const VString& text, IProfileTextReader* reader, IReportMessageParams* error) override
    {
        bool parsed = false;
        if constexpr (std::is_base_of_v<VProfileSz, Base>)
        {
            VUnicodeString value;
            parsed = Base::ParseTextValue(value, text, reader, error);
            if (parsed)
                m_value = value;
        }
        else if constexpr (std::is_base_of_v<VProfileMultiSz, Base>)
            parsed = Base::ParseTextValue(m_value, text, reader, error);
        else
            return false;
        if (parsed)
        {
            m_saved = m_value;
            this->SetModified(false);
        }
        return parsed;
    }

    bool Save(VProfileKey* key, bool force) override
    {
        if (!force && !this->IsModified() && !ProfileDetail::Differ(m_value, m_saved))
            return true;
        if (!Write(key))
            return false;
        m_saved = m_value;
        return true;
    }

    bool IsChanged() const override
    {
        return ProfileDetail::Differ(m_value, m_saved);
    }

    void Commit() override
    {
        if (ProfileDetail::Differ(m_value, m_saved))
            this->SetModified(true);
        m_saved = m_value;
    }

    void Revert() override
    {
        m_value = m_saved;
    }

    void UndoSave(const VProfileData& before) override
    {
        Base::UndoSave(before);
        m_saved = static_cast<const VProfile2&>(before).m_saved;
    }

    void CopyFrom(const VProfileData& other) override
    {
        m_value = static_cast<const VProfile2&>(other).m_value;
    }

    VProfileData* GetValueObject(void*) override
    {
        return this;
    }

    bool WriteTo(IProfileValueArchive* archive, IReportMessageParams* error) override
    {
        if constexpr (std::is_base_of_v<VProfileMultiSz, Base>)
            return this->WriteArrayTo(archive, &m_value, sizeof m_value, error);
        else
            return this->WriteValueTo(archive, &m_value, sizeof m_value, error);
    }

    bool ReadFrom(IProfileValueArchive* archive, IReportMessageParams* error) override
    {
        return this->ReadValueFrom(archive, &m_value, sizeof m_value, error);
    }

    // Reads the value stored under the setting's name with the base's key read; false without a key.
    virtual bool ReadFromKey(VProfileKey* key)
    {
        if (key == nullptr)
            return false;
        if constexpr (std::is_base_of_v<VProfileSz, Base>)
        {
            VUnicodeString value;
            if (!this->ReadKeyValue(key, this->GetName(), &value, sizeof value))
                return false;
            m_value = value;
            return true;
        }
        else if constexpr (std::is_base_of_v<VProfileMultiSz, Base>)
            return this->ReadKeyValue(key, this->GetName(), &m_value);
        else
            return this->ReadKeyValue(key, this->GetName(), m_value);
    }

protected:
    // The base's key write; false when it failed.
    bool Write(VProfileKey* key)
    {
        if constexpr (std::is_base_of_v<VProfileSz, Base>)
        {
            const VUnicodeString value(m_value);
            return this->WriteKeyValue(key, this->GetName(), &value, sizeof value);
        }
        else
            return this->WriteKeyValue(key, this->GetName(), m_value);
    }

    T m_value;
    T m_saved;
};

// A string setting with a persist switch: while it is clear the setting writes nothing, and the enciphered form
// (whose load reads through ReadKeyValue) finds nothing either.
template <class T>
class ProfileCredential : public T
{
public:
    ProfileCredential() : m_persist(1)
    {
    }
    ProfileCredential(const ProfileCredential& other) = default;

    void SetPersist(bool persist)
    {
        m_persist = persist ? 1 : 0;
    }
    bool GetPersist() const
    {
        return m_persist != 0;
    }

    bool Save(VProfileKey* key, bool force) override
    {
        if (m_persist == 0)
            return true;
        return T::Save(key, force);
    }

    bool ReadKeyValue(VProfileKey* key, const WCHAR* name, VUnicodeString* value, size_t size) override
    {
        if (m_persist == 0)
            return false;
        return T::ReadKeyValue(key, name, value, size);
    }

private:
    BYTE m_persist;
};
