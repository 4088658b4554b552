// The management layer's locator, namespace proxies and path parser (see Win32/Wbem.h).

#include "ComCall.h"
#include "WbemObjects.h"

#include "Win32/Text.h"

#include <atomic>
#include <mutex>

namespace Platform
{
namespace
{
// A null BSTR reads as an empty text, so callers need no check of their own.
std::u16string Text(const BSTR text)
{
    return text != nullptr ? std::u16string(text) : std::u16string();
}

// Copies both views because lstrcmpiW needs terminated strings, which a view does not promise.
bool EqualNoCase(std::u16string_view a, std::u16string_view b)
{
    return lstrcmpiW(std::u16string(a).c_str(), std::u16string(b).c_str()) == 0;
}

// The services a namespace object does not offer: each answers WBEM_E_NOT_SUPPORTED.
class ServicesBase : public LayerObject<IWbemServices>
{
public:
    HRESULT QueryInterface(REFIID iid, void** object) override { return Answer(iid, IID_IWbemServices, object); }
    HRESULT GetObject(const BSTR, LONG, IWbemContext*, IWbemClassObject**, IWbemCallResult**) override { return No(); }
    HRESULT CreateInstanceEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override { return No(); }
    HRESULT ExecQuery(const BSTR, const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override { return No(); }
    HRESULT ExecMethod(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*, IWbemClassObject**,
                       IWbemCallResult**) override
    {
        return No();
    }
    HRESULT OpenNamespace(const BSTR, LONG, IWbemContext*, IWbemServices**, IWbemCallResult**) override { return No(); }
    HRESULT CancelAsyncCall(IWbemObjectSink*) override { return No(); }
    HRESULT QueryObjectSink(LONG, IWbemObjectSink**) override { return No(); }
    HRESULT GetObjectAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override { return No(); }
    HRESULT PutClass(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) override { return No(); }
    HRESULT PutClassAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*) override { return No(); }
    HRESULT DeleteClass(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override { return No(); }
    HRESULT DeleteClassAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override { return No(); }
    HRESULT CreateClassEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override { return No(); }
    HRESULT CreateClassEnumAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override { return No(); }
    HRESULT PutInstance(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) override { return No(); }
    HRESULT PutInstanceAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*) override { return No(); }
    HRESULT DeleteInstance(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override { return No(); }
    HRESULT DeleteInstanceAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override { return No(); }
    HRESULT CreateInstanceEnumAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override { return No(); }
    HRESULT ExecQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override { return No(); }
    HRESULT ExecNotificationQuery(const BSTR, const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override
    {
        return No();
    }
    HRESULT ExecNotificationQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override
    {
        return No();
    }
    HRESULT ExecMethodAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*, IWbemObjectSink*) override
    {
        return No();
    }


protected:
    // The shared answer of the methods above; a derived class overrides those it does offer.
    static HRESULT No() { return WBEM_E_NOT_SUPPORTED; }
};

// What a provider is given as its namespace: the class definitions, and nothing else.
class ClassRepository : public ServicesBase
{
public:
    explicit ClassRepository(std::vector<std::shared_ptr<const ClassDefinition>> classes) : m_classes(std::move(classes))
    {
    }

    HRESULT GetObject(const BSTR path, LONG, IWbemContext*, IWbemClassObject** object, IWbemCallResult**) override
    {
        if (object == nullptr)
            return WBEM_E_INVALID_PARAMETER;
        *object = nullptr;
        // The whole path is compared with the class names, without parsing, so a path with keys
        // finds nothing here.
        for (const auto& definition : m_classes)
            if (EqualNoCase(definition->name, Text(path)))
            {
                *object = new WbemClassObject(definition, definition->properties, false);
                return WBEM_S_NO_ERROR;
            }
        return WBEM_E_NOT_FOUND;
    }

private:
    std::vector<std::shared_ptr<const ClassDefinition>> m_classes;
};

// Receives the provider's report on its own start. Provider reads it as soon as Initialize
// returns, so a status set later comes too late.
class InitSink : public LayerObject<IWbemProviderInitSink>
{
public:
    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        return Answer(iid, IID_IWbemProviderInitSink, object);
    }
    HRESULT SetStatus(LONG status, LONG) override
    {
        m_status = status;
        return WBEM_S_NO_ERROR;
    }
    LONG Status() const { return m_status; }

private:
    // Starts as a failure, so a provider that never reports counts as not initialised. Atomic
    // because the provider may report from another thread.
    std::atomic<LONG> m_status {WBEM_E_INITIALIZATION_FAILURE};
};

// A client's proxy of one namespace: it loads each class's provider once and runs the provider's asynchronous
// operations on the calling thread.
class NamespaceProxy : public ServicesBase, public IProxyBlanket
{
public:
    NamespaceProxy(std::u16string name, std::vector<std::shared_ptr<const ClassDefinition>> classes)
        : m_name(std::move(name)), m_classes(std::move(classes))
    {
    }

    HRESULT QueryInterface(REFIID iid, void** object) override
    {
        // Handled apart from Answer because the caller needs the pointer to the second base, which
        // differs from the one to IWbemServices.
        if (object != nullptr && iid == IID_IProxyBlanket)
        {
            *object = static_cast<IProxyBlanket*>(this);
            AddRef();
            return S_OK;
        }
        return Answer(iid, IID_IWbemServices, object);
    }
    // Both bases declare AddRef and Release; these overrides lead calls through either interface
    // to the one reference count.
    ULONG AddRef() override { return ServicesBase::AddRef(); }
    ULONG Release() override { return ServicesBase::Release(); }
    // Takes effect with the next operation, since Run reads the level each time.
    void SetImpersonationLevel(DWORD level) override { m_level = level; }

    // A path without keys names a class and is answered from the definitions without loading a
    // provider; a path with keys names an instance and goes to the class's provider.
    HRESULT GetObject(const BSTR path, LONG, IWbemContext*, IWbemClassObject** object, IWbemCallResult**) override
    {
        if (object == nullptr)
            return WBEM_E_INVALID_PARAMETER;
        *object = nullptr;
        std::u16string className;
        std::vector<PathKey> keys;
        if (!ParseObjectPath(Text(path), className, keys))
            return WBEM_E_INVALID_OBJECT_PATH;
        // Noted before the keys are cleared. Their values are not needed further, because the
        // provider is given the original path.
        const bool instance = !keys.empty();
        ClearPathKeys(keys);
        const ClassDefinition* definition = Find(className);
        if (definition == nullptr)
            return WBEM_E_INVALID_CLASS;
        if (!instance)
        {
            *object = new WbemClassObject(std::shared_ptr<const ClassDefinition>(m_classes[m_found]),
                                          definition->properties, false);
            return WBEM_S_NO_ERROR;
        }
        std::vector<IWbemClassObject*> found;
        const HRESULT result = Run(*definition, found, [&](IWbemServices* provider, IWbemObjectSink* sink) {
            return provider->GetObjectAsync(path, 0, nullptr, sink);
        });
        // A provider that succeeds but delivers no object means the instance does not exist.
        return Single(result, found, object, WBEM_E_NOT_FOUND);
    }

    HRESULT CreateInstanceEnum(const BSTR className, LONG flags, IWbemContext*, IEnumWbemClassObject** instances) override
    {
        return Enumerate(Text(className), flags, instances);
    }

    HRESULT ExecQuery(const BSTR language, const BSTR query, LONG flags, IWbemContext*,
                      IEnumWbemClassObject** instances) override
    {
        if (instances == nullptr)
            return WBEM_E_INVALID_PARAMETER;
        *instances = nullptr;
        if (!EqualNoCase(Text(language), u"WQL"))
            return WBEM_E_INVALID_QUERY_TYPE;
        // Only "SELECT * FROM <class>": every instance of one class.
        std::vector<std::u16string> words;
        const std::u16string text = Text(query);
        // Splits at white space. Two blanks in a row give end == at and add no word; after the
        // last word find_first_of finds nothing, the end becomes the text's size, and the next
        // start lies beyond it, which ends the loop.
        for (size_t at = 0; at < text.size();)
        {
            const size_t end = std::min(text.find_first_of(u" \t\r\n", at), text.size());
            if (end > at)
                words.push_back(text.substr(at, end - at));
            at = end + 1;
        }
        // Exactly four words, so a WHERE clause or a property list is refused rather than ignored.
        // "select * from Name" passes, as the keywords are compared without case.
        if (words.size() != 4 || !EqualNoCase(words[0], u"SELECT") || words[1] != u"*" || !EqualNoCase(words[2], u"FROM"))
            return WBEM_E_INVALID_QUERY;
        return Enumerate(words[3], flags, instances);
    }

    // Runs a method of a class or an instance. The path is parsed here just to find the class; the
    // provider receives it unchanged along with the method name and parameters.
    HRESULT ExecMethod(const BSTR path, const BSTR method, LONG, IWbemContext*, IWbemClassObject* inParams,
                       IWbemClassObject** outParams, IWbemCallResult**) override
    {
        if (outParams != nullptr)
            *outParams = nullptr;
        std::u16string className;
        std::vector<PathKey> keys;
        if (!ParseObjectPath(Text(path), className, keys))
            return WBEM_E_INVALID_OBJECT_PATH;
        ClearPathKeys(keys);
        const ClassDefinition* definition = Find(className);
        if (definition == nullptr)
            return WBEM_E_INVALID_CLASS;
        std::vector<IWbemClassObject*> found;
        const HRESULT result = Run(*definition, found, [&](IWbemServices* provider, IWbemObjectSink* sink) {
            return provider->ExecMethodAsync(path, method, 0, nullptr, inParams, sink);
        });
        // Without an output pointer nobody takes the delivered objects, so their references are
        // dropped here.
        if (outParams == nullptr)
        {
            for (IWbemClassObject* object : found)
                object->Release();
            return result;
        }
        // A method may deliver no output object; that is still a success, and the output stays
        // null.
        return Single(result, found, outParams, WBEM_S_NO_ERROR);
    }

protected:
    // Drops the references that Provider kept in the list.
    ~NamespaceProxy() override
    {
        for (auto& [clsid, provider] : m_providers)
            provider->Release();
    }

private:
    // Finds the class without regard to case, or returns null. The pointer stays good as long as
    // the proxy, whose m_classes is not changed after construction.
    const ClassDefinition* Find(const std::u16string& className)
    {
        for (size_t i = 0; i < m_classes.size(); ++i)
            if (EqualNoCase(m_classes[i]->name, className))
            {
                m_found = i;
                return m_classes[i].get();
            }
        return nullptr;
    }

    // Shared by CreateInstanceEnum and ExecQuery. The provider has delivered everything by the
    // time the enumerator is made, so the enumerator just hands out a finished list.
    HRESULT Enumerate(const std::u16string& className, LONG flags, IEnumWbemClassObject** instances)
    {
        if (instances == nullptr)
            return WBEM_E_INVALID_PARAMETER;
        *instances = nullptr;
        const ClassDefinition* definition = Find(className);
        if (definition == nullptr)
            return WBEM_E_INVALID_CLASS;
        std::vector<IWbemClassObject*> found;
        // The provider is given the name as the definition spells it, not as the client typed it.
        const BSTR name = SysAllocString(definition->name.c_str());
        const HRESULT result = Run(*definition, found, [&](IWbemServices* provider, IWbemObjectSink* sink) {
            return provider->CreateInstanceEnumAsync(name, 0, nullptr, sink);
        });
        SysFreeString(name);
        // A semisynchronous query reports its failure from the enumerator, as its objects would have come.
        if (FAILED(result) && (flags & WBEM_FLAG_RETURN_IMMEDIATELY) == 0)
        {
            // No enumerator is made to take over the objects that came before the failure, so they
            // are released here.
            for (IWbemClassObject* object : found)
                object->Release();
            return result;
        }
        *instances = new ObjectEnumerator(std::move(found), result);
        return WBEM_S_NO_ERROR;
    }

    // Loads the class's provider (once) and runs one operation into a sink: its first status is the result.
    template <class Operation>
    HRESULT Run(const ClassDefinition& definition, std::vector<IWbemClassObject*>& found, Operation operation)
    {
        // If the provider cannot be loaded, found stays empty and the caller has nothing to
        // release.
        IWbemServices* provider = nullptr;
        if (const HRESULT loaded = Provider(definition, provider); FAILED(loaded))
            return loaded;
        // The sink gathers what the provider delivers and is read right after the call, so a
        // provider must finish its work before the operation returns.
        auto* sink = new CollectingSink;
        HRESULT result;
        {
            // The inner block limits this to the provider's call itself; it has ended by the time
            // the provider is released.
            ProviderCallScope call(m_level);
            result = operation(provider, sink);
        }
        // Gives back the reference that Provider added for this call; the one in m_providers keeps
        // the provider loaded.
        provider->Release();
        // Status and objects are taken out before Release, which may destroy the sink. The objects
        // belong to the caller from here on.
        const HRESULT status = sink->Result();
        found = sink->TakeObjects();
        sink->Release();
        // A provider that failed without a status still failed.
        return FAILED(result) && SUCCEEDED(status) ? result : status;
    }

    // Reduces the collected objects to one. The first object's reference passes to the caller, and
    // the others are released, as are all of them when the result is a failure. With success and
    // no object the answer is whenNone, which lets GetObject report a missing instance and
    // ExecMethod a plain success.
    static HRESULT Single(HRESULT result, std::vector<IWbemClassObject*>& found, IWbemClassObject** object,
                          HRESULT whenNone)
    {
        if (SUCCEEDED(result) && !found.empty())
        {
            *object = found[0];
            // Taken out of the list so that the loop below does not release the object just handed
            // over.
            found.erase(found.begin());
        }
        else if (SUCCEEDED(result))
            result = whenNone;
        for (IWbemClassObject* rest : found)
            rest->Release();
        return result;
    }

    // Returns the provider with a reference of its own, which the caller must release. Providers
    // are kept by CLSID, so classes that name the same one share a single instance. A failed load
    // is not remembered, and the next operation tries again.
    HRESULT Provider(const ClassDefinition& definition, IWbemServices*& provider)
    {
        // Held through loading and initialising, so two threads that need the same provider cannot
        // both create it; the second waits and finds it in the list.
        std::lock_guard<std::mutex> lock(m_lock);
        for (auto& [clsid, loaded] : m_providers)
            if (clsid == definition.provider)
            {
                provider = loaded;
                provider->AddRef();
                return WBEM_S_NO_ERROR;
            }
        IWbemServices* made = nullptr;
        if (FAILED(CoCreateInstance(definition.provider, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemServices,
                                    reinterpret_cast<void**>(&made))))
            return WBEM_E_PROVIDER_LOAD_FAILURE;
        IWbemProviderInit* init = nullptr;
        if (FAILED(made->QueryInterface(IID_IWbemProviderInit, reinterpret_cast<void**>(&init))))
        {
            made->Release();
            return WBEM_E_PROVIDER_LOAD_FAILURE;
        }
        // The provider gets this in place of the proxy: it can look up class definitions, but
        // cannot run operations that would lead back here and wait for the lock already held.
        auto* repository = new ClassRepository(m_classes);
        auto* sink = new InitSink;
        // Initialize takes a writable pointer, so it works on a copy and m_name stays as it was.
        std::u16string name = m_name;
        const HRESULT result = init->Initialize(nullptr, 0, name.data(), nullptr, repository, nullptr, sink);
        // Read before the sink is released. The references dropped next are this method's own; a
        // provider that keeps the repository must have added one, as COM requires.
        const LONG status = sink->Status();
        sink->Release();
        repository->Release();
        init->Release();
        // Both must be right: the call has to succeed and the sink must hold exactly
        // WBEM_S_INITIALIZED, so any other status, even a successful one, unloads the provider.
        if (FAILED(result) || status != WBEM_S_INITIALIZED)
        {
            made->Release();
            return WBEM_E_PROVIDER_LOAD_FAILURE;
        }
        // The reference from creation stays with the list until the proxy is destroyed; the AddRef
        // below makes the caller's.
        m_providers.emplace_back(definition.provider, made);
        provider = made;
        provider->AddRef();
        return WBEM_S_NO_ERROR;
    }

    std::u16string m_name;
    std::vector<std::shared_ptr<const ClassDefinition>> m_classes;
    size_t m_found = 0;
    std::atomic<DWORD> m_level {RPC_C_IMP_LEVEL_DEFAULT};
    // Guards m_providers, which grows as operations first need a provider.
    std::mutex m_lock;
    // Each entry owns one reference.
    std::vector<std::pair<CLSID, IWbemServices*>> m_providers;
};

class Locator : public LayerObject<IWbemLocator>
{
public:
    HRESULT QueryInterface(REFIID iid, void** object) override { return Answer(iid, IID_IWbemLocator, object); }

    // Connects to a local namespace and returns its proxy. The class definitions are loaded here,
    // so an unknown namespace fails now, while providers wait until an operation needs them.
    HRESULT ConnectServer(const BSTR resource, const BSTR user, const BSTR password, const BSTR locale, LONG,
                          const BSTR authority, IWbemContext*, IWbemServices** services) override
    {
        if (services == nullptr)
            return WBEM_E_INVALID_PARAMETER;
        *services = nullptr;
        // There is no other account, locale or authority to connect with, so a value that is given
        // is refused rather than ignored; null and empty texts both count as not given.
        if ((user != nullptr && *user != 0) || (password != nullptr && *password != 0) ||
            (locale != nullptr && *locale != 0) || (authority != nullptr && *authority != 0))
            return WBEM_E_INVALID_PARAMETER;
        std::u16string name = Text(resource);
        // Only this machine's namespaces: "\\.\" or no machine at all.
        if (name.starts_with(u"\\\\") || name.starts_with(u"//"))
        {
            // The size is checked first, so that characters 2 and 3 exist. "\\.\root\x" passes and
            // "\\server\root" fails at character 2.
            if (name.size() < 4 || name[2] != u'.' || (name[3] != u'\\' && name[3] != u'/'))
                return WBEM_E_INVALID_NAMESPACE;
            // Removes the machine part: "\\.\root\x" becomes "root\x".
            name.erase(0, 4);
        }
        // LoadNamespace and the proxy thus see one spelling: "root/x" and "root\x" name the same
        // namespace.
        for (WCHAR& c : name)
            if (c == u'/')
                c = u'\\';
        std::vector<std::shared_ptr<const ClassDefinition>> classes;
        if (!LoadNamespace(name, classes))
            return WBEM_E_INVALID_NAMESPACE;
        *services = new NamespaceProxy(name, std::move(classes));
        return WBEM_S_NO_ERROR;
    }
};

// A snapshot of a path's keys. It owns copies of the values, so it stays good after the path
// object takes another text or is released.
class PathKeyList : public LayerObject<IWbemPathKeyList>
{
public:
    explicit PathKeyList(const std::vector<PathKey>& keys)
    {
        for (const PathKey& key : keys)
        {
            PathKey copy {key.name, {}};
            VariantInit(&copy.value);
            VariantCopy(&copy.value, &key.value);
            // The element takes over the copied value, which is therefore not cleared here; the
            // destructor clears it.
            m_keys.push_back(copy);
        }
    }

    HRESULT QueryInterface(REFIID iid, void** object) override { return Answer(iid, IID_IWbemPathKeyList, object); }
    HRESULT GetCount(ULONG* count) override
    {
        if (count == nullptr)
            return WBEM_E_INVALID_PARAMETER;
        *count = static_cast<ULONG>(m_keys.size());
        return WBEM_S_NO_ERROR;
    }
    // Gives one key's name, value and type. The name length goes in as the buffer's size and comes
    // out as the size needed, both with the terminator: for "Id" that is 3.
    HRESULT GetKey2(ULONG index, ULONG, ULONG* nameLength, LPWSTR name, VARIANT* value, ULONG* cimType) override
    {
        if (index >= m_keys.size() || nameLength == nullptr)
            return WBEM_E_INVALID_PARAMETER;
        const PathKey& key = m_keys[index];
        const ULONG needed = static_cast<ULONG>(key.name.size() + 1);
        // Saved before the length is overwritten, which happens before the size check so that a
        // caller with too small a buffer, or none, learns what to allocate.
        const ULONG given = *nameLength;
        *nameLength = needed;
        if (name != nullptr)
        {
            if (given < needed)
                return WBEM_E_BUFFER_TOO_SMALL;
            std::copy(key.name.c_str(), key.name.c_str() + needed, name);
        }
        if (value != nullptr)
        {
            // Whatever the caller's variant held is overwritten without being freed, so it should
            // come in empty. The copy is the caller's to clear.
            VariantInit(value);
            VariantCopy(value, &key.value);
        }
        // A text is reported as a string and VT_UI4 as unsigned; any other value counts as a
        // signed 32-bit number.
        if (cimType != nullptr)
            *cimType = key.value.vt == VT_BSTR ? CIM_STRING : key.value.vt == VT_UI4 ? CIM_UINT32 : CIM_SINT32;
        return WBEM_S_NO_ERROR;
    }

protected:
    ~PathKeyList() override { ClearPathKeys(m_keys); }

private:
    std::vector<PathKey> m_keys;
};

// Parses an object path and answers questions about its class and keys. SetText has to come first:
// before it the class name is refused and the key list is empty.
class ObjectPath : public LayerObject<IWbemPath>
{
public:
    HRESULT QueryInterface(REFIID iid, void** object) override { return Answer(iid, IID_IWbemPath, object); }

    HRESULT SetText(ULONG, LPCWSTR path) override
    {
        if (path == nullptr)
            return WBEM_E_INVALID_PARAMETER;
        std::u16string className;
        std::vector<PathKey> keys;
        // Parsed into locals, so a text that is not a path leaves the previous one in place.
        if (!ParseObjectPath(path, className, keys))
            return WBEM_E_INVALID_PARAMETER;
        // The old values must be cleared before the assignment below replaces them, as the
        // elements do not free them on their own.
        ClearPathKeys(m_keys);
        m_className = std::move(className);
        m_keys = std::move(keys);
        return WBEM_S_NO_ERROR;
    }

    // Follows the same length convention as GetKey2: a null name asks for the size, which includes
    // the terminator and is also set when the buffer is too small.
    HRESULT GetClassName(ULONG* length, LPWSTR name) override
    {
        if (length == nullptr)
            return WBEM_E_INVALID_PARAMETER;
        if (m_className.empty())
            return WBEM_E_INVALID_OBJECT_PATH;
        const ULONG needed = static_cast<ULONG>(m_className.size() + 1);
        const ULONG given = *length;
        *length = needed;
        if (name == nullptr)
            return WBEM_S_NO_ERROR;
        if (given < needed)
            return WBEM_E_BUFFER_TOO_SMALL;
        std::copy(m_className.c_str(), m_className.c_str() + needed, name);
        return WBEM_S_NO_ERROR;
    }

    HRESULT GetKeyList(IWbemPathKeyList** keys) override
    {
        if (keys == nullptr)
            return WBEM_E_INVALID_PARAMETER;
        *keys = new PathKeyList(m_keys);
        return WBEM_S_NO_ERROR;
    }

protected:
    ~ObjectPath() override { ClearPathKeys(m_keys); }

private:
    std::u16string m_className;
    std::vector<PathKey> m_keys;
};
}

// Creates the layer's own classes by CLSID, or returns null for one it does not know. The new
// object's first reference belongs to the caller.
IUnknown* CreateLayerObject(REFCLSID clsid)
{
    if (clsid == CLSID_WbemLocator)
        return new Locator;
    if (clsid == CLSID_WbemDefPath)
        return new ObjectPath;
    return nullptr;
}
}
