#pragma once
// Creates and deletes the service's entry with the service manager (on this platform a systemd unit that runs
// this program with the given arguments, started at boot), and starts and stops a service, waiting for it.

#include "Win32/Service.h"
#include "Win32/Types.h"

class ServiceInstaller
{
public:
    ServiceInstaller();
    ~ServiceInstaller();
    ServiceInstaller(const ServiceInstaller&) = delete;
    ServiceInstaller& operator=(const ServiceInstaller&) = delete;

    // The command line is this program's path in double quotes, then the arguments when given. False with the
    // system error left for the caller.
    bool Install(const WCHAR* serviceName, const WCHAR* displayName, const WCHAR* arguments);
    bool Remove(const WCHAR* serviceName);
    void Close();

    // Opens the manager and the service with all access unless they are open.
    bool Open(const WCHAR* serviceName);
    // The service's state (SERVICE_STOPPED .. SERVICE_PAUSED), or 0 when it cannot be opened or queried.
    DWORD QueryState(const WCHAR* serviceName);
    // Start or stop, then wait while the service makes progress towards the goal; true once the request was
    // accepted, whether or not the goal was reached.
    bool StartAndWait(const WCHAR* serviceName);
    bool StopAndWait(const WCHAR* serviceName);
    // How long one wait between two status queries lasts for a wait hint: a tenth of it, from 1 to 10 seconds.
    static DWORD WaitStep(DWORD waitHint);

private:
    bool WaitFor(DWORD goal, SERVICE_STATUS status);

    SC_HANDLE m_manager;
    SC_HANDLE m_service;
};
