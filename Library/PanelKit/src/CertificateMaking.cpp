/*
 * Makes self-signed RSA certificates, optionally with a certificate request, and writes them to
 * files. Subject attributes are joined and encoded to DER by VCapiCertificateName::Encode, whose
 * blob CreateSelfSignedCertificate takes as both issuer and subject. The resulting VCertificate
 * carries certificate, key and request bytes to WriteCertificateFiles, which saves the PFX and
 * then the request as armoured text. Failures return null or false, with the reason in an error
 * object.
 */
#include "PanelKit/CertificateMaking.h"

#include "PanelKit/VCertificate.h"
#include "UiSupportMessages.h"
#include "Win32/Errors.h"
#include "Win32/Time.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace
{
// The index is the attribute number used by SetAttribute and m_attributes, so reordering the keys
// changes what callers' numbers mean. With all seven set, kNameOrder gives CN, O, OU, C, L, S, E.
const char16_t* const kKeys[] = {u"CN", u"O", u"OU", u"L", u"S", u"C", u"E"};
// The order in which the attributes make the name.
const int kNameOrder[] = {0, 1, 2, 5, 3, 4, 6};

// ";" outside double-quoted stretches (an unpaired quote's stretch runs to the end) would split the attribute.
bool HasBareSemicolon(const VUnicodeString& value)
{
    // Each quote flips the state, so a doubled quote leaves it as it was: "a;b" in quotes passes,
    // a;b without them is refused.
    bool quoted = false;
    for (size_t i = 0; i < value.GetLength(); ++i)
    {
        if (value[i] == u'"')
            quoted = !quoted;
        else if (value[i] == u';' && !quoted)
            return true;
    }
    return false;
}

int AttributeOfKey(const VUnicodeString& key)
{
    for (int i = 0; i < 7; ++i)
        if (key == VUnicodeString(kKeys[i]))
            return i;
    return -1;
}

// FILETIME (100 ns since 1601) to seconds since 1970.
time_t UnixTime(const FILETIME& time)
{
    // 116444736000000000 ticks make 11644473600 seconds and so give 0, the start of 1970.
    // Subtracting after the conversion to a signed type lets earlier dates come out negative.
    const ULONGLONG ticks = (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return static_cast<time_t>(ticks / 10000000ULL) - 11644473600LL;
}

bool AddExtension(X509* certificate, X509V3_CTX& context, int nid, const char* value)
{
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    // X509_add_ext stores a copy, so the extension made here is freed whether or not it was added.
    const bool added = extension != nullptr && X509_add_ext(certificate, extension, -1) == 1;
    X509_EXTENSION_free(extension);
    return added;
}

struct Freer
{
    void operator()(X509* certificate) const { X509_free(certificate); }
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(X509_NAME* name) const { X509_NAME_free(name); }
    void operator()(X509_REQ* request) const { X509_REQ_free(request); }
    void operator()(BIGNUM* number) const { BN_free(number); }
};
template <typename T>
using Owned = std::unique_ptr<T, Freer>;

// The request's DER bytes, or empty.
std::vector<BYTE> MakeRequest(X509_NAME* name, EVP_PKEY* key)
{
    Owned<X509_REQ> request(X509_REQ_new());
    std::vector<BYTE> bytes;
    // Version 0 is how PKCS #10 writes version 1. Signing comes last because the signature covers
    // the version, name and public key.
    if (!request || X509_REQ_set_version(request.get(), 0) != 1 || X509_REQ_set_subject_name(request.get(), name) != 1 ||
        X509_REQ_set_pubkey(request.get(), key) != 1 || X509_REQ_sign(request.get(), key, EVP_sha256()) <= 0)
        return bytes;
    // A null pointer makes i2d_X509_REQ allocate the buffer itself, which is why OPENSSL_free must
    // release it.
    unsigned char* der = nullptr;
    const int length = i2d_X509_REQ(request.get(), &der);
    if (length > 0)
        bytes.assign(der, der + length);
    OPENSSL_free(der);
    return bytes;
}
}

void VCapiCertificateName::SetAttribute(int attribute, const WCHAR* text)
{
    // A null text clears the attribute, and a number outside 0 to 6 is ignored.
    if (attribute >= 0 && attribute < 7)
        m_attributes[attribute] = text != nullptr ? text : u"";
}

// The result points into this object's own m_blob and m_encoded, so it lasts only until the next
// Encode or the object's end. On null, m_failingAttribute names the attribute at fault, or stays
// -1 when none could be determined.
const CERT_NAME_BLOB* VCapiCertificateName::Encode()
{
    m_error.Reset(0);
    m_failingAttribute = -1;
    VUnicodeString text;
    for (int attribute : kNameOrder)
    {
        const VUnicodeString& value = m_attributes[attribute];
        if (value.IsEmpty())
            continue;
        // The semicolon is the separator chosen by the flag below, so a bare one would start a new
        // attribute in the middle of a value.
        if (HasBareSemicolon(value))
        {
            m_error.Reset(static_cast<DWORD>(CRYPT_E_INVALID_X500_STRING));
            m_failingAttribute = attribute;
            return nullptr;
        }
        if (!text.IsEmpty())
            text += u';';
        text += kKeys[attribute];
        text += u'=';
        text += value;
    }
    const DWORD encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    const DWORD type = CERT_X500_NAME_STR | CERT_NAME_STR_SEMICOLON_FLAG;
    DWORD size = 0;
    LPCWSTR position = nullptr;
    // Without a buffer the call only reports the size needed and, for a malformed string, where it
    // failed.
    if (!CertStrToNameW(encoding, text, type, nullptr, nullptr, &size, &position))
    {
        const DWORD error = GetLastError();
        m_error.Reset(error);
        if (error == static_cast<DWORD>(CRYPT_E_INVALID_X500_STRING) && position != nullptr)
        {
            // The key of the attribute that holds the failing position.
            const WCHAR* begin = text;
            // Stepping back one character first makes a position on a separator count for the
            // attribute before it. In "CN=a;C=xyz" position 7 gives start 6, which moves back to
            // 5; the equals sign at 6 leaves the key "C", attribute 5.
            size_t at = static_cast<size_t>(position - begin);
            size_t start = at > 0 ? at - 1 : 0;
            while (start > 0 && text[start - 1] != u';')
                --start;
            const int equals = text.Find(u'=', start);
            if (equals >= 0)
                m_failingAttribute = AttributeOfKey(text.Mid(start, static_cast<size_t>(equals) - start));
        }
        return nullptr;
    }
    m_encoded.assign(size, 0);
    if (!CertStrToNameW(encoding, text, type, nullptr, m_encoded.data(), &size, nullptr))
    {
        m_error.Reset(GetLastError());
        return nullptr;
    }
    m_blob = CERT_NAME_BLOB {size, m_encoded.data()};
    return &m_blob;
}

VCertificate* CreateSelfSignedCertificate(const CERT_NAME_BLOB* name, const FILETIME* expiration, DWORD flags,
                                          DWORD keyBits, VReportMessageParams& error)
{
    if (name == nullptr || expiration == nullptr || (keyBits != 2048 && keyBits != 3072 && keyBits != 4096))
    {
        error.Reset(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // d2i_X509_NAME advances the pointer it is given, so it gets a local copy and the caller's
    // blob stays unchanged.
    const unsigned char* der = name->pbData;
    Owned<X509_NAME> subject(d2i_X509_NAME(nullptr, &der, static_cast<long>(name->cbData)));
    Owned<EVP_PKEY> key(EVP_RSA_gen(keyBits));
    Owned<X509> certificate(X509_new());
    // Sixteen random bytes, positive and without a leading zero byte, so the serial keeps all sixteen.
    BYTE serial[16];
    bool made = subject && key && certificate && RAND_bytes(serial, sizeof serial) == 1;
    if (made)
    {
        // ASN.1 integers are signed: a set top bit would cost an extra zero byte. 0xFF becomes
        // 0x7F, and 0x80 becomes 0 and then 1.
        serial[0] &= 0x7F;
        if (serial[0] == 0)
            serial[0] = 1;
        Owned<BIGNUM> number(BN_bin2bn(serial, sizeof serial, nullptr));
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        // Version 2 stands for X.509 v3, which the extensions need. Equal issuer and subject names
        // make the certificate self-issued.
        made = number && X509_set_version(certificate.get(), 2) == 1 &&
               BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate.get())) != nullptr &&
               X509_set_issuer_name(certificate.get(), subject.get()) == 1 &&
               X509_set_subject_name(certificate.get(), subject.get()) == 1 &&
               ASN1_TIME_set(X509_getm_notBefore(certificate.get()), UnixTime(now)) != nullptr &&
               ASN1_TIME_set(X509_getm_notAfter(certificate.get()), UnixTime(*expiration)) != nullptr &&
               X509_set_pubkey(certificate.get(), key.get()) == 1;
    }
    if (made)
    {
        X509V3_CTX context;
        X509V3_set_ctx(&context, certificate.get(), certificate.get(), nullptr, nullptr, 0);
        const char* purpose = (flags & CERTIFICATE_FLAG_CLIENT_AUTHENTICATION) != 0 ? "clientAuth" : "serverAuth";
        // The order matters: "hash" needs the public key set above, the authority identifier is
        // taken from the subject identifier because the certificate is its own issuer, and the
        // signature must cover all the extensions.
        made = AddExtension(certificate.get(), context, NID_subject_key_identifier, "hash") &&
               AddExtension(certificate.get(), context, NID_key_usage,
                            "digitalSignature,keyEncipherment,dataEncipherment,keyAgreement") &&
               AddExtension(certificate.get(), context, NID_ext_key_usage, purpose) &&
               AddExtension(certificate.get(), context, NID_basic_constraints, "CA:FALSE") &&
               AddExtension(certificate.get(), context, NID_authority_key_identifier, "keyid:always,issuer:always") &&
               X509_sign(certificate.get(), key.get(), EVP_sha256()) > 0;
    }
    std::vector<BYTE> request;
    if (made && (flags & CERTIFICATE_FLAG_MAKE_REQUEST) != 0)
    {
        // The request has the certificate's own name and key, so a certificate issued for it fits
        // the private key kept here.
        request = MakeRequest(subject.get(), key.get());
        made = !request.empty();
    }
    if (!made)
    {
        error.Reset(ERROR_INVALID_DATA);
        return nullptr;
    }
    // release() hands the certificate and key over, so the Owned pointers no longer free them.
    return new VCertificate(certificate.release(), key.release(), std::move(request));
}

bool WriteCertificateFiles(VCertificate* certificate, const WCHAR* pfxPath, VReportMessageParams& error)
{
    // The PFX is written first, so a failure with the request leaves the PFX on disk.
    if (certificate == nullptr || !certificate->GetFileStore().Save(pfxPath, error))
        return false;
    const std::vector<BYTE>& request = certificate->GetRequest();
    if (request.empty())
        return true;
    std::string text;
    if (!ArmourCertificateRequest(request.data(), static_cast<DWORD>(request.size()), text, error))
        return false;
    VUnicodeString requestPath(pfxPath);
    ReplacePfxExtension(requestPath, u".csr");
    return WriteWholeFile(requestPath, text.data(), text.size(), error);
}

std::string Base64Encode(const BYTE* bytes, DWORD count)
{
    // Four characters for each three bytes begun: 4 bytes give 8. The terminating null that
    // EVP_EncodeBlock also writes falls on the string's own terminator.
    std::string text(4 * ((count + 2) / 3), '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, static_cast<int>(count));
    text.resize(static_cast<size_t>(length));
    return text;
}

bool ArmourCertificateRequest(const BYTE* bytes, DWORD count, std::string& text, VReportMessageParams& error)
{
    if (bytes == nullptr || count == 0)
    {
        error.Reset(ERROR_INVALID_PARAMETER);
        return false;
    }
    const std::string base64 = Base64Encode(bytes, count);
    text = "-----BEGIN NEW CERTIFICATE REQUEST-----\r\n";
    // substr shortens the last line by itself: 100 characters make lines of 64 and 36.
    for (size_t at = 0; at < base64.size(); at += 64)
        text += base64.substr(at, 64) + "\r\n";
    text += "-----END NEW CERTIFICATE REQUEST-----\r\n";
    return true;
}

bool ValidateCertificateFile(const WCHAR* reference, const WCHAR* password, VReportMessageParams& error)
{
    VCertificate* certificate = VCertificate::Create();
    // The detailed load error stays in this local object; the caller gets one general message
    // instead, and its error object is untouched when the file is valid.
    VReportMessageParams loaded;
    const bool valid = certificate->Load(reference, password, loaded);
    certificate->Release();
    if (!valid)
        error.Reset(MSG_CERTIFICATE_NOT_VALID);
    return valid;
}
