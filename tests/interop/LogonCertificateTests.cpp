// X.509 logons against the real service program: a paramiko client signing with "x509v3-sign-rsa", certificates
// and a revocation list made by openssl, certificate maps in the settings and a certificate map file.

#include "LogonInteropFixture.h"

#include "Win32/Text.h"
#include "Win32/Winsock.h"

#include <vector>

namespace
{
class LogonCertificate : public LogonInterop
{
protected:
    void SetUp() override
    {
        LogonInterop::SetUp();
        if (IsSkipped())
            return;
        m_certificates = m_folder / "certificates";
        fs::create_directories(m_certificates);
        Make("ca");
        // The anchors and the revocation lists the server trusts.
        const fs::path stores = fs::path(TestSystemRoot()) / "certstores" / "local";
        fs::create_directories(stores / "CA");
        fs::create_directories(stores / "CRL");
        fs::copy_file(m_certificates / "ca.pem", stores / "CA" / "ca.pem", fs::copy_options::overwrite_existing);
        m_crl = stores / "CRL" / "crl.pem";
        fs::copy_file(m_certificates / "crl.pem", m_crl, fs::copy_options::overwrite_existing);
    }

    void Make(const std::string& arguments)
    {
        const CommandRun run = RunCommand("cd " + m_certificates.string() + " && sh " DRAVIK_INTEROP_SOURCE
                                          "/make_certificates.sh " + arguments);
        ASSERT_EQ(run.status, 0) << run.output;
    }

    void Revoke(const std::string& name)
    {
        Make("revoke " + name);
        fs::copy_file(m_certificates / "crl.pem", m_crl, fs::copy_options::overwrite_existing);
    }

    // This machine's principal name of the account, as the server forms it.
    std::string AccountUpn()
    {
        WCHAR name[256];
        DWORD length = 256;
        EXPECT_TRUE(GetComputerNameExW(ComputerNameDnsFullyQualified, name, &length));
        std::string host = Utf16ToUtf8(name);
        for (char& c : host)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return m_account->Name() + "@" + host;
    }

    std::string Python(const std::string& code, const std::string& argument)
    {
        return RunCommand("/usr/bin/python3 -c \"" + code + "\" " + argument).output;
    }

    // The certificate map that names the test authority, with the map file and the flag.
    void ConfigureMap(const std::string& mapFile, bool usernameFromCertificate)
    {
        const std::string ca = (m_certificates / "ca.pem").string();
        const std::string load = "import sys; from cryptography import x509; "
                                 "c = x509.load_pem_x509_certificate(open(sys.argv[1], 'rb').read()); ";
        std::string issuer = Python(load + "print(c.issuer.public_bytes().hex())", ca);
        std::string serial = Python(load + "h = format(c.serial_number, 'x'); print(h.zfill(len(h) + len(h) % 2))", ca);
        issuer.pop_back();
        serial.pop_back();
        SetConfigMultiString("Certificate Map List V2",
                             {"Version=2", "IssuerName=CN=Dravik Test CA", "IssuerBlob=" + issuer,
                              "SerialNumber=" + serial, "MapFile=" + mapFile,
                              std::string("UsernameFromCertificate=") + (usernameFromCertificate ? "true" : "false"),
                              "EOD"});
    }

    // The SHA-1 thumbprint as openssl prints it: pairs with colons between them.
    std::string Thumbprint(const std::string& name)
    {
        std::string text =
            RunCommand("openssl x509 -noout -fingerprint -sha1 -in " + (m_certificates / (name + ".pem")).string())
                .output;
        text = text.substr(text.find('=') + 1);
        text.pop_back();
        return text;
    }

    // The certificate as an RFC 4716 public key file in the account's key folder: its body is the DER
    // certificate.
    void StoreInKeyFolder(const std::string& name)
    {
        const fs::path keys = m_folder / "keys" / m_account->Name();
        fs::create_directories(keys);
        RunCommand("cd " + m_certificates.string() + " && { echo '---- BEGIN SSH2 PUBLIC KEY ----'; openssl x509 -in " +
                   name + ".pem -outform DER | base64; echo '---- END SSH2 PUBLIC KEY ----'; } > " +
                   (keys / (name + ".pub")).string());
    }

    // "ok" or the exception's name.
    std::string Logon(const std::string& name, const std::string& option = {})
    {
        const std::string output =
            RunCommand("/usr/bin/python3 " DRAVIK_INTEROP_SOURCE "/x509_logon.py " + std::to_string(m_port) + " " +
                       m_account->Name() + " " + (m_certificates / (name + ".key")).string() + " " +
                       (m_certificates / (name + ".pem")).string() + " " + option)
                .output;
        return output.substr(0, output.find('\n'));
    }

    fs::path m_certificates;
    fs::path m_crl;
};

TEST_F(LogonCertificate, ACertificateLogsOnByItsUpnOrThroughTheMapFile)
{
    Make("client right " + AccountUpn());
    Make("client listed other@example.com");
    Make("client unlisted other@example.com");
    Make("client revoked " + AccountUpn());
    Revoke("revoked");
    // The first line names the listed certificate for somebody else: a later line for the user still counts.
    const fs::path mapFile = m_folder / "certificates.map";
    std::ofstream(mapFile) << "# certificate map\r\n"
                           << "username \"someone else\" thumbprint " << Thumbprint("listed") << "\n"
                           << "USERNAME\t\t" << m_account->Name() << "  Thumbprint " << Thumbprint("listed")
                           << " ; the account\n"
                           << "not an entry\n";
    fs::permissions(mapFile, fs::perms(0644));
    ConfigureMap(mapFile.string(), true);
    SetConfigDword("Use Short Username for Certificate Map", 1);
    SetConfigDword("CRL Checking Enabled", 1);
    StartServer();

    EXPECT_EQ(Logon("right"), "ok") << Log();
    // A query names the certificate back in PK_OK before anything is signed.
    EXPECT_EQ(Logon("right", "query"), "pk_ok") << Log();
    EXPECT_EQ(Logon("unlisted", "query"), "AuthenticationException") << Log();
    EXPECT_EQ(Logon("right", "retry"), "ok") << Log();
    EXPECT_NE(Log().find("Public key is a certificate: Subject='CN=right', Issuer='CN=Dravik Test CA'"),
              std::string::npos);
    EXPECT_EQ(Logon("listed"), "ok") << Log();
    EXPECT_NE(Log().find("did not match the UPN for user"), std::string::npos);
    EXPECT_NE(Log().find("Line 4 is invalid: 'not an entry'"), std::string::npos) << Log();
    EXPECT_EQ(Logon("unlisted"), "AuthenticationException");
    EXPECT_NE(Log().find("No entry in '" + mapFile.string() + "' matched the certificate for user"),
              std::string::npos);
    EXPECT_EQ(Logon("revoked"), "AuthenticationException");
    EXPECT_NE(Log().find("certificate revoked"), std::string::npos) << Log();

    // A map file others can change is not read.
    fs::permissions(mapFile, fs::perms(0666));
    EXPECT_EQ(Logon("listed"), "AuthenticationException");
    EXPECT_NE(Log().find("can be changed by accounts other than"), std::string::npos) << Log();
}

TEST_F(LogonCertificate, WithoutAMapTheKeyFoldersDecide)
{
    Make("client stored other@example.com");
    Make("client stranger other@example.com");
    StoreInKeyFolder("stored");
    StartServer();

    EXPECT_EQ(Logon("stored"), "ok") << Log();
    EXPECT_NE(Log().find("No map file specified for any certificate in chain for user"), std::string::npos);
    EXPECT_EQ(Logon("stranger"), "AuthenticationException");
}

TEST_F(LogonCertificate, ACertificateFromAnUnknownAuthorityIsRefused)
{
    Make("client stored other@example.com");
    // Another authority takes the place of the trusted one.
    fs::remove(fs::path(TestSystemRoot()) / "certstores" / "local" / "CA" / "ca.pem");
    StoreInKeyFolder("stored");
    StartServer();
    EXPECT_EQ(Logon("stored"), "AuthenticationException");
    EXPECT_NE(Log().find("is invalid"), std::string::npos) << Log();
}
}
