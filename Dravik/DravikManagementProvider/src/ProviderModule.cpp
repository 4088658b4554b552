// The provider library as a COM in-process server: its four exports, its self-registration, the class factory of
// provider objects and the count of what keeps it loaded.

#include "ProviderModule.h"

#include "WmiProvider.h"

#include "Core/VRegistryKey.h"
#include "Core/VUnicodeString.h"

#include "Win32/ComObjects.h"
#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Interlocked.h"
#include "Win32/Message.h"
#include "Win32/Registry.h"

#include <new>
#include <string>
#include <vector>

namespace
{
// Each class factory holds one count for its lifetime and each LockServer(TRUE) adds one; the
// library reports itself unloadable only at zero.
LONG volatile g_moduleCount = 0;

VUnicodeString ClassIdText()
{
    // A class id in registry form is 38 characters with its braces, so 40 leaves room for the
    // terminator.
    WCHAR text[40];
    StringFromGUID2(CLSID_DravikManagementProvider, text, 40);
    return VUnicodeString(text);
}

// Hands out provider objects to COM. A new factory starts with no references, so its creator must
// take one before calling anything that might release it; DllGetClassObject does this. Its
// constructor and destructor keep the module count in step with its lifetime.
class ProviderClassFactory : public IClassFactory
{
public:
    ProviderClassFactory() : m_references(0) { LockModule(); }
    ProviderClassFactory(const ProviderClassFactory&) = delete;
    ProviderClassFactory& operator=(const ProviderClassFactory&) = delete;

    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        if (object == nullptr)
            return E_POINTER;
        if (iid == IID_IUnknown || iid == IID_IClassFactory)
        {
            *object = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_references)); }
    ULONG Release() override
    {
        // The result is kept in a local because the object, and its counter with it, may be gone
        // by the return.
        const LONG left = InterlockedDecrement(&m_references);
        if (left == 0)
            delete this;
        return static_cast<ULONG>(left);
    }

    HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) override
    {
        if (object == nullptr)
            return E_POINTER;
        *object = nullptr;
        // The provider cannot be part of an outer object. The caller's pointer has been cleared by
        // now, so it is null on this failure and on lack of memory.
        if (outer != nullptr)
            return CLASS_E_NOAGGREGATION;
        auto* provider = new (std::nothrow) WmiProvider;
        if (provider == nullptr)
            return E_OUTOFMEMORY;
        // The object lives exactly as long as the caller's reference.
        const HRESULT result = provider->QueryInterface(iid, object);
        provider->Release();
        return result;
    }

    HRESULT LockServer(BOOL lock) override
    {
        // Server locks share the count with living factories, so each lock must be matched by one
        // unlock before the library can go.
        if (lock)
            LockModule();
        else
            UnlockModule();
        return S_OK;
    }

private:
    virtual ~ProviderClassFactory() { UnlockModule(); }

    LONG volatile m_references;
};
}

HMODULE ProviderModule()
{
    // Looking up the module by the address of this function finds the library itself, not the
    // program that loaded it. The handle adds no load reference, so holding it does not keep the
    // library in memory. It is looked up once and then reused.
    static const HMODULE module = [] {
        HMODULE own = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&ProviderModule), &own);
        return own;
    }();
    return module;
}

VReportMessageRouter& ProviderRouter()
{
    // Created on first use and never deleted, so no static destructor can take it away from
    // objects released late during exit.
    static auto* router = new VReportMessageSimpleRouter;
    return *router;
}

void LockModule()
{
    InterlockedIncrement(&g_moduleCount);
}

void UnlockModule()
{
    InterlockedDecrement(&g_moduleCount);
}

namespace
{
// The provider logs under the service's event source from whichever program loaded it; its registration names this
// library among the source's message files, so that its entries read as its own texts.
constexpr const WCHAR* kEventSourceKey = u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\DravikSSH2";
constexpr const WCHAR* kMessageFileValue = u"EventMessageFile";

std::vector<std::u16string> ReadMessageFiles(HKEY source)
{
    std::vector<std::u16string> files;
    DWORD type = 0;
    DWORD size = 0;
    // The first query asks only for the type and size. A missing value, or one that is not text,
    // reads as an empty list.
    if (RegQueryValueExW(source, kMessageFileValue, nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        (type != REG_SZ && type != REG_EXPAND_SZ))
        return files;
    std::u16string text(size / sizeof(WCHAR), u'\0');
    if (RegQueryValueExW(source, kMessageFileValue, nullptr, &type, reinterpret_cast<BYTE*>(text.data()), &size) !=
        ERROR_SUCCESS)
        return files;
    // The stored size normally counts the terminator, which must not end up in the last file name.
    // Cutting at the first null removes it.
    text.resize(std::char_traits<char16_t>::length(text.c_str()));
    // Empty entries are dropped: "a;;b" gives "a" and "b". After the last entry, end is the text's
    // size and start becomes one more, which ends the loop.
    for (size_t start = 0; start <= text.size();)
    {
        size_t end = text.find(u';', start);
        if (end == std::u16string::npos)
            end = text.size();
        if (end > start)
            files.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return files;
}

// Adds the library's file to the source's message files, or takes it out; false when the registry refuses.
bool RegisterMessageFile(const std::u16string& file, bool add)
{
    HKEY source = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &source,
                        nullptr) != ERROR_SUCCESS)
        return false;
    std::vector<std::u16string> files = ReadMessageFiles(source);
    // Removing the file before adding it keeps a repeated registration from listing it twice. The
    // comparison is exact, including case, and the names of other libraries stay in their order.
    std::erase(files, file);
    if (add)
        files.push_back(file);
    std::u16string joined;
    for (const std::u16string& one : files)
        joined += (joined.empty() ? u"" : u";") + one;
    // An empty list deletes the value instead of leaving an empty text. Otherwise the size written
    // includes the terminator.
    const LSTATUS written =
        files.empty() ? RegDeleteValueW(source, kMessageFileValue)
                      : RegSetValueExW(source, kMessageFileValue, 0, REG_EXPAND_SZ,
                                       reinterpret_cast<const BYTE*>(joined.c_str()),
                                       static_cast<DWORD>((joined.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(source);
    // When the list is empty, a value that was not there to delete already is the wanted state, so
    // it counts as success.
    return written == ERROR_SUCCESS || (files.empty() && written == ERROR_FILE_NOT_FOUND);
}

std::u16string ProviderFileName()
{
    WCHAR fileName[261];
    const DWORD length = GetModuleFileNameW(ProviderModule(), fileName, 261);
    // A returned length equal to the buffer size means the path was cut off. Such a path is not
    // used; the empty string tells the caller that there is none.
    return length == 0 || length >= 261 ? std::u16string() : std::u16string(fileName, length);
}
} // namespace

extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer()
{
    WCHAR fileName[261];
    // The path is read before any key is written, so a library that cannot name its own file
    // registers nothing.
    const DWORD length = GetModuleFileNameW(ProviderModule(), fileName, 261);
    if (length == 0 || length >= 261)
        return E_FAIL;
    HKEY classKey = nullptr;
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, VUnicodeString(u"CLSID\\") + ClassIdText(), 0, nullptr, 0, KEY_WRITE,
                        nullptr, &classKey, nullptr) != ERROR_SUCCESS)
        return E_FAIL;
    const WCHAR description[] = u"Dravik WMI Provider";
    RegSetValueExW(classKey, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(description), sizeof description);
    HKEY server = nullptr;
    const LSTATUS created =
        RegCreateKeyExW(classKey, u"InprocServer32", 0, nullptr, 0, KEY_WRITE, nullptr, &server, nullptr);
    RegCloseKey(classKey);
    if (created != ERROR_SUCCESS)
        return E_FAIL;
    // "Both" lets COM create the object directly in the caller's apartment, whether single- or
    // multithreaded, so calls may arrive on several threads.
    const WCHAR threading[] = u"Both";
    // The length from GetModuleFileNameW leaves out the terminator, which a registry string must
    // include; sizeof on the literal arrays counts theirs already.
    RegSetValueExW(server, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(fileName),
                   (length + 1) * sizeof(WCHAR));
    RegSetValueExW(server, u"ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(threading), sizeof threading);
    RegCloseKey(server);
    return RegisterMessageFile(ProviderFileName(), true) ? S_OK : E_FAIL;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer()
{
    VRegistryKey clsid(HKEY_CLASSES_ROOT, u"CLSID", KEY_ALL_ACCESS, 0, nullptr, false);
    if (clsid.GetHandle() == nullptr)
        return E_FAIL;
    const bool deleted = clsid.DeleteSubkey(ClassIdText());
    const std::u16string file = ProviderFileName();
    // The message file entry is taken out only after the class key is deleted. Without a known
    // file name that step is skipped and does not count as a failure.
    return deleted && (file.empty() || RegisterMessageFile(file, false)) ? S_OK : E_FAIL;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** object)
{
    if (!(clsid == CLSID_DravikManagementProvider))
        return E_FAIL;
    auto* factory = new (std::nothrow) ProviderClassFactory;
    if (factory == nullptr)
        return E_OUTOFMEMORY;
    // This temporary reference carries the factory through QueryInterface. On success the count
    // goes 1, 2, 1 and the caller holds the last one; for an unsupported interface the release
    // brings it to zero and deletes the factory.
    factory->AddRef();
    const HRESULT result = factory->QueryInterface(iid, object);
    factory->Release();
    return result;
}

extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow()
{
    // S_FALSE asks COM to keep the library loaded while a factory or a server lock remains.
    return g_moduleCount == 0 ? S_OK : S_FALSE;
}
