#pragma once
// The service's binding to whoever controls it: the real service manager (systemd on this platform), or the
// console emulator, where an administrator types the manager's commands.

#include "Win32/Service.h"
#include "Win32/Types.h"

class VService;

class VServiceControlManagerInterface
{
public:
    // Own process, START_PENDING, no controls, checkpoint 1, wait hint 5000 ms.
    VServiceControlManagerInterface();
    virtual ~VServiceControlManagerInterface();
    VServiceControlManagerInterface(const VServiceControlManagerInterface&) = delete;
    VServiceControlManagerInterface& operator=(const VServiceControlManagerInterface&) = delete;

    virtual void Run() = 0;
    virtual void RegisterHandler(LPHANDLER_FUNCTION handler) = 0;
    virtual void SetHint(DWORD milliseconds) = 0;
    virtual void SetState(DWORD state) = 0;
    virtual void SetControlsAccepted(DWORD mask) = 0;
    virtual DWORD GetState() = 0;

protected:
    // The checkpoint rule: 0 for STOPPED, RUNNING and PAUSED, one more for a pending state; then the state.
    void ApplyState(DWORD state);

    SERVICE_STATUS m_status;
};

class VServiceControlManager : public VServiceControlManagerInterface
{
public:
    explicit VServiceControlManager(VService* service);

    // Returns when the service has stopped, or at once when the dispatcher cannot start (routed).
    void Run() override;
    void RegisterHandler(LPHANDLER_FUNCTION handler) override;
    void SetHint(DWORD milliseconds) override;
    void SetState(DWORD state) override;
    void SetControlsAccepted(DWORD mask) override;
    DWORD GetState() override;

private:
    void Report(const WCHAR* operation);

    VService* m_service;
    SERVICE_STATUS_HANDLE m_statusHandle;
};

class VServiceControlManagerEmulator : public VServiceControlManagerInterface
{
public:
    explicit VServiceControlManagerEmulator(VService* service);
    ~VServiceControlManagerEmulator() override;

    // The command loop: reads lines at the emulator destination's prompt (the router's first destination)
    // until "exit", or until the console can no longer be read.
    void Run() override;
    void RegisterHandler(LPHANDLER_FUNCTION handler) override;
    void SetHint(DWORD milliseconds) override;
    void SetState(DWORD state) override;
    void SetControlsAccepted(DWORD mask) override;
    DWORD GetState() override;

    // One command line, as typed at the prompt.
    void Execute(const WCHAR* line);

private:
    void Exit(int count, WCHAR** words);
    void Start(int count, WCHAR** words);
    void Stop(int count, WCHAR** words);
    void Pause(int count, WCHAR** words);
    void Continue(int count, WCHAR** words);
    void Interrogate(int count, WCHAR** words);
    void Send(int count, WCHAR** words);
    // Pause and continue share their checks.
    void PauseOrContinue(DWORD control);
    void SendControl(DWORD control);

    VService* m_service;
    HANDLE m_serviceThread;
    LPHANDLER_FUNCTION m_handler;
    bool m_exit;
};
