/*
 * Keeps a mutex-guarded table from service name to factory, and counts references so that the
 * release that reaches zero deletes the service.
 */
#include "SSH2/Service.h"

#include "Win32/Interlocked.h"

#include <map>
#include <mutex>
#include <string>

namespace SSH2
{
namespace
{
std::mutex g_factoryLock;

std::map<std::string, Service::Factory>& Factories()
{
    // Built on first use, so registering during another file's static initialisation still finds a
    // constructed map.
    static std::map<std::string, Service::Factory> factories;
    return factories;
}
}

void Service::RegisterFactory(const char* name, Factory factory)
{
    std::lock_guard guard(g_factoryLock);
    // A null factory removes the name; registering a name again replaces its factory.
    if (factory == nullptr)
        Factories().erase(name);
    else
        Factories()[name] = factory;
}

Service::Factory Service::FindFactory(const char* name)
{
    std::lock_guard guard(g_factoryLock);
    auto it = Factories().find(name);
    return it != Factories().end() ? it->second : nullptr;
}

Service::Service() = default;

HRESULT Service::QueryInterface(REFIID, void** object)
{
    if (object != nullptr)
        *object = nullptr;
    return E_NOINTERFACE;
}

ULONG Service::AddRef()
{
    return static_cast<ULONG>(InterlockedIncrement(&m_refs));
}

ULONG Service::Release()
{
    // Kept in a local because m_refs is gone after the delete.
    LONG refs = InterlockedDecrement(&m_refs);
    if (refs == 0)
        delete this;
    return static_cast<ULONG>(refs);
}
}
