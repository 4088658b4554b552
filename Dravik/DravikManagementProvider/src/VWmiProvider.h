#pragma once
// The general provider object: WMI's provider initialisation and services, parsing the object path, impersonating
// the caller and checking its impersonation level, and fetching the class definition before handing each served
// request to one of the class-level handlers a derived class implements.

#include "Core/VArray.h"
#include "Core/VUnicodeString.h"

#include "Win32/Interlocked.h"
#include "Win32/Wbem.h"

#include <functional>

// The instances a handler delivers, each holding one reference.
using WbemInstanceArray = VArray<IWbemClassObject*>;

class VWmiProvider : public IWbemServices, public IWbemProviderInit
{
public:
    VWmiProvider();
    VWmiProvider(const VWmiProvider&) = delete;
    VWmiProvider& operator=(const VWmiProvider&) = delete;

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    HRESULT OpenNamespace(const BSTR, LONG, IWbemContext*, IWbemServices**, IWbemCallResult**) override;
    HRESULT CancelAsyncCall(IWbemObjectSink*) override;
    HRESULT QueryObjectSink(LONG, IWbemObjectSink**) override;
    HRESULT GetObject(const BSTR, LONG, IWbemContext*, IWbemClassObject**, IWbemCallResult**) override;
    HRESULT GetObjectAsync(const BSTR objectPath, LONG flags, IWbemContext* context, IWbemObjectSink* sink) override;
    HRESULT PutClass(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) override;
    HRESULT PutClassAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*) override;
    HRESULT DeleteClass(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override;
    HRESULT DeleteClassAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override;
    HRESULT CreateClassEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override;
    HRESULT CreateClassEnumAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override;
    HRESULT PutInstance(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**) override;
    HRESULT PutInstanceAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*) override;
    HRESULT DeleteInstance(const BSTR, LONG, IWbemContext*, IWbemCallResult**) override;
    HRESULT DeleteInstanceAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override;
    HRESULT CreateInstanceEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override;
    HRESULT CreateInstanceEnumAsync(const BSTR className, LONG flags, IWbemContext* context,
                                    IWbemObjectSink* sink) override;
    HRESULT ExecQuery(const BSTR, const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override;
    HRESULT ExecQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override;
    HRESULT ExecNotificationQuery(const BSTR, const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**) override;
    HRESULT ExecNotificationQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemObjectSink*) override;
    HRESULT ExecMethod(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*, IWbemClassObject**,
                       IWbemCallResult**) override;
    HRESULT ExecMethodAsync(const BSTR objectPath, const BSTR methodName, LONG flags, IWbemContext* context,
                            IWbemClassObject* inParams, IWbemObjectSink* sink) override;

    HRESULT Initialize(LPWSTR user, LONG flags, LPWSTR namespaceName, LPWSTR locale, IWbemServices* services,
                       IWbemContext* context, IWbemProviderInitSink* sink) override;

    // The class-level handlers.
    virtual HRESULT GetInstance(const WCHAR* className, IWbemPath* path, IWbemClassObject* classObject,
                                IWbemObjectSink* sink) = 0;
    virtual HRESULT ExecuteMethod(const WCHAR* className, const WCHAR* methodName, IWbemPath* path,
                                  IWbemClassObject* inParams, IWbemClassObject* outParams, IWbemObjectSink* sink) = 0;
    virtual HRESULT EnumerateInstances(const WCHAR* className, IWbemClassObject* classObject,
                                       WbemInstanceArray& instances) = 0;
    virtual ~VWmiProvider();

protected:
    // The product whose registry key lists the running servers.
    VUnicodeString m_productName;

private:
    // The path parser given the object path, and the class name read from it into 32 characters.
    static HRESULT ParsePath(const BSTR objectPath, IWbemPath** path, WCHAR* className);
    HRESULT ClassDefinition(const WCHAR* className, IWbemContext* context, IWbemClassObject** classObject);
    // The served operations on an object path: parse it, impersonate the caller and check it, fetch the class
    // definition, run the handler and report its result on the sink.
    HRESULT ServePath(const BSTR objectPath, IWbemContext* context, IWbemObjectSink* sink,
                      const std::function<HRESULT(const WCHAR*, IWbemPath*, IWbemClassObject*)>& handler);

    LONG volatile m_references;
    IWbemServices* m_namespace;
};
