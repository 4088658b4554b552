#include "IO/VService.h"

#include "IO/VReportMessageParams.h"
#include "IO/VReportMessageRouter.h"
#include "IO/VServiceControlManager.h"
#include "ServiceControlMessages.h"

VService* VService::s_service = nullptr;

VService::VService(const WCHAR* serviceName) : m_name(serviceName), m_manager(nullptr)
{
    s_service = this;
}

VService::~VService()
{
    if (s_service == this)
        s_service = nullptr;
}

const WCHAR* VService::GetServiceName() const
{
    return m_name;
}

bool VService::LastStartFailed() const
{
    return m_lastStartFailed;
}

void VService::SetManager(VServiceControlManagerInterface* manager)
{
    m_manager = manager;
}

VServiceControlManagerInterface* VService::GetManager() const
{
    return m_manager;
}

void VService::ServiceMain(DWORD, LPWSTR*)
{
    VService* service = s_service;
    VServiceControlManagerInterface* manager = service->m_manager;
    {
        // Controls left from an earlier run of the service do not reach this one.
        std::lock_guard<std::mutex> lock(service->m_controlsLock);
        service->m_pendingControl = 0;
    }
    manager->RegisterHandler(&VService::ControlHandler);
    manager->SetState(SERVICE_START_PENDING);
    manager->SetControlsAccepted(0);
    const bool started = service->Start();
    service->m_lastStartFailed = !started;
    if (!started)
    {
        manager->SetState(SERVICE_STOPPED);
        return;
    }
    manager->SetState(SERVICE_RUNNING);
    for (bool stopped = false; !stopped;)
    {
        DWORD control;
        {
            std::unique_lock<std::mutex> lock(service->m_controlsLock);
            service->m_controlArrived.wait(lock, [service] { return service->m_pendingControl != 0; });
            control = service->m_pendingControl;
            service->m_pendingControl = 0;
        }
        stopped = service->HandleControl(control);
    }
    manager->SetState(SERVICE_STOPPED);
}

void VService::ControlHandler(DWORD control)
{
    VService* service = s_service;
    if (service == nullptr)
        return;
    if (control == SERVICE_CONTROL_INTERROGATE)
    {
        service->m_manager->SetState(service->m_manager->GetState());
        return;
    }
    DWORD replaced = 0;
    {
        std::lock_guard<std::mutex> lock(service->m_controlsLock);
        replaced = service->m_pendingControl;
        service->m_pendingControl = control;
        service->m_controlArrived.notify_one();
    }
    if (replaced != 0)
    {
        VReportMessageParams message(QMX_W_SERVICE_CONTROL_REPLACED);
        message.AddFormatted(u"%1!u!", replaced);
        message.AddFormatted(u"%1!u!", control);
        RouteReportMessageCopy(1, &message);
    }
}
