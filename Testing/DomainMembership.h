#pragma once
// Makes the test's machine a member of the test domain (DomainController.h): the layer's membership settings, the
// controllers' DNS on 127.0.0.2 and 127.0.0.3, and the test authority for their certificates. Header only: it
// writes through the registry calls of the program that includes it.

#include "DomainController.h"

#include "Win32/Win32.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

inline bool SetDomainSetting(const std::u16string& name, const std::string& value)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Dravik\\Domain", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                        nullptr) != ERROR_SUCCESS)
        return false;
    std::u16string wide(value.begin(), value.end());
    const LSTATUS status = RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                                          static_cast<DWORD>((wide.size() + 1) * sizeof(char16_t)));
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

// nameServers: where the domain's records are asked for ("127.0.0.2 127.0.0.3" by default).
inline bool JoinTestDomain(const std::string& nameServers = "127.0.0.2 127.0.0.3")
{
    std::string error;
    const std::string sid = DomainController::DomainSid(error);
    return !sid.empty() && SetDomainSetting(u"Name", DomainController::kFlatName) &&
           SetDomainSetting(u"DNS Name", DomainController::kDnsName) && SetDomainSetting(u"SID", sid) &&
           SetDomainSetting(u"Name Servers", nameServers) &&
           SetDomainSetting(u"Certificate Authorities", DomainController::CertificateAuthority().string());
}

// The domain's accounts as a machine joined to it sees them through NSS ("DRAVIKTEST\\alice", with the id the layer
// maps its RID to): the machine's own passwd and group files with the test accounts after them, written into folder
// for nss_wrapper. Every account of the domain is in "Domain Users" (its primary group); alice is also in "Dravik
// Testers". Answers the environment that makes a program read them; empty when a RID could not be read.
inline std::vector<std::string> DomainNameService(const std::filesystem::path& folder)
{
    const std::string domain = DomainController::kFlatName;
    const unsigned users = DomainController::IdOf(513);
    const unsigned testersRid = DomainController::Rid("Dravik Testers");
    if (testersRid == 0)
        return {};
    std::stringstream passwd, group;
    passwd << std::ifstream("/etc/passwd").rdbuf();
    group << std::ifstream("/etc/group").rdbuf();
    for (const char* user : {"alice", "carol", "dave", "erin", "reader"})
    {
        const unsigned rid = DomainController::Rid(user);
        if (rid == 0)
            return {};
        passwd << domain << "\\" << user << ":*:" << DomainController::IdOf(rid) << ":" << users << ":" << user
               << ":/tmp:/bin/sh\n";
    }
    group << domain << "\\domain users:x:" << users << ":\n"
          << domain << "\\dravik testers:x:" << DomainController::IdOf(testersRid) << ":" << domain << "\\alice\n";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "passwd") << passwd.str();
    std::ofstream(folder / "group") << group.str();
    // Under AddressSanitizer the wrapper must not load the C library with RTLD_DEEPBIND, nor be refused as a
    // library loaded before the sanitizer's.
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {"LD_PRELOAD=libnss_wrapper.so", "NSS_WRAPPER_PASSWD=" + (folder / "passwd").string(),
            "NSS_WRAPPER_GROUP=" + (folder / "group").string(), "NSS_WRAPPER_DISABLE_DEEPBIND=1",
            std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan + std::string(":") : "") +
                "verify_asan_link_order=0"};
}
