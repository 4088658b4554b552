#pragma once
// Makes the test's machine a member of the test domain (DomainController.h): the layer's membership settings, the
// controllers' DNS on 127.0.0.2 and 127.0.0.3, and the test authority for their certificates. Header only: it
// writes through the registry calls of the program that includes it.

#include "DomainController.h"

#include "Win32/Win32.h"

#include <string>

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
