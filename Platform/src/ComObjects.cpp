/*
 * Creates COM objects inside the process and keeps the impersonation level that calls into
 * providers run with. CoCreateInstance tries the layer's own classes first and then the library
 * registered for the class. CoInitializeSecurity sets the process's default level once, and
 * CoSetProxyBlanket sets a level on one proxy. A ProviderCallScope puts the level of a call into a
 * thread-local, where CoImpersonateClient finds it; outside such a scope that call fails.
 */
#include "Win32/ComObjects.h"

#include "ComCall.h"

#include "Win32/Errors.h"
#include "Win32/Process.h"
#include "Win32/Synch.h"
#include "Win32/Text.h"
#include "Win32/LibraryLoader.h"
#include "Win32/Registry.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace
{
std::atomic<DWORD> g_defaultLevel {RPC_C_IMP_LEVEL_IDENTIFY};
std::atomic<bool> g_securityInitialised {false};
// 0 means that the thread is in no provider call. No real level has that value, as RPC levels
// start at 1.
thread_local DWORD t_callLevel = 0;


using GetClassObjectFunction = HRESULT (*)(REFCLSID, REFIID, void**);
}

namespace Platform
{
DWORD DefaultImpersonationLevel()
{
    return g_defaultLevel.load();
}

// Keeps the outer call's level, so that a provider call made within another restores it at the
// end. The default is resolved here, on entry; storing it as it is would look like no call at all.
ProviderCallScope::ProviderCallScope(DWORD level) : m_previous(t_callLevel)
{
    t_callLevel = level == RPC_C_IMP_LEVEL_DEFAULT ? g_defaultLevel.load() : level;
}

ProviderCallScope::~ProviderCallScope()
{
    t_callLevel = m_previous;
}
}

int StringFromGUID2(REFGUID guid, LPOLESTR text, int length)
{
    // 38 characters and the terminator. The loop below copies all 39, and the count returned
    // includes the terminator, as it does on Windows.
    if (text == nullptr || length < 39)
        return 0;
    char narrow[40];
    snprintf(narrow, sizeof narrow, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.Data1, guid.Data2,
             guid.Data3, guid.Data4[0], guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
             guid.Data4[6], guid.Data4[7]);
    for (int i = 0; i < 39; ++i)
        text[i] = static_cast<WCHAR>(narrow[i]);
    return 39;
}

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid)
{
    if (text == nullptr || clsid == nullptr)
        return E_INVALIDARG;
    // Hexadecimal digits at every position but the braces and the four dashes.
    for (int i = 0; i < 38; ++i)
        if (text[i] == 0)
            return CO_E_CLASSSTRING;
    // The loop above showed that the first 38 units are not null, so reading text[38] stays within
    // the string; it must be the terminator.
    if (text[0] != u'{' || text[9] != u'-' || text[14] != u'-' || text[19] != u'-' || text[24] != u'-' ||
        text[37] != u'}' || text[38] != 0)
        return CO_E_CLASSSTRING;
    for (int i = 1; i < 37; ++i)
        if (i != 9 && i != 14 && i != 19 && i != 24 && Utf16HexDigitValue(text[i]) < 0)
            return CO_E_CLASSSTRING;
    // Each position read was checked to be a hexadecimal digit, so no negative digit value gets in
    // here.
    auto read = [&](int from, int count) {
        unsigned long long value = 0;
        for (int i = 0; i < count; ++i)
            value = value * 16 + static_cast<unsigned>(Utf16HexDigitValue(text[from + i]));
        return value;
    };
    clsid->Data1 = static_cast<std::uint32_t>(read(1, 8));
    clsid->Data2 = static_cast<std::uint16_t>(read(10, 4));
    clsid->Data3 = static_cast<std::uint16_t>(read(15, 4));
    clsid->Data4[0] = static_cast<std::uint8_t>(read(20, 2));
    clsid->Data4[1] = static_cast<std::uint8_t>(read(22, 2));
    // The last six bytes start behind the dash at 24 and take positions 25 to 36.
    for (int i = 0; i < 6; ++i)
        clsid->Data4[2 + i] = static_cast<std::uint8_t>(read(25 + 2 * i, 2));
    return S_OK;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    *object = nullptr;
    if ((context & CLSCTX_INPROC_SERVER) == 0)
        return REGDB_E_CLASSNOTREG;
    if (IUnknown* own = Platform::CreateLayerObject(clsid))
    {
        // The object already exists here, so its reference has to be given back before the
        // refusal.
        if (outer != nullptr)
        {
            own->Release();
            return CLASS_E_NOAGGREGATION;
        }
        // QueryInterface adds the caller's reference and the Release drops the one from creation.
        // If the interface is not supported, no reference of this function remains.
        const HRESULT result = own->QueryInterface(iid, object);
        own->Release();
        return result;
    }
    WCHAR clsidText[40];
    StringFromGUID2(clsid, clsidText, 40);
    const std::u16string keyPath = std::u16string(u"CLSID\\") + clsidText + u"\\InprocServer32";
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return REGDB_E_CLASSNOTREG;
    WCHAR library[MAX_PATH + 1] = {};
    // One unit is held back from the size, so the zeroed array ends in a terminator even if the
    // registry value has none.
    DWORD size = sizeof library - sizeof(WCHAR);
    DWORD type = 0;
    // A null name reads the key's default value, which holds the library's path. Only REG_SZ is
    // taken, so a path with variables to expand counts as not registered.
    const LSTATUS read = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(library), &size);
    RegCloseKey(key);
    if (read != ERROR_SUCCESS || type != REG_SZ)
        return REGDB_E_CLASSNOTREG;
    // The library stays loaded for the life of the process, as the objects it made may.
    HMODULE module = LoadLibraryW(library);
    if (module == nullptr)
        return HRESULT_FROM_WIN32(GetLastError());
    auto getClassObject = reinterpret_cast<GetClassObjectFunction>(GetProcAddress(module, "DllGetClassObject"));
    if (getClassObject == nullptr)
        return HRESULT_FROM_WIN32(GetLastError());
    IClassFactory* factory = nullptr;
    HRESULT result = getClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory));
    if (FAILED(result))
        return result;
    // The factory is released whether or not it made the object, and its result is passed on
    // unchanged.
    result = factory->CreateInstance(outer, iid, object);
    factory->Release();
    return result;
}

HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR, LONG, void*, void*, DWORD, DWORD impersonationLevel, void*, DWORD,
                             void*)
{
    // The exchange lets exactly one call through, even when threads race. A call that asks for the
    // default level also uses up that one chance and leaves the level as it was.
    if (g_securityInitialised.exchange(true))
        return RPC_E_TOO_LATE;
    if (impersonationLevel != RPC_C_IMP_LEVEL_DEFAULT)
        g_defaultLevel = impersonationLevel;
    return S_OK;
}

HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD, DWORD, OLECHAR*, DWORD, DWORD impersonationLevel, void*, DWORD)
{
    if (proxy == nullptr)
        return E_INVALIDARG;
    // Only a proxy that answers this private interface can carry a level; other objects give
    // E_NOINTERFACE.
    Platform::IProxyBlanket* blanket = nullptr;
    if (FAILED(proxy->QueryInterface(Platform::IID_IProxyBlanket, reinterpret_cast<void**>(&blanket))))
        return E_NOINTERFACE;
    blanket->SetImpersonationLevel(impersonationLevel);
    blanket->Release();
    return S_OK;
}

HRESULT CoImpersonateClient()
{
    if (t_callLevel == 0)
        return RPC_E_CALL_COMPLETE;
    HANDLE process = nullptr;
    // The client is this same process, so its own token, cut down to the call's level, stands for
    // the caller.
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &process))
        return HRESULT_FROM_WIN32(GetLastError());
    HANDLE impersonation = nullptr;
    // RPC levels count from 1 and token levels from 0: RPC_C_IMP_LEVEL_IMPERSONATE, 3, becomes
    // SecurityImpersonation, 2.
    const auto level = static_cast<SECURITY_IMPERSONATION_LEVEL>(t_callLevel - 1);
    const BOOL duplicated = DuplicateTokenEx(process, TOKEN_ALL_ACCESS, nullptr, level, TokenImpersonation, &impersonation);
    CloseHandle(process);
    if (!duplicated)
        return HRESULT_FROM_WIN32(GetLastError());
    // Null means the current thread. The thread holds the token itself from then on, so the handle
    // can be closed.
    const BOOL set = SetThreadToken(nullptr, impersonation);
    CloseHandle(impersonation);
    return set ? S_OK : HRESULT_FROM_WIN32(GetLastError());
}

HRESULT CoRevertToSelf()
{
    return RevertToSelf() ? S_OK : HRESULT_FROM_WIN32(GetLastError());
}
