/*
 * Serves WMI requests for objects, method calls and instance lists, and leaves the class-specific
 * work to GetInstance, ExecuteMethod and EnumerateInstances. WMI first calls Initialize, which
 * stores the namespace that class definitions are later fetched from. Each served request then
 * impersonates its caller, checks the impersonation level, fetches the class definition and hands
 * over to one of those three. The outcome is both returned and sent to the caller's sink as the
 * completion status. Impersonation ends with the scope of the request, whichever way it returns.
 * The other service operations answer that they are not available.
 */
#include "VWmiProvider.h"

#include "Win32/Errors.h"
#include "Win32/Process.h"
#include "Win32/Security.h"
#include "Win32/Synch.h"

#include <functional>
#include <vector>

namespace
{
// The thread impersonates the caller here; a caller that allows less than impersonation is refused.
HRESULT CheckCaller(IWbemObjectSink* sink)
{
    // Starts at the lowest level, so a thread without a token, or a token that cannot be queried,
    // is refused like an anonymous caller.
    SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
    HANDLE token = nullptr;
    // TRUE opens the token with the process's own rights; the impersonated caller might not be
    // allowed to open it.
    if (OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token))
    {
        DWORD size = 0;
        if (!GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level, &size))
            level = SecurityAnonymous;
        CloseHandle(token);
    }
    // The levels are ordered: anonymous, identification, impersonation, delegation. The last two
    // pass.
    if (level >= SecurityImpersonation)
        return WBEM_S_NO_ERROR;
    // The refusal completes the request at the sink, so callers of this function must return
    // without sending a second status.
    sink->SetStatus(WBEM_STATUS_COMPLETE, WBEM_E_ACCESS_DENIED, nullptr, nullptr);
    return WBEM_E_ACCESS_DENIED;
}

// Reverts the impersonation of the call before it returns, whatever way it leaves.
class Impersonation
{
public:
    HRESULT Start()
    {
        const HRESULT result = CoImpersonateClient();
        // Only a successful start is undone later; after a failed one there is nothing to revert.
        m_active = SUCCEEDED(result);
        return result;
    }
    ~Impersonation()
    {
        if (m_active)
            CoRevertToSelf();
    }

private:
    bool m_active = false;
};

void ReleaseAll(WbemInstanceArray& instances)
{
    // The array holds plain pointers, each owning one reference. It is emptied afterwards so that
    // none can be released twice.
    for (size_t i = 0; i < instances.GetCount(); ++i)
        instances[i]->Release();
    instances.RemoveAll();
}
}

VWmiProvider::VWmiProvider() : m_references(0), m_namespace(nullptr)
{
    // The object is born with one reference, which belongs to its creator and must be released by
    // it, unlike the class factory, which starts at zero.
    InterlockedIncrement(&m_references);
}

VWmiProvider::~VWmiProvider()
{
    if (m_namespace != nullptr)
        m_namespace->Release();
}

HRESULT VWmiProvider::QueryInterface(REFIID iid, void** object)
{
    if (object == nullptr)
        return E_POINTER;
    // The object has two COM bases with an IUnknown each. COM compares IUnknown pointers to tell
    // objects apart, so that request must always be answered through the same base.
    if (iid == IID_IUnknown || iid == IID_IWbemServices)
        *object = static_cast<IWbemServices*>(this);
    else if (iid == IID_IWbemProviderInit)
        *object = static_cast<IWbemProviderInit*>(this);
    else
    {
        *object = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

ULONG VWmiProvider::AddRef()
{
    return static_cast<ULONG>(InterlockedIncrement(&m_references));
}

ULONG VWmiProvider::Release()
{
    // The remaining count is copied because the members may not be touched once the object has
    // deleted itself.
    const LONG left = InterlockedDecrement(&m_references);
    if (left == 0)
        delete this;
    return static_cast<ULONG>(left);
}

// From here through ExecMethod, the operations are refused. They leave output pointers and sinks
// untouched, so the return value is the only answer a caller gets.
HRESULT VWmiProvider::OpenNamespace(const BSTR, LONG, IWbemContext*, IWbemServices**, IWbemCallResult**)
{
    return WBEM_E_NOT_AVAILABLE;
}
HRESULT VWmiProvider::CancelAsyncCall(IWbemObjectSink*)
{
    return WBEM_E_NOT_AVAILABLE;
}
HRESULT VWmiProvider::QueryObjectSink(LONG, IWbemObjectSink**)
{
    return WBEM_E_NOT_AVAILABLE;
}
HRESULT VWmiProvider::GetObject(const BSTR, LONG, IWbemContext*, IWbemClassObject**, IWbemCallResult**)
{
    return WBEM_E_NOT_AVAILABLE;
}
HRESULT VWmiProvider::PutClass(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**)
{
    return WBEM_E_NOT_AVAILABLE;
}
HRESULT VWmiProvider::PutClassAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*)
{
    return WBEM_E_NOT_AVAILABLE;
}
HRESULT VWmiProvider::DeleteClass(const BSTR, LONG, IWbemContext*, IWbemCallResult**)
{
    return WBEM_E_NOT_AVAILABLE;
}
HRESULT VWmiProvider::DeleteClassAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*)
{
    return WBEM_E_NOT_AVAILABLE;
}
HRESULT VWmiProvider::CreateClassEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**)
{
    return WBEM_E_NOT_AVAILABLE;
}
HRESULT VWmiProvider::CreateClassEnumAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*)
{
    return WBEM_E_NOT_AVAILABLE;
}
HRESULT VWmiProvider::PutInstance(IWbemClassObject*, LONG, IWbemContext*, IWbemCallResult**)
{
    return WBEM_E_NOT_AVAILABLE;
}
HRESULT VWmiProvider::PutInstanceAsync(IWbemClassObject*, LONG, IWbemContext*, IWbemObjectSink*)
{
    return WBEM_E_NOT_AVAILABLE;
}
HRESULT VWmiProvider::DeleteInstance(const BSTR, LONG, IWbemContext*, IWbemCallResult**)
{
    return WBEM_E_NOT_AVAILABLE;
}
HRESULT VWmiProvider::DeleteInstanceAsync(const BSTR, LONG, IWbemContext*, IWbemObjectSink*)
{
    return WBEM_E_NOT_AVAILABLE;
}
HRESULT VWmiProvider::CreateInstanceEnum(const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**)
{
    return WBEM_E_NOT_AVAILABLE;
}
HRESULT VWmiProvider::ExecQuery(const BSTR, const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**)
{
    return WBEM_E_NOT_AVAILABLE;
}
HRESULT VWmiProvider::ExecQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemObjectSink*)
{
    return WBEM_E_NOT_AVAILABLE;
}
HRESULT VWmiProvider::ExecNotificationQuery(const BSTR, const BSTR, LONG, IWbemContext*, IEnumWbemClassObject**)
{
    return WBEM_E_NOT_AVAILABLE;
}
HRESULT VWmiProvider::ExecNotificationQueryAsync(const BSTR, const BSTR, LONG, IWbemContext*, IWbemObjectSink*)
{
    return WBEM_E_NOT_AVAILABLE;
}
HRESULT VWmiProvider::ExecMethod(const BSTR, const BSTR, LONG, IWbemContext*, IWbemClassObject*, IWbemClassObject**,
                                 IWbemCallResult**)
{
    return WBEM_E_NOT_AVAILABLE;
}

HRESULT VWmiProvider::Initialize(LPWSTR, LONG, LPWSTR, LPWSTR, IWbemServices* services, IWbemContext*,
                                 IWbemProviderInitSink* sink)
{
    // Without a namespace no class definition could be fetched, so initialization fails, and the
    // sink, if given, is told as well.
    if (services == nullptr)
    {
        if (sink != nullptr)
            sink->SetStatus(WBEM_E_INVALID_PARAMETER, 0);
        return WBEM_E_INVALID_PARAMETER;
    }
    // The new reference is taken before the old one is dropped, so a second call with the same
    // pointer cannot release the namespace in between.
    services->AddRef();
    if (m_namespace != nullptr)
        m_namespace->Release();
    m_namespace = services;
    // Success is reported only once the namespace is stored, because requests may follow as soon
    // as WMI hears of it.
    if (sink != nullptr)
        sink->SetStatus(WBEM_S_INITIALIZED, 0);
    return WBEM_S_NO_ERROR;
}

HRESULT VWmiProvider::ClassDefinition(const WCHAR* className, IWbemContext* context, IWbemClassObject** classObject)
{
    // Requests that come before a successful Initialize end here.
    if (m_namespace == nullptr)
        return WBEM_E_FAILED;
    // GetObject expects a BSTR, which carries its length in front of the text, so a plain string
    // must be copied into one. The call waits for its result, so the copy can be freed right after
    // it. On success the caller owns the class object.
    BSTR name = SysAllocString(className);
    const HRESULT result = m_namespace->GetObject(name, 0, context, classObject, nullptr);
    SysFreeString(name);
    return result;
}

HRESULT VWmiProvider::ParsePath(const BSTR objectPath, IWbemPath** path, WCHAR* className)
{
    // The path object may exist even when a later step fails, so the caller must release it
    // whenever it is not null, whatever the result.
    HRESULT result = CoCreateInstance(CLSID_WbemDefPath, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemPath,
                                      reinterpret_cast<void**>(path));
    // Relative paths, which name the class and key without server and namespace, are accepted too.
    if (SUCCEEDED(result))
        result = (*path)->SetText(WBEMPATH_CREATE_ACCEPT_RELATIVE, objectPath);
    // className must have room for 32 characters, terminator included. ServePath's buffer has this
    // same size, and the two must change together.
    ULONG length = 32;
    if (SUCCEEDED(result))
        result = (*path)->GetClassName(&length, className);
    return result;
}

HRESULT VWmiProvider::ServePath(const BSTR objectPath, IWbemContext* context, IWbemObjectSink* sink,
                                const std::function<HRESULT(const WCHAR*, IWbemPath*, IWbemClassObject*)>& handler)
{
    // Without a sink there is nowhere to report to, so only the return value tells of the error.
    if (sink == nullptr)
        return WBEM_E_INVALID_PARAMETER;
    IWbemPath* path = nullptr;
    WCHAR className[32] = {};
    // Declared outside the steps below so that its destructor runs on every return. The path is
    // parsed before impersonation starts; the class lookup and the handler run as the caller.
    Impersonation impersonation;
    HRESULT result = ParsePath(objectPath, &path, className);
    if (SUCCEEDED(result))
        result = impersonation.Start();
    if (SUCCEEDED(result))
    {
        // CheckCaller has already sent the completion status, so this returns at once instead of
        // reaching the one at the end.
        if (const HRESULT refused = CheckCaller(sink); FAILED(refused))
        {
            path->Release();
            return refused;
        }
        IWbemClassObject* classObject = nullptr;
        result = ClassDefinition(className, context, &classObject);
        if (FAILED(result))
        {
            sink->SetStatus(WBEM_STATUS_COMPLETE, result, nullptr, nullptr);
            path->Release();
            return result;
        }
        // The handler only borrows the path and the class object; both are released here after it
        // returns, so it must add a reference to anything it keeps.
        result = handler(className, path, classObject);
        classObject->Release();
    }
    // The path is still null when creating the path object failed.
    if (path != nullptr)
        path->Release();
    // Reached after a failed parse, a failed impersonation or a finished handler, and in each case
    // passes on that step's result.
    sink->SetStatus(WBEM_STATUS_COMPLETE, result, nullptr, nullptr);
    return result;
}

HRESULT VWmiProvider::GetObjectAsync(const BSTR objectPath, LONG, IWbemContext* context, IWbemObjectSink* sink)
{
    // The handler runs before ServePath returns, so it can capture the arguments by reference.
    return ServePath(objectPath, context, sink, [&](const WCHAR* className, IWbemPath* path, IWbemClassObject* classObject) {
        return GetInstance(className, path, classObject, sink);
    });
}

HRESULT VWmiProvider::ExecMethodAsync(const BSTR objectPath, const BSTR methodName, LONG, IWbemContext* context,
                                      IWbemClassObject* inParams, IWbemObjectSink* sink)
{
    return ServePath(objectPath, context, sink, [&](const WCHAR* className, IWbemPath* path, IWbemClassObject* classObject) {
        // The output parameters are an instance of the method's output definition, when it has one.
        IWbemClassObject* outSignature = nullptr;
        // Stays null when the method has no output parameters or their instance cannot be created.
        // ExecuteMethod is called all the same and must be ready for null.
        IWbemClassObject* outParams = nullptr;
        // GetMethod can succeed and still give no output definition, so the pointer is tested as
        // well as the result.
        if (SUCCEEDED(classObject->GetMethod(methodName, 0, nullptr, &outSignature)) && outSignature != nullptr)
        {
            if (FAILED(outSignature->SpawnInstance(0, &outParams)))
                outParams = nullptr;
            outSignature->Release();
        }
        // ExecuteMethod gets the sink to deliver its output; the reference to the output
        // parameters held here is dropped only after it returns.
        const HRESULT result = ExecuteMethod(className, methodName, path, inParams, outParams, sink);
        if (outParams != nullptr)
            outParams->Release();
        return result;
    });
}

HRESULT VWmiProvider::CreateInstanceEnumAsync(const BSTR className, LONG, IWbemContext* context, IWbemObjectSink* sink)
{
    if (sink == nullptr)
        return WBEM_E_INVALID_PARAMETER;
    // WMI passes a class name here and not an object path, so there is nothing to parse. The order
    // is otherwise that of ServePath: impersonate, check the level, fetch the class, do the work.
    Impersonation impersonation;
    HRESULT result = impersonation.Start();
    if (FAILED(result))
    {
        sink->SetStatus(WBEM_STATUS_COMPLETE, result, nullptr, nullptr);
        return result;
    }
    if (const HRESULT refused = CheckCaller(sink); FAILED(refused))
        return refused;
    IWbemClassObject* classObject = nullptr;
    result = ClassDefinition(className, context, &classObject);
    if (FAILED(result))
    {
        sink->SetStatus(WBEM_STATUS_COMPLETE, result, nullptr, nullptr);
        return result;
    }
    WbemInstanceArray instances(3);
    result = EnumerateInstances(className, classObject, instances);
    classObject->Release();
    // A failed enumeration delivers nothing: instances gathered before the error are released and
    // the sink receives only the status.
    if (FAILED(result))
    {
        ReleaseAll(instances);
        sink->SetStatus(WBEM_STATUS_COMPLETE, result, nullptr, nullptr);
        return result;
    }
    // Indicate takes one contiguous array of pointers. This copy adds no references, so the
    // instances must stay alive until the call is over.
    std::vector<IWbemClassObject*> delivered;
    for (size_t i = 0; i < instances.GetCount(); ++i)
        delivered.push_back(instances[i]);
    // An empty result is still indicated, with a count of zero. The sink adds its own references
    // to whatever it keeps, so the array's can be released right after.
    result = sink->Indicate(static_cast<LONG>(delivered.size()), delivered.data());
    ReleaseAll(instances);
    // The completion status comes after the instances and carries the result of delivering them.
    sink->SetStatus(WBEM_STATUS_COMPLETE, result, nullptr, nullptr);
    return result;
}
