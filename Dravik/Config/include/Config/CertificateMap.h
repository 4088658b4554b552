#pragma once
// One certificate map: the certificate (as a rule a certification authority's) named by its DER-encoded issuer
// and its serial number, and how client certificates under it are tied to users: through a certificate map file,
// or by the user name the certificate carries.

#include "Core/VArray.h"
#include "Core/VStringArray.h"
#include "Core/VStringI.h"
#include "Core/VUnicodeString.h"

class CertificateMap
{
public:
    CertificateMap();
    CertificateMap(const CertificateMap& other);
    CertificateMap& operator=(const CertificateMap& other);
    ~CertificateMap();

    // Appends one byte for every two hexadecimal digits; other characters are skipped without breaking a pair,
    // and an unpaired last digit is dropped.
    void SetIssuerBlobFromHex(const WCHAR* text);
    // Decodes like SetIssuerBlobFromHex but puts each byte in front of those held: the text, most significant byte
    // first, is stored least significant byte first.
    void SetSerialNumberFromHex(const WCHAR* text);
    // The serial number most significant byte first, two upper-case digits a byte, a blank after every byte whose
    // position from the least significant end is even and not 0: 03 02 01 gives "01 0203".
    VUnicodeString GetSerialNumberText() const;

    bool operator!=(const CertificateMap& other) const;

    VStringI m_issuerBlob;
    VStringI m_serialNumber;
    VUnicodeString m_mapFile;
    bool m_usernameFromCertificate;
};

class CertificateMapArray : public VArray<CertificateMap>
{
public:
    CertificateMapArray();
    CertificateMapArray(const CertificateMapArray& other);
    CertificateMapArray& operator=(const CertificateMapArray& other);

    bool operator!=(const CertificateMapArray& other) const;
};

// Each byte as two upper-case hexadecimal digits followed by a blank.
VUnicodeString BlobToSpacedHexString(const VString& blob);
// The serial-number form of CertificateMap::GetSerialNumberText.
VUnicodeString BlobToHexString(const VString& serialNumber);
// The DER encoding of an issuer named as X.500 text ("CN=..., O=..."); empty when the text cannot be encoded.
VString EncodeIssuerName(const WCHAR* text);
// The issuer's X.500 text; empty for a blob that is not an encoded name.
VUnicodeString IssuerBlobToName(const VString& issuerBlob);


#include "Core/VProfileData.h"

// The storage of "Certificate Map List V2": the maps as the lines of one multi-string value, "Version=2" first.
class ProfileCertificateMaps : public VProfileData
{
public:
    // False when the value cannot be read or its version-2 lines are malformed. A value without "Version=2" is
    // the older form: three lines a map (issuer as X.500 text, serial number in hexadecimal, map file).
    static bool ReadMaps(VProfileKey* key, const WCHAR* name, CertificateMapArray& maps);
    // The stored version-2 value, whose first line is "Version=2" (not read here): IssuerBlob=, SerialNumber=, MapFile=, UsernameFromCertificate=
    // (other names ignored), each map ended by "EOD". False on a line without a name before '=', on a map that lacks
    // its issuer or serial number, on a map that has neither a map file nor the user-name flag, and on a map left
    // without its "EOD"; maps appended before the failure stay. A map whose three fields are all empty ends the read.
    static bool ParseVersion2(const VStringArray& lines, CertificateMapArray& maps);
    // Removes any subkey of the name, then writes the version-2 lines, whatever they were before.
    static bool WriteMaps(VProfileKey* key, const WCHAR* name, const CertificateMapArray& maps);

    bool ReadKeyValue(VProfileKey* key, const WCHAR* name, CertificateMapArray& maps)
    {
        return ReadMaps(key, name, maps);
    }
    bool WriteKeyValue(VProfileKey* key, const WCHAR* name, const CertificateMapArray& maps)
    {
        return WriteMaps(key, name, maps);
    }
};
