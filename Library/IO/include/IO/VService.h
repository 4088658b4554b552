#pragma once
// The service object of a service program: its name, the entry that the service-control binding runs, and the
// control handler that the binding calls. A program has one; the server derives its own from it.

#include "Core/VUnicodeString.h"

#include "Win32/Service.h"
#include "Win32/Types.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

class VServiceControlManagerInterface;

class VService
{
public:
    explicit VService(const WCHAR* serviceName);
    virtual ~VService();
    VService(const VService&) = delete;
    VService& operator=(const VService&) = delete;

    const WCHAR* GetServiceName() const;
    void SetManager(VServiceControlManagerInterface* manager);
    VServiceControlManagerInterface* GetManager() const;

    // The service's entry, on a thread of its own: registers the control handler, reports START_PENDING with no
    // controls accepted, runs Start, reports RUNNING (or STOPPED when Start failed) and then handles the
    // pending control until one has stopped the service, which it reports. Returns when the service has stopped.
    static void ServiceMain(DWORD argc, LPWSTR* argv);
    // INTERROGATE reports the current state again at once; any other code becomes the one pending control, handled
    // on the service's own thread. A code still pending is replaced by the later one (a stop that a shutdown
    // follows carries out the shutdown), with a warning that says so.
    static void ControlHandler(DWORD control);
    // The service's last start failed (it reported STOPPED without having run); false before the first.
    bool LastStartFailed() const;

protected:
    // Starts the service, on the service's thread; sets the controls it accepts. False: it did not start.
    virtual bool Start() = 0;
    // One stored control, on the service's thread. True once the service has stopped.
    virtual bool HandleControl(DWORD control) = 0;

private:
    static VService* s_service;

    VUnicodeString m_name;
    VServiceControlManagerInterface* m_manager;
    std::mutex m_controlsLock;
    std::condition_variable m_controlArrived;
    // 0 when none is waiting.
    DWORD m_pendingControl = 0;
    std::atomic<bool> m_lastStartFailed {false};
};
