// The process-wide registry of authentication methods. Filled on the service thread during start-up, before any
// session exists, and only read afterwards, so it has no lock.

#include "Server/Logon/IAuthenticator.h"

#include "Server/IClientSession.h"

#include "Config/CorvaneConfig.h"
#include "Core/VArray.h"
#include "Core/VUnicodeString.h"

#include <cstring>

namespace
{
struct AuthenticationMethodFactoryItem
{
    VString name;
    AuthenticatorFactory factory = nullptr;
};

VArray<AuthenticationMethodFactoryItem>& Registry()
{
    static VArray<AuthenticationMethodFactoryItem> registry(3);
    return registry;
}
}

AuthenticatorFactory RegisterAuthenticatorProvider(const char* methodName, AuthenticatorFactory factory)
{
    VArray<AuthenticationMethodFactoryItem>& registry = Registry();
    int index = FindAuthenticatorProvider(methodName, nullptr);
    if (index < 0)
    {
        AuthenticationMethodFactoryItem item;
        item.name = methodName;
        index = static_cast<int>(registry.Add(item));
    }
    AuthenticationMethodFactoryItem& entry = registry[static_cast<size_t>(index)];
    const AuthenticatorFactory previous = entry.factory;
    entry.factory = factory;
    return previous;
}

int GetAuthenticatorProviderCount()
{
    return static_cast<int>(Registry().GetCount());
}

const char* GetAuthenticatorProviderName(int index)
{
    return Registry()[static_cast<size_t>(index)].name;
}

int FindAuthenticatorProvider(const char* methodName, AuthenticatorFactory* factory)
{
    if (factory != nullptr)
        *factory = nullptr;
    VArray<AuthenticationMethodFactoryItem>& registry = Registry();
    const size_t length = std::strlen(methodName);
    for (size_t i = 0; i < registry.GetCount(); ++i)
    {
        const AuthenticationMethodFactoryItem& entry = registry[i];
        if (entry.name.GetLength() == length && std::memcmp(static_cast<const char*>(entry.name), methodName, length) == 0)
        {
            if (factory != nullptr)
                *factory = entry.factory;
            return static_cast<int>(i);
        }
    }
    return -1;
}

bool IsAuthenticationMethodAllowed(const char* methodName, IClientSession* session)
{
    CorvaneConfig* config = session->GetConfiguration();
    if (config == nullptr)
        return false;
    const VUnicodeString name(methodName);
    bool allowed = config->m_effectiveAuthentications.GetValue().Find(name) >= 0;
    if (allowed && std::strcmp(methodName, "gssapi") == 0)
        allowed = config->m_enableDeprecatedGssapi.GetValue();
    config->Release();
    return allowed;
}

IAuthenticator* CreateAuthenticator(const char* methodName, IAuthenticationService* service)
{
    AuthenticatorFactory factory = nullptr;
    if (FindAuthenticatorProvider(methodName, &factory) < 0 || factory == nullptr)
        return nullptr;
    if (!IsAuthenticationMethodAllowed(methodName, service->GetClientSession()))
        return nullptr;
    return factory(service, methodName);
}
