/*
 * Turns an X.509 certificate into an SSH public key and answers questions about it. A key is
 * filled from a received blob (LoadBlob) or from a certificate already in memory
 * (FromCertificate); both paths end in Load, which hands the DER bytes and the public key to the
 * base class and keeps a counted reference. Validate builds a chain from the local CA and CRL
 * folders and stores it on success, which changes what GetChainCertificate returns. The text,
 * serial, issuer and thumbprint getters read the held certificate and give an empty or false
 * result while there is none.
 */
#include "CertificateKey.h"

#include "CertificateStoreFolder.h"
#include "KeyCodec.h"
#include "WireCoreMessages.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

namespace SSH2
{
namespace
{
constexpr std::string_view kRsaName = "x509v3-sign-rsa";
constexpr std::string_view kDssName = "x509v3-sign-dss";

// The files of one of the local machine's stores; one that cannot be read adds nothing to a check.
std::vector<std::string> StoreFiles(const char* store)
{
    std::vector<std::string> files;
    DWORD error = 0;
    CertificateStoreFolder::ListFiles(CertificateStoreFolder::PathOf("local", store), files, error);
    return files;
}

// Every revocation list of a PEM file, or the one list of a DER file.
std::vector<X509_CRL*> ReadRevocationLists(const std::string& file)
{
    std::vector<X509_CRL*> lists;
    BIO* bio = BIO_new_file(file.c_str(), "r");
    while (bio != nullptr)
    {
        // Null marks the end of the file as well as a block that cannot be parsed, so lists read
        // before a bad block are kept. The caller owns the lists.
        X509_CRL* list = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr);
        if (list == nullptr)
            break;
        lists.push_back(list);
    }
    BIO_free(bio);
    // DER is tried when no PEM list came out. The file is opened afresh, in binary mode, because
    // the PEM read has already consumed the first BIO.
    if (lists.empty() && (bio = BIO_new_file(file.c_str(), "rb")) != nullptr)
    {
        if (X509_CRL* list = d2i_X509_CRL_bio(bio, nullptr))
            lists.push_back(list);
        BIO_free(bio);
    }
    return lists;
}

// The text is copied out before BIO_free, since the data pointer belongs to the BIO. The RFC 2253
// form puts the last attribute first: a name stored as C=US, O=Example, CN=host prints as
// CN=host,O=Example,C=US.
std::string NameText(const X509_NAME* name)
{
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr)
        return {};
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(std::max(length, 0L)));
    BIO_free(bio);
    return text;
}

// The first attribute of the kinds people name a certificate by, in this order of preference.
std::string DisplayName(const X509_NAME* name)
{
    for (const int kind : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress})
    {
        const int at = X509_NAME_get_index_by_NID(name, kind, -1);
        if (at < 0)
            continue;
        // The conversion allocates the text and returns a negative length on failure. A failed or
        // empty value does not end the search; the next kind is tried, and the whole name is the
        // last resort.
        unsigned char* text = nullptr;
        const int length = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
        std::string value = length >= 0 ? std::string(reinterpret_cast<char*>(text), static_cast<std::size_t>(length))
                                        : std::string();
        OPENSSL_free(text);
        if (!value.empty())
            return value;
    }
    return NameText(name);
}

// Gives the magnitude without leading zero bytes, most significant byte first: serial 128 is the
// single byte 80 although DER stores it as 00 80, and serial 0 is an empty vector.
std::vector<BYTE> SerialBigEndian(const X509* certificate)
{
    BIGNUM* number = ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr);
    std::vector<BYTE> bytes(number != nullptr ? static_cast<std::size_t>(BN_num_bytes(number)) : 0);
    if (number != nullptr)
        BN_bn2bin(number, bytes.data());
    BN_free(number);
    return bytes;
}
}

void CertificateKey::CertificateFree::operator()(x509_st* certificate) const
{
    X509_free(certificate);
}

// Takes a further reference, so that each Certificate pointer can drop its own with X509_free
// while the caller's stays valid.
CertificateKey::Certificate CertificateKey::Share(x509_st* certificate)
{
    X509_up_ref(certificate);
    return Certificate(certificate);
}

bool CertificateKey::IsAlgorithm(std::string_view algorithm)
{
    return algorithm == kRsaName || algorithm == kDssName;
}

CertificateKey::CertificateKey(std::string algorithm) : PublicKey(std::move(algorithm))
{
}

// The unique pointers cannot be copied, so the copy takes its own reference on the same
// certificate objects, chain included.
CertificateKey::CertificateKey(const CertificateKey& other) : PublicKey(other), ICertificate()
{
    if (other.m_certificate)
        m_certificate = Share(other.m_certificate.get());
    for (const Certificate& member : other.m_chain)
        m_chain.push_back(Share(member.get()));
}

CertificateKey::~CertificateKey() = default;

PublicKey* CertificateKey::Copy() const
{
    return new CertificateKey(*this);
}

std::string_view CertificateKey::SignatureAlgorithm() const
{
    return GetAlgorithmName() == kDssName ? "ssh-dss" : "ssh-rsa";
}

// Nothing in this object changes until both the key and the DER form are at hand, so a failed load
// leaves the earlier state as it was. i2d_X509 allocates the DER buffer, which is freed on both
// paths. The chain is cleared because it belonged to the previous certificate.
bool CertificateKey::Load(x509_st* certificate)
{
    EVP_PKEY* key = X509_get_pubkey(certificate);
    unsigned char* der = nullptr;
    const int length = i2d_X509(certificate, &der);
    if (key == nullptr || length <= 0)
    {
        EVP_PKEY_free(key);
        OPENSSL_free(der);
        return false;
    }
    SetKey(key, ByteView(der, static_cast<std::size_t>(length)));
    OPENSSL_free(der);
    m_certificate = Share(certificate);
    m_chain.clear();
    return true;
}

bool CertificateKey::LoadBlob(ByteView blob)
{
    // d2i_X509 moves this pointer to the byte after the certificate. Comparing it with the end of
    // the blob refuses trailing data: an 896-byte certificate in a 900-byte blob leaves it four
    // bytes short.
    const unsigned char* at = blob.data();
    Certificate certificate(d2i_X509(nullptr, &at, static_cast<long>(blob.size())));
    const int wanted = GetAlgorithmName() == kDssName ? EVP_PKEY_DSA : EVP_PKEY_RSA;
    const EVP_PKEY* key = certificate ? X509_get0_pubkey(certificate.get()) : nullptr;
    // The order matters: the certificate is tested for null before its key is used, and Load runs
    // last so that a refused blob changes nothing. Load takes its own reference; the local one
    // goes when the function returns.
    if (!certificate || at != blob.data() + blob.size() || key == nullptr || EVP_PKEY_get_base_id(key) != wanted ||
        !Load(certificate.get()))
    {
        SetLastError(kKeyBlobMalformedId, GetAlgorithmName().c_str());
        return false;
    }
    SetLastError(0);
    return true;
}

bool CertificateKey::Validate(bool crlChecking, std::uint32_t chainOptions, bool)
{
    if (!m_certificate)
    {
        SetLastError(MSG_WIRECORE_CERTIFICATE_INVALID, "no certificate");
        return false;
    }
    // Cleared here so that the test after the check can tell whether verification has already
    // given its own reason.
    SetLastError(0);
    X509_STORE* store = X509_STORE_new();
    STACK_OF(X509)* intermediates = sk_X509_new_null();
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    bool valid = false;
    if (store != nullptr && intermediates != nullptr && context != nullptr)
    {
        for (const std::string& file : StoreFiles("CA"))
            for (X509* certificate : CertificateStoreFolder::ReadCertificates(file))
            {
                // A self-signed certificate is an anchor; the others may only link the chain to one.
                if (X509_check_issued(certificate, certificate) == X509_V_OK)
                {
                    // The store takes its own reference, so the one from ReadCertificates is
                    // dropped at once. A certificate pushed on the stack hands its reference over
                    // instead, and sk_X509_pop_free releases it at the end.
                    X509_STORE_add_cert(store, certificate);
                    X509_free(certificate);
                }
                else
                    sk_X509_push(intermediates, certificate);
            }
        if (crlChecking)
        {
            for (const std::string& file : StoreFiles("CRL"))
                for (X509_CRL* list : ReadRevocationLists(file))
                {
                    X509_STORE_add_crl(store, list);
                    X509_CRL_free(list);
                }
            // With chainOptions 0 the end certificate alone is checked for revocation; from 1 up
            // the whole chain is. Once checking is on, OpenSSL also fails a certificate for which
            // it finds no list, so an empty CRL folder means refusal.
            X509_STORE_set_flags(store, X509_V_FLAG_CRL_CHECK | (chainOptions >= 1 ? X509_V_FLAG_CRL_CHECK_ALL : 0));
        }
        if (X509_STORE_CTX_init(context, store, m_certificate.get(), intermediates) == 1)
        {
            valid = X509_verify_cert(context) == 1;
            if (valid)
            {
                m_chain.clear();
                // The chain still belongs to the context, so each member is shared before the
                // context is freed. The end certificate comes first, at index 0.
                STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(context);
                for (int i = 0; i < sk_X509_num(chain); ++i)
                    m_chain.push_back(Share(sk_X509_value(chain, i)));
            }
            else
                SetLastError(MSG_WIRECORE_CERTIFICATE_INVALID,
                             X509_verify_cert_error_string(X509_STORE_CTX_get_error(context)));
        }
    }
    // Covers failures that gave no reason of their own, such as a failed allocation or context
    // setup.
    if (!valid && GetLastError().GetMessageId() == 0)
        SetLastError(MSG_WIRECORE_CERTIFICATE_INVALID, "the chain could not be checked");
    if (valid)
        SetLastError(0);
    // The context goes first because it refers to the store and the stack. These calls accept
    // null, so a partly failed setup needs no separate path.
    X509_STORE_CTX_free(context);
    sk_X509_pop_free(intermediates, X509_free);
    X509_STORE_free(store);
    return valid;
}

// The caller owns the result. A certificate without a readable key gets the RSA name at first, but
// Load then fails on the same missing key and null is returned.
CertificateKey* CertificateKey::FromCertificate(x509_st* certificate)
{
    const EVP_PKEY* key = X509_get0_pubkey(certificate);
    const bool dsa = key != nullptr && EVP_PKEY_get_base_id(key) == EVP_PKEY_DSA;
    auto* made = new CertificateKey(std::string(dsa ? kDssName : kRsaName));
    if (!made->Load(certificate))
    {
        delete made;
        return nullptr;
    }
    return made;
}

// Before a successful Validate, index 0 gives the certificate itself and higher ones give null;
// afterwards the index walks the verified chain. Each call makes a new key object that the caller
// owns.
ICertificate* CertificateKey::GetChainCertificate(std::size_t index) const
{
    x509_st* member = nullptr;
    if (!m_chain.empty())
        member = index < m_chain.size() ? m_chain[index].get() : nullptr;
    else if (index == 0)
        member = m_certificate.get();
    return member != nullptr ? FromCertificate(member) : nullptr;
}

std::string CertificateKey::GetSubjectText() const
{
    return m_certificate ? NameText(X509_get_subject_name(m_certificate.get())) : std::string();
}

std::string CertificateKey::GetIssuerText() const
{
    return m_certificate ? NameText(X509_get_issuer_name(m_certificate.get())) : std::string();
}

std::string CertificateKey::GetSubjectDisplayName() const
{
    return m_certificate ? DisplayName(X509_get_subject_name(m_certificate.get())) : std::string();
}

std::string CertificateKey::GetIssuerDisplayName() const
{
    return m_certificate ? DisplayName(X509_get_issuer_name(m_certificate.get())) : std::string();
}

std::vector<BYTE> CertificateKey::GetSerialNumber() const
{
    if (!m_certificate)
        return {};
    std::vector<BYTE> serial = SerialBigEndian(m_certificate.get());
    // Callers get the least significant byte first: serial 0x0102 is returned as 02 01.
    std::reverse(serial.begin(), serial.end());
    return serial;
}

std::vector<BYTE> CertificateKey::GetIssuerBlob() const
{
    if (!m_certificate)
        return {};
    unsigned char* der = nullptr;
    // On failure the length is not positive and the blob comes out empty, which
    // MatchesIssuerAndSerial treats as no match.
    const int length = i2d_X509_NAME(X509_get_issuer_name(m_certificate.get()), &der);
    std::vector<BYTE> blob(der, der + std::max(length, 0));
    OPENSSL_free(der);
    return blob;
}

std::string CertificateKey::GetSerialNumberText() const
{
    if (!m_certificate)
        return {};
    static const char hex[] = "0123456789ABCDEF";
    std::string text;
    for (BYTE b : SerialBigEndian(m_certificate.get()))
    {
        text += hex[b >> 4];
        text += hex[b & 15];
    }
    // A zero serial has no bytes at all, so it is written as one zero byte; serial 0x0A05 gives
    // "0A05".
    return text.empty() ? "00" : text;
}

bool CertificateKey::GetThumbprint(BYTE* buffer, DWORD* length) const
{
    if (length == nullptr || !m_certificate)
        return false;
    unsigned char hash[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (X509_digest(m_certificate.get(), EVP_sha1(), hash, &size) != 1)
        return false;
    // The caller's capacity must be compared before the length is overwritten. A call with a null
    // buffer returns false but leaves 20 in the length, the size of a SHA-1 hash, so the caller
    // can allocate and call again.
    const bool fits = buffer != nullptr && *length >= size;
    *length = size;
    if (fits)
        std::memcpy(buffer, hash, size);
    return fits;
}

bool CertificateKey::MatchesIssuerAndSerial(const BYTE* serial, std::size_t serialLength, const BYTE* issuer,
                                            std::size_t issuerLength) const
{
    if (!m_certificate || serial == nullptr || issuer == nullptr)
        return false;
    const std::vector<BYTE> ownIssuer = GetIssuerBlob();
    // Issuers are compared as encoded bytes, so the same name in another string type or letter
    // case does not match.
    if (ownIssuer.empty() || !std::equal(ownIssuer.begin(), ownIssuer.end(), issuer, issuer + issuerLength))
        return false;
    // The given serial may carry high-order zero bytes (a sign byte); the number is what counts.
    while (serialLength > 0 && serial[serialLength - 1] == 0)
        --serialLength;
    // Both numbers now have the least significant byte first and no zeros on top: a given 80 00
    // was cut to 80 and equals serial 128. A serial of nothing but zeros matches serial 0.
    const std::vector<BYTE> own = GetSerialNumber();
    return std::equal(own.begin(), own.end(), serial, serial + serialLength);
}

std::optional<std::string> CertificateKey::GetSubjectAltNameUpn() const
{
    if (!m_certificate)
        return std::nullopt;
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(m_certificate.get(), NID_subject_alt_name, nullptr,
                                                                nullptr));
    if (names == nullptr)
        return std::nullopt;
    // The 1 makes OpenSSL accept the dotted form alone, without looking the text up as a name.
    ASN1_OBJECT* upnType = OBJ_txt2obj("1.3.6.1.4.1.311.20.2.3", 1);
    std::optional<std::string> upn;
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && !upn; ++i)
    {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type != GEN_OTHERNAME || OBJ_cmp(name->d.otherName->type_id, upnType) != 0)
            continue;
        const ASN1_TYPE* value = name->d.otherName->value;
        // An entry with another string type is passed over and the search goes on. The text is
        // copied with its stored length, because the names it points into are freed below.
        if (value != nullptr && value->type == V_ASN1_UTF8STRING)
            upn.emplace(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value->value.utf8string)),
                        static_cast<std::size_t>(ASN1_STRING_length(value->value.utf8string)));
    }
    ASN1_OBJECT_free(upnType);
    GENERAL_NAMES_free(names);
    return upn;
}
}
