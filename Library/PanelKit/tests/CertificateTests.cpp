/*
 * Makes certificates with the library and inspects them with the openssl tool, then goes the other
 * way and loads files which that tool made. The fixtures supply a working folder, and the second
 * one adds helpers that export PKCS#12 files, read a fingerprint and load a reference. Results are
 * judged by message ids, by the text openssl prints and, for one certificate, by a real TLS
 * handshake on the loopback address. The later tests cover supplemental certificates beside a
 * file, named system stores and oversized files.
 */
#include "IO/VReportMessageParams.h"
#include "PanelKit/CertificateMaking.h"
#include "PanelKit/VCertificate.h"
#include "TestSystemRoot.h"
#include "Win32/Errors.h"
#include "Win32/Text.h"
#include "Win32/Time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace
{
namespace fs = std::filesystem;

// The exit code of a shell command (the `openssl` tool checks our files), its output in `output`.
int Shell(const std::string& command, std::string* output = nullptr)
{
    // Error output is merged in, so a failed check can show why. In a pipeline both the redirect
    // and the exit code belong to the last command.
    FILE* pipe = popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr)
        return -1;
    std::string text;
    char buffer[4096];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
        text.append(buffer, n);
    const int status = pclose(pipe);
    if (output != nullptr)
        *output = text;
    // A command ended by a signal has no exit code and gives -1, which no check takes for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadText(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

VUnicodeString Wide(const fs::path& path)
{
    return VUnicodeString(path.u16string().c_str());
}

std::string Narrow(const VUnicodeString& text)
{
    return Utf16ToUtf8(std::u16string(static_cast<const WCHAR*>(text)));
}

class CertificateFiles : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The first test counts the entries of this folder, so it relies on finding it empty at
        // the start.
        m_folder = fs::path(TestSystemRoot()) / "certificates";
        fs::create_directories(m_folder);
    }

    fs::path m_folder;
};

FILETIME InAYear()
{
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    // A FILETIME counts 100 ns ticks, 10,000,000 to the second, split over two 32-bit halves. They
    // are joined before the addition so that a carry out of the low half reaches the high one; 365
    // days are 315,360,000,000,000 ticks.
    ULONGLONG ticks = (static_cast<ULONGLONG>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    ticks += 365ULL * 24 * 3600 * 10000000ULL;
    return FILETIME {static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// Makes a certificate of the name into the file; its request beside it with flag 4.
bool Make(VCapiCertificateName& name, const fs::path& pfx, DWORD flags, DWORD bits, VReportMessageParams& error)
{
    const CERT_NAME_BLOB* blob = name.Encode();
    // On a refused name `error` stays untouched; the reason is in the name object, through
    // GetError and GetFailingAttribute.
    if (blob == nullptr)
        return false;
    const FILETIME expiration = InAYear();
    VCertificate* certificate = CreateSelfSignedCertificate(blob, &expiration, flags, bits, error);
    if (certificate == nullptr)
        return false;
    const bool written = WriteCertificateFiles(certificate, Wide(pfx), error);
    // Released whether or not the files could be written, since `written` already holds the
    // result.
    certificate->Release();
    return written;
}

int FreeLoopbackPort()
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The address is zeroed, so the port is 0 and the system picks a free one; getsockname reads
    // which. The socket is closed before returning so that the server can bind the port itself.
    bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    close(fd);
    return ntohs(address.sin_port);
}

TEST_F(CertificateFiles, AServerCertificateWithItsRequestServesTls)
{
    VCapiCertificateName name;
    // The indexes select the parts of the name: the subject expected below shows 0 as CN, 1 as O,
    // 5 as C and 6 as emailAddress.
    name.SetAttribute(0, u"server.example");
    name.SetAttribute(1, u"Example Ltd");
    name.SetAttribute(5, u"CA");
    name.SetAttribute(6, u"admin@server.example");
    // The upper-case extension is deliberate input: the request must still be named "server.csr",
    // not "server.P12.csr".
    const fs::path pfx = m_folder / "server.P12";
    VReportMessageParams error;
    ASSERT_TRUE(Make(name, pfx, CERTIFICATE_FLAG_MAKE_REQUEST, 2048, error)) << error.GetMessageId();
    // The file holds the private key under an empty password, so its mode is what keeps other
    // users out.
    EXPECT_EQ(fs::status(pfx).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // The two entries are the certificate file and its request. The count must come before
    // "all.pem" is written into the same folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(m_folder), fs::directory_iterator()), 2) << "no temporary file";

    const std::string pem = (m_folder / "all.pem").string();
    ASSERT_EQ(Shell("openssl pkcs12 -in " + pfx.string() + " -passin pass: -nodes -out " + pem), 0);
    std::string text;
    ASSERT_EQ(Shell("openssl x509 -in " + pem + " -noout -text -serial", &text), 0);
    for (const char* expected :
         {"Version: 3 (0x2)", "sha256WithRSAEncryption", "Public-Key: (2048 bit)",
          "Subject: CN = server.example, O = Example Ltd, C = CA, emailAddress = admin@server.example",
          "X509v3 Subject Key Identifier", "X509v3 Authority Key Identifier", "CA:FALSE",
          "Digital Signature, Key Encipherment, Data Encipherment, Key Agreement", "TLS Web Server Authentication"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
    // The certificate may not sign others, and without the client flag it is offered for server
    // use alone.
    EXPECT_EQ(text.find("Certificate Sign"), std::string::npos);
    EXPECT_EQ(text.find("TLS Web Client Authentication"), std::string::npos);
    const size_t serial = text.find("serial=");
    ASSERT_NE(serial, std::string::npos);
    // Skips the 7 characters of "serial=" and stops before the line end. The 32 hex digits
    // expected next are a serial number of 16 bytes.
    const std::string hex = text.substr(serial + 7, text.find('\n', serial) - serial - 7);
    EXPECT_EQ(hex.size(), 32u) << hex;
    // A DER integer is negative when its top bit is set, so a positive serial of full length
    // starts with a digit from 0 to 7.
    EXPECT_LT(std::stoi(hex.substr(0, 1), nullptr, 16), 8) << "positive";
    // The key identifiers are one: the authority's keyid is the subject's.
    std::string ids;
    Shell("openssl x509 -in " + pem + " -noout -ext subjectKeyIdentifier", &ids);
    const size_t firstLine = ids.find('\n') + 1;
    // The first output line is the extension's heading and the identifier is indented on the next.
    // Its 59 characters are 20 bytes: 40 hex digits and 19 colons.
    const std::string subjectId = ids.substr(ids.find_first_not_of(' ', firstLine), 59);
    Shell("openssl x509 -in " + pem + " -noout -ext authorityKeyIdentifier", &ids);
    EXPECT_NE(ids.find("keyid:" + subjectId), std::string::npos) << subjectId << "\n" << ids;

    const fs::path csr = m_folder / "server.csr";
    // Checks the request's signature against the public key inside it, which shows that it was
    // signed with the matching private key.
    ASSERT_EQ(Shell("openssl req -in " + csr.string() + " -verify -noout"), 0);
    const std::string request = ReadText(csr);
    std::istringstream lines(request);
    std::string line;
    std::vector<std::string> all;
    while (std::getline(lines, line))
        all.push_back(line);
    ASSERT_GE(all.size(), 4u);
    // getline removes the LF and leaves the CR, so these comparisons also prove the CRLF line
    // ends.
    EXPECT_EQ(all.front(), "-----BEGIN NEW CERTIFICATE REQUEST-----\r");
    EXPECT_EQ(all.back(), "-----END NEW CERTIFICATE REQUEST-----\r");
    // Leaves out the first line, the last line and the one before it, as the final base64 line may
    // be shorter than 64 characters.
    for (size_t i = 1; i + 2 < all.size(); ++i)
        EXPECT_EQ(all[i].size(), 65u) << "64 characters and CR";
    EXPECT_EQ(request.substr(request.size() - 2), "\r\n");

    // A TLS server with this key and certificate completes a handshake.
    const int port = FreeLoopbackPort();
    // The server leaves after one connection, or after 20 seconds if none comes, so the join below
    // cannot wait for ever.
    const std::string server = "timeout 20 openssl s_server -accept 127.0.0.1:" + std::to_string(port) + " -cert " +
                               pem + " -key " + pem + " -naccept 1 -quiet";
    std::thread serving([&] { Shell(server); });
    std::string client;
    int code = 1;
    // The server needs a moment to start listening, so a refused connection is tried again after
    // 100 ms, up to 50 times. `client` is overwritten by each attempt and ends up with the output
    // of the last.
    for (int attempt = 0; attempt < 50 && code != 0; ++attempt)
    {
        usleep(100000);
        // The echo closes the client's input after one line, which makes it end once the handshake
        // is done instead of waiting for more to send.
        code = Shell("echo | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                       " -servername server.example",
                   &client);
    }
    serving.join();
    EXPECT_EQ(code, 0) << client;
    EXPECT_NE(client.find("subject=CN = server.example"), std::string::npos) << client;
    EXPECT_NE(client.find("Cipher is"), std::string::npos) << client;
}

TEST_F(CertificateFiles, KeySizesPurposesAndNames)
{
    struct Case
    {
        DWORD bits;
        DWORD flags;
        bool made;
        const char* purpose;
    };
    // Flags 0 give the server purpose, the client flag the client one. 1024 bits are refused, so
    // that case has no purpose to look for.
    const Case cases[] = {{3072, CERTIFICATE_FLAG_CLIENT_AUTHENTICATION, true, "TLS Web Client Authentication"},
                          {4096, 0, true, "TLS Web Server Authentication"},
                          {1024, 0, false, nullptr}};
    for (const Case& c : cases)
    {
        VCapiCertificateName name;
        name.SetAttribute(0, u"host");
        const fs::path pfx = m_folder / ("host" + std::to_string(c.bits) + ".pfx");
        VReportMessageParams error;
        EXPECT_EQ(Make(name, pfx, c.flags, c.bits, error), c.made) << c.bits;
        // None of the cases sets the request flag, so no ".csr" may appear, whether or not the
        // certificate was made.
        EXPECT_FALSE(fs::exists(pfx.parent_path() / (pfx.stem().string() + ".csr")));
        if (!c.made)
        {
            EXPECT_EQ(error.GetMessageId(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
            // A refused key size must not leave an empty or partial file behind.
            EXPECT_FALSE(fs::exists(pfx));
            continue;
        }
        std::string text;
        // The keys are left out and the certificate goes straight to the second command, so no
        // unencrypted key file is written here.
        ASSERT_EQ(Shell("openssl pkcs12 -in " + pfx.string() + " -passin pass: -nokeys | openssl x509 -noout -text",
                      &text),
                  0);
        EXPECT_NE(text.find("(" + std::to_string(c.bits) + " bit)"), std::string::npos);
        EXPECT_NE(text.find(c.purpose), std::string::npos);
    }

    // ";" outside double quotes would split a field: the field is named; quoted, it passes.
    VCapiCertificateName split;
    // The refused field is the first one set, so index 0 is a real answer here and not a sign that
    // nothing failed.
    split.SetAttribute(0, u"a;b");
    EXPECT_EQ(split.Encode(), nullptr);
    EXPECT_EQ(split.GetError().GetMessageId(), static_cast<DWORD>(CRYPT_E_INVALID_X500_STRING));
    EXPECT_EQ(split.GetFailingAttribute(), 0);
    VCapiCertificateName quoted;
    quoted.SetAttribute(0, u"host");
    quoted.SetAttribute(2, u"\"Sales; East\"");
    ASSERT_NE(quoted.Encode(), nullptr);
    // The field the name encoder rejects is found from the position it reports.
    VCapiCertificateName badOrganization;
    badOrganization.SetAttribute(0, u"host");
    // The lone quote is in the second field and the first is valid, so the expected index 1 shows
    // that the position was mapped to the right field.
    badOrganization.SetAttribute(1, u"Ex\"ample");
    EXPECT_EQ(badOrganization.Encode(), nullptr);
    EXPECT_EQ(badOrganization.GetError().GetMessageId(), static_cast<DWORD>(CRYPT_E_INVALID_X500_STRING));
    EXPECT_EQ(badOrganization.GetFailingAttribute(), 1);

    VUnicodeString path(u"C:\\certs\\server.P12");
    // ".P12" is replaced whatever its case. Another extension is kept and the new one added after
    // it, so "server.key" becomes "server.key.crt".
    ReplacePfxExtension(path, u".csr");
    EXPECT_EQ(path, VUnicodeString(u"C:\\certs\\server.csr"));
    path = u"/srv/server.key";
    ReplacePfxExtension(path, u".crt");
    EXPECT_EQ(path, VUnicodeString(u"/srv/server.key.crt"));
}

// PKCS#12 files made by the openssl tool, as an administrator brings them.
class LoadedCertificates : public CertificateFiles
{
protected:
    // A certificate of the key kind ("rsa:2048", a parameter file for DSA, or "ec" for P-256), exported with the
    // password; the certificate's PEM beside it as <name>.pem.
    fs::path Export(const std::string& name, const std::string& kind, const std::string& password)
    {
        const std::string base = (m_folder / name).string();
        std::string keyOption = "-newkey " + kind;
        if (kind == "dsa")
        {
            // DSA keys are generated from a parameter file, which has to exist before the request
            // command names it. EXPECT is used in this helper because ASSERT can return just from
            // a function without a result.
            EXPECT_EQ(Shell("openssl genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 -out " + base +
                          ".param"),
                      0);
            keyOption = "-newkey dsa:" + base + ".param";
        }
        else if (kind == "ec")
            keyOption = "-newkey ec -pkeyopt ec_paramgen_curve:P-256";
        // -nodes leaves the key file without a password, so that the export below runs without a
        // prompt.
        EXPECT_EQ(Shell("openssl req -x509 " + keyOption + " -nodes -keyout " + base + ".key -out " + base +
                      ".pem -subj /CN=" + name + " -days 2"),
                  0);
        EXPECT_EQ(Shell("openssl pkcs12 -export -in " + base + ".pem -inkey " + base + ".key -out " + base +
                      ".pfx -passout pass:" + password),
                  0);
        return m_folder / (name + ".pfx");
    }

    static std::string Fingerprint(const fs::path& pem)
    {
        std::string text;
        Shell("openssl x509 -in " + pem.string() + " -noout -fingerprint -sha1", &text);
        // The output is a label, "=" and the digest in upper case. The label and the line end are
        // cut off and the letters lowered, to match the form GetCertificateThumbprintText gives.
        text = text.substr(text.find('=') + 1);
        text.erase(text.find_last_not_of("\r\n") + 1);
        std::transform(text.begin(), text.end(), text.begin(), ::tolower);
        return text;
    }

    static bool Load(const VUnicodeString& reference, const WCHAR* password, VReportMessageParams& message)
    {
        VCertificate* certificate = VCertificate::Create();
        const bool loaded = certificate->Load(reference, password, message);
        // Create hands over a reference, which is returned after a failed load as well.
        certificate->Release();
        return loaded;
    }
};

TEST_F(LoadedCertificates, KeyKindsAndPasswords)
{
    const fs::path rsa = Export("rsa", "rsa:2048", "");
    const fs::path dsa = Export("dsa", "dsa", "");
    const fs::path ec = Export("ec", "ec", "");
    const fs::path locked = Export("locked", "rsa:2048", "secret");
    struct Case
    {
        fs::path file;
        const WCHAR* password;
        bool loaded;
    };
    // A null password and an empty one both open a file exported with an empty password, but null
    // does not open a locked one.
    const Case cases[] = {{rsa, nullptr, true},     {rsa, u"", true},          {dsa, nullptr, true},
                          {ec, nullptr, false},     {locked, u"secret", true}, {locked, u"wrong", false},
                          {locked, nullptr, false}, {m_folder / "missing.pfx", nullptr, false}};
    for (const Case& c : cases)
    {
        VReportMessageParams message;
        EXPECT_EQ(Load(Wide(c.file), c.password, message), c.loaded) << c.file;
        // The message is filled in on success too, and one failure id covers a wrong password, a
        // missing file and an unsupported key.
        EXPECT_EQ(message.GetMessageId(), c.loaded ? 0x61040050u : 0xE104004Fu) << c.file;
    }
    // An elliptic-curve key is refused without a reason of its own.
    VReportMessageParams message;
    EXPECT_FALSE(Load(Wide(ec), nullptr, message));
    // The text ends right after the colon, where other failures would put their reason.
    EXPECT_EQ(Narrow(VUnicodeString(message.GetText())), "Failed to load certificate '" + ec.string() + "': \r\n");

    VReportMessageParams error;
    EXPECT_TRUE(ValidateCertificateFile(Wide(rsa), nullptr, error));
    EXPECT_FALSE(ValidateCertificateFile(Wide(locked), u"wrong", error));
    // Validation reports a failure under an id of its own, not the 0xE104004F that Load uses.
    EXPECT_EQ(error.GetMessageId(), 0xE1040074u);
}

TEST_F(LoadedCertificates, ThumbprintsSupplementsAndSystemStores)
{
    const fs::path rsa = Export("rsa", "rsa:2048", "");
    const std::string thumbprint = Fingerprint(m_folder / "rsa.pem");
    EXPECT_EQ(thumbprint.size(), 59u);
    EXPECT_EQ(Narrow(GetCertificateThumbprintText(Wide(rsa), nullptr)), thumbprint);
    EXPECT_TRUE(GetCertificateThumbprintText(u"", nullptr).IsEmpty());

    // A supplemental certificate of the same key beside the file becomes the certificate.
    Export("other", "rsa:2048", "");
    // "rsa.crt" shares the base name of "rsa.pfx", which is how it is found. It is made from the
    // same private key but with another subject, so its fingerprint differs from the first.
    ASSERT_EQ(Shell("openssl req -x509 -new -key " + (m_folder / "rsa.key").string() + " -subj /CN=renewed -days 3 -out " +
                  (m_folder / "rsa.crt").string()),
              0);
    VReportMessageParams message;
    ASSERT_TRUE(Load(Wide(rsa), nullptr, message));
    // Success with a supplemental certificate has its own id, different from the 0x61040050 of a
    // plain load.
    EXPECT_EQ(message.GetMessageId(), 0x6104008Du);
    EXPECT_EQ(Narrow(GetCertificateThumbprintText(Wide(rsa), nullptr)), Fingerprint(m_folder / "rsa.crt"));
    // One of another key is refused.
    fs::copy_file(m_folder / "other.pem", m_folder / "rsa.crt", fs::copy_options::overwrite_existing);
    // The load fails as a whole: it does not fall back to the certificate in the PKCS#12 file,
    // which is still good.
    EXPECT_FALSE(Load(Wide(rsa), nullptr, message));
    EXPECT_EQ(message.GetMessageId(), 0xE104004Fu);
    // The mismatched ".crt" has to go first, so that the ".cer" is the one supplement left and the
    // success can come from nothing else.
    fs::remove(m_folder / "rsa.crt");
    fs::copy_file(m_folder / "rsa.pem", m_folder / "rsa.cer");
    EXPECT_TRUE(Load(Wide(rsa), nullptr, message));
    EXPECT_EQ(message.GetMessageId(), 0x6104008Du);

    // "capi::<store>::<common name>": the store is a folder of PEM files under the system root.
    const fs::path store = fs::path(TestSystemRoot()) / "certstores" / "local" / "My";
    fs::create_directories(store);
    // The file names differ from the common names, so a hit shows that the lookup reads the
    // certificates. The prefix is accepted in capitals as well.
    fs::copy_file(m_folder / "other.pem", store / "a-other.pem");
    fs::copy_file(m_folder / "rsa.pem", store / "b-rsa.pem");
    EXPECT_EQ(Narrow(GetCertificateThumbprintText(u"CAPI::My::rsa", nullptr)), thumbprint);
    EXPECT_TRUE(Load(VUnicodeString(u"capi::My::other"), nullptr, message));
    // The plain id again, as no supplemental certificate is involved.
    EXPECT_EQ(message.GetMessageId(), 0x61040050u);
    EXPECT_FALSE(Load(VUnicodeString(u"capi::My::nobody"), nullptr, message));
    EXPECT_FALSE(Load(VUnicodeString(u"capi::Missing::rsa"), nullptr, message));
    EXPECT_EQ(message.GetMessageId(), 0xE104004Fu);

    // A store name is one folder of the stores: one that leaves it is refused, also when the folder it names holds
    // the certificate.
    const fs::path outside = fs::path(TestSystemRoot()) / "certstores" / "elsewhere";
    fs::create_directories(outside);
    // A matching certificate really lies there: from "local", the path "../elsewhere" leads to
    // this folder. A refusal therefore comes from the store name, not from a failed search.
    fs::copy_file(m_folder / "rsa.pem", outside / "rsa.pem");
    // The names try both kinds of slash, a detour through the existing store "My", and the bare
    // "." and "..".
    for (const char16_t* name : {u"capi::../elsewhere::rsa", u"capi::..::rsa", u"capi::My/../../elsewhere::rsa",
                                 u"capi::My\\..\\..\\elsewhere::rsa", u"capi::.::rsa"})
    {
        EXPECT_FALSE(Load(VUnicodeString(name), nullptr, message)) << Narrow(VUnicodeString(name));
        EXPECT_EQ(message.GetMessageId(), 0xE104004Fu);
        // The thumbprint function takes the same kind of reference and has to refuse it too; it
        // answers with an empty text.
        EXPECT_TRUE(GetCertificateThumbprintText(name, nullptr).IsEmpty());
    }
}

// A certificate file is a few KiB: one of many MiB is refused rather than read, whatever it starts with.
TEST_F(LoadedCertificates, FilesFarLargerThanACertificateAreRefused)
{
    constexpr std::uintmax_t kLarge = 16 * 1024 * 1024;
    const fs::path rsa = Export("rsa", "rsa:2048", "");
    const fs::path large = m_folder / "large.pfx";
    fs::copy_file(rsa, large);
    // Growing the file adds zero bytes after a valid PKCS#12 beginning, so the size is the one
    // thing that sets it apart from a file that loads.
    fs::resize_file(large, kLarge);
    VReportMessageParams message;
    EXPECT_FALSE(Load(Wide(large), nullptr, message));
    EXPECT_EQ(message.GetMessageId(), 0xE104004Fu);
    // The failure id is shared with other causes, so the reason is checked in the text.
    EXPECT_NE(Narrow(VUnicodeString(message.GetText())).find("The file specified was too large."), std::string::npos)
        << Narrow(VUnicodeString(message.GetText()));

    // A supplemental certificate beside the file: read when it is a certificate's size, refused when it is not.
    fs::copy_file(m_folder / "rsa.pem", m_folder / "rsa.crt");
    // The same file is accepted at its normal size first, so the refusal after the resize can be
    // put down to its size.
    ASSERT_TRUE(Load(Wide(rsa), nullptr, message));
    EXPECT_EQ(message.GetMessageId(), 0x6104008Du);
    fs::resize_file(m_folder / "rsa.crt", kLarge);
    // The PKCS#12 file itself is unchanged; an oversized supplement alone makes the load fail
    // rather than being ignored.
    EXPECT_FALSE(Load(Wide(rsa), nullptr, message));
    EXPECT_EQ(message.GetMessageId(), 0xE104004Fu);
}
}
