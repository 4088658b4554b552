#pragma once
// Creates and deletes the service's entry with the service manager: on this platform a systemd unit that runs
// this program with the given arguments, started at boot.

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

private:
    SC_HANDLE m_manager;
    SC_HANDLE m_service;
};
