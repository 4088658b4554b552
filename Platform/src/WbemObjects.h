#pragma once
// The management layer's objects: class definitions and instances, sinks, enumerators and object paths.

#include "Win32/Wbem.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Platform
{
// The reference count shared by the layer's objects; T is the object's first interface.
template <class T>
class LayerObject : public T
{
public:
    ULONG AddRef() override { return ++m_references; }
    ULONG Release() override
    {
        const ULONG left = --m_references;
        if (left == 0)
            delete this;
        return left;
    }

protected:
    virtual ~LayerObject() = default;
    // Answers IUnknown and the interface iid names with this object.
    HRESULT Answer(REFIID iid, REFIID own, void** object)
    {
        if (object == nullptr)
            return E_POINTER;
        if (iid == IID_IUnknown || iid == own)
        {
            *object = static_cast<T*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }

private:
    std::atomic<ULONG> m_references {1};
};

struct PropertyDefinition
{
    std::u16string name;
    CIMTYPE type;
    bool key;
};

struct ClassDefinition
{
    std::u16string name;
    CLSID provider {};
    std::vector<PropertyDefinition> properties;
    // Method name -> its output parameters.
    std::map<std::u16string, std::vector<PropertyDefinition>> methods;
};

// "sint32" and the like -> CIM type; 0 for a word that names none.
CIMTYPE CimTypeOfWord(std::u16string_view word);
const char16_t* WordOfCimType(CIMTYPE type);

// A class definition (no values) or an instance of one.
class WbemClassObject : public LayerObject<IWbemClassObject>
{
public:
    WbemClassObject(std::shared_ptr<const ClassDefinition> definition, std::vector<PropertyDefinition> properties,
                    bool instance);

    HRESULT QueryInterface(REFIID iid, void** object) override { return Answer(iid, IID_IWbemClassObject, object); }
    HRESULT Get(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE* type, LONG* flavor) override;
    HRESULT Put(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE type) override;
    HRESULT SpawnInstance(LONG flags, IWbemClassObject** instance) override;
    HRESULT GetMethod(LPCWSTR name, LONG flags, IWbemClassObject** inSignature,
                      IWbemClassObject** outSignature) override;

protected:
    ~WbemClassObject() override;

private:
    int Find(LPCWSTR name) const;

    std::shared_ptr<const ClassDefinition> m_definition;
    std::vector<PropertyDefinition> m_properties;
    std::vector<VARIANT> m_values;
    bool m_instance;
    std::mutex m_lock;
};

// Collects what an asynchronous operation delivers; the first SetStatus is the operation's result.
class CollectingSink : public LayerObject<IWbemObjectSink>
{
public:
    HRESULT QueryInterface(REFIID iid, void** object) override { return Answer(iid, IID_IWbemObjectSink, object); }
    HRESULT Indicate(LONG count, IWbemClassObject** objects) override;
    HRESULT SetStatus(LONG flags, HRESULT result, BSTR parameter, IWbemClassObject* object) override;

    // The result, WBEM_E_FAILED when the operation never reported one.
    HRESULT Result() const;
    // The delivered objects, each with a reference for the caller.
    std::vector<IWbemClassObject*> TakeObjects();

protected:
    ~CollectingSink() override;

private:
    mutable std::mutex m_lock;
    std::vector<IWbemClassObject*> m_objects;
    bool m_complete = false;
    HRESULT m_result = WBEM_E_FAILED;
};

// Hands out a finished operation's objects, then its failure or the end.
class ObjectEnumerator : public LayerObject<IEnumWbemClassObject>
{
public:
    ObjectEnumerator(std::vector<IWbemClassObject*> objects, HRESULT result);
    HRESULT QueryInterface(REFIID iid, void** object) override { return Answer(iid, IID_IEnumWbemClassObject, object); }
    HRESULT Next(LONG timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) override;

protected:
    ~ObjectEnumerator() override;

private:
    std::mutex m_lock;
    std::vector<IWbemClassObject*> m_objects;
    size_t m_next = 0;
    HRESULT m_result;
};

struct PathKey
{
    std::u16string name;
    VARIANT value;
};

// The parsed form of an object path; false for a malformed one.
bool ParseObjectPath(std::u16string_view text, std::u16string& className, std::vector<PathKey>& keys);
void ClearPathKeys(std::vector<PathKey>& keys);

// The registry key of a namespace, below HKEY_LOCAL_MACHINE ("root\\Felmora\\Dravik" and the like).
std::u16string NamespaceKeyPath(std::u16string_view name);
// The classes a namespace registered, or false when it is not registered.
bool LoadNamespace(std::u16string_view name, std::vector<std::shared_ptr<const ClassDefinition>>& classes);
}
