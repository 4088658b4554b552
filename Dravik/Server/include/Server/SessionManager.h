#pragma once
// The server's table of live client sessions: one entry per accepted connection, a slot index that a session keeps
// for its life, the per-user connection limit applied at logon, and the end of every session at stop. A moment after
// the last session has ended, the heap's free pages go back to the system (see OnTimer).

#include "Core/VArray.h"
#include "Core/VCriticalSection.h"
#include "Core/VUnknown.h"
#include "IO/VReportMessageParams.h"
#include "IO/VTimerQueue.h"
#include "Win32/Types.h"
#include "Win32/Unknown.h"

#include <atomic>

struct IClientSession;
struct IInternetAddress;
struct ISocket;

class SessionManager : public VUnknown<ITimer>
{
public:
    // limitReason: the disconnect reason sent to a user refused by the per-user limit; the second is not used.
    SessionManager(DWORD limitReason, DWORD unusedReason);
    ~SessionManager() override;

    // A new started session in the first free entry; the table's reference is the only one.
    IClientSession* AddSession(DWORD context, ISocket* socket, IInternetAddress* local, IInternetAddress* remote);
    // True admits the session's user; false has filled the disconnect reason and message.
    bool CheckUserConnectionLimit(DWORD slot, DWORD* reason, VReportMessageParams& message);
    void ReleaseUserCount(DWORD slot);
    void RemoveSession(DWORD slot);
    // Out of descriptors: ends the oldest connection that has not logged on, so that a new one can be served; a
    // logged-on connection is never chosen. False when none is left to end.
    bool EndOldestNotLoggedOn();
    void DisconnectAll();
    // True once no session is left, false when the time ran out first.
    bool WaitUntilEmpty(DWORD seconds);
    // With a reference for the caller.
    bool FindSession(DWORD sessionNumber, IClientSession** session);
    bool GetNextSession(DWORD* index, IClientSession** session);

    // The server stops: the idle timer is cancelled and set no more, so that it holds this object no longer.
    void StopIdleTimer();
    void OnTimer(IUnknown* entry, void* context) override;

    DWORD GetTotalCount() const { return m_total; }
    DWORD GetAuthenticatedCount() const { return m_authenticated; }

private:
    // Every session gone, the table and its counts: the no-sessions event is signalled.
    void SignalWhenEmpty();
    // Sets the idle timer to fire a while from now; the caller holds the lock.
    void ArmIdleTimer();

    VArray<IClientSession*> m_sessions;
    std::atomic<DWORD> m_authenticated;
    std::atomic<DWORD> m_total;
    HANDLE m_noSessions;
    VCriticalSection m_lock;
    DWORD m_limitReason;
    // The session number EndOldestNotLoggedOn ended last: the sessions up to it are on their way out.
    DWORD m_lastEnded = 0;
    // Set when the last session ended, again at each further end before it fires; it then gives back the heap's
    // free pages if no session has begun meanwhile. Connections ending one after another within the delay cost
    // one reset of the timer each, and one walk of the heap after the last. The armed entry holds this object: it
    // is let go when it fires, and at the server's stop.
    IUnknown* m_idleTimer = nullptr;
    bool m_idleTimerStopped = false;
    static constexpr DWORD kIdleSeconds = 1;
};
