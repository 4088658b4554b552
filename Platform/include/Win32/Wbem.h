#pragma once
// The management layer: namespaces of classes served by in-process providers, shaped as WMI's client and provider
// interfaces. Only what this system's providers and clients use exists, each interface in its published order.
//
// - A namespace exists when it is registered (wbemregister, below): its classes with their properties, keys and
//   method output parameters, and the class id of the provider that serves each class. The registration is in
//   the public part of HKEY_LOCAL_MACHINE, so every account's programs find it.
// - ConnectServer gives a proxy of the namespace in the calling process. Its calls load the class's provider
//   (CoCreateInstance of its class id, IWbemProviderInit::Initialize with a services object that hands out
//   the namespace's class definitions), and run the provider's asynchronous operation on the calling thread:
//   queries ("SELECT * FROM <class>") through CreateInstanceEnumAsync, instances by key path through
//   GetObjectAsync, methods through ExecMethodAsync. The provider's first SetStatus is the call's result.
// - A provider that cannot be loaded or initialised gives WBEM_E_PROVIDER_LOAD_FAILURE; an unregistered
//   namespace WBEM_E_INVALID_NAMESPACE; a class the namespace does not have WBEM_E_INVALID_CLASS.
// - Security: a provider's CoImpersonateClient gives its thread the process's own account at the impersonation
//   level of the proxy (CoSetProxyBlanket, else CoInitializeSecurity's).
//
// Registration command: "wbemregister <definition file> [<provider library>]" registers the provider library
// (its DllRegisterServer) and then the namespace and classes of the definition; "wbemregister -u <definition file>
// [<provider library>]" removes them (DllUnregisterServer). A definition file holds lines of words:
//   namespace root\Felmora\Dravik
//   class Session {class id of its provider}
//   key sint32 ID                 (a property: "key" for a key property, then its type and name; types sint32,
//   string ServiceName             uint32, sint64, uint64, string, datetime, boolean)
//   method Disconnect             (a method of the class before it, then its output parameters with "out")
//   out sint32 ReturnValue
// Blank lines and lines starting with "#" are skipped.

#include "Win32/ComObjects.h"
#include "Win32/OleAuto.h"

using CIMTYPE = LONG;
#define CIM_SINT32 3
#define CIM_STRING 8
#define CIM_BOOLEAN 11
#define CIM_UINT32 19
#define CIM_SINT64 20
#define CIM_UINT64 21
#define CIM_DATETIME 101

#define WBEM_S_NO_ERROR static_cast<HRESULT>(0)
#define WBEM_S_FALSE static_cast<HRESULT>(1)
#define WBEM_S_INITIALIZED 0
#define WBEM_E_INITIALIZATION_FAILURE 1
#define WBEM_E_FAILED static_cast<HRESULT>(0x80041001)
#define WBEM_E_NOT_FOUND static_cast<HRESULT>(0x80041002)
#define WBEM_E_ACCESS_DENIED static_cast<HRESULT>(0x80041003)
#define WBEM_E_TYPE_MISMATCH static_cast<HRESULT>(0x80041005)
#define WBEM_E_INVALID_PARAMETER static_cast<HRESULT>(0x80041008)
#define WBEM_E_NOT_AVAILABLE static_cast<HRESULT>(0x80041009)
#define WBEM_E_NOT_SUPPORTED static_cast<HRESULT>(0x8004100C)
#define WBEM_E_INVALID_NAMESPACE static_cast<HRESULT>(0x8004100E)
#define WBEM_E_INVALID_CLASS static_cast<HRESULT>(0x80041010)
#define WBEM_E_PROVIDER_LOAD_FAILURE static_cast<HRESULT>(0x80041013)
#define WBEM_E_INVALID_QUERY static_cast<HRESULT>(0x80041017)
#define WBEM_E_INVALID_QUERY_TYPE static_cast<HRESULT>(0x80041018)
#define WBEM_E_INVALID_METHOD static_cast<HRESULT>(0x8004102E)
#define WBEM_E_INVALID_OBJECT_PATH static_cast<HRESULT>(0x8004103A)
#define WBEM_E_BUFFER_TOO_SMALL static_cast<HRESULT>(0x8004103C)

#define WBEM_INFINITE 0xFFFFFFFF
#define WBEM_FLAG_RETURN_IMMEDIATELY 0x10
#define WBEM_FLAG_FORWARD_ONLY 0x20
#define WBEM_STATUS_COMPLETE 0
#define WBEMPATH_CREATE_ACCEPT_RELATIVE 0x1u
#define WBEMPATH_CREATE_ACCEPT_ABSOLUTE 0x2u
#define WBEMPATH_CREATE_ACCEPT_ALL 0x4u

inline constexpr CLSID CLSID_WbemLocator = {0x3b1e0c02, 0x5d7a, 0x4c2e, {0x9a, 0x61, 0x0e, 0x44, 0x2b, 0x71, 0x01, 0x01}};
inline constexpr CLSID CLSID_WbemDefPath = {0x3b1e0c02, 0x5d7a, 0x4c2e, {0x9a, 0x61, 0x0e, 0x44, 0x2b, 0x71, 0x01, 0x02}};
inline constexpr IID IID_IWbemLocator = {0x3b1e0c03, 0x5d7a, 0x4c2e, {0x9a, 0x61, 0x0e, 0x44, 0x2b, 0x71, 0x02, 0x01}};
inline constexpr IID IID_IWbemServices = {0x3b1e0c03, 0x5d7a, 0x4c2e, {0x9a, 0x61, 0x0e, 0x44, 0x2b, 0x71, 0x02, 0x02}};
inline constexpr IID IID_IWbemProviderInit = {0x3b1e0c03, 0x5d7a, 0x4c2e, {0x9a, 0x61, 0x0e, 0x44, 0x2b, 0x71, 0x02, 0x03}};
inline constexpr IID IID_IWbemProviderInitSink = {0x3b1e0c03, 0x5d7a, 0x4c2e, {0x9a, 0x61, 0x0e, 0x44, 0x2b, 0x71, 0x02, 0x04}};
inline constexpr IID IID_IWbemClassObject = {0x3b1e0c03, 0x5d7a, 0x4c2e, {0x9a, 0x61, 0x0e, 0x44, 0x2b, 0x71, 0x02, 0x05}};
inline constexpr IID IID_IWbemObjectSink = {0x3b1e0c03, 0x5d7a, 0x4c2e, {0x9a, 0x61, 0x0e, 0x44, 0x2b, 0x71, 0x02, 0x06}};
inline constexpr IID IID_IEnumWbemClassObject = {0x3b1e0c03, 0x5d7a, 0x4c2e, {0x9a, 0x61, 0x0e, 0x44, 0x2b, 0x71, 0x02, 0x07}};
inline constexpr IID IID_IWbemPath = {0x3b1e0c03, 0x5d7a, 0x4c2e, {0x9a, 0x61, 0x0e, 0x44, 0x2b, 0x71, 0x02, 0x08}};
inline constexpr IID IID_IWbemPathKeyList = {0x3b1e0c03, 0x5d7a, 0x4c2e, {0x9a, 0x61, 0x0e, 0x44, 0x2b, 0x71, 0x02, 0x09}};

// Call contexts and call results do not exist here: those arguments are always null.
struct IWbemContext;
struct IWbemCallResult;

// A class definition or an instance. Property and method names are matched without regard to case.
struct IWbemClassObject : IUnknown
{
    // VT_NULL for a property that holds no value; WBEM_E_NOT_FOUND for a name the class does not have. type and
    // flavor may be null.
    virtual HRESULT Get(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE* type, LONG* flavor) = 0;
    // The variant must carry the property's type: VT_I4 for sint32 and uint32, VT_BOOL for boolean, VT_BSTR for
    // the others (64-bit numbers and datetimes travel as their text); VT_NULL empties it. type is ignored.
    virtual HRESULT Put(LPCWSTR name, LONG flags, VARIANT* value, CIMTYPE type) = 0;
    // A new empty instance of a class definition.
    virtual HRESULT SpawnInstance(LONG flags, IWbemClassObject** instance) = 0;
    // The method's parameter definitions; there are no input parameters here (inSignature gets null), the
    // output parameters' definition is null for a method without any. WBEM_E_NOT_FOUND for an unknown method.
    virtual HRESULT GetMethod(LPCWSTR name, LONG flags, IWbemClassObject** inSignature,
                              IWbemClassObject** outSignature) = 0;

protected:
    ~IWbemClassObject() = default;
};

struct IWbemObjectSink : IUnknown
{
    virtual HRESULT Indicate(LONG count, IWbemClassObject** objects) = 0;
    virtual HRESULT SetStatus(LONG flags, HRESULT result, BSTR parameter, IWbemClassObject* object) = 0;

protected:
    ~IWbemObjectSink() = default;
};

struct IEnumWbemClassObject : IUnknown
{
    // WBEM_S_FALSE with fewer objects than asked for at the end; the failure of the query when it failed.
    virtual HRESULT Next(LONG timeout, ULONG count, IWbemClassObject** objects, ULONG* returned) = 0;

protected:
    ~IEnumWbemClassObject() = default;
};

struct IWbemServices : IUnknown
{
    virtual HRESULT OpenNamespace(const BSTR name, LONG flags, IWbemContext* context, IWbemServices** services,
                                  IWbemCallResult** result) = 0;
    virtual HRESULT CancelAsyncCall(IWbemObjectSink* sink) = 0;
    virtual HRESULT QueryObjectSink(LONG flags, IWbemObjectSink** sink) = 0;
    virtual HRESULT GetObject(const BSTR path, LONG flags, IWbemContext* context, IWbemClassObject** object,
                              IWbemCallResult** result) = 0;
    virtual HRESULT GetObjectAsync(const BSTR path, LONG flags, IWbemContext* context, IWbemObjectSink* sink) = 0;
    virtual HRESULT PutClass(IWbemClassObject* object, LONG flags, IWbemContext* context,
                             IWbemCallResult** result) = 0;
    virtual HRESULT PutClassAsync(IWbemClassObject* object, LONG flags, IWbemContext* context,
                                  IWbemObjectSink* sink) = 0;
    virtual HRESULT DeleteClass(const BSTR name, LONG flags, IWbemContext* context, IWbemCallResult** result) = 0;
    virtual HRESULT DeleteClassAsync(const BSTR name, LONG flags, IWbemContext* context, IWbemObjectSink* sink) = 0;
    virtual HRESULT CreateClassEnum(const BSTR superclass, LONG flags, IWbemContext* context,
                                    IEnumWbemClassObject** classes) = 0;
    virtual HRESULT CreateClassEnumAsync(const BSTR superclass, LONG flags, IWbemContext* context,
                                         IWbemObjectSink* sink) = 0;
    virtual HRESULT PutInstance(IWbemClassObject* instance, LONG flags, IWbemContext* context,
                                IWbemCallResult** result) = 0;
    virtual HRESULT PutInstanceAsync(IWbemClassObject* instance, LONG flags, IWbemContext* context,
                                     IWbemObjectSink* sink) = 0;
    virtual HRESULT DeleteInstance(const BSTR path, LONG flags, IWbemContext* context, IWbemCallResult** result) = 0;
    virtual HRESULT DeleteInstanceAsync(const BSTR path, LONG flags, IWbemContext* context,
                                        IWbemObjectSink* sink) = 0;
    virtual HRESULT CreateInstanceEnum(const BSTR className, LONG flags, IWbemContext* context,
                                       IEnumWbemClassObject** instances) = 0;
    virtual HRESULT CreateInstanceEnumAsync(const BSTR className, LONG flags, IWbemContext* context,
                                            IWbemObjectSink* sink) = 0;
    virtual HRESULT ExecQuery(const BSTR language, const BSTR query, LONG flags, IWbemContext* context,
                              IEnumWbemClassObject** instances) = 0;
    virtual HRESULT ExecQueryAsync(const BSTR language, const BSTR query, LONG flags, IWbemContext* context,
                                   IWbemObjectSink* sink) = 0;
    virtual HRESULT ExecNotificationQuery(const BSTR language, const BSTR query, LONG flags, IWbemContext* context,
                                          IEnumWbemClassObject** events) = 0;
    virtual HRESULT ExecNotificationQueryAsync(const BSTR language, const BSTR query, LONG flags,
                                               IWbemContext* context, IWbemObjectSink* sink) = 0;
    virtual HRESULT ExecMethod(const BSTR path, const BSTR method, LONG flags, IWbemContext* context,
                               IWbemClassObject* inParams, IWbemClassObject** outParams,
                               IWbemCallResult** result) = 0;
    virtual HRESULT ExecMethodAsync(const BSTR path, const BSTR method, LONG flags, IWbemContext* context,
                                    IWbemClassObject* inParams, IWbemObjectSink* sink) = 0;

protected:
    ~IWbemServices() = default;
};

struct IWbemLocator : IUnknown
{
    // resource: a namespace of this machine, "\\.\root\..." or "root\...". Credentials, locale and authority
    // must be null: every call runs as the calling process.
    virtual HRESULT ConnectServer(const BSTR resource, const BSTR user, const BSTR password, const BSTR locale,
                                  LONG securityFlags, const BSTR authority, IWbemContext* context,
                                  IWbemServices** services) = 0;

protected:
    ~IWbemLocator() = default;
};

struct IWbemProviderInitSink : IUnknown
{
    virtual HRESULT SetStatus(LONG status, LONG flags) = 0;

protected:
    ~IWbemProviderInitSink() = default;
};

struct IWbemProviderInit : IUnknown
{
    virtual HRESULT Initialize(LPWSTR user, LONG flags, LPWSTR namespaceName, LPWSTR locale, IWbemServices* services,
                               IWbemContext* context, IWbemProviderInitSink* sink) = 0;

protected:
    ~IWbemProviderInit() = default;
};

// The keys of an object path, in the path's order. Integer values are VT_I4 when they fit, else VT_UI4, else the
// digits as VT_BSTR; quoted values are VT_BSTR (with \" and \\ unescaped).
struct IWbemPathKeyList : IUnknown
{
    virtual HRESULT GetCount(ULONG* count) = 0;
    // nameLength: in, the buffer's size in characters; out, the name's length with its terminator
    // (WBEM_E_BUFFER_TOO_SMALL when it does not fit). value and cimType may be null.
    virtual HRESULT GetKey2(ULONG index, ULONG flags, ULONG* nameLength, LPWSTR name, VARIANT* value,
                            ULONG* cimType) = 0;

protected:
    ~IWbemPathKeyList() = default;
};

// An object path: "Class" or "Class.Key=Value,Key=\"Text\"", optionally after "\\.\<namespace>:" or
// "<namespace>:". A malformed path gives WBEM_E_INVALID_PARAMETER.
struct IWbemPath : IUnknown
{
    virtual HRESULT SetText(ULONG mode, LPCWSTR path) = 0;
    // length: in, the buffer's size in characters; out, the name's length with its terminator.
    virtual HRESULT GetClassName(ULONG* length, LPWSTR name) = 0;
    virtual HRESULT GetKeyList(IWbemPathKeyList** keys) = 0;

protected:
    ~IWbemPath() = default;
};
