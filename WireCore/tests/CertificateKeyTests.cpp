#include "IO/VReportMessageParams.h"
#include "KeyCodec.h"
#include "SSH2/ICertificate.h"
#include "SSH2/KeyStore.h"
#include "SSH2/PublicKey.h"
#include "TestSystemRoot.h"
#include "TestTools.h"
#include "Win32/Text.h"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <vector>

namespace
{
// A small certification authority made with openssl: a root, a user certificate with a principal name, a second
// user certificate that is revoked, and a certificate of a stranger root. The stores are the system root's.
struct Authority
{
    std::string folder = TestFolder() + "/pki";
    std::string caFolder = TestSystemRoot() + "/certstores/local/CA";
    std::string crlFolder = TestSystemRoot() + "/certstores/local/CRL";

    Authority()
    {
        std::filesystem::create_directories(folder);
        std::ofstream(folder + "/ca.cnf") << "[ca]\ndefault_ca = test\n[test]\ndatabase = " << folder
                                          << "/index.txt\ncrlnumber = " << folder
                                          << "/crlnumber\ndefault_md = sha256\ndefault_crl_days = 30\n";
        std::ofstream(folder + "/index.txt") << "";
        std::ofstream(folder + "/crlnumber") << "01\n";
        std::ofstream(folder + "/user.ext") << "subjectAltName=otherName:1.3.6.1.4.1.311.20.2.3;UTF8:alice@example.test\n";
        const std::string f = "'" + folder + "/";
        for (const std::string& command : {
                 "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + f + "ca.key' -out " + f +
                     "ca.pem' -subj '/CN=DravikTestCA' -days 30",
                 "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + f + "other.key' -out " + f +
                     "other.pem' -subj '/CN=StrangerCA' -days 30",
                 "openssl req -newkey rsa:2048 -nodes -keyout " + f + "user.key' -out " + f +
                     "user.csr' -subj '/O=Dravik/CN=alice'",
                 "openssl x509 -req -in " + f + "user.csr' -CA " + f + "ca.pem' -CAkey " + f +
                     "ca.key' -set_serial 0x01A2B3 -days 30 -extfile " + f + "user.ext' -out " + f + "user.pem'",
                 "openssl x509 -req -in " + f + "user.csr' -CA " + f + "ca.pem' -CAkey " + f +
                     "ca.key' -set_serial 0x99 -days 30 -out " + f + "revoked.pem'",
                 "openssl x509 -req -in " + f + "user.csr' -CA " + f + "other.pem' -CAkey " + f +
                     "other.key' -set_serial 0x05 -days 30 -out " + f + "stranger.pem'",
                 "openssl ca -config " + f + "ca.cnf' -cert " + f + "ca.pem' -keyfile " + f + "ca.key' -revoke " + f +
                     "revoked.pem'",
                 "openssl ca -config " + f + "ca.cnf' -cert " + f + "ca.pem' -keyfile " + f + "ca.key' -gencrl -out " +
                     f + "ca.crl'",
             })
        {
            const CommandResult result = RunCommand(command);
            EXPECT_EQ(result.status, 0) << command << "\n" << result.output;
        }
        std::filesystem::create_directories(caFolder);
        std::filesystem::copy_file(folder + "/ca.pem", caFolder + "/ca.pem",
                                   std::filesystem::copy_options::overwrite_existing);
    }

    void PublishRevocations() const
    {
        std::filesystem::create_directories(crlFolder);
        std::filesystem::copy_file(folder + "/ca.crl", crlFolder + "/ca.crl",
                                   std::filesystem::copy_options::overwrite_existing);
    }

    std::vector<std::uint8_t> Der(const std::string& name) const
    {
        const CommandResult result =
            RunCommand("openssl x509 -in '" + folder + "/" + name + ".pem' -outform DER -out '" + folder + "/" + name +
                       ".der'");
        EXPECT_EQ(result.status, 0);
        std::ifstream in(folder + "/" + name + ".der", std::ios::binary);
        return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
    }
};

std::unique_ptr<SSH2::PublicKey> Load(const std::vector<std::uint8_t>& der, const char* algorithm = "x509v3-sign-rsa")
{
    std::unique_ptr<SSH2::PublicKey> key(SSH2::PublicKey::Create(algorithm));
    if (key && !key->LoadBlob(der))
        key.reset();
    return key;
}

SSH2::ICertificate* Face(const std::unique_ptr<SSH2::PublicKey>& key)
{
    return dynamic_cast<SSH2::ICertificate*>(key.get());
}
}

TEST(CertificateKey, TheBlobIsTheCertificateAndSignaturesAreInTheSshForms)
{
    Authority authority;
    const std::vector<std::uint8_t> der = authority.Der("user");
    std::unique_ptr<SSH2::PublicKey> key = Load(der);
    ASSERT_TRUE(key);
    ASSERT_NE(Face(key), nullptr);
    EXPECT_EQ(Face(std::unique_ptr<SSH2::PublicKey>(SSH2::PublicKey::Create("ssh-rsa"))), nullptr);
    EXPECT_EQ(key->GetAlgorithmName(), "x509v3-sign-rsa");
    const SSH2::ByteView blob = key->GetBlob().View();
    EXPECT_TRUE(std::equal(blob.begin(), blob.end(), der.begin(), der.end()));

    // Signed by the certificate's key in the "ssh-rsa" form; a signature of another algorithm name fails.
    FILE* file = fopen((authority.folder + "/user.key").c_str(), "r");
    ASSERT_NE(file, nullptr);
    SSH2::Pkey privateKey(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
    fclose(file);
    const std::uint8_t data[] = "session id and request";
    for (const char* algorithm : {"ssh-rsa", "rsa-sha2-256"})
    {
        SSH2::SSHBuffer signature;
        ASSERT_TRUE(SSH2::KeyCodec::Sign(privateKey.get(), algorithm, data, signature));
        key->BeginVerify();
        key->UpdateBytes(data, sizeof data);
        EXPECT_EQ(key->VerifySignature(signature.View()), std::string(algorithm) == "ssh-rsa") << algorithm;
    }
    // A copy keeps the certificate face.
    std::unique_ptr<SSH2::PublicKey> copy(key->Copy());
    EXPECT_TRUE(copy->Equals(*key));
    EXPECT_NE(dynamic_cast<SSH2::ICertificate*>(copy.get()), nullptr);

    // An RSA certificate is no DSA key, and a blob with a byte after the certificate is no certificate.
    EXPECT_FALSE(Load(der, "x509v3-sign-dss"));
    std::vector<std::uint8_t> longer = der;
    longer.push_back(0);
    EXPECT_FALSE(Load(longer));
}

TEST(CertificateKey, ValidatesAgainstTheStoreAndItsRevocationLists)
{
    Authority authority;
    std::unique_ptr<SSH2::PublicKey> user = Load(authority.Der("user"));
    std::unique_ptr<SSH2::PublicKey> revoked = Load(authority.Der("revoked"));
    std::unique_ptr<SSH2::PublicKey> stranger = Load(authority.Der("stranger"));
    ASSERT_TRUE(user && revoked && stranger);

    EXPECT_TRUE(Face(user)->Validate(false, 0, false));
    EXPECT_TRUE(Face(revoked)->Validate(false, 0, false));
    EXPECT_FALSE(Face(stranger)->Validate(false, 0, false));
    EXPECT_EQ(stranger->GetLastError().GetMessageId(), 0xE1100072u);
    // Revocation checks need the authority's list.
    EXPECT_FALSE(Face(user)->Validate(true, 0, true));
    authority.PublishRevocations();
    for (std::uint32_t chainOptions : {0u, 1u, 2u})
    {
        EXPECT_TRUE(Face(user)->Validate(true, chainOptions, true)) << chainOptions;
        EXPECT_FALSE(Face(revoked)->Validate(true, chainOptions, true)) << chainOptions;
    }

    // The chain runs from the certificate to the authority.
    ASSERT_TRUE(Face(user)->Validate(true, 0, false));
    std::unique_ptr<SSH2::ICertificate> leaf(Face(user)->GetChainCertificate(0));
    std::unique_ptr<SSH2::ICertificate> root(Face(user)->GetChainCertificate(1));
    ASSERT_TRUE(leaf && root);
    EXPECT_EQ(leaf->GetSubjectText(), "CN=alice,O=Dravik");
    EXPECT_EQ(root->GetSubjectText(), "CN=DravikTestCA");
    EXPECT_EQ(Face(user)->GetChainCertificate(2), nullptr);
}

TEST(CertificateKey, NamesThumbprintIssuerSerialAndPrincipalName)
{
    Authority authority;
    std::unique_ptr<SSH2::PublicKey> user = Load(authority.Der("user"));
    ASSERT_TRUE(user);
    SSH2::ICertificate* certificate = Face(user);
    EXPECT_EQ(certificate->GetIssuerText(), "CN=DravikTestCA");
    EXPECT_EQ(certificate->GetSerialNumberText(), "01A2B3");
    EXPECT_EQ(certificate->GetSubjectAltNameUpn(), std::optional<std::string>("alice@example.test"));
    std::unique_ptr<SSH2::PublicKey> revoked = Load(authority.Der("revoked"));
    EXPECT_EQ(Face(revoked)->GetSubjectAltNameUpn(), std::nullopt);

    DWORD length = 0;
    EXPECT_FALSE(certificate->GetThumbprint(nullptr, &length));
    ASSERT_EQ(length, 20u);
    BYTE thumbprint[20];
    ASSERT_TRUE(certificate->GetThumbprint(thumbprint, &length));
    const CommandResult sha1 =
        RunCommand("openssl x509 -in '" + authority.folder + "/user.pem' -noout -fingerprint -sha1");
    std::string expected;
    for (BYTE b : thumbprint)
    {
        char pair[4];
        snprintf(pair, sizeof pair, "%02X:", b);
        expected += pair;
    }
    expected.pop_back();
    EXPECT_NE(sha1.output.find(expected), std::string::npos) << sha1.output;

    // The issuer as DER (the authority's subject) and the serial least significant byte first, with or without
    // a sign byte.
    const std::vector<std::uint8_t> caDer = authority.Der("ca");
    // The subject of the authority, cut from its certificate by OpenSSL's own parser, is the issuer blob.
    const unsigned char* at = caDer.data();
    X509* parsed = d2i_X509(nullptr, &at, static_cast<long>(caDer.size()));
    ASSERT_NE(parsed, nullptr);
    unsigned char* issuer = nullptr;
    const int issuerLength = i2d_X509_NAME(X509_get_subject_name(parsed), &issuer);
    X509_free(parsed);
    const BYTE serial[] = {0xB3, 0xA2, 0x01};
    const BYTE signed_[] = {0xB3, 0xA2, 0x01, 0x00};
    const BYTE other[] = {0xB3, 0xA2, 0x02};
    EXPECT_TRUE(certificate->MatchesIssuerAndSerial(serial, 3, issuer, static_cast<std::size_t>(issuerLength)));
    EXPECT_TRUE(certificate->MatchesIssuerAndSerial(signed_, 4, issuer, static_cast<std::size_t>(issuerLength)));
    EXPECT_FALSE(certificate->MatchesIssuerAndSerial(other, 3, issuer, static_cast<std::size_t>(issuerLength)));
    // The same two forms are what the certificate gives for a certificate map.
    EXPECT_EQ(certificate->GetSerialNumber(), std::vector<BYTE>(serial, serial + 3));
    EXPECT_EQ(certificate->GetIssuerBlob(), std::vector<BYTE>(issuer, issuer + issuerLength));
    EXPECT_EQ(certificate->GetSubjectDisplayName(), "alice");
    EXPECT_EQ(certificate->GetIssuerDisplayName(), "DravikTestCA");
    issuer[issuerLength - 1] ^= 1;
    EXPECT_FALSE(certificate->MatchesIssuerAndSerial(serial, 3, issuer, static_cast<std::size_t>(issuerLength)));
    OPENSSL_free(issuer);
}

namespace
{
std::unique_ptr<SSH2::KeyStore> OpenStore(const char16_t* name)
{
    return std::unique_ptr<SSH2::KeyStore>(
        SSH2::KeyStore::Create(SSH2::KeyStore::CertificateStoreInterface, name));
}
}

TEST(CertificateStore, ListsAndFindsTheAuthoritiesOfItsFolder)
{
    Authority authority;
    // Two authorities in one file, one in another, and a file that holds no certificate.
    std::filesystem::remove(authority.caFolder + "/ca.pem");
    RunCommand("cat '" + authority.folder + "/other.pem' '" + authority.folder + "/ca.pem' > '" + authority.caFolder +
               "/both.pem'");
    std::filesystem::copy_file(authority.folder + "/user.pem", authority.caFolder + "/user.pem");
    std::ofstream(authority.caFolder + "/notes.txt") << "not a certificate\n";

    std::unique_ptr<SSH2::KeyStore> store = OpenStore(u"CAPI::local::CA");
    ASSERT_TRUE(store->IsOpen());
    EXPECT_EQ(store->GetLastErrorId(), 0u);
    std::vector<std::string> names;
    while (store->Next())
    {
        std::unique_ptr<SSH2::PublicKey> key(store->GetCurrentKey());
        ASSERT_NE(Face(key), nullptr);
        names.push_back(Face(key)->GetSubjectDisplayName() + " by " + Face(key)->GetIssuerDisplayName());
    }
    EXPECT_EQ(names, (std::vector<std::string> {"StrangerCA by StrangerCA", "DravikTestCA by DravikTestCA",
                                                "alice by DravikTestCA"}));

    // Found by the issuer and serial number a map keeps; the key outlives the store.
    std::unique_ptr<SSH2::PublicKey> user = Load(authority.Der("user"));
    const std::vector<BYTE> serial = Face(user)->GetSerialNumber();
    const std::vector<BYTE> issuer = Face(user)->GetIssuerBlob();
    std::unique_ptr<SSH2::PublicKey> found(store->FindCertificate(serial.data(), serial.size(), issuer.data(),
                                                                  issuer.size()));
    store.reset();
    ASSERT_NE(Face(found), nullptr);
    EXPECT_TRUE(found->Equals(*user));
    std::unique_ptr<SSH2::PublicKey> stranger = Load(authority.Der("stranger"));
    const std::vector<BYTE> strangerSerial = Face(stranger)->GetSerialNumber();
    const std::vector<BYTE> strangerIssuer = Face(stranger)->GetIssuerBlob();
    EXPECT_EQ(OpenStore(u"capi::local::CA")
                  ->FindCertificate(strangerSerial.data(), strangerSerial.size(), strangerIssuer.data(),
                                    strangerIssuer.size()),
              nullptr);
}

TEST(CertificateStore, AStoreNeverMadeIsEmptyAndOneThatCannotBeReadTellsWhy)
{
    EXPECT_TRUE(OpenStore(u"capi::local::Nothing")->IsOpen());
    EXPECT_FALSE(OpenStore(u"capi::local::Nothing")->Next());

    // A store's folder that is a file, and names that are no store.
    std::filesystem::create_directories(TestSystemRoot() + "/certstores/local");
    std::ofstream(TestSystemRoot() + "/certstores/local/File") << "x";
    for (const char16_t* name : {u"capi::local::File", u"capi::local", u"capi::local::CA::x",
                                          u"file::local::CA", u"capi::..::CA", u"capi::local::a/b"})
    {
        std::unique_ptr<SSH2::KeyStore> store = OpenStore(name);
        EXPECT_FALSE(store->IsOpen()) << Utf16ToUtf8(name);
        EXPECT_EQ(store->GetLastErrorId(), SSH2::KeyStore::kCertificateStoreFailedId);
        EXPECT_FALSE(store->Next());
    }
    VReportMessageParams message;
    OpenStore(u"capi::local::File")->GetLastError(&message);
    const std::string text = Utf16ToUtf8(message.GetText());
    EXPECT_EQ(text.rfind("The certificate store capi::local::File could not be opened: ", 0), 0u) << text;
    EXPECT_GT(text.size(), std::string("The certificate store capi::local::File could not be opened: ").size() + 2);
}
