#pragma once
// The server's table of live client sessions: one entry per accepted connection, a slot index that a session keeps
// for its life, the per-user connection limit applied at logon, and the end of every session at stop. A moment after
// the last session has ended, the heap's free pages go back to the system (see OnTimer).
//
// Connections that have not logged on may hold half of the process's descriptors at most (their share of the
// DescriptorBudget), so that the other half stays for the server itself and for the sessions, programs and files
// of those who have, and a logged-on connection is charged to its account's share there: a flood of connections
// cannot take the descriptors a logon needs. At that limit a new connection ends one of those of the source (an
// IPv4 address, an IPv6 /64) that has the most of them, the new one counted: no single source can hold the room
// others need, whether its connections send nothing or exchange keys. Within it, one that exchanged keys and did
// not ask for the user-authentication service within a few seconds goes first (it paid for nothing: the exchange
// can be sent as fixed bytes), then the one that has come least far, the oldest first, and one logging on last.
// Where that would end one of the new connection's own source that has been answered in its key exchange since,
// or is logging on, it ends instead a connection of any source that has stalled: one silent for a few seconds, one
// that exchanged keys and did not ask for the service within them, one that has neither completed a key exchange
// nor been granted the service, or been granted it and not tried to log on, for longer than a person at a prompt
// takes (30 seconds); failing that, one of another source holding as many that has exchanged keys and not tried
// to log on for a second (clients go on within a round trip), the oldest first; failing that, the one that has
// tried to log on and then sent nothing (no request, no answer to a prompt) for the longest, once that is longer
// than a person at a prompt takes. Only then is the new connection refused: so many sources of one stalled
// connection each cannot hold the room either, and the connections spared are those of people who answer within
// the time, or are in their key exchange. One that has been sent the server's reply of its key exchange and owes
// only its NEWKEYS may be a person's, deciding whether to trust the host key: even where its own source has the
// most it goes only after the stalled connections of every source and the silent ones logging on. The log tells
// of the limit when it is first reached, of each connection ended and why it was that one, and once a minute of
// the connections ended and refused. The time a connection has to log on is the setting "Authentication Timeout".

#include "Server/ConnectionSource.h"

#include "Core/VArray.h"
#include "Core/VCriticalSection.h"
#include "Core/VUnknown.h"
#include "IO/VReportMessageParams.h"
#include "IO/VTimerQueue.h"
#include "Win32/Types.h"
#include "Win32/Unknown.h"

#include <atomic>
#include <string>
#include <vector>

struct IClientSession;
struct IInternetAddress;
struct ISocket;
struct IUser;

class SessionManager : public VUnknown<ITimer>
{
public:
    // limitReason: the disconnect reason sent to a user refused by the per-user limit; the second is not used.
    SessionManager(DWORD limitReason, DWORD unusedReason);
    ~SessionManager() override;

    // A new started session in the first free entry; the table's reference is the only one. Null when the
    // connection is refused (see above); the caller closes its socket.
    IClientSession* AddSession(DWORD context, ISocket* socket, IInternetAddress* local, IInternetAddress* remote);
    // True admits the session's user; false has filled the disconnect reason and message.
    bool CheckUserConnectionLimit(DWORD slot, DWORD* reason, VReportMessageParams& message);
    void ReleaseUserCount(DWORD slot);
    void RemoveSession(DWORD slot);
    void DisconnectAll();
    // True once no session is left, false when the time ran out first.
    bool WaitUntilEmpty(DWORD seconds);
    // With a reference for the caller.
    bool FindSession(DWORD sessionNumber, IClientSession** session);
    bool GetNextSession(DWORD* index, IClientSession** session);

    // The server stops: the idle and report timers are cancelled and set no more, so that they hold this object
    // no longer.
    void StopTimers();
    void OnTimer(IUnknown* entry, void* context) override;

    DWORD GetTotalCount() const { return m_total; }
    DWORD GetAuthenticatedCount() const { return m_authenticated; }

private:
    // Every session gone, the table and its counts: the no-sessions event is signalled.
    void SignalWhenEmpty();
    // Sets the idle timer to fire a while from now; the caller holds the lock.
    void ArmIdleTimer();
    // The most connections that may be logging on at once, from the descriptor limit in force.
    static DWORD LoggingOnLimit(unsigned long openFileLimit);
    // At the limit: the session to end for a new connection from the source (a reference for the caller, its entry
    // marked and its reason noted), or null when the new connection is to be refused. The caller holds the lock.
    IClientSession* MakeRoomForNewConnection(const ConnectionSource& arriving);
    // Counts an ended or refused connection; the first after a quiet minute is told at once. The caller holds
    // the lock.
    void CountTurnedAway(bool ended, DWORD limit, unsigned long openFileLimit);
    // The report timer fired: logs the counts of the last minute, or stops the reports after a quiet one. The
    // caller holds the lock.
    void ReportTurnedAway();
    // The session's user passed the per-user limit: its connection is charged to the account's share of
    // descriptors (DescriptorBudget), and counted, or refused with the reason and message filled. Releases user.
    // The caller holds the lock.
    bool AdmitLoggedOn(DWORD slot, IClientSession* session, IUser* user, DWORD* reason, VReportMessageParams& message);
    // The session's user passed the per-user limit. The caller holds the lock.
    void CountLoggedOn(DWORD slot, IUser* user);

    VArray<IClientSession*> m_sessions;
    // Beside each entry of the table: whether its session has logged on (passed the per-user limit), or was
    // ended to make room and is on its way out, where it comes from, and the account its connection is charged to
    // once logged on.
    struct SlotState
    {
        bool loggedOn = false;
        bool ending = false;
        ConnectionSource source;
        std::u16string account;
    };
    std::vector<SlotState> m_slots;
    // The sessions in the table that have neither logged on nor been ended to make room.
    DWORD m_loggingOn = 0;
    std::atomic<DWORD> m_authenticated;
    std::atomic<DWORD> m_total;
    HANDLE m_noSessions;
    VCriticalSection m_lock;
    DWORD m_limitReason;
    // Connections ended and refused at the limit since the last report, and the report timer: armed at the first
    // of them after a quiet minute, it fires once a minute while there are any to tell of. The armed entry holds
    // this object.
    DWORD m_ended = 0;
    DWORD m_refused = 0;
    DWORD m_reportedLimit = 0;
    IUnknown* m_reportTimer = nullptr;
    static constexpr DWORD kReportSeconds = 60;
    // Set when the last session ended, again at each further end before it fires; it then gives back the heap's
    // free pages if no session has begun meanwhile. Connections ending one after another within the delay cost
    // one reset of the timer each, and one walk of the heap after the last. The armed entry holds this object: it
    // is let go when it fires, and at the server's stop.
    IUnknown* m_idleTimer = nullptr;
    bool m_timersStopped = false;
    static constexpr DWORD kIdleSeconds = 1;
    // Longer than a client takes from its exchange of keys to its first attempt, a round trip on a loaded machine.
    static constexpr ULONGLONG kGoneOnMilliseconds = 1000;
};
