#pragma once
// CryptoAPI's conversions between X.500 name text and DER-encoded names, on OpenSSL's X509_NAME.
//
// Text form: relative distinguished names in the order they are encoded, separated by ", " (or "; " with the
// semicolon flag), the values of a multi-valued name by " + ". Keys are the X.500 short names (CN, L, O, OU, E,
// C, S, STREET, T, G, I, SN, DC, SERIALNUMBER, PostalCode, Description, POBox, Phone); an attribute without one is
// written "OID.<dotted>" in the X.500 form and "<dotted>" in the OID form. A value is put between double quotes
// (and its quotes doubled) when it has leading or trailing blanks or one of , + = " < > # ; or a line break.

#include "Win32/Types.h"

#define X509_ASN_ENCODING 0x00000001u
#define PKCS_7_ASN_ENCODING 0x00010000u

#define CERT_SIMPLE_NAME_STR 1u
#define CERT_OID_NAME_STR 2u
#define CERT_X500_NAME_STR 3u
#define CERT_NAME_STR_SEMICOLON_FLAG 0x40000000u

#define CRYPT_E_INVALID_IA5_STRING static_cast<HRESULT>(0x80092021)
#define CRYPT_E_INVALID_PRINTABLE_STRING static_cast<HRESULT>(0x80092022)
#define CRYPT_E_INVALID_X500_STRING static_cast<HRESULT>(0x80092023)

struct CRYPTOAPI_BLOB
{
    DWORD cbData;
    BYTE* pbData;
};
using CERT_NAME_BLOB = CRYPTOAPI_BLOB;
using PCERT_NAME_BLOB = CERT_NAME_BLOB*;

// Encodes X.500 text (CERT_X500_NAME_STR or CERT_OID_NAME_STR, which read alike: a key may be an X.500 short name,
// "OID.<dotted>" or "<dotted>", compared without regard to case). RDNs are separated by ',' or ';' (only ';' with
// CERT_NAME_STR_SEMICOLON_FLAG), values of one RDN by '+'; blanks around keys and values are dropped; a value may
// be quoted, a quote inside it doubled. Values are PrintableString when every character allows it, else
// BMPString; C must be PrintableString and E and DC IA5String. A null buffer asks for the size; a short one fails
// with ERROR_MORE_DATA and the size. Malformed text fails with CRYPT_E_INVALID_X500_STRING (a value its type
// cannot hold with CRYPT_E_INVALID_PRINTABLE_STRING or CRYPT_E_INVALID_IA5_STRING) and *error points at the
// character where the fault was found; on success *error is null.
// Differs from Windows: CERT_SIMPLE_NAME_STR, every other option flag and values in the '#' hexadecimal form are
// refused (E_INVALIDARG, and CRYPT_E_INVALID_X500_STRING for '#'); the encoding type must hold X509_ASN_ENCODING.
BOOL CertStrToNameW(DWORD encodingType, LPCWSTR x500, DWORD stringType, void* reserved, BYTE* encoded,
                    DWORD* encodedSize, LPCWSTR* error);

// Writes the name as text of the given type (CERT_NAME_STR_SEMICOLON_FLAG the only option) and answers the count
// of characters written with the terminator; a null buffer or a size of 0 asks for that count. A short buffer
// receives as much as fits, terminated. A blob that does not decode gives the empty string (answer 1).
DWORD CertNameToStrW(DWORD encodingType, const CERT_NAME_BLOB* name, DWORD stringType, LPWSTR text, DWORD size);
