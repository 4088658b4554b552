/*
 * Builds the management layer's in-memory objects from registry data and parses the paths that
 * address them. LoadNamespace reads class, property and method entries into ClassDefinition
 * records, which WbemClassObject then shares read-only through a shared_ptr while holding its own
 * values. Results travel by reference ownership: CollectingSink adds a reference to what it is
 * given, TakeObjects passes those references on, and ObjectEnumerator hands them to its caller or
 * releases what is left. ParseObjectPath works apart from these and returns keys whose variants
 * must be freed with ClearPathKeys. Mutexes guard the values, the collected objects and the
 * enumeration position.
 */
#include "WbemObjects.h"

#include "Win32/Errors.h"
#include "Win32/Registry.h"
#include "Win32/Text.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

namespace Platform
{
namespace
{
struct CimWord
{
    const char16_t* word;
    CIMTYPE type;
};
// Both lookups below search this table, so a type missing here cannot be registered for a
// property: ParseProperty drops the line.
const CimWord kCimWords[] = {
    {u"sint32", CIM_SINT32}, {u"uint32", CIM_UINT32},     {u"sint64", CIM_SINT64}, {u"uint64", CIM_UINT64},
    {u"string", CIM_STRING}, {u"datetime", CIM_DATETIME}, {u"boolean", CIM_BOOLEAN},
};

// The variant type a property of the CIM type travels in.
VARTYPE CarrierOf(CIMTYPE type)
{
    // The 64-bit integers and datetime fall to the default and travel as text. A uint32 shares the
    // signed VT_I4, so 4294967295 is carried as -1 with the same bits.
    switch (type)
    {
    case CIM_SINT32:
    case CIM_UINT32:
        return VT_I4;
    case CIM_BOOLEAN:
        return VT_BOOL;
    default:
        return VT_BSTR;
    }
}

// Compares without regard to case. The view need not end in a null, which lstrcmpiW requires,
// hence the copy.
bool SameName(std::u16string_view a, LPCWSTR b)
{
    return b != nullptr && lstrcmpiW(std::u16string(a).c_str(), b) == 0;
}
}

// The match is exact, case included: "sint32" is found, "SINT32" gives 0.
CIMTYPE CimTypeOfWord(std::u16string_view word)
{
    for (const CimWord& entry : kCimWords)
        if (word == entry.word)
            return entry.type;
    return 0;
}

// An unknown type gives an empty string rather than null, so the result can be used as text
// without a check.
const char16_t* WordOfCimType(CIMTYPE type)
{
    for (const CimWord& entry : kCimWords)
        if (entry.type == type)
            return entry.word;
    return u"";
}

// --- Class objects ---------------------------------------------------------------------------------------------

WbemClassObject::WbemClassObject(std::shared_ptr<const ClassDefinition> definition,
                                 std::vector<PropertyDefinition> properties, bool instance)
    : m_definition(std::move(definition)), m_properties(std::move(properties)), m_values(m_properties.size()),
      m_instance(instance)
{
    // Values run parallel to m_properties by index. The vector takes its size from m_properties,
    // so that member must stay declared before m_values. VT_NULL marks a property nobody has set;
    // VariantInit alone would leave VT_EMPTY.
    for (VARIANT& value : m_values)
    {
        VariantInit(&value);
        value.vt = VT_NULL;
    }
}

WbemClassObject::~WbemClassObject()
{
    for (VARIANT& value : m_values)
        VariantClear(&value);
}

// Returns the index shared by m_properties and m_values, or -1. It needs no lock because the
// property list does not change after construction.
int WbemClassObject::Find(LPCWSTR name) const
{
    for (size_t i = 0; i < m_properties.size(); ++i)
        if (SameName(m_properties[i].name, name))
            return static_cast<int>(i);
    return -1;
}

HRESULT WbemClassObject::Get(LPCWSTR name, LONG, VARIANT* value, CIMTYPE* type, LONG* flavor)
{
    const int index = Find(name);
    if (index < 0)
        return WBEM_E_NOT_FOUND;
    // The type and flavor are filled in before the value is looked at, so a caller can ask for the
    // type alone by passing a null value.
    if (type != nullptr)
        *type = m_properties[static_cast<size_t>(index)].type;
    if (flavor != nullptr)
        *flavor = 0;
    if (value == nullptr)
        return WBEM_S_NO_ERROR;
    // VariantCopy clears its destination first, so the caller's variant must be initialised before
    // it. What it held is overwritten, not freed; pass one that owns nothing. The caller owns the
    // copy and must clear it.
    VariantInit(value);
    std::lock_guard<std::mutex> lock(m_lock);
    return SUCCEEDED(VariantCopy(value, &m_values[static_cast<size_t>(index)])) ? WBEM_S_NO_ERROR : WBEM_E_FAILED;
}

HRESULT WbemClassObject::Put(LPCWSTR name, LONG, VARIANT* value, CIMTYPE)
{
    const int index = Find(name);
    if (index < 0)
        return WBEM_E_NOT_FOUND;
    if (value == nullptr)
        return WBEM_E_INVALID_PARAMETER;
    const size_t at = static_cast<size_t>(index);
    // Nothing is converted: the variant must already have the carrier type, or be VT_NULL to unset
    // the property. For a uint64 property a VT_I4 is refused and a VT_BSTR accepted. The type
    // argument is ignored in favour of the registered one.
    if (value->vt != VT_NULL && value->vt != CarrierOf(m_properties[at].type))
        return WBEM_E_TYPE_MISMATCH;
    std::lock_guard<std::mutex> lock(m_lock);
    VariantClear(&m_values[at]);
    if (FAILED(VariantCopy(&m_values[at], value)))
        return WBEM_E_FAILED;
    return WBEM_S_NO_ERROR;
}

// The new object shares the definition and copies the property list but not the values, so it
// starts with nulls. Its reference count starts at 1, and that reference belongs to the caller.
HRESULT WbemClassObject::SpawnInstance(LONG, IWbemClassObject** instance)
{
    if (instance == nullptr)
        return WBEM_E_INVALID_PARAMETER;
    *instance = new WbemClassObject(m_definition, m_properties, true);
    return WBEM_S_NO_ERROR;
}

// Answers only on a class definition; instances, and signature objects built without a definition,
// report not found. The input signature is always null. A method without output parameters
// succeeds with a null output signature, so callers must check the pointer as well as the result.
HRESULT WbemClassObject::GetMethod(LPCWSTR name, LONG, IWbemClassObject** inSignature, IWbemClassObject** outSignature)
{
    if (inSignature != nullptr)
        *inSignature = nullptr;
    if (outSignature != nullptr)
        *outSignature = nullptr;
    if (m_instance || !m_definition)
        return WBEM_E_NOT_FOUND;
    for (const auto& [method, parameters] : m_definition->methods)
        if (SameName(method, name))
        {
            if (outSignature != nullptr && !parameters.empty())
                *outSignature = new WbemClassObject(nullptr, parameters, false);
            return WBEM_S_NO_ERROR;
        }
    return WBEM_E_NOT_FOUND;
}

// --- Sinks and enumerators -----------------------------------------------------------------------------------

CollectingSink::~CollectingSink()
{
    for (IWbemClassObject* object : m_objects)
        object->Release();
}

HRESULT CollectingSink::Indicate(LONG count, IWbemClassObject** objects)
{
    if (count < 0 || (count > 0 && objects == nullptr))
        return WBEM_E_INVALID_PARAMETER;
    // Once SetStatus has been called the set of objects is final, and later deliveries are
    // refused. Null entries are skipped; the others gain a reference that the sink owns until
    // TakeObjects or its destructor.
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_complete)
        return WBEM_E_FAILED;
    for (LONG i = 0; i < count; ++i)
        if (objects[i] != nullptr)
        {
            objects[i]->AddRef();
            m_objects.push_back(objects[i]);
        }
    return WBEM_S_NO_ERROR;
}

HRESULT CollectingSink::SetStatus(LONG, HRESULT result, BSTR, IWbemClassObject*)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Later calls still succeed but leave the first result in place.
    if (!m_complete)
    {
        m_complete = true;
        m_result = result;
    }
    return WBEM_S_NO_ERROR;
}

HRESULT CollectingSink::Result() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_complete ? m_result : WBEM_E_FAILED;
}

// Moves the vector out under the lock along with its references. The sink is left empty, so its
// destructor releases none of them and a second call returns nothing.
std::vector<IWbemClassObject*> CollectingSink::TakeObjects()
{
    std::lock_guard<std::mutex> lock(m_lock);
    return std::move(m_objects);
}

ObjectEnumerator::ObjectEnumerator(std::vector<IWbemClassObject*> objects, HRESULT result)
    : m_objects(std::move(objects)), m_result(result)
{
}

// Objects before m_next already belong to callers of Next; only the rest are released here.
ObjectEnumerator::~ObjectEnumerator()
{
    for (size_t i = m_next; i < m_objects.size(); ++i)
        m_objects[i]->Release();
}

HRESULT ObjectEnumerator::Next(LONG, ULONG count, IWbemClassObject** objects, ULONG* returned)
{
    if (objects == nullptr || returned == nullptr)
        return WBEM_E_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(m_lock);
    *returned = 0;
    // Advancing m_next passes the enumerator's own reference to the caller, so no AddRef is
    // needed.
    while (*returned < count && m_next < m_objects.size())
        objects[(*returned)++] = m_objects[m_next++];
    // A full batch reports success even if the operation failed; the failure comes with the first
    // short batch. With three objects and a count of 2, the first call returns two and success,
    // the second returns one with the failure code or WBEM_S_FALSE.
    if (*returned == count)
        return WBEM_S_NO_ERROR;
    return FAILED(m_result) ? m_result : WBEM_S_FALSE;
}

// --- Object paths --------------------------------------------------------------------------------------------

void ClearPathKeys(std::vector<PathKey>& keys)
{
    // PathKey has no destructor, so dropping keys without this would leak their strings.
    for (PathKey& key : keys)
        VariantClear(&key.value);
    keys.clear();
}

// Accepts a class name alone, giving no keys, or a class with a key list: Disk.Id=7,Name="x"
// yields Id as VT_I4 and Name as VT_BSTR. A failure leaves keys empty, but className may already
// be set. The incoming keys are freed first, so they must hold valid variants.
bool ParseObjectPath(std::u16string_view text, std::u16string& className, std::vector<PathKey>& keys)
{
    ClearPathKeys(keys);
    // A namespace before the class ends at the first colon outside quotes; the class name has none.
    if (const size_t colon = text.find(u':'); colon != std::u16string_view::npos && text.find(u'"') > colon)
        text.remove_prefix(colon + 1);
    auto isName = [](WCHAR c) {
        return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_';
    };
    size_t at = 0;
    while (at < text.size() && isName(text[at]))
        ++at;
    if (at == 0)
        return false;
    className.assign(text.substr(0, at));
    if (at == text.size())
        return true;
    if (text[at] != u'.')
        return false;
    ++at;
    for (;;)
    {
        const size_t nameStart = at;
        while (at < text.size() && isName(text[at]))
            ++at;
        // Also rejects a trailing comma: after "A.b=1," the next name is empty.
        if (at == nameStart || at >= text.size() || text[at] != u'=')
        {
            ClearPathKeys(keys);
            return false;
        }
        PathKey key;
        key.name.assign(text.substr(nameStart, at - nameStart));
        VariantInit(&key.value);
        ++at;
        if (at < text.size() && text[at] == u'"')
        {
            std::u16string value;
            ++at;
            bool closed = false;
            while (at < text.size())
            {
                WCHAR c = text[at++];
                if (c == u'"')
                {
                    closed = true;
                    break;
                }
                if (c == u'\\' && at < text.size())
                    c = text[at++];
                value.push_back(c);
            }
            // Reaching the end of the text also leaves the loop, so the flag tells a closed value
            // from a cut-off one. The key's variant is still empty here and needs no freeing.
            if (!closed)
            {
                ClearPathKeys(keys);
                return false;
            }
            key.value.vt = VT_BSTR;
            key.value.bstrVal = SysAllocStringLen(value.data(), static_cast<UINT>(value.size()));
        }
        else
        {
            const size_t valueStart = at;
            if (at < text.size() && text[at] == u'-')
                ++at;
            while (at < text.size() && text[at] >= u'0' && text[at] <= u'9')
                ++at;
            const std::u16string digits(text.substr(valueStart, at - valueStart));
            if (digits.empty() || digits == u"-")
            {
                ClearPathKeys(keys);
                return false;
            }
            errno = 0;
            const long long number = digits.size() <= 19 ? std::stoll(Utf16ToUtf8(digits)) : 0;
            // Picks the narrowest carrier: -5 becomes VT_I4, 3000000000 becomes VT_UI4, and
            // 5000000000 stays text. Digits longer than 19 characters leave number at 0, and the
            // length tests keep them from being stored as that 0.
            if (digits.size() <= 11 && number >= INT32_MIN && number <= INT32_MAX)
            {
                key.value.vt = VT_I4;
                key.value.lVal = static_cast<LONG>(number);
            }
            else if (digits.size() <= 10 && number >= 0 && number <= UINT32_MAX)
            {
                key.value.vt = VT_UI4;
                key.value.ulVal = static_cast<ULONG>(number);
            }
            else
            {
                key.value.vt = VT_BSTR;
                key.value.bstrVal = SysAllocString(digits.c_str());
            }
        }
        // The variant is copied bit by bit, so from here the string belongs to the vector's entry
        // and must not be cleared through the local key.
        keys.push_back(key);
        if (at == text.size())
            return true;
        if (text[at] != u',')
        {
            ClearPathKeys(keys);
            return false;
        }
        ++at;
    }
}

// --- Registrations -------------------------------------------------------------------------------------------

namespace
{
// Reads in two calls, first for type and size, then for data. A missing value, another type, or a
// failed second read gives an empty list.
std::vector<std::u16string> ReadMultiString(HKEY key, LPCWSTR name)
{
    DWORD size = 0;
    DWORD type = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || type != REG_MULTI_SZ)
        return {};
    // The extra character guarantees a null even when the stored data lacks one, so the search
    // below always finds an end.
    std::u16string data(size / sizeof(WCHAR) + 1, u'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) != ERROR_SUCCESS)
        return {};
    std::vector<std::u16string> lines;
    // An empty string ends the list, as REG_MULTI_SZ prescribes.
    for (size_t at = 0; at < data.size() && data[at] != 0;)
    {
        const size_t end = data.find(u'\0', at);
        lines.push_back(data.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// "key sint32 ID" or "sint32 ReturnValue".
bool ParseProperty(const std::u16string& line, PropertyDefinition& property)
{
    std::vector<std::u16string> words;
    for (size_t at = 0; at < line.size();)
    {
        // Without another space, find returns npos and min turns it into the line's end. Runs of
        // spaces give end == at and add no word.
        const size_t end = std::min(line.find(u' ', at), line.size());
        if (end > at)
            words.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    property.key = !words.empty() && words[0] == u"key";
    if (property.key)
        words.erase(words.begin());
    // Exactly a type and a name must remain once "key" is removed. "key sint32 ID" passes, while
    // "key sint32" leaves one word and is refused.
    if (words.size() != 2 || (property.type = CimTypeOfWord(words[0])) == 0)
        return false;
    property.name = words[1];
    return true;
}

// Registry key names hold at most 255 characters, so the buffer fits one with its null. An empty
// result covers both the end of the list and an error, and the callers stop on it.
std::u16string SubkeyName(HKEY key, DWORD index)
{
    WCHAR name[256];
    DWORD length = 256;
    if (RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
        return {};
    return std::u16string(name, length);
}
}

std::u16string NamespaceKeyPath(std::u16string_view name)
{
    return u"SYSTEM\\Dravik\\Wbem\\Namespaces\\" + std::u16string(name);
}

// Returns true with an empty list for a registered namespace without classes. The old contents of
// classes are dropped even when it returns false.
bool LoadNamespace(std::u16string_view name, std::vector<std::shared_ptr<const ClassDefinition>>& classes)
{
    classes.clear();
    HKEY classesKey = nullptr;
    if (name.empty() || RegOpenKeyExW(HKEY_LOCAL_MACHINE, (NamespaceKeyPath(name) + u"\\Classes").c_str(), 0, KEY_READ,
                                      &classesKey) != ERROR_SUCCESS)
        return false;
    for (DWORD index = 0;; ++index)
    {
        const std::u16string className = SubkeyName(classesKey, index);
        if (className.empty())
            break;
        HKEY classKey = nullptr;
        if (RegOpenKeyExW(classesKey, className.c_str(), 0, KEY_READ, &classKey) != ERROR_SUCCESS)
            continue;
        auto definition = std::make_shared<ClassDefinition>();
        definition->name = className;
        WCHAR provider[64] = {};
        // Holding back one character keeps the zeroed buffer terminated whatever the registry
        // returns. If the read fails, the definition keeps its zero CLSID.
        DWORD size = sizeof provider - sizeof(WCHAR);
        DWORD type = 0;
        if (RegQueryValueExW(classKey, u"Provider", nullptr, &type, reinterpret_cast<BYTE*>(provider), &size) ==
            ERROR_SUCCESS)
            CLSIDFromString(provider, &definition->provider);
        // Lines that do not parse are left out without failing the class.
        for (const std::u16string& line : ReadMultiString(classKey, u"Properties"))
            if (PropertyDefinition property; ParseProperty(line, property))
                definition->properties.push_back(property);
        HKEY methodsKey = nullptr;
        if (RegOpenKeyExW(classKey, u"Methods", 0, KEY_READ, &methodsKey) == ERROR_SUCCESS)
        {
            for (DWORD m = 0;; ++m)
            {
                const std::u16string method = SubkeyName(methodsKey, m);
                if (method.empty())
                    break;
                HKEY methodKey = nullptr;
                if (RegOpenKeyExW(methodsKey, method.c_str(), 0, KEY_READ, &methodKey) != ERROR_SUCCESS)
                    continue;
                // Indexing creates the entry even when there is no Out value, so GetMethod can
                // still find a method that returns nothing.
                std::vector<PropertyDefinition>& out = definition->methods[method];
                for (const std::u16string& line : ReadMultiString(methodKey, u"Out"))
                    if (PropertyDefinition property; ParseProperty(line, property))
                        out.push_back(property);
                RegCloseKey(methodKey);
            }
            RegCloseKey(methodsKey);
        }
        RegCloseKey(classKey);
        // The pointer becomes one to const here, so the definition must be complete by now.
        classes.push_back(definition);
    }
    RegCloseKey(classesKey);
    return true;
}
}
