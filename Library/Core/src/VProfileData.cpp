#include "Core/VProfileData.h"

#include "StoresMessages.h"

namespace
{
// The reader's message for a list value without its opening brace.
constexpr DWORD kMissingOpenBrace = 0xE1040040;
}

VProfileData::VProfileData() : m_modified(0)
{
}

VProfileData::VProfileData(const VProfileData& other) : m_name(other.m_name), m_modified(other.m_modified)
{
}

VProfileData& VProfileData::operator=(const VProfileData& other)
{
    m_name = other.m_name;
    return *this;
}

VProfileData::~VProfileData() = default;

bool VProfileData::ParseTextValue(const VString&, IProfileTextReader*, IReportMessageParams*)
{
    return false;
}

bool VProfileData::ReportValueNotSupported(IReportMessageParams* error) const
{
    if (error != nullptr)
    {
        error->Reset(MSG_VALUE_NOT_SUPPORTED);
        error->AddString(m_name);
    }
    return false;
}

bool VProfileData::ReportNotSupported(IReportMessageParams* error) const
{
    return ReportValueNotSupported(error);
}

bool VProfileData::WriteValueTo(IProfileValueArchive*, const void*, size_t, IReportMessageParams* error)
{
    return ReportValueNotSupported(error);
}

bool VProfileData::WriteTo(IProfileValueArchive*, IReportMessageParams* error)
{
    return ReportNotSupported(error);
}

bool VProfileData::ReadValueFrom(IProfileValueArchive*, void*, size_t, IReportMessageParams* error)
{
    return ReportValueNotSupported(error);
}

bool VProfileData::ReadFrom(IProfileValueArchive*, IReportMessageParams* error)
{
    return ReportNotSupported(error);
}

bool VProfileData::IsModified() const
{
    return m_modified != 0;
}

bool VProfileDword::ReadKeyValue(VProfileKey* key, const WCHAR* name, DWORD* value)
{
    return key != nullptr && value != nullptr && key->GetDword(name, *value);
}

bool VProfileDword::WriteKeyValue(VProfileKey* key, const WCHAR* name, DWORD value)
{
    if (key == nullptr || !key->SetDword(name, value))
        return false;
    SetModified(false);
    return true;
}

bool VProfileSz::ParseTextValue(VUnicodeString& value, const VString& text, IProfileTextReader* reader,
                                IReportMessageParams* error)
{
    VString read;
    if (reader != nullptr && reader->ReadString(read, text, error, true))
    {
        value = VUnicodeString(read);
        return true;
    }
    if (error != nullptr && error->GetMessageId() == kMissingOpenBrace)
    {
        error->Reset(0);
        value = VUnicodeString(text);
        return true;
    }
    return false;
}

bool VProfileSz::WriteValueTo(IProfileValueArchive* archive, const void* value, size_t, IReportMessageParams* error)
{
    return archive != nullptr && archive->PutString(*static_cast<const VUnicodeString*>(value), error);
}

bool VProfileSz::ReadValueFrom(IProfileValueArchive* archive, void* value, size_t, IReportMessageParams* error)
{
    return archive != nullptr && archive->GetString(*static_cast<VUnicodeString*>(value), error);
}

bool VProfileSz::ReadKeyValue(VProfileKey* key, const WCHAR* name, VUnicodeString* value, size_t)
{
    return key != nullptr && value != nullptr && key->GetString(name, *value);
}

bool VProfileSz::WriteKeyValue(VProfileKey* key, const WCHAR* name, const VUnicodeString* value, size_t)
{
    if (key == nullptr || value == nullptr || !key->SetString(name, *value))
        return false;
    SetModified(false);
    return true;
}

VProfileMultiSz::VProfileMultiSz() : m_listFlag(1)
{
}

bool VProfileMultiSz::ParseTextValue(VStringArray& list, const VString& text, IProfileTextReader* reader,
                                     IReportMessageParams* error)
{
    return reader != nullptr && reader->ReadList(list, text, error, m_listFlag == 0);
}

bool VProfileMultiSz::ReadValueFrom(IProfileValueArchive* archive, void* value, size_t, IReportMessageParams* error)
{
    return archive != nullptr && archive->GetStringList(*static_cast<VStringArray*>(value), error);
}

bool VProfileMultiSz::WriteArrayTo(IProfileValueArchive* archive, const VStringArray* list, size_t,
                                   IReportMessageParams* error)
{
    return archive != nullptr && list != nullptr && archive->PutStringList(*list, error);
}

bool VProfileMultiSz::ReadKeyValue(VProfileKey* key, const WCHAR* name, VStringArray* list)
{
    return key != nullptr && list != nullptr && key->GetMultiString(name, *list);
}

bool VProfileMultiSz::WriteKeyValue(VProfileKey* key, const WCHAR* name, const VStringArray& list)
{
    if (key == nullptr || !key->SetMultiString(name, list))
        return false;
    SetModified(false);
    return true;
}
