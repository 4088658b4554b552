#include "IO/ServiceInstaller.h"

#include "Core/VUnicodeString.h"

#include "Win32/File.h"
#include "Win32/Synch.h"

ServiceInstaller::ServiceInstaller() : m_manager(nullptr), m_service(nullptr)
{
}

ServiceInstaller::~ServiceInstaller()
{
    Close();
}

void ServiceInstaller::Close()
{
    if (m_service != nullptr)
        CloseServiceHandle(m_service);
    if (m_manager != nullptr)
        CloseServiceHandle(m_manager);
    m_service = nullptr;
    m_manager = nullptr;
}

bool ServiceInstaller::Install(const WCHAR* serviceName, const WCHAR* displayName, const WCHAR* arguments)
{
    if (m_manager == nullptr)
        m_manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE);
    if (m_manager == nullptr)
        return false;
    WCHAR path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH)
        return false;
    VUnicodeString commandLine(u"\"");
    commandLine += path;
    commandLine += u'"';
    if (arguments != nullptr && *arguments != 0)
    {
        commandLine += u' ';
        commandLine += arguments;
    }
    m_service = CreateServiceW(m_manager, serviceName, displayName, GENERIC_READ, SERVICE_WIN32_OWN_PROCESS,
                               SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, commandLine, nullptr, nullptr, nullptr,
                               nullptr, nullptr);
    return m_service != nullptr;
}

bool ServiceInstaller::Remove(const WCHAR* serviceName)
{
    if (m_manager == nullptr)
        m_manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (m_manager == nullptr)
        return false;
    if (m_service == nullptr)
        m_service = OpenServiceW(m_manager, serviceName, DELETE);
    return m_service != nullptr && DeleteService(m_service) != FALSE;
}

bool ServiceInstaller::Open(const WCHAR* serviceName)
{
    if (m_manager == nullptr)
        m_manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (m_manager == nullptr)
        return false;
    if (m_service == nullptr)
        m_service = OpenServiceW(m_manager, serviceName, SERVICE_ALL_ACCESS);
    return m_service != nullptr;
}

DWORD ServiceInstaller::QueryState(const WCHAR* serviceName)
{
    SERVICE_STATUS status;
    if (!Open(serviceName) || !QueryServiceStatus(m_service, &status))
        return 0;
    return status.dwCurrentState;
}

DWORD ServiceInstaller::WaitStep(DWORD waitHint)
{
    const DWORD step = waitHint / 10;
    return step < 1000 ? 1000 : (step > 10000 ? 10000 : step);
}

bool ServiceInstaller::WaitFor(DWORD goal, SERVICE_STATUS status)
{
    DWORD waitStart = GetTickCount();
    DWORD checkPoint = status.dwCheckPoint;
    while (status.dwCurrentState != goal)
    {
        Sleep(WaitStep(status.dwWaitHint));
        if (!QueryServiceStatus(m_service, &status))
            break;
        if (status.dwCheckPoint > checkPoint)
        {
            waitStart = GetTickCount();
            checkPoint = status.dwCheckPoint;
        }
        else if (status.dwCurrentState != goal && GetTickCount() - waitStart > status.dwWaitHint)
            break;
    }
    return true;
}

bool ServiceInstaller::StartAndWait(const WCHAR* serviceName)
{
    SERVICE_STATUS status;
    if (!Open(serviceName) || !StartServiceW(m_service, 0, nullptr) || !QueryServiceStatus(m_service, &status))
        return false;
    return WaitFor(SERVICE_RUNNING, status);
}

bool ServiceInstaller::StopAndWait(const WCHAR* serviceName)
{
    SERVICE_STATUS status;
    if (!Open(serviceName) || !ControlService(m_service, SERVICE_CONTROL_STOP, &status))
        return false;
    return WaitFor(SERVICE_STOPPED, status);
}
