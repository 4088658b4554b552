/*
 * Converts profile values between text, VARIANTs, archives and profile keys. VProfileData carries
 * a name and a modified flag, and its default conversions refuse by returning false, so a derived
 * type overrides just those it supports. The string and list types take values as untyped pointers
 * in some methods, and these must point to the matching string or list class. A successful write
 * to a key clears the modified flag, and UndoSave can bring it back from a copy taken beforehand.
 */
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

// Copies the name but leaves m_modified as it was, unlike the copy constructor. A copy meant for
// UndoSave must therefore be made by construction.
VProfileData& VProfileData::operator=(const VProfileData& other)
{
    m_name = other.m_name;
    return *this;
}

VProfileData::~VProfileData() = default;

// Refuses without setting a message, unlike the conversions below.
bool VProfileData::ParseTextValue(const VString&, IProfileTextReader*, IReportMessageParams*)
{
    return false;
}

// Always returns false, so that a caller can report and fail in one return statement. A null error
// skips the message.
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

// Serves input that cannot be converted to the value's type, while the two methods above serve
// conversions a type does not offer.
bool VProfileData::ReportInvalidValue(IReportMessageParams* error) const
{
    if (error != nullptr)
    {
        error->Reset(MSG_VALUE_NOT_VALID);
        error->AddString(m_name);
    }
    return false;
}

bool VProfileData::ValueToVariant(VARIANT*, const void*, size_t, IReportMessageParams* error)
{
    return ReportValueNotSupported(error);
}

bool VProfileData::WriteValueTo(IProfileValueArchive*, const void*, size_t, IReportMessageParams* error)
{
    return ReportValueNotSupported(error);
}

bool VProfileData::GetVariant(VARIANT*, IReportMessageParams* error)
{
    return ReportNotSupported(error);
}

bool VProfileData::VariantToValue(const VARIANT*, void*, size_t, IReportMessageParams* error)
{
    return ReportValueNotSupported(error);
}

bool VProfileData::SetVariant(const VARIANT*, IReportMessageParams* error)
{
    return ReportNotSupported(error);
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

// Restores just the flag that a write to a key cleared; the name is not touched.
void VProfileData::UndoSave(const VProfileData& before)
{
    m_modified = before.m_modified;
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
    // Cleared only once the key has accepted the value, so a failed write leaves the flag as it
    // was.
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
    // Text without an opening brace is taken as the plain string itself, and the reader's message
    // is cleared because this is no error. The fallback needs an error object: without one the
    // reason cannot be seen and parsing fails.
    if (error != nullptr && error->GetMessageId() == kMissingOpenBrace)
    {
        error->Reset(0);
        value = VUnicodeString(text);
        return true;
    }
    return false;
}

bool VProfileSz::ValueToVariant(VARIANT* out, const void* value, size_t, IReportMessageParams*)
{
    const auto* text = static_cast<const VUnicodeString*>(value);
    // VariantInit does not release old contents, so out must not own anything on entry. Afterwards
    // the caller owns the BSTR and frees it with VariantClear.
    VariantInit(out);
    // Passing the length keeps null characters inside the text.
    out->bstrVal = SysAllocStringLen(*text, static_cast<UINT>(text->GetLength()));
    out->vt = VT_BSTR;
    return true;
}

bool VProfileSz::VariantToValue(const VARIANT* in, void* value, size_t, IReportMessageParams* error)
{
    VARIANT text;
    VariantInit(&text);
    // Other types are converted as well, so a VT_I4 of 42 becomes "42". A failure leaves value
    // unchanged. A null BSTR is a valid empty string, for which SysStringLen gives 0.
    if (in == nullptr || FAILED(VariantChangeType(&text, in, 0, VT_BSTR)))
        return ReportInvalidValue(error);
    *static_cast<VUnicodeString*>(value) = VUnicodeString(text.bstrVal != nullptr ? text.bstrVal : u"",
                                                          SysStringLen(text.bstrVal));
    VariantClear(&text);
    return true;
}

bool VProfileSz::WriteValueTo(IProfileValueArchive* archive, const void* value, size_t, IReportMessageParams* error)
{
    // A null archive is a quiet failure: false, with nothing put into error.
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
    // The reader's last argument is true only while m_listFlag is 0; the constructor sets it to 1.
    return reader != nullptr && reader->ReadList(list, text, error, m_listFlag == 0);
}

bool VProfileMultiSz::ArrayToVariant(VARIANT* out, const VStringArray* list, size_t, IReportMessageParams*)
{
    VariantInit(out);
    SAFEARRAY* array = SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(list->GetCount()));
    if (array == nullptr)
        return false;
    for (size_t i = 0; i < list->GetCount(); ++i)
    {
        VARIANT element;
        VariantInit(&element);
        element.vt = VT_BSTR;
        element.bstrVal = SysAllocStringLen((*list)[i], static_cast<UINT>((*list)[i].GetLength()));
        LONG index = static_cast<LONG>(i);
        // SafeArrayPutElement stores its own copy, so the local element is cleared in each round;
        // otherwise its BSTR would leak.
        SafeArrayPutElement(array, &index, &element);
        VariantClear(&element);
    }
    // Until here out is VT_EMPTY, also when the array could not be created. From now on the caller
    // owns the array through out.
    out->vt = VT_ARRAY | VT_VARIANT;
    out->parray = array;
    return true;
}

bool VProfileMultiSz::VariantToValue(const VARIANT* in, void* value, size_t, IReportMessageParams* error)
{
    // Accepted are an array of VARIANTs, a reference to one, and a VARIANT reference that leads to
    // either. An array typed as plain strings is refused.
    if (in != nullptr && in->vt == (VT_BYREF | VT_VARIANT))
        in = in->pvarVal;
    SAFEARRAY* array = nullptr;
    if (in != nullptr && in->vt == (VT_ARRAY | VT_VARIANT))
        array = in->parray;
    else if (in != nullptr && in->vt == (VT_BYREF | VT_ARRAY | VT_VARIANT) && in->pparray != nullptr)
        array = *in->pparray;
    if (array == nullptr)
        return ReportInvalidValue(error);
    void* data = nullptr;
    if (FAILED(SafeArrayAccessData(array, &data)))
        return ReportInvalidValue(error);
    // For a one-dimensional array cDims is 1, so rgsabound[0] gives the count.
    const ULONG count = array->cDims >= 1 ? array->rgsabound[array->cDims - 1].cElements : 0;
    // Collected apart first, so a failure on the third of five elements leaves value untouched.
    VStringArray converted;
    // The loop ends through this flag rather than a return, because the locked array must reach
    // SafeArrayUnaccessData in either case.
    bool ok = true;
    for (ULONG i = 0; ok && i < count; ++i)
    {
        VARIANT text;
        VariantInit(&text);
        if (FAILED(VariantChangeType(&text, static_cast<VARIANT*>(data) + i, 0, VT_BSTR)))
            ok = false;
        else
            converted.Add(VUnicodeString(text.bstrVal != nullptr ? text.bstrVal : u"", SysStringLen(text.bstrVal)));
        VariantClear(&text);
    }
    SafeArrayUnaccessData(array);
    if (!ok)
        return ReportInvalidValue(error);
    *static_cast<VStringArray*>(value) = converted;
    return true;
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
