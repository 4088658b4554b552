#pragma once
// The provider of the class Session: the sessions of every running server, read over their control pipes, and
// their disconnection. Every failure is written to the event log before it is returned.

#include "VWmiProvider.h"

#include "IO/VEventLogDestination.h"

#include <string>

class ReplyReader;

class WmiProvider : public VWmiProvider
{
public:
    WmiProvider();
    ~WmiProvider() override;

    HRESULT GetInstance(const WCHAR* className, IWbemPath* path, IWbemClassObject* classObject,
                        IWbemObjectSink* sink) override;
    HRESULT ExecuteMethod(const WCHAR* className, const WCHAR* methodName, IWbemPath* path, IWbemClassObject* inParams,
                          IWbemClassObject* outParams, IWbemObjectSink* sink) override;
    HRESULT EnumerateInstances(const WCHAR* className, IWbemClassObject* classObject,
                               WbemInstanceArray& instances) override;

private:
    // Logs the failure under the message naming the operation, with the result's text; returns the result.
    HRESULT LogFailure(DWORD messageId, HRESULT result);
    // The path's two keys, ServiceName and ID; WBEM_E_INVALID_OBJECT_PATH for anything else (logged).
    HRESULT ReadKeys(IWbemPath* path, DWORD logId, VUnicodeString& serviceName, ULONG& id);
    // Turns a session list reply, read past its type byte, into instances.
    HRESULT ReadSessionList(ReplyReader& reply, IWbemClassObject* classObject, WbemInstanceArray& instances);

    VEventLogDestination m_eventLog;
};
