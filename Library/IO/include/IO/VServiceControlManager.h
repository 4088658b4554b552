#pragma once
// The service's binding to whoever controls it: the real service manager (systemd on this platform), or the
// console emulator, where an administrator types the manager's commands.

#include "Win32/Service.h"
#include "Win32/Types.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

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
    // until "exit". A console that ends (a terminal that hangs up, a pipe whose writer is gone, the end of input
    // typed) stops the service as "exit" does, and the loop ends with the service stopped. A console that is
    // neither a terminal nor a pipe takes no commands (the null device) or no more (a file read to its end): the
    // loop says so and ends when the service has stopped, which a signal does (the program's handlers call
    // ExitForGood).
    void Run() override;
    void RegisterHandler(LPHANDLER_FUNCTION handler) override;
    void SetHint(DWORD milliseconds) override;
    void SetState(DWORD state) override;
    void SetControlsAccepted(DWORD mask) override;
    DWORD GetState() override;

    // One command line, as typed at the prompt. Commands given from several threads run one at a time.
    void Execute(const WCHAR* line);
    // "exit" where nobody is left to type it again (a signal, a console gone): a start under way is let finish, the
    // service is stopped as "exit" stops it, and its thread is waited for as long as "exit" waits; a service that
    // has not stopped by then is left with a message. Returns with the exit flag set: true when no service thread
    // is left running. The function says why the service stops; of two causes at once (a terminal's hang-up both
    // signals and ends the console, "exit" is typed and a signal follows) the first is told alone.
    bool ExitForGood(const std::function<void()>& announceCause);
    // A service thread was started and has not ended: what it uses must not be taken apart.
    bool ServiceThreadRuns();

private:
    void Exit(int count, WCHAR** words);
    void Start(int count, WCHAR** words);
    void Stop(int count, WCHAR** words);
    void Pause(int count, WCHAR** words);
    void Continue(int count, WCHAR** words);
    void Interrogate(int count, WCHAR** words);
    void Send(int count, WCHAR** words);
    // Returns once a start under way has ended (the service reported a state other than START_PENDING).
    void WaitForTheStart();
    // Pause and continue share their checks.
    void PauseOrContinue(DWORD control);
    void SendControl(DWORD control);

    VService* m_service;
    HANDLE m_serviceThread;
    LPHANDLER_FUNCTION m_handler;
    std::atomic<bool> m_exit;
    // The stop's cause has been told.
    std::atomic<bool> m_causeTold {false};
    // Held while a command runs.
    std::mutex m_commandLock;
    // From "start" until the service reports a state other than START_PENDING; its changes are signalled.
    std::mutex m_startLock;
    std::condition_variable m_startEnded;
    bool m_starting = false;
};
