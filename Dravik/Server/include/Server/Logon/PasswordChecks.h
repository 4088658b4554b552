#pragma once
// The checks of system passwords, for every method that asks for one ("password" and its change of password,
// keyboard-interactive's system password). A check costs its hashes and a worker thread while it runs, and PAM asks
// for a pause after a wrong one. The pause is kept for the connection, not for a thread: the failure is answered by
// a timer when it has passed, and no thread waits meanwhile. The checks of one source (an IPv4 address, an IPv6
// /64) run at most kPasswordChecksPerSource at a time, the others waiting in order without a thread, so that a
// source's many wrong passwords queue behind each other and the logons of every other source pass them on the
// worker pool, whichever method they came by.

#include "Win32/Logon.h"
#include "Win32/Types.h"

#include <functional>

struct IAuthenticationService;
struct IClientSession;

// One at a time still checks some ten passwords a second for each source, more than its people type.
constexpr DWORD kPasswordChecksPerSource = 1;

// Runs the check in the turn of the service's connection's source: at once on this thread when the source has a
// place free, else on the worker pool when one ends. The check runs with the delay in scope, so that PAM's pauses
// are noted in it rather than slept (see Platform::LogonFailureDelay); the check answers the connection, a failure
// through AnswerAfterFailureDelay. A connection gone while its check waited for its turn is not checked: the
// check is dropped, and what it holds let go, without running.
void RunPasswordCheck(IAuthenticationService* service, std::function<void(Platform::LogonFailureDelay& delay)> check);

// The same for a check that comes after authentication (su in a channel): in the turn of the session's source. The
// check itself decides whether what asked for it is still there when its turn comes.
void RunPasswordCheck(IClientSession* session, std::function<void(Platform::LogonFailureDelay& delay)> check);

// Runs the answer on the worker pool once the pauses PAM asked for in the delay have passed, holding no thread
// meanwhile; at once when PAM asked for none or the server stops.
void AnswerAfterFailureDelay(Platform::LogonFailureDelay& delay, std::function<void()> answer);
