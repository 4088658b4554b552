#pragma once
// Services on systemd.
//
// The dispatcher runs the service in the foreground, as a systemd unit of Type=notify runs it: ServiceMain on a
// thread of its own, the control handler on the dispatcher's thread. SIGTERM (and SIGINT) sends
// SERVICE_CONTROL_STOP, a second one SERVICE_CONTROL_SHUTDOWN, SIGHUP SERVICE_CONTROL_INTERROGATE; each only when
// the service accepts it (interrogation always). Status reports reach systemd through $NOTIFY_SOCKET when it is
// set: RUNNING as READY=1, STOP_PENDING as STOPPING=1, a pending state's wait hint as EXTEND_TIMEOUT_USEC, every
// state as STATUS=. The dispatcher returns once the service has reported SERVICE_STOPPED and ServiceMain has
// returned.
//
// The service manager is the unit folder ($DRAVIK_SYSTEMD_UNIT_DIR, else /etc/systemd/system) and systemctl
// ($DRAVIK_SYSTEMCTL names the program; set but empty, none is run). CreateServiceW writes "<name>.service" with
// the command line as ExecStart and, for an automatic start, enables it; DeleteService disables and removes it.

#include "Win32/Synch.h"
#include "Win32/Types.h"

using SC_HANDLE = struct SC_HANDLE__*;
using SERVICE_STATUS_HANDLE = struct SERVICE_STATUS_HANDLE__*;

#define SERVICE_KERNEL_DRIVER 0x00000001u
#define SERVICE_WIN32_OWN_PROCESS 0x00000010u
#define SERVICE_WIN32_SHARE_PROCESS 0x00000020u
#define SERVICE_INTERACTIVE_PROCESS 0x00000100u

#define SERVICE_BOOT_START 0x00000000u
#define SERVICE_SYSTEM_START 0x00000001u
#define SERVICE_AUTO_START 0x00000002u
#define SERVICE_DEMAND_START 0x00000003u
#define SERVICE_DISABLED 0x00000004u

#define SERVICE_ERROR_IGNORE 0x00000000u
#define SERVICE_ERROR_NORMAL 0x00000001u

#define SERVICE_STOPPED 0x00000001u
#define SERVICE_START_PENDING 0x00000002u
#define SERVICE_STOP_PENDING 0x00000003u
#define SERVICE_RUNNING 0x00000004u
#define SERVICE_CONTINUE_PENDING 0x00000005u
#define SERVICE_PAUSE_PENDING 0x00000006u
#define SERVICE_PAUSED 0x00000007u

#define SERVICE_ACCEPT_STOP 0x00000001u
#define SERVICE_ACCEPT_PAUSE_CONTINUE 0x00000002u
#define SERVICE_ACCEPT_SHUTDOWN 0x00000004u

#define SERVICE_CONTROL_STOP 0x00000001u
#define SERVICE_CONTROL_PAUSE 0x00000002u
#define SERVICE_CONTROL_CONTINUE 0x00000003u
#define SERVICE_CONTROL_INTERROGATE 0x00000004u
#define SERVICE_CONTROL_SHUTDOWN 0x00000005u

#define SC_MANAGER_CONNECT 0x0001u
#define SC_MANAGER_CREATE_SERVICE 0x0002u
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004u
#define SC_MANAGER_ALL_ACCESS 0xF003Fu

#define SERVICE_QUERY_CONFIG 0x0001u
#define SERVICE_CHANGE_CONFIG 0x0002u
#define SERVICE_QUERY_STATUS 0x0004u
#define SERVICE_START 0x0010u
#define SERVICE_STOP 0x0020u
#define SERVICE_ALL_ACCESS 0xF01FFu
#ifndef DELETE
#define DELETE 0x00010000u
#endif
#ifndef GENERIC_READ
#define GENERIC_READ 0x80000000u
#endif

struct SERVICE_STATUS
{
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

using LPSERVICE_MAIN_FUNCTIONW = void (*)(DWORD argc, LPWSTR* argv);
using LPHANDLER_FUNCTION = void (*)(DWORD control);

struct SERVICE_TABLE_ENTRYW
{
    LPWSTR lpServiceName;
    LPSERVICE_MAIN_FUNCTIONW lpServiceProc;
};

// Runs the table's first service (this platform has one service per process).
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceTable);
// Only from the service of a running dispatcher; other names fail with ERROR_SERVICE_DOES_NOT_EXIST.
SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR serviceName, LPHANDLER_FUNCTION handler);
BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS status);

// Only the local machine. Asking to create services without the right to write the unit folder fails with
// ERROR_ACCESS_DENIED.
SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess);
// The service name becomes the unit's name ([A-Za-z0-9_.@-] only, else ERROR_INVALID_NAME); the display name its
// Description. The command line is split by the Windows rules, and its program must be an absolute Linux path.
// The account is LocalSystem (none given, or "LocalSystem": root) or ".\name" for a local account; the password
// is never needed. An existing unit fails with ERROR_SERVICE_EXISTS; a failed enable removes the unit again and
// fails with ERROR_INSTALL_FAILURE. Load-order group, tag and dependencies are not supported and must be null.
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                         LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies, LPCWSTR serviceStartName,
                         LPCWSTR password);
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess);
BOOL DeleteService(SC_HANDLE service);

struct QUERY_SERVICE_CONFIGW
{
    DWORD dwServiceType;
    DWORD dwStartType;
    DWORD dwErrorControl;
    LPWSTR lpBinaryPathName;
    LPWSTR lpLoadOrderGroup;
    DWORD dwTagId;
    LPWSTR lpDependencies;
    LPWSTR lpServiceStartName;
    LPWSTR lpDisplayName;
};
using LPQUERY_SERVICE_CONFIGW = QUERY_SERVICE_CONFIGW*;

// Read from the unit file: the start name is "LocalSystem" when the unit has no User= (or root), else ".\" and
// the account; the display name is the Description; the command line is ExecStart's words, each in quotes when
// it holds a blank or a quote. An enabled unit (linked into multi-user.target.wants) starts automatically, any
// other on demand. The strings follow the record in the caller's buffer; a short buffer fails with
// ERROR_INSUFFICIENT_BUFFER and bytesNeeded set. The handle needs SERVICE_QUERY_CONFIG.
BOOL QueryServiceConfigW(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW serviceConfig, DWORD bufferSize,
                         LPDWORD bytesNeeded);
BOOL CloseServiceHandle(SC_HANDLE handle);
// From "systemctl show": ActiveState active or reloading is RUNNING, activating START_PENDING, deactivating
// STOP_PENDING, anything else STOPPED; a pending state's wait hint is the unit's start or stop time-out
// (0 for infinity). The checkpoint stays 0. Without a systemctl to ask, fails with ERROR_SERVICE_REQUEST_TIMEOUT.
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status);
// "systemctl start --no-block": returns once the start was queued; the arguments are not passed on (the unit's
// command line is fixed). A unit that is not stopped fails with ERROR_SERVICE_ALREADY_RUNNING.
BOOL StartServiceW(SC_HANDLE service, DWORD argc, LPCWSTR* argv);
// SERVICE_CONTROL_STOP ("systemctl stop --no-block") and SERVICE_CONTROL_INTERROGATE; the status after the
// request. Stopping a stopped unit fails with ERROR_SERVICE_NOT_ACTIVE, other controls with
// ERROR_INVALID_SERVICE_CONTROL.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status);
