#pragma once
// Certificates named by a certificate reference: "capi::<store>::<common name>" (the first certificate of
// that system store, a folder of PEM files under the system root, whose subject's common name matches) or the
// path of a PKCS#12 file, optionally with a supplemental X.509 certificate (".crt", else ".cer") beside it that
// then takes the PKCS#12 file's key. Only RSA and DSA keys are taken. The thumbprint is the SHA-1 hash of the
// certificate in lower-case hexadecimal pairs separated by ":".

#include "Core/VUnicodeString.h"
#include "Core/VUnknown.h"

#include <string>
#include <vector>

class VReportMessageParams;
typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

// A PKCS#12 file: the certificate that has the private key, and the key.
class VCapiPfxStore
{
public:
    VCapiPfxStore() = default;
    // Takes over the certificate and the key.
    VCapiPfxStore(X509* certificate, EVP_PKEY* key);
    VCapiPfxStore(const VCapiPfxStore&) = delete;
    VCapiPfxStore& operator=(const VCapiPfxStore&) = delete;
    ~VCapiPfxStore();

    // With a non-empty password that password; else no password, then the empty one.
    bool Open(const WCHAR* path, const WCHAR* password, VReportMessageParams& message);
    bool OpenWithoutPassword(const WCHAR* path, VReportMessageParams& message);
    // A null password is no password. An unsupported key kind fails with an empty message.
    bool Import(const WCHAR* path, const WCHAR* password, VReportMessageParams& message);
    // Writes the certificate and its key without password protection, to a new owner-only file put in place
    // whole.
    bool Save(const WCHAR* path, VReportMessageParams& message);

    X509* GetCertificate() const { return m_certificate; }
    EVP_PKEY* GetKey() const { return m_key; }
    // 0 none, 1 RSA, 2 DSA.
    DWORD GetKeyKind() const { return m_keyKind; }

private:
    void Clear();

    X509* m_certificate = nullptr;
    EVP_PKEY* m_key = nullptr;
    DWORD m_keyKind = 0;
};

class VCapiCertificateStore
{
public:
    VCapiCertificateStore() = default;
    VCapiCertificateStore(X509* certificate, EVP_PKEY* key) : m_pfx(certificate, key) {}
    VCapiCertificateStore(const VCapiCertificateStore&) = delete;
    VCapiCertificateStore& operator=(const VCapiCertificateStore&) = delete;
    ~VCapiCertificateStore();

    bool Load(const WCHAR* path, const WCHAR* password, VReportMessageParams& message);
    // Takes the first certificate of a PEM or DER certificate file; the reason of a failure in `reason`.
    bool OpenFile(const WCHAR* path, VUnicodeString& reason);
    // The supplemental certificate takes the PKCS#12 key, which must be its own.
    bool LinkPrivateKey(VUnicodeString& reason);
    X509* GetContext() const { return m_supplemental != nullptr ? m_supplemental : m_pfx.GetCertificate(); }
    EVP_PKEY* GetKey() const { return m_pfx.GetKey(); }
    bool Save(const WCHAR* path, VReportMessageParams& message) { return m_pfx.Save(path, message); }

private:
    X509* m_supplemental = nullptr;
    VCapiPfxStore m_pfx;
};

class VCertificateBase : public VUnknown<IUnknown>
{
};

class VCertificate : public VCertificateBase
{
public:
    static VCertificate* Create() { return new VCertificate; }
    // A certificate just made, with its key and the bytes of its request (none when empty); takes over both.
    VCertificate(X509* certificate, EVP_PKEY* key, std::vector<BYTE> request);

    bool Load(const WCHAR* reference, const WCHAR* password, VReportMessageParams& message);
    X509* GetContext() const { return m_systemStore != nullptr ? m_systemStore : m_fileStore.GetContext(); }
    bool GetSha1Thumbprint(VUnicodeString& text) const;
    void FreeContext();
    const std::vector<BYTE>& GetRequest() const { return m_request; }
    VCapiCertificateStore& GetFileStore() { return m_fileStore; }

private:
    VCertificate() = default;
    ~VCertificate() override;

    X509* m_systemStore = nullptr;
    VCapiCertificateStore m_fileStore;
    std::vector<BYTE> m_request;
};

VUnicodeString FormatThumbprintText(const BYTE* bytes, DWORD count);
// Empty when the reference is empty or the certificate does not load.
VUnicodeString GetCertificateThumbprintText(const WCHAR* reference, const WCHAR* password);
// A final ".pfx" or ".p12" (any case) is replaced by the extension; any other path gets it appended.
void ReplacePfxExtension(VUnicodeString& path, const WCHAR* extension);
// Writes the bytes to a new owner-only file beside the path and renames it into place; nothing is left on failure.
bool WriteWholeFile(const WCHAR* path, const void* bytes, size_t count, VReportMessageParams& message);
