#pragma once
// Making a server's self-signed certificate: its name from the dialog's seven fields, an RSA key (held in
// memory), the certificate (X.509 v3, sha256WithRSA, a positive 16-byte random serial, subject and authority key
// identifiers, key usage 0xB8, server or client authentication, no certification authority), optionally a
// PKCS#10 request, and the files: the PFX without password and the request in PEM form beside it (".csr").

#include "Core/VUnicodeString.h"
#include "IO/VReportMessageParams.h"
#include "Win32/CryptName.h"

#include <string>
#include <vector>

class VCertificate;

#define CERTIFICATE_FLAG_CLIENT_AUTHENTICATION 0x1u
#define CERTIFICATE_FLAG_MAKE_REQUEST 0x4u

class VCapiCertificateName
{
public:
    // Attributes: 0 CN, 1 O, 2 OU, 3 L, 4 S, 5 C, 6 E.
    void SetAttribute(int attribute, const WCHAR* text);
    // The encoded name, or null with the error and, where it can be told, the failing attribute.
    const CERT_NAME_BLOB* Encode();
    VReportMessageParams& GetError() { return m_error; }
    int GetFailingAttribute() const { return m_failingAttribute; }

private:
    VUnicodeString m_attributes[7];
    std::vector<BYTE> m_encoded;
    CERT_NAME_BLOB m_blob {0, nullptr};
    VReportMessageParams m_error;
    int m_failingAttribute = -1;
};

// Key sizes of 2048 (the default), 3072 and 4096 bits; a new certificate with one reference, or null.
VCertificate* CreateSelfSignedCertificate(const CERT_NAME_BLOB* name, const FILETIME* expiration, DWORD flags,
                                          DWORD keyBits, VReportMessageParams& error);
// The PFX file, and the request beside it when the certificate has one.
bool WriteCertificateFiles(VCertificate* certificate, const WCHAR* pfxPath, VReportMessageParams& error);
// "-----BEGIN NEW CERTIFICATE REQUEST-----", the Base64 text in lines of 64, the end line; every line ends CR LF.
bool ArmourCertificateRequest(const BYTE* bytes, DWORD count, std::string& text, VReportMessageParams& error);
std::string Base64Encode(const BYTE* bytes, DWORD count);
// The reference loads with the password; else 0xE1040074.
bool ValidateCertificateFile(const WCHAR* reference, const WCHAR* password, VReportMessageParams& error);
