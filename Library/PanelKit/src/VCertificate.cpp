/*
 * Loads a certificate, with its private key where there is one, from a PKCS#12 file or from a
 * folder of PEM files that serves as a system store. VCertificate::Load chooses by the form of the
 * reference: "capi::store::name" searches the store, and other texts are taken as a file path for
 * VCapiCertificateStore. That class opens the file through VCapiPfxStore and then looks beside it
 * for a supplemental .crt or .cer file that must match the key. The OpenSSL objects are owned by
 * the class that holds them and freed there. Failures are described in a message object that the
 * caller passes in. WriteWholeFile, at the end, saves files for this code and for other callers.
 */
#include "PanelKit/VCertificate.h"

#include "Core/VFileInfo.h"
#include "Core/VTokenize.h"
#include "IO/VReportMessageParams.h"
#include "UiSupportMessages.h"
#include "Win32/Errors.h"
#include "Win32/Paths.h"
#include "Win32/Text.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{
const char16_t* Or(const WCHAR* text, const char16_t* fallback)
{
    // Lets a null text be treated as an empty one before it is made into a string.
    return text != nullptr ? text : fallback;
}

// The system's text of an error as one line, the reason a load failure names.
VUnicodeString ReasonOf(DWORD error)
{
    VReportMessageParams reason(error);
    return VUnicodeString(reason.GetTextOneLine());
}

void LoadFailed(VReportMessageParams& message, const WCHAR* what, const VUnicodeString& reason)
{
    // The order of the two texts belongs to the message: first what was to be loaded, then the
    // reason.
    message.Reset(MSG_CERTIFICATE_LOAD_FAILED);
    message.AddString(what);
    message.AddString(reason);
}

// A certificate or PKCS#12 file is a few KiB; anything beyond this is no certificate and is not read into memory.
constexpr std::streamoff kMostCertificateFileBytes = 4 * 1024 * 1024;

// A store's name is one folder of the system's stores: no separator, and not "." or "..".
bool IsStoreName(const VUnicodeString& name)
{
    // The name becomes part of a folder path in FindInSystemStore, so it must not be able to point
    // anywhere else.
    return name.GetLength() != 0 && name != VUnicodeString(u".") && name != VUnicodeString(u"..") &&
           name.Find(u'/') < 0 && name.Find(u'\\') < 0;
}

// The whole file, or false with the last error set.
bool ReadWholeFile(const WCHAR* path, std::string& bytes, bool& tooLarge)
{
    // A file over the limit also returns false, but without setting the last error. Callers must
    // therefore look at tooLarge before GetLastError.
    tooLarge = false;
    std::string linux;
    const DWORD error = Platform::ToLinuxPath(Or(path, u""), linux);
    if (error != ERROR_SUCCESS)
    {
        SetLastError(error);
        return false;
    }
    // The size is known before anything is read, so a file far larger than any certificate is never loaded.
    struct stat status {};
    // A failing stat is not reported here; opening the file below then fails and sets the error.
    if (stat(linux.c_str(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size > kMostCertificateFileBytes)
    {
        tooLarge = true;
        return false;
    }
    std::ifstream file(linux, std::ios::binary);
    if (!file)
    {
        SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
        return false;
    }
    // Read in pieces: a file that is not a regular one, or grew since, still stops at the limit.
    bytes.clear();
    std::vector<char> piece(64 * 1024);
    // The last read usually fails because it reaches the end early, yet its bytes count, hence the
    // test of gcount. A file of 100,000 bytes comes in as 65,536 and then 34,464, and the third
    // read gives nothing and ends the loop.
    while (file.read(piece.data(), static_cast<std::streamsize>(piece.size())) || file.gcount() > 0)
    {
        bytes.append(piece.data(), static_cast<size_t>(file.gcount()));
        if (bytes.size() > static_cast<size_t>(kMostCertificateFileBytes))
        {
            bytes.clear();
            tooLarge = true;
            return false;
        }
    }
    return true;
}

// A certificate in PEM or DER form.
X509* ParseCertificate(const std::string& bytes)
{
    // The BIO reads directly from bytes without copying them. The size fits an int because
    // ReadWholeFile stops at 4 MiB.
    BIO* bio = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
    X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    if (certificate != nullptr)
        return certificate;
    const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes.data());
    // Text that is not PEM is tried as DER. The result is null if that fails too; otherwise the
    // caller owns it.
    return d2i_X509(nullptr, &data, static_cast<long>(bytes.size()));
}

bool HasCommonName(X509* certificate, const std::string& commonName)
{
    X509_NAME* subject = X509_get_subject_name(certificate);
    // A subject may have several common names, and one match is enough. The search begins at -1
    // and goes on behind the index passed in.
    for (int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); at >= 0;
         at = X509_NAME_get_index_by_NID(subject, NID_commonName, at))
    {
        unsigned char* text = nullptr;
        const int length = ASN1_STRING_to_UTF8(&text, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
        // The name is converted to UTF-8 whatever its encoding in the certificate, then compared
        // exactly, case included. A negative length means the conversion failed, so it is tested
        // before the text is used.
        const bool equal = length >= 0 && std::string(reinterpret_cast<char*>(text), length) == commonName;
        OPENSSL_free(text);
        if (equal)
            return true;
    }
    return false;
}

// The first certificate, in file-name order, of the store's folder whose subject has the common name.
X509* FindInSystemStore(const VUnicodeString& store, const VUnicodeString& commonName, DWORD& error)
{
    if (!IsStoreName(store))
    {
        error = ERROR_INVALID_NAME;
        return nullptr;
    }
    // The store's name is the last folder below certstores/local, and each file in it may hold one
    // or more PEM certificates.
    const std::string folder = Platform::SystemRoot() + "/certstores/local/" + Utf16ToUtf8(std::u16string(store));
    dirent** entries = nullptr;
    const int count = scandir(folder.c_str(), &entries, nullptr, alphasort);
    if (count < 0)
    {
        error = ERROR_FILE_NOT_FOUND;
        return nullptr;
    }
    X509* found = nullptr;
    const std::string wanted = Utf16ToUtf8(std::u16string(commonName));
    for (int i = 0; i < count; ++i)
    {
        // After a match the loop continues only to free the remaining directory entries. Names
        // with a leading dot are skipped, "." and ".." among them.
        if (found == nullptr && entries[i]->d_name[0] != '.')
        {
            const std::string path = folder + "/" + entries[i]->d_name;
            // Only a file of a certificate's size is read: nothing else in the folder can hold one.
            struct stat status {};
            // The type is checked before opening, because opening a named pipe could wait forever
            // for a writer.
            FILE* file = stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
                                 status.st_size <= kMostCertificateFileBytes
                             ? std::fopen(path.c_str(), "rb")
                             : nullptr;
            if (file != nullptr)
            {
                // Reads one certificate after another until no further one is found. Those that do
                // not match are freed at once, and the match goes to the caller, who must free it.
                while (X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr))
                {
                    if (HasCommonName(certificate, wanted))
                    {
                        found = certificate;
                        break;
                    }
                    X509_free(certificate);
                }
                std::fclose(file);
            }
        }
        free(entries[i]);
    }
    free(entries);
    error = found != nullptr ? ERROR_SUCCESS : ERROR_NOT_FOUND;
    return found;
}
}

// Takes over both objects: Clear frees them, so the caller must not.
VCapiPfxStore::VCapiPfxStore(X509* certificate, EVP_PKEY* key) : m_certificate(certificate), m_key(key)
{
    m_keyKind = EVP_PKEY_base_id(key) == EVP_PKEY_DSA ? 2 : 1;
}

VCapiPfxStore::~VCapiPfxStore()
{
    Clear();
}

void VCapiPfxStore::Clear()
{
    X509_free(m_certificate);
    EVP_PKEY_free(m_key);
    // The pointers are reset because Clear runs again in the destructor and at the start of every
    // import. Freeing null does nothing.
    m_certificate = nullptr;
    m_key = nullptr;
    m_keyKind = 0;
}

bool VCapiPfxStore::Open(const WCHAR* path, const WCHAR* password, VReportMessageParams& message)
{
    if (password != nullptr && *password != 0)
        return Import(path, password, message);
    return OpenWithoutPassword(path, message);
}

bool VCapiPfxStore::OpenWithoutPassword(const WCHAR* path, VReportMessageParams& message)
{
    // PKCS#12 treats a missing password and an empty one differently, and files of both kinds
    // exist. The second attempt starts by resetting the message, so after two failures its reason
    // is the one reported.
    return Import(path, nullptr, message) || Import(path, u"", message);
}

bool VCapiPfxStore::Import(const WCHAR* path, const WCHAR* password, VReportMessageParams& message)
{
    message.Reset(0);
    // The old contents go first, so a failed import leaves the store empty rather than holding the
    // previous certificate.
    Clear();
    std::string bytes;
    bool tooLarge = false;
    if (!ReadWholeFile(path, bytes, tooLarge))
    {
        message.Reset(tooLarge ? MSG_CERTIFICATE_FILE_TOO_LARGE : GetLastError());
        return false;
    }
    const unsigned char* data = reinterpret_cast<const unsigned char*>(bytes.data());
    PKCS12* pkcs12 = d2i_PKCS12(nullptr, &data, static_cast<long>(bytes.size()));
    if (pkcs12 == nullptr)
    {
        message.Reset(ERROR_INVALID_DATA);
        return false;
    }
    const std::string narrow = password != nullptr ? Utf16ToUtf8(std::u16string(password)) : std::string();
    STACK_OF(X509)* others = nullptr;
    // The null password is passed on as null and not as "", which keeps the two attempts of
    // OpenWithoutPassword distinct.
    const int parsed = PKCS12_parse(pkcs12, password != nullptr ? narrow.c_str() : nullptr, &m_key, &m_certificate,
                                    &others);
    PKCS12_free(pkcs12);
    // Further certificates in the file are not kept.
    sk_X509_pop_free(others, X509_free);
    if (parsed != 1)
    {
        // Any failure to parse is reported as a wrong password, whatever its cause.
        message.Reset(ERROR_INVALID_PASSWORD);
        Clear();
        return false;
    }
    // Parsing can succeed for a file that lacks the key or its certificate, but the store needs
    // both.
    if (m_key == nullptr || m_certificate == nullptr)
    {
        message.Reset(ERROR_NOT_FOUND);
        Clear();
        return false;
    }
    const int kind = EVP_PKEY_base_id(m_key);
    if (kind != EVP_PKEY_RSA && kind != EVP_PKEY_DSA)
    {
        // A key that is neither RSA nor DSA fails with the message id still 0.
        // VCapiCertificateStore::Load tests for that and gives an empty reason.
        Clear();
        return false;
    }
    m_keyKind = kind == EVP_PKEY_RSA ? 1 : 2;
    return true;
}

bool VCapiPfxStore::Save(const WCHAR* path, VReportMessageParams& message)
{
    if (m_certificate == nullptr || m_key == nullptr)
    {
        message.Reset(ERROR_INVALID_PARAMETER);
        return false;
    }
    // No password: the key and certificate bags are not encrypted, and the integrity MAC is made with the empty
    // password, so the file opens with no password and with the empty one.
    PKCS12* pkcs12 =
        PKCS12_create("", nullptr, m_key, m_certificate, nullptr, -1, -1, 0, PKCS12_DEFAULT_ITER, 0);
    unsigned char* bytes = nullptr;
    const int length = pkcs12 != nullptr ? i2d_PKCS12(pkcs12, &bytes) : -1;
    PKCS12_free(pkcs12);
    // The encoder allocates the buffer because bytes starts as null. A length of zero or less
    // covers both a failed creation and a failed encoding.
    if (length <= 0)
    {
        message.Reset(ERROR_INVALID_DATA);
        return false;
    }
    const bool written = WriteWholeFile(path, bytes, static_cast<size_t>(length), message);
    OPENSSL_free(bytes);
    return written;
}

VCapiCertificateStore::~VCapiCertificateStore()
{
    X509_free(m_supplemental);
}

// The supplement is optional: if neither file exists, the PKCS#12 file alone is a success. If one
// exists it has to be readable and fit the key, or the whole load fails. A .crt file is preferred
// to a .cer file.
bool VCapiCertificateStore::Load(const WCHAR* path, const WCHAR* password, VReportMessageParams& message)
{
    VReportMessageParams import;
    if (!m_pfx.Open(path, password, import))
    {
        LoadFailed(message, path, import.GetMessageId() != 0 ? VUnicodeString(import.GetTextOneLine()) : VUnicodeString());
        return false;
    }
    VUnicodeString supplemental(Or(path, u""));
    ReplacePfxExtension(supplemental, u".crt");
    if (!VFileInfo(static_cast<const WCHAR*>(supplemental)).Exists())
    {
        // Starts again from the given path: ReplacePfxExtension does not strip ".crt", so going on
        // from the first attempt would give "a.crt.cer".
        supplemental = Or(path, u"");
        ReplacePfxExtension(supplemental, u".cer");
        if (!VFileInfo(static_cast<const WCHAR*>(supplemental)).Exists())
        {
            message.Reset(MSG_LOADED_CERTIFICATE);
            message.AddString(path);
            return true;
        }
    }
    VUnicodeString reason;
    if (!OpenFile(supplemental, reason) || !LinkPrivateKey(reason))
    {
        LoadFailed(message, path, reason);
        return false;
    }
    message.Reset(MSG_LOADED_CERTIFICATE_AND_SUPPLEMENT);
    message.AddString(path);
    message.AddString(supplemental);
    return true;
}

bool VCapiCertificateStore::OpenFile(const WCHAR* path, VUnicodeString& reason)
{
    std::string bytes;
    bool tooLarge = false;
    if (!ReadWholeFile(path, bytes, tooLarge))
    {
        reason = ReasonOf(tooLarge ? ERROR_INVALID_DATA : GetLastError());
        return false;
    }
    // The earlier supplement is released only after the new file has been read, so an unreadable
    // file leaves it in place.
    X509_free(m_supplemental);
    m_supplemental = ParseCertificate(bytes);
    if (m_supplemental == nullptr)
    {
        reason = ReasonOf(ERROR_INVALID_DATA);
        return false;
    }
    return true;
}

bool VCapiCertificateStore::LinkPrivateKey(VUnicodeString& reason)
{
    // A certificate whose public key is not the PKCS#12 key's could never be used with that key.
    if (m_supplemental == nullptr || m_pfx.GetKey() == nullptr || X509_check_private_key(m_supplemental, m_pfx.GetKey()) != 1)
    {
        // A supplement that does not match is dropped, so a failed load does not leave it behind.
        X509_free(m_supplemental);
        m_supplemental = nullptr;
        reason = ReasonOf(ERROR_INVALID_DATA);
        return false;
    }
    return true;
}

VCertificate::VCertificate(X509* certificate, EVP_PKEY* key, std::vector<BYTE> request)
    : m_fileStore(certificate, key), m_request(std::move(request))
{
}

VCertificate::~VCertificate()
{
    FreeContext();
}

void VCertificate::FreeContext()
{
    // Covers only the certificate found in a system store. The one from a file belongs to
    // m_fileStore, which frees it itself.
    X509_free(m_systemStore);
    m_systemStore = nullptr;
}

bool VCertificate::Load(const WCHAR* reference, const WCHAR* password, VReportMessageParams& message)
{
    const VUnicodeString whole(Or(reference, u""));
    VStringArray parts;
    VStringArray separators;
    separators.Add(VUnicodeString(u"::"));
    VTokenizeString(whole, parts, separators, VStringArray(0), false, false);
    // "capi::My::Example" has three parts and looks in the store "My" for the common name
    // "Example"; "CAPI" works as well. The password plays no part in this case.
    if (parts.GetCount() != 3 || parts[0].CompareNoCase(u"capi") != 0)
        return m_fileStore.Load(whole, password, message);
    // A certificate from a system store is not replaced. FreeContext has to release it before
    // another can be loaded, and the message is left as it was.
    if (m_systemStore != nullptr)
        return false;
    DWORD error = ERROR_SUCCESS;
    m_systemStore = FindInSystemStore(parts[1], parts[2], error);
    if (m_systemStore == nullptr)
    {
        LoadFailed(message, whole, ReasonOf(error));
        return false;
    }
    message.Reset(MSG_LOADED_CERTIFICATE);
    message.AddString(whole);
    return true;
}

bool VCertificate::GetSha1Thumbprint(VUnicodeString& text) const
{
    X509* certificate = GetContext();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (certificate == nullptr || X509_digest(certificate, EVP_sha1(), digest, &length) != 1)
        return false;
    // SHA-1 gives 20 bytes, so the text has 40 digits and 19 colons.
    text = FormatThumbprintText(digest, length);
    return true;
}

VUnicodeString FormatThumbprintText(const BYTE* bytes, DWORD count)
{
    VUnicodeString text;
    for (DWORD i = 0; i < count; ++i)
    {
        char pair[4];
        // The bytes 0a and ff give "0a:ff". A colon, two digits and the terminating zero fill the
        // four characters exactly.
        std::snprintf(pair, sizeof pair, i == 0 ? "%02x" : ":%02x", bytes[i]);
        text += pair;
    }
    return text;
}

// Gives an empty text for an empty reference and for any failure; the reason in the message is not
// passed on.
VUnicodeString GetCertificateThumbprintText(const WCHAR* reference, const WCHAR* password)
{
    VUnicodeString thumbprint;
    if (reference == nullptr || *reference == 0)
        return thumbprint;
    VCertificate* certificate = VCertificate::Create();
    VReportMessageParams message;
    if (certificate->Load(reference, password, message))
        certificate->GetSha1Thumbprint(thumbprint);
    certificate->Release();
    return thumbprint;
}

// Swaps a .pfx or .p12 ending, in any case, for the extension and appends it to any other path:
// with ".crt", "site.PFX" becomes "site.crt" and "site.pem" becomes "site.pem.crt".
void ReplacePfxExtension(VUnicodeString& path, const WCHAR* extension)
{
    const size_t length = path.GetLength();
    if (length >= 4)
    {
        const VUnicodeString ending = path.Right(4);
        if (ending.CompareNoCase(u".pfx") == 0 || ending.CompareNoCase(u".p12") == 0)
            path = path.Left(length - 4);
    }
    path += extension;
}

// Writes to a temporary file and renames it over the target, so a reader sees either the old file
// or the complete new one. On failure the target is unchanged and the temporary file is removed.
bool WriteWholeFile(const WCHAR* path, const void* bytes, size_t count, VReportMessageParams& message)
{
    std::string linux;
    DWORD error = Platform::ToLinuxPath(Or(path, u""), linux);
    if (error != ERROR_SUCCESS)
    {
        message.Reset(error);
        return false;
    }
    // The temporary file lies in the target's own folder because rename does not work across file
    // systems. mkstemp replaces the six X characters in the buffer and opens the file for its
    // owner alone, and that mode stays with the finished file.
    std::string temporary = linux + ".XXXXXX";
    const int fd = mkstemp(temporary.data());
    if (fd < 0)
    {
        message.Reset(SetLastErrorFromErrno());
        return false;
    }
    const char* data = static_cast<const char*>(bytes);
    size_t done = 0;
    while (done < count)
    {
        const ssize_t n = write(fd, data + done, count - done);
        // A write interrupted by a signal is repeated, and one that takes only part of the data
        // continues from where it stopped.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    // The data is forced to the disk before the rename, so that after a crash the target's name
    // does not stand for a half-written file.
    const bool complete = done == count && fsync(fd) == 0;
    // Kept because close can change errno. After a failed write this is the cause to report; after
    // a failed rename errno itself is still current.
    const int saved = errno;
    close(fd);
    if (!complete || rename(temporary.c_str(), linux.c_str()) != 0)
    {
        errno = complete ? errno : saved;
        // The error is recorded before unlink, which could overwrite errno.
        message.Reset(SetLastErrorFromErrno());
        unlink(temporary.c_str());
        return false;
    }
    return true;
}
