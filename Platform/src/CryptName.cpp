#include "Win32/CryptName.h"
#include "Win32/Errors.h"
#include "Win32/Text.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <string>
#include <string_view>

namespace
{
struct X500Key
{
    const char16_t* key;
    const char* oid;
};

// The X.500 short names of the attributes, as the text form writes and reads them.
constexpr X500Key kKeys[] = {
    {u"CN", "2.5.4.3"},
    {u"L", "2.5.4.7"},
    {u"O", "2.5.4.10"},
    {u"OU", "2.5.4.11"},
    {u"E", "1.2.840.113549.1.9.1"},
    {u"C", "2.5.4.6"},
    {u"S", "2.5.4.8"},
    {u"STREET", "2.5.4.9"},
    {u"T", "2.5.4.12"},
    {u"G", "2.5.4.42"},
    {u"I", "2.5.4.43"},
    {u"SN", "2.5.4.4"},
    {u"DC", "0.9.2342.19200300.100.1.25"},
    {u"SERIALNUMBER", "2.5.4.5"},
    {u"PostalCode", "2.5.4.17"},
    {u"Description", "2.5.4.13"},
    {u"POBox", "2.5.4.18"},
    {u"Phone", "2.5.4.20"},
};

constexpr const char* kCountryOid = "2.5.4.6";
constexpr const char* kEmailOid = "1.2.840.113549.1.9.1";
constexpr const char* kDomainComponentOid = "0.9.2342.19200300.100.1.25";

struct NameDeleter
{
    void operator()(X509_NAME* name) const { X509_NAME_free(name); }
};
struct ObjectDeleter
{
    void operator()(ASN1_OBJECT* object) const { ASN1_OBJECT_free(object); }
};
using NamePtr = std::unique_ptr<X509_NAME, NameDeleter>;
using ObjectPtr = std::unique_ptr<ASN1_OBJECT, ObjectDeleter>;

bool IsBlank(WCHAR c)
{
    return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n';
}

bool IsPrintableStringChar(WCHAR c)
{
    if ((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9'))
        return true;
    return std::u16string_view(u" '()+,-./:=?").find(c) != std::u16string_view::npos;
}

std::string DottedOid(const ASN1_OBJECT* object)
{
    char buffer[128];
    const int length = OBJ_obj2txt(buffer, sizeof buffer, object, 1);
    return length > 0 && static_cast<size_t>(length) < sizeof buffer ? std::string(buffer, length) : std::string();
}

// The dotted form of a key: an X.500 short name, "OID.<dotted>" or "<dotted>"; empty when it is none of them.
std::string OidOfKey(std::u16string_view key)
{
    for (const X500Key& known : kKeys)
        if (Utf16CompareNoCase(key, known.key) == 0)
            return known.oid;
    if (key.size() > 4 && Utf16CompareNoCase(key.substr(0, 4), u"OID.") == 0)
        key.remove_prefix(4);
    if (key.empty())
        return {};
    bool lastDot = true;
    for (WCHAR c : key)
    {
        if (c == u'.')
        {
            if (lastDot)
                return {};
            lastDot = true;
        }
        else if (c >= u'0' && c <= u'9')
            lastDot = false;
        else
            return {};
    }
    return lastDot ? std::string() : Utf16ToUtf8(key);
}

struct ParseFault
{
    HRESULT error;
    size_t position;
};

class NameParser
{
public:
    NameParser(std::u16string_view text, bool semicolonOnly) : m_text(text), m_semicolonOnly(semicolonOnly) {}

    // Fills name; on a fault answers false with m_fault set.
    bool Parse(X509_NAME* name)
    {
        SkipBlanks();
        if (m_at == m_text.size())
            return true;
        bool newRdn = true;
        for (;;)
        {
            if (!ParseAttribute(name, newRdn))
                return false;
            SkipBlanks();
            if (m_at == m_text.size())
                return true;
            const WCHAR separator = m_text[m_at];
            if (separator == u'+')
                newRdn = false;
            else if (separator == u';' || (separator == u',' && !m_semicolonOnly))
                newRdn = true;
            else
                return Fail(CRYPT_E_INVALID_X500_STRING, m_at);
            ++m_at;
        }
    }

    ParseFault m_fault{S_OK, 0};

private:
    bool Fail(HRESULT error, size_t position)
    {
        m_fault = {error, position};
        return false;
    }

    void SkipBlanks()
    {
        while (m_at < m_text.size() && IsBlank(m_text[m_at]))
            ++m_at;
    }

    bool IsSeparator(WCHAR c) const
    {
        return c == u'+' || c == u';' || (c == u',' && !m_semicolonOnly);
    }

    bool ParseAttribute(X509_NAME* name, bool newRdn)
    {
        SkipBlanks();
        const size_t keyStart = m_at;
        while (m_at < m_text.size() && m_text[m_at] != u'=' && !IsSeparator(m_text[m_at]))
            ++m_at;
        size_t keyEnd = m_at;
        while (keyEnd > keyStart && IsBlank(m_text[keyEnd - 1]))
            --keyEnd;
        const std::string oid = OidOfKey(m_text.substr(keyStart, keyEnd - keyStart));
        if (oid.empty() || m_at == m_text.size() || m_text[m_at] != u'=')
            return Fail(CRYPT_E_INVALID_X500_STRING, keyStart);
        ++m_at;
        SkipBlanks();
        const size_t valueStart = m_at;
        std::u16string value;
        if (!ParseValue(value))
            return false;
        return AddEntry(name, oid, value, valueStart, newRdn);
    }

    bool ParseValue(std::u16string& value)
    {
        if (m_at < m_text.size() && m_text[m_at] == u'#')
            return Fail(CRYPT_E_INVALID_X500_STRING, m_at);
        if (m_at < m_text.size() && m_text[m_at] == u'"')
        {
            const size_t open = m_at++;
            for (;;)
            {
                if (m_at == m_text.size())
                    return Fail(CRYPT_E_INVALID_X500_STRING, open);
                const WCHAR c = m_text[m_at++];
                if (c != u'"')
                    value += c;
                else if (m_at < m_text.size() && m_text[m_at] == u'"')
                {
                    value += u'"';
                    ++m_at;
                }
                else
                    return true;
            }
        }
        const size_t start = m_at;
        while (m_at < m_text.size() && !IsSeparator(m_text[m_at]))
        {
            if (m_text[m_at] == u'"' || m_text[m_at] == u'=')
                return Fail(CRYPT_E_INVALID_X500_STRING, m_at);
            ++m_at;
        }
        size_t end = m_at;
        while (end > start && IsBlank(m_text[end - 1]))
            --end;
        value.assign(m_text.substr(start, end - start));
        return true;
    }

    bool AddEntry(X509_NAME* name, const std::string& oid, const std::u16string& value, size_t valueStart,
                  bool newRdn)
    {
        bool printable = true;
        bool ascii = true;
        for (WCHAR c : value)
        {
            printable = printable && IsPrintableStringChar(c);
            ascii = ascii && c < 0x80;
        }
        int type = V_ASN1_PRINTABLESTRING;
        std::string bytes;
        if (oid == kEmailOid || oid == kDomainComponentOid)
        {
            if (!ascii)
                return Fail(CRYPT_E_INVALID_IA5_STRING, valueStart);
            type = V_ASN1_IA5STRING;
            bytes.assign(value.begin(), value.end());
        }
        else if (printable)
            bytes.assign(value.begin(), value.end());
        else if (oid == kCountryOid)
            return Fail(CRYPT_E_INVALID_PRINTABLE_STRING, valueStart);
        else
        {
            type = V_ASN1_BMPSTRING;
            for (WCHAR c : value)
            {
                bytes += static_cast<char>(c >> 8);
                bytes += static_cast<char>(c & 0xFF);
            }
        }
        const ObjectPtr object(OBJ_txt2obj(oid.c_str(), 1));
        if (!object ||
            X509_NAME_add_entry_by_OBJ(name, object.get(), type, reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()), -1, newRdn ? 0 : -1) != 1)
            return Fail(CRYPT_E_INVALID_X500_STRING, valueStart);
        return true;
    }

    std::u16string_view m_text;
    bool m_semicolonOnly;
    size_t m_at = 0;
};

bool EncodingTypeSupported(DWORD encodingType)
{
    return (encodingType & 0xFFFF) == X509_ASN_ENCODING;
}

bool NeedsQuotes(const std::u16string& value)
{
    if (value.empty())
        return false;
    if (IsBlank(value.front()) || IsBlank(value.back()))
        return true;
    return value.find_first_of(u",+=\"<>#;\r\n") != std::u16string::npos;
}

std::u16string ValueText(const X509_NAME_ENTRY* entry)
{
    unsigned char* utf8 = nullptr;
    const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    if (length < 0)
        return {};
    std::u16string value = Utf8ToUtf16(std::string_view(reinterpret_cast<const char*>(utf8), length));
    OPENSSL_free(utf8);
    return value;
}

std::u16string KeyText(const ASN1_OBJECT* object, DWORD stringType)
{
    const std::string oid = DottedOid(object);
    if (stringType == CERT_X500_NAME_STR)
    {
        for (const X500Key& known : kKeys)
            if (oid == known.oid)
                return known.key;
        return u"OID." + Utf8ToUtf16(oid);
    }
    return Utf8ToUtf16(oid);
}

std::u16string NameText(const X509_NAME* name, DWORD stringType, bool semicolon)
{
    std::u16string text;
    int previousSet = -1;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i)
    {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        const int set = X509_NAME_ENTRY_set(entry);
        if (i > 0)
            text += set == previousSet ? u" + " : (semicolon ? u"; " : u", ");
        previousSet = set;
        if (stringType != CERT_SIMPLE_NAME_STR)
            text += KeyText(X509_NAME_ENTRY_get_object(entry), stringType) + u"=";
        std::u16string value = ValueText(entry);
        if (!NeedsQuotes(value))
            text += value;
        else
        {
            text += u'"';
            for (WCHAR c : value)
            {
                if (c == u'"')
                    text += u'"';
                text += c;
            }
            text += u'"';
        }
    }
    return text;
}
} // namespace

BOOL CertStrToNameW(DWORD encodingType, LPCWSTR x500, DWORD stringType, void*, BYTE* encoded, DWORD* encodedSize,
                    LPCWSTR* error)
{
    if (error != nullptr)
        *error = nullptr;
    const DWORD type = stringType & ~CERT_NAME_STR_SEMICOLON_FLAG;
    if (!EncodingTypeSupported(encodingType) || x500 == nullptr || encodedSize == nullptr ||
        (type != CERT_X500_NAME_STR && type != CERT_OID_NAME_STR))
    {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return FALSE;
    }
    const NamePtr name(X509_NAME_new());
    if (!name)
    {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    NameParser parser(std::u16string_view(x500, lstrlenW(x500)), (stringType & CERT_NAME_STR_SEMICOLON_FLAG) != 0);
    if (!parser.Parse(name.get()))
    {
        if (error != nullptr)
            *error = x500 + parser.m_fault.position;
        SetLastError(static_cast<DWORD>(parser.m_fault.error));
        return FALSE;
    }
    const int length = i2d_X509_NAME(name.get(), nullptr);
    if (length <= 0)
    {
        SetLastError(static_cast<DWORD>(CRYPT_E_INVALID_X500_STRING));
        return FALSE;
    }
    const DWORD needed = static_cast<DWORD>(length);
    if (encoded == nullptr)
    {
        *encodedSize = needed;
        return TRUE;
    }
    if (*encodedSize < needed)
    {
        *encodedSize = needed;
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    unsigned char* out = encoded;
    i2d_X509_NAME(name.get(), &out);
    *encodedSize = needed;
    return TRUE;
}

DWORD CertNameToStrW(DWORD encodingType, const CERT_NAME_BLOB* name, DWORD stringType, LPWSTR text, DWORD size)
{
    const DWORD type = stringType & ~CERT_NAME_STR_SEMICOLON_FLAG;
    std::u16string result;
    if (EncodingTypeSupported(encodingType) && name != nullptr && name->pbData != nullptr &&
        (type == CERT_SIMPLE_NAME_STR || type == CERT_OID_NAME_STR || type == CERT_X500_NAME_STR))
    {
        const unsigned char* in = name->pbData;
        const NamePtr decoded(d2i_X509_NAME(nullptr, &in, static_cast<long>(name->cbData)));
        // Trailing bytes after the name make the blob as malformed as a broken name.
        if (decoded && in == name->pbData + name->cbData)
            result = NameText(decoded.get(), type, (stringType & CERT_NAME_STR_SEMICOLON_FLAG) != 0);
    }
    const DWORD needed = static_cast<DWORD>(result.size() + 1);
    if (text == nullptr || size == 0)
        return needed;
    const DWORD copied = std::min<DWORD>(needed - 1, size - 1);
    std::memcpy(text, result.data(), copied * sizeof(WCHAR));
    text[copied] = 0;
    return copied + 1;
}
