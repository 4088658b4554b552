#include "Server/SessionManager.h"

#include "ClientSession.h"
#include "ServerLog.h"
#include "ServerMessages.h"

#include "Server/DescriptorBudget.h"
#include "Server/IClientSession.h"
#include "Server/IDravik.h"
#include "Server/Logon/IUser.h"

#include "Config/CorvaneConfig.h"
#include "Core/VSynchLock.h"
#include "Win32/Security.h"
#include "Win32/Synch.h"
#include "Win32/SystemInfo.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

namespace
{
bool IsCountedUser(IClientSession* session, PSID sid)
{
    IUser* user = nullptr;
    if (!session->GetUser(&user) || user == nullptr)
        return false;
    PSID other = user->IsConnectionCounted() ? user->GetTokenUserSid() : nullptr;
    const bool same = other != nullptr && EqualSid(other, sid);
    user->Release();
    return same;
}
}

SessionManager::SessionManager(DWORD limitReason, DWORD)
    : m_authenticated(0), m_total(0), m_noSessions(CreateEventW(nullptr, TRUE, TRUE, nullptr)),
      m_limitReason(limitReason)
{
}

SessionManager::~SessionManager()
{
    CloseHandle(m_noSessions);
}

IClientSession* SessionManager::AddSession(DWORD context, ISocket* socket, IInternetAddress* local,
                                           IInternetAddress* remote)
{
    IClientSession* ended = nullptr;
    IClientSession* session = nullptr;
    {
        VSynchLock guard(&m_lock);
        const unsigned long openFileLimit = Platform::GetOpenHandleLimit();
        const DWORD limit = LoggingOnLimit(openFileLimit);
        if (m_loggingOn >= limit)
        {
            ended = MakeRoomForNewConnection(SourceOf(remote));
            CountTurnedAway(ended != nullptr, limit, openFileLimit);
            if (ended == nullptr)
                return nullptr;
        }
        ResetEvent(m_noSessions);
        std::size_t slot = 0;
        while (slot < m_sessions.GetCount() && m_sessions.GetAt(slot) != nullptr)
            ++slot;
        if (slot == m_sessions.GetCount())
        {
            m_sessions.Add(nullptr);
            m_slots.emplace_back();
        }
        session = CreateClientSession(static_cast<DWORD>(slot));
        if (session == nullptr)
            SignalWhenEmpty();
        else
        {
            m_sessions.GetAt(slot) = session;
            m_slots[slot] = SlotState {};
            m_slots[slot].source = SourceOf(remote);
            ++m_loggingOn;
            session->Start(context, socket, local, remote);
            ++m_total;
        }
    }
    // Ended outside the lock: the session's end takes its own lock and comes back here to leave the table.
    if (ended != nullptr)
    {
        static_cast<ClientSession*>(ended)->EndToMakeRoom();
        ended->Release();
    }
    return session;
}

DWORD SessionManager::LoggingOnLimit(unsigned long openFileLimit)
{
    // A connection that has not logged on holds one descriptor, its socket.
    const unsigned long share = DescriptorBudget::SharesOf(openFileLimit).loggingOn;
    return static_cast<DWORD>(std::min<unsigned long>(share, 0x7FFFFFFF));
}

namespace
{
// Which of two connections of a source goes first: one that stalled where no client waits, then the one that has
// come least far, the oldest first; one that has tried to log on last, the one silent for longer than a person
// takes at a prompt before the others.
int EndingOrder(ClientSession::Stage stage)
{
    switch (stage)
    {
    case ClientSession::Stage::Stalled:
    case ClientSession::Stage::IdleAtService:
        return 0;
    case ClientSession::Stage::Silent:
        return 1;
    case ClientSession::Stage::Identified:
        return 2;
    case ClientSession::Stage::AtHostKey:
        return 3;
    case ClientSession::Stage::KeysExchanged:
        return 4;
    case ClientSession::Stage::AtService:
        return 5;
    case ClientSession::Stage::SilentLoggingOn:
        return 6;
    default:
        return 7;
    }
}

bool HasTried(ClientSession::Stage stage)
{
    return stage == ClientSession::Stage::LoggingOn || stage == ClientSession::Stage::SilentLoggingOn;
}
}

IClientSession* SessionManager::MakeRoomForNewConnection(const ConnectionSource& arriving)
{
    // The connections logging on are shared between their sources: the one ended is of the source that has the
    // most of them, the new connection counted with its own, so that no source can hold the room that others
    // need, however many connections it makes or however far it takes them. Within its own source the new
    // connection goes after those that have not completed a key exchange (the newest gets the most time, as a
    // flood from its address need not lock its people out) and before those that have exchanged keys since.
    // Rather than be refused, it ends a connection of any source that has stalled (of the source with the most
    // first), failing that one of another source that has exchanged keys and not yet tried to log on for
    // kGoneOnMilliseconds, the oldest first, if that source holds as many connections that have not tried as its
    // own, and failing that the one that has tried to log on and has sent nothing since for the longest, once that
    // is kPersonSeconds: many sources of one connection each cannot hold the room, and only people who are in their
    // key exchange, or who have tried to log on and answer within the time a person takes at a prompt, are spared.
    // (A client asks for the service with its last message of the key exchange and tries a method one round trip
    // after: a person waits there only for a client that asks for a name then.) One that has been sent the server's
    // reply of its key exchange and owes only its NEWKEYS may be a person's, deciding whether to trust the host
    // key: it goes after the stalled connections of every source and the silent ones logging on, even where its
    // own source has the most. Those still in the connection filters are not ended (their transport has not
    // started) and count for no source.
    struct Candidate
    {
        std::size_t slot;
        ClientSession::Stage stage;
        bool stalled;
        ULONGLONG stageMilliseconds;
        ULONGLONG silentMilliseconds;
    };
    std::vector<Candidate> candidates;
    candidates.reserve(m_loggingOn);
    std::unordered_map<ConnectionSource, DWORD, ConnectionSourceHash> held;
    std::unordered_map<ConnectionSource, DWORD, ConnectionSourceHash> notTried;
    held[arriving] = 1;
    notTried[arriving] = 1;
    const ULONGLONG now = GetTickCount64();
    for (std::size_t i = 0; i < m_sessions.GetCount(); ++i)
    {
        IClientSession* session = m_sessions.GetAt(i);
        if (session == nullptr || m_slots[i].loggedOn || m_slots[i].ending)
            continue;
        const auto* client = static_cast<ClientSession*>(session);
        const ClientSession::Stage stage = client->GetStage(now);
        if (stage == ClientSession::Stage::Admission)
            continue;
        candidates.push_back({i, stage, client->IsStalled(stage, now), client->GetStageMilliseconds(now),
                              client->GetSilentMilliseconds(now)});
        ++held[m_slots[i].source];
        if (!HasTried(stage))
            ++notTried[m_slots[i].source];
    }
    DWORD most = 0;
    for (const auto& [source, count] : held)
        most = std::max(most, count);
    const auto older = [this](const Candidate& one, const Candidate& other) {
        return m_sessions.GetAt(one.slot)->GetSessionId() < m_sessions.GetAt(other.slot)->GetSessionId();
    };
    // Whether one goes before the other: by its source's count, then as EndingOrder has it, the oldest first.
    const auto before = [&](const Candidate& one, const Candidate& other) {
        const DWORD oneHeld = held[m_slots[one.slot].source];
        const DWORD otherHeld = held[m_slots[other.slot].source];
        if (oneHeld != otherHeld)
            return oneHeld > otherHeld;
        const int order = EndingOrder(one.stage);
        const int otherOrder = EndingOrder(other.stage);
        return order != otherOrder ? order < otherOrder : older(one, other);
    };
    const Candidate* chosen = nullptr;
    for (const Candidate& candidate : candidates)
        if (held[m_slots[candidate.slot].source] == most && (chosen == nullptr || before(candidate, *chosen)))
            chosen = &candidate;
    if (chosen == nullptr ||
        (EndingOrder(chosen->stage) > EndingOrder(ClientSession::Stage::Identified) &&
         (held[arriving] == most || chosen->stage == ClientSession::Stage::AtHostKey)))
    {
        // Ended if nothing else may be: the one at the host key of a source that has more than the new one's.
        const Candidate* fallback = held[arriving] == most ? nullptr : chosen;
        chosen = nullptr;
        for (const Candidate& candidate : candidates)
            if (candidate.stalled && (chosen == nullptr || before(candidate, *chosen)))
                chosen = &candidate;
        if (chosen == nullptr && fallback == nullptr)
            for (const Candidate& candidate : candidates)
                if (const ConnectionSource& source = m_slots[candidate.slot].source;
                    (candidate.stage == ClientSession::Stage::KeysExchanged ||
                     candidate.stage == ClientSession::Stage::AtService) &&
                    candidate.stageMilliseconds >= kGoneOnMilliseconds && !(source == arriving) &&
                    notTried[source] >= notTried[arriving] && (chosen == nullptr || older(candidate, *chosen)))
                    chosen = &candidate;
        if (chosen == nullptr)
            for (const Candidate& candidate : candidates)
                if (candidate.stage == ClientSession::Stage::SilentLoggingOn &&
                    (chosen == nullptr || candidate.silentMilliseconds > chosen->silentMilliseconds))
                    chosen = &candidate;
        if (chosen == nullptr)
            chosen = fallback;
    }
    if (chosen == nullptr)
        return nullptr;
    IClientSession* session = m_sessions.GetAt(chosen->slot);
    const DWORD sourceHeld = held[m_slots[chosen->slot].source];
    static_cast<ClientSession*>(session)->NoteRoomReason(SourceText(m_slots[chosen->slot].source), sourceHeld,
                                                         sourceHeld == most, chosen->stage);
    m_slots[chosen->slot].ending = true;
    --m_loggingOn;
    session->AddRef();
    return session;
}

void SessionManager::CountTurnedAway(bool ended, DWORD limit, unsigned long openFileLimit)
{
    ++(ended ? m_ended : m_refused);
    m_reportedLimit = limit;
    if (m_reportTimer != nullptr || m_timersStopped)
        return;
    IDravik* dravik = GetDravik();
    ITimerQueue* timers = dravik != nullptr ? dravik->GetTimerQueue() : nullptr;
    if (timers == nullptr)
        return;
    m_reportTimer = timers->AddTimerSeconds(kReportSeconds, this, nullptr);
    VUnicodeString most;
    most.Format(u"%1!lu!", static_cast<unsigned long>(limit));
    VUnicodeString files;
    files.Format(u"%1!lu!", openFileLimit);
    VUnicodeString seconds;
    seconds.Format(u"%1!lu!", static_cast<unsigned long>(ClientSession::kServiceRequestSeconds));
    VUnicodeString silent;
    silent.Format(u"%1!lu!", static_cast<unsigned long>(ClientSession::kPersonSeconds));
    LogServer(TopicConnection, MSG_SERVER_LOGGING_ON_LIMIT, most, files, seconds, silent);
}

bool SessionManager::CheckUserConnectionLimit(DWORD slot, DWORD* reason, VReportMessageParams& message)
{
    VSynchLock guard(&m_lock);
    if (slot >= m_sessions.GetCount() || m_sessions.GetAt(slot) == nullptr)
        return false;
    IClientSession* session = m_sessions.GetAt(slot);
    IUser* user = nullptr;
    if (!session->GetUser(&user) || user == nullptr)
        return false;
    DWORD limit = 0;
    {
        CorvaneConfigRef config(session->GetConfiguration());
        const int connectionLimit = config->m_connectionLimit.GetValue();
        if (connectionLimit != -1)
            limit = static_cast<DWORD>(connectionLimit);
        else
        {
            CorvaneConfigRef server(GetDravik()->GetConfiguration());
            limit = server->m_maximumConnectionsPerUser.GetValue();
            if (limit == 0)
                return AdmitLoggedOn(slot, session, user, reason, message);
        }
    }
    DWORD count = 1;
    if (PSID sid = user->GetTokenUserSid())
        for (std::size_t i = 0; i < m_sessions.GetCount(); ++i)
            if (IClientSession* other = m_sessions.GetAt(i); other != nullptr && other != session &&
                                                             IsCountedUser(other, sid))
                ++count;
    if (count > limit)
    {
        VUnicodeString account;
        user->GetAccountName(account);
        message.Reset(MSG_SERVER_USER_CONNECTION_LIMIT);
        message.AddFormatted(u"%1!05d!", session->GetSessionId());
        message.AddString(account);
        *reason = m_limitReason;
        user->Release();
        return false;
    }
    return AdmitLoggedOn(slot, session, user, reason, message);
}

bool SessionManager::AdmitLoggedOn(DWORD slot, IClientSession* session, IUser* user, DWORD* reason,
                                   VReportMessageParams& message)
{
    VUnicodeString name;
    user->GetAccountName(name);
    const std::u16string account(static_cast<const WCHAR*>(name));
    // A connection is charged once, however often it is admitted.
    const bool taken = m_slots[slot].account == account ||
                       DescriptorBudget::Take(account, session->GetSessionId(), DescriptorUse::Logon,
                                              DescriptorBudget::Current(), message);
    if (taken)
    {
        m_slots[slot].account = account;
        CountLoggedOn(slot, user);
    }
    else
    {
        LogServerMessage(TopicWarning, message, session);
        *reason = m_limitReason;
    }
    user->Release();
    return taken;
}

void SessionManager::CountLoggedOn(DWORD slot, IUser* user)
{
    user->SetConnectionCounted();
    ++m_authenticated;
    if (!m_slots[slot].loggedOn && !m_slots[slot].ending)
        --m_loggingOn;
    m_slots[slot].loggedOn = true;
}

void SessionManager::ReleaseUserCount(DWORD slot)
{
    VSynchLock guard(&m_lock);
    if (slot >= m_sessions.GetCount() || m_sessions.GetAt(slot) == nullptr)
        return;
    IUser* user = nullptr;
    if (m_sessions.GetAt(slot)->GetUser(&user) && user != nullptr)
    {
        if (user->IsConnectionCounted() && m_authenticated > 0)
            --m_authenticated;
        user->Release();
    }
}

void SessionManager::RemoveSession(DWORD slot)
{
    IClientSession* session = nullptr;
    {
        VSynchLock guard(&m_lock);
        if (slot >= m_sessions.GetCount() || m_sessions.GetAt(slot) == nullptr)
            return;
        ReleaseUserCount(slot);
        session = m_sessions.GetAt(slot);
        if (!m_slots[slot].account.empty())
            DescriptorBudget::Give(m_slots[slot].account, session->GetSessionId(), DescriptorUse::Logon, 1);
        m_sessions.GetAt(slot) = nullptr;
        if (!m_slots[slot].loggedOn && !m_slots[slot].ending)
            --m_loggingOn;
        m_slots[slot] = SlotState {};
        --m_total;
        SignalWhenEmpty();
        if (m_total == 0)
            ArmIdleTimer();
    }
    session->Release();
}

void SessionManager::ArmIdleTimer()
{
    IDravik* dravik = GetDravik();
    ITimerQueue* timers = dravik != nullptr ? dravik->GetTimerQueue() : nullptr;
    if (timers == nullptr || m_timersStopped)
        return;
    if (m_idleTimer != nullptr)
        timers->ResetTimerSeconds(m_idleTimer, kIdleSeconds);
    else
        m_idleTimer = timers->AddTimerSeconds(kIdleSeconds, this, nullptr);
}

void SessionManager::StopTimers()
{
    VSynchLock guard(&m_lock);
    m_timersStopped = true;
    ITimerQueue* timers = GetDravik()->GetTimerQueue();
    if (m_idleTimer != nullptr)
        timers->CancelTimer(&m_idleTimer);
    if (m_reportTimer != nullptr)
        timers->CancelTimer(&m_reportTimer);
}

void SessionManager::OnTimer(IUnknown* entry, void*)
{
    {
        VSynchLock guard(&m_lock);
        if (entry != nullptr && entry == m_reportTimer)
        {
            ReportTurnedAway();
            return;
        }
        if (entry == nullptr || entry != m_idleTimer)
            return;
        GetDravik()->GetTimerQueue()->CancelTimer(&m_idleTimer);
        if (m_total != 0)
            return;
    }
    // Every connection's memory has been freed by now; what the heap keeps of it is given back, so that the server
    // holds what its sessions and settings need, however many connections it has served.
    Platform::GiveBackFreeHeapPages();
}

void SessionManager::ReportTurnedAway()
{
    const DWORD ended = std::exchange(m_ended, 0);
    const DWORD refused = std::exchange(m_refused, 0);
    ITimerQueue* timers = GetDravik()->GetTimerQueue();
    // A quiet minute ends the reports; the next connection turned away starts them again.
    if (ended == 0 && refused == 0)
    {
        timers->CancelTimer(&m_reportTimer);
        return;
    }
    timers->ResetTimerSeconds(m_reportTimer, kReportSeconds);
    VUnicodeString endedText;
    endedText.Format(u"%1!lu!", static_cast<unsigned long>(ended));
    VUnicodeString refusedText;
    refusedText.Format(u"%1!lu!", static_cast<unsigned long>(refused));
    VUnicodeString limitText;
    limitText.Format(u"%1!lu!", static_cast<unsigned long>(m_reportedLimit));
    LogServer(TopicConnection, MSG_SERVER_LOGGING_ON_LIMIT_COUNTS, endedText, refusedText, limitText);
}

void SessionManager::SignalWhenEmpty()
{
    if (m_total == 0)
        SetEvent(m_noSessions);
}

void SessionManager::DisconnectAll()
{
    // The entries stay until each killed session tells its end (RemoveSession), so that a stop waits for the
    // connections themselves and not for the whole grace time.
    VArray<IClientSession*> sessions;
    {
        VSynchLock guard(&m_lock);
        for (std::size_t i = 0; i < m_sessions.GetCount(); ++i)
            if (IClientSession* session = m_sessions.GetAt(i))
            {
                session->AddRef();
                sessions.Add(session);
            }
    }
    for (std::size_t i = 0; i < sessions.GetCount(); ++i)
    {
        sessions.GetAt(i)->Kill();
        sessions.GetAt(i)->Release();
    }
}

bool SessionManager::WaitUntilEmpty(DWORD seconds)
{
    return WaitForSingleObject(m_noSessions, seconds * 1000) == WAIT_OBJECT_0;
}

bool SessionManager::FindSession(DWORD sessionNumber, IClientSession** session)
{
    VSynchLock guard(&m_lock);
    *session = nullptr;
    for (std::size_t i = 0; i < m_sessions.GetCount(); ++i)
        if (IClientSession* candidate = m_sessions.GetAt(i); candidate != nullptr &&
                                                             candidate->GetSessionId() == sessionNumber)
        {
            candidate->AddRef();
            *session = candidate;
            return true;
        }
    return false;
}

bool SessionManager::GetNextSession(DWORD* index, IClientSession** session)
{
    VSynchLock guard(&m_lock);
    for (std::size_t i = *index; i < m_sessions.GetCount(); ++i)
        if (IClientSession* candidate = m_sessions.GetAt(i))
        {
            candidate->AddRef();
            *session = candidate;
            *index = static_cast<DWORD>(i + 1);
            return true;
        }
    return false;
}
