#include "Config/CertificateMap.h"

#include "Win32/CryptName.h"
#include "Win32/Text.h"

#include <cstring>
#include <vector>

namespace
{
// Calls put with each decoded byte, in text order.
template <class Put>
void DecodeHex(const WCHAR* text, Put put)
{
    int high = -1;
    for (; text != nullptr && *text != 0; ++text)
    {
        const int digit = Utf16HexDigitValue(*text);
        if (digit < 0)
            continue;
        if (high < 0)
            high = digit;
        else
        {
            put(static_cast<char>((high << 4) | digit));
            high = -1;
        }
    }
}

void AppendHexByte(VUnicodeString& out, unsigned char byte)
{
    static const char digits[] = "0123456789ABCDEF";
    out += static_cast<WCHAR>(digits[byte >> 4]);
    out += static_cast<WCHAR>(digits[byte & 0x0F]);
}

bool SameBytes(const VString& a, const VString& b)
{
    return a.GetLength() == b.GetLength() &&
           std::memcmp(static_cast<const char*>(a), static_cast<const char*>(b), a.GetLength()) == 0;
}

VUnicodeString ValueAfter(const VUnicodeString& line, int equals)
{
    return line.Mid(static_cast<size_t>(equals) + 1);
}
} // namespace

CertificateMap::CertificateMap() : m_usernameFromCertificate(false)
{
}

CertificateMap::CertificateMap(const CertificateMap& other) = default;
CertificateMap& CertificateMap::operator=(const CertificateMap& other) = default;
CertificateMap::~CertificateMap() = default;

void CertificateMap::SetIssuerBlobFromHex(const WCHAR* text)
{
    DecodeHex(text, [this](char byte) { m_issuerBlob.Append(&byte, 1); });
}

void CertificateMap::SetSerialNumberFromHex(const WCHAR* text)
{
    DecodeHex(text, [this](char byte) {
        VString front(&byte, 1);
        front += m_serialNumber;
        static_cast<VString&>(m_serialNumber) = front;
    });
}

VUnicodeString CertificateMap::GetSerialNumberText() const
{
    return BlobToHexString(m_serialNumber);
}

bool CertificateMap::operator!=(const CertificateMap& other) const
{
    return !SameBytes(m_issuerBlob, other.m_issuerBlob) || !SameBytes(m_serialNumber, other.m_serialNumber) ||
           !(m_mapFile == other.m_mapFile) || m_usernameFromCertificate != other.m_usernameFromCertificate;
}

CertificateMapArray::CertificateMapArray() : VArray<CertificateMap>(1)
{
}

CertificateMapArray::CertificateMapArray(const CertificateMapArray& other) : VArray<CertificateMap>(3)
{
    CopyElementsFrom(other);
}

CertificateMapArray& CertificateMapArray::operator=(const CertificateMapArray& other)
{
    CopyElementsFrom(other);
    return *this;
}

bool CertificateMapArray::operator!=(const CertificateMapArray& other) const
{
    return ElementsDiffer(other);
}

VUnicodeString BlobToSpacedHexString(const VString& blob)
{
    VUnicodeString text;
    for (size_t i = 0; i < blob.GetLength(); ++i)
    {
        AppendHexByte(text, static_cast<unsigned char>(blob[i]));
        text += u' ';
    }
    return text;
}

VUnicodeString BlobToHexString(const VString& serialNumber)
{
    VUnicodeString text;
    for (size_t i = serialNumber.GetLength(); i-- > 0;)
    {
        AppendHexByte(text, static_cast<unsigned char>(serialNumber[i]));
        if (i % 2 == 0 && i != 0)
            text += u' ';
    }
    return text;
}

VString EncodeIssuerName(const WCHAR* text)
{
    DWORD size = 0;
    if (!CertStrToNameW(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, text, CERT_X500_NAME_STR, nullptr, nullptr, &size,
                        nullptr))
        return VString();
    std::vector<BYTE> encoded(size);
    if (!CertStrToNameW(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, text, CERT_X500_NAME_STR, nullptr, encoded.data(),
                        &size, nullptr))
        return VString();
    return VString(reinterpret_cast<const char*>(encoded.data()), size);
}

VUnicodeString IssuerBlobToName(const VString& issuerBlob)
{
    CERT_NAME_BLOB blob{static_cast<DWORD>(issuerBlob.GetLength()),
                        reinterpret_cast<BYTE*>(const_cast<char*>(static_cast<const char*>(issuerBlob)))};
    const DWORD size = CertNameToStrW(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &blob, CERT_X500_NAME_STR, nullptr, 0);
    std::vector<WCHAR> text(size);
    CertNameToStrW(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, &blob, CERT_X500_NAME_STR, text.data(), size);
    return VUnicodeString(text.data());
}

bool ProfileCertificateMaps::ParseVersion2(const VStringArray& lines, CertificateMapArray& maps)
{
    CertificateMap map;
    for (size_t i = 1; i < lines.GetCount(); ++i)
    {
        const VUnicodeString& line = lines.GetAt(i);
        if (line.CompareNoCase(u"EOD") == 0)
        {
            const bool noIssuer = map.m_issuerBlob.GetLength() == 0;
            const bool noSerial = map.m_serialNumber.GetLength() == 0;
            if (noIssuer && noSerial && map.m_mapFile.IsEmpty())
                return true;
            if (noIssuer || noSerial)
                return false;
            if (!map.m_usernameFromCertificate && map.m_mapFile.IsEmpty())
                return false;
            maps.Add(map);
            // The flag carries over: a later map without its own line inherits it.
            map.m_issuerBlob.Empty();
            map.m_serialNumber.Empty();
            map.m_mapFile.Empty();
            continue;
        }
        const int equals = line.Find(u'=');
        if (equals <= 0)
            return false;
        const VUnicodeString name = line.Left(static_cast<size_t>(equals));
        if (name.CompareNoCase(u"IssuerBlob") == 0)
            map.SetIssuerBlobFromHex(ValueAfter(line, equals));
        else if (name.CompareNoCase(u"SerialNumber") == 0)
            map.SetSerialNumberFromHex(ValueAfter(line, equals));
        else if (name.CompareNoCase(u"MapFile") == 0)
            map.m_mapFile = ValueAfter(line, equals);
        else if (name.CompareNoCase(u"UsernameFromCertificate") == 0)
        {
            const VUnicodeString value = ValueAfter(line, equals);
            map.m_usernameFromCertificate = value.CompareNoCase(u"true") == 0 || value.CompareNoCase(u"yes") == 0;
        }
    }
    return map.m_issuerBlob.GetLength() == 0 && map.m_serialNumber.GetLength() == 0 && map.m_mapFile.IsEmpty();
}

bool ProfileCertificateMaps::ReadMaps(VProfileKey* key, const WCHAR* name, CertificateMapArray& maps)
{
    VStringArray lines;
    if (key == nullptr || !key->GetMultiString(name, lines))
        return false;
    maps.RemoveAll();
    if (lines.GetCount() == 0)
        return true;
    if (lines[0].CompareNoCase(u"Version=2") == 0)
        return ParseVersion2(lines, maps);
    // The older form names the issuer as X.500 text; a name that cannot be encoded leaves the issuer empty.
    for (size_t i = 2; i < lines.GetCount(); i += 3)
    {
        CertificateMap map;
        map.m_issuerBlob = EncodeIssuerName(lines[i - 2]);
        map.SetSerialNumberFromHex(lines[i - 1]);
        map.m_mapFile = lines[i];
        maps.Add(map);
    }
    return true;
}

bool ProfileCertificateMaps::WriteMaps(VProfileKey* key, const WCHAR* name, const CertificateMapArray& maps)
{
    if (key == nullptr)
        return false;
    key->DeleteSubkey(name);
    VStringArray lines;
    lines.Add(VUnicodeString(u"Version=2"));
    for (size_t i = 0; i < maps.GetCount(); ++i)
    {
        const CertificateMap& map = maps[i];
        // The issuer's readable form is informational only and never read back.
        lines.Add(VUnicodeString(u"IssuerName=") + IssuerBlobToName(map.m_issuerBlob));
        lines.Add(VUnicodeString(u"IssuerBlob=") + BlobToSpacedHexString(map.m_issuerBlob));
        lines.Add(VUnicodeString(u"SerialNumber=") + BlobToHexString(map.m_serialNumber));
        lines.Add(VUnicodeString(u"MapFile=") + map.m_mapFile);
        lines.Add(VUnicodeString(map.m_usernameFromCertificate ? u"UsernameFromCertificate=true"
                                                               : u"UsernameFromCertificate=false"));
        lines.Add(VUnicodeString(u"EOD"));
    }
    return key->SetMultiString(name, lines);
}
