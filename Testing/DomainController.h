#pragma once
// A real directory domain for the tests: controllers of the domain "DRAVIKTEST" (draviktest.lan) run as child
// processes on 127.0.0.2 (dc1) and 127.0.0.3 (dc2), each on its own copy of one provisioned database. The domain
// is provisioned once per build tree (the first test that needs it does it, under a lock; the others wait for it)
// and copied for each controller, so a test may change its accounts freely.

#include <filesystem>
#include <string>
#include <sys/types.h>

class DomainController
{
public:
    static constexpr const char* kFlatName = "DRAVIKTEST";
    static constexpr const char* kDnsName = "draviktest.lan";
    static constexpr const char* kPassword = "Domain-Pass-42";
    static constexpr const char* kAdminPassword = "Adm1n-Pass-42";

    // Root and the domain controller's programs at hand; a test for which it is false skips.
    static bool Available();
    // The provisioned domain (made on first use); empty with the reason in error when provisioning failed.
    static std::filesystem::path Provisioned(std::string& error);
    // The domain's SID ("S-1-5-21-..."); empty with the reason in error when provisioning failed.
    static std::string DomainSid(std::string& error);
    // The id the layer maps a RID of the domain to (its default "ID Base" + RID).
    static unsigned IdOf(unsigned rid) { return 2000000u + rid; }
    // The RID of an account, read from the provisioned database; 0 when it is not there.
    static unsigned Rid(const std::string& account);
    // The authority that signed the controllers' certificate.
    static std::filesystem::path CertificateAuthority();

    // A controller "dc1" or "dc2" in a copy of the domain under folder; not started.
    DomainController(const std::filesystem::path& folder, const std::string& name);
    ~DomainController();
    DomainController(const DomainController&) = delete;
    DomainController& operator=(const DomainController&) = delete;

    const std::string& Address() const { return m_address; }
    // "dc1.draviktest.lan".
    std::string HostName() const { return m_name + "." + kDnsName; }
    // Starts the controller and waits until LDAPS answers; false (with its output in error) otherwise.
    bool Start(std::string& error);
    // SIGTERM, then waits for it.
    void Stop();
    bool Running() const { return m_pid > 0; }
    // The controller's process, which leads a process group of its own.
    pid_t Process() const { return m_pid; }
    // Applies LDIF changes to this controller's database (it may be running); "" on success, else the tool's
    // output. The distinguished names are relative to nothing: write them whole (see UserDn).
    std::string Modify(const std::string& ldif) const;
    static std::string UserDn(const std::string& user);
    // The controller's log output (samba's own log files), with an audit line for every authentication.
    std::string Log() const;

private:
    std::filesystem::path m_folder;
    std::string m_name;
    std::string m_address;
    pid_t m_pid = -1;
};
