#include "IO/ServiceInstaller.h"

#include "Core/VUnicodeString.h"

#include "Win32/File.h"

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
