#include "Config/VProfileBlowfishString.h"

VProfileBlowfishString::VProfileBlowfishString() = default;

void VProfileBlowfishString::Set(const WCHAR* text)
{
    m_value.Set(text);
}

void VProfileBlowfishString::SetRandomSource(IRandomSource* random)
{
    m_value.SetRandomSource(random);
    m_saved.SetRandomSource(random);
}

bool VProfileBlowfishString::Save(VProfileKey* key, bool force)
{
    if (!force && !IsModified() && m_value == m_saved)
        return true;
    // A value that still holds the text it was read as keeps its stored form, so that copying a configuration
    // (an export and its import) leaves its secrets as they were.
    const VUnicodeString& kept = m_value.GetEncrypted();
    const bool unchanged = !kept.IsEmpty() && m_value.Decrypt(kept) == m_value;
    const VUnicodeString stored = m_value.IsEmpty() ? VUnicodeString() : unchanged ? kept : m_value.Encrypt();
    // No random bytes, no enciphered form: the stored credential stays rather than being emptied.
    if (stored.IsEmpty() && !m_value.IsEmpty())
        return false;
    if (!WriteKeyValue(key, GetName(), &stored, sizeof stored))
        return false;
    m_saved.Set(m_value);
    return true;
}

bool VProfileBlowfishString::WriteTo(IProfileValueArchive* archive, IReportMessageParams* error)
{
    return archive->PutString(m_value.GetEncrypted(), error);
}

bool VProfileBlowfishString::ReadFrom(IProfileValueArchive* archive, IReportMessageParams* error)
{
    VUnicodeString enciphered;
    if (!archive->GetString(enciphered, error))
        return false;
    m_value.SetEncryptedMember(enciphered);
    m_value.SetEncrypted(enciphered);
    return true;
}

bool VProfileBlowfishString::Load(VProfileKey* key)
{
    VUnicodeString stored;
    if (key == nullptr || !ReadKeyValue(key, GetName(), &stored, sizeof stored))
        return false;
    m_value.SetEncrypted(stored);
    m_value.SetEncryptedMember(stored);
    m_saved.Set(m_value);
    SetModified(false);
    return true;
}

bool VProfileBlowfishString::LoadOrDefault(VProfileKey* key, const WCHAR* defaultValue)
{
    if (Load(key))
        return true;
    m_value.Set(defaultValue);
    SetModified(true);
    return false;
}

bool VProfileBlowfishString::LoadOrDefault(VProfileKey* key, const WCHAR* name, const WCHAR* defaultValue)
{
    SetName(name);
    return LoadOrDefault(key, defaultValue);
}
