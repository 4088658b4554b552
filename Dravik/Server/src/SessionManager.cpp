#include "Server/SessionManager.h"

#include "ClientSession.h"
#include "ServerMessages.h"

#include "Server/IClientSession.h"
#include "Server/IDravik.h"
#include "Server/Logon/IUser.h"

#include "Config/CorvaneConfig.h"
#include "Core/VSynchLock.h"
#include "Win32/Security.h"
#include "Win32/Synch.h"
#include "Win32/SystemInfo.h"

namespace
{
bool IsLoggedOn(IClientSession* session)
{
    IUser* user = nullptr;
    if (!session->GetUser(&user) || user == nullptr)
        return false;
    const bool counted = user->IsConnectionCounted();
    user->Release();
    return counted;
}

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
    VSynchLock guard(&m_lock);
    ResetEvent(m_noSessions);
    std::size_t slot = 0;
    while (slot < m_sessions.GetCount() && m_sessions.GetAt(slot) != nullptr)
        ++slot;
    if (slot == m_sessions.GetCount())
        m_sessions.Add(nullptr);
    IClientSession* session = CreateClientSession(static_cast<DWORD>(slot));
    if (session == nullptr)
    {
        SignalWhenEmpty();
        return nullptr;
    }
    m_sessions.GetAt(slot) = session;
    session->Start(context, socket, local, remote);
    ++m_total;
    return session;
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
            {
                user->SetConnectionCounted();
                ++m_authenticated;
                user->Release();
                return true;
            }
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
    user->SetConnectionCounted();
    ++m_authenticated;
    user->Release();
    return true;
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
        m_sessions.GetAt(slot) = nullptr;
        --m_total;
        SignalWhenEmpty();
        if (m_total == 0)
            ArmIdleTimer();
    }
    session->Release();
}

bool SessionManager::EndOldestNotLoggedOn()
{
    IClientSession* oldest = nullptr;
    {
        VSynchLock guard(&m_lock);
        for (std::size_t i = 0; i < m_sessions.GetCount(); ++i)
        {
            IClientSession* session = m_sessions.GetAt(i);
            // Session numbers grow with each connection: the lowest is the oldest.
            if (session == nullptr || session->GetSessionId() <= m_lastEnded ||
                (oldest != nullptr && session->GetSessionId() > oldest->GetSessionId()) || IsLoggedOn(session))
                continue;
            oldest = session;
        }
        if (oldest == nullptr)
            return false;
        m_lastEnded = oldest->GetSessionId();
        oldest->AddRef();
    }
    oldest->Kill();
    oldest->Release();
    return true;
}

void SessionManager::ArmIdleTimer()
{
    IDravik* dravik = GetDravik();
    ITimerQueue* timers = dravik != nullptr ? dravik->GetTimerQueue() : nullptr;
    if (timers == nullptr || m_idleTimerStopped)
        return;
    if (m_idleTimer != nullptr)
        timers->ResetTimerSeconds(m_idleTimer, kIdleSeconds);
    else
        m_idleTimer = timers->AddTimerSeconds(kIdleSeconds, this, nullptr);
}

void SessionManager::StopIdleTimer()
{
    VSynchLock guard(&m_lock);
    m_idleTimerStopped = true;
    if (m_idleTimer != nullptr)
        GetDravik()->GetTimerQueue()->CancelTimer(&m_idleTimer);
}

void SessionManager::OnTimer(IUnknown* entry, void*)
{
    {
        VSynchLock guard(&m_lock);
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
