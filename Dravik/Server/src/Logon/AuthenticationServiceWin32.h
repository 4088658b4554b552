#pragma once
// The "ssh-userauth" service of one connection. AuthenticationService holds the protocol: requests handed to the
// authenticator of their method, methods completed and those that can continue, partial success and success,
// the banner, the retry limit and the autosave of a key. AuthenticationServiceWin32 moves the work off WireCore's
// I/O thread onto the worker pool and computes the password-only waiver and the logon-token test.
//
// One re-entrant lock guards every field. It is never held across a call into an authenticator, the session, the
// user object, the triggers or a pump operation that sends: the caller releases it and takes it back after.

#include "Server/Logon/IAuthenticator.h"
#include "Server/Logon/Loggable.h"

#include "IO/VThreadPool.h"

#include "Core/VArray.h"
#include "Core/VCriticalSection.h"
#include "Core/VString.h"
#include "SSH2/PacketQueue.h"
#include "SSH2/SSHPacket.h"
#include "SSH2/Service.h"

struct IUser;

// The scoped hold of the service lock; calls out of the service release it and take it back.
class LockHolder
{
public:
    explicit LockHolder(ISynchObject* lock) : m_lock(lock) { Lock(); }
    ~LockHolder()
    {
        if (m_held)
            m_lock->Unlock();
    }
    LockHolder(const LockHolder&) = delete;
    LockHolder& operator=(const LockHolder&) = delete;
    void Lock()
    {
        m_lock->Lock();
        m_held = true;
    }
    void Unlock()
    {
        m_held = false;
        m_lock->Unlock();
    }

private:
    ISynchObject* m_lock;
    bool m_held = false;
};

// Releases a held lock for the length of a scope.
class Unlocked
{
public:
    explicit Unlocked(LockHolder& holder) : m_holder(holder) { m_holder.Unlock(); }
    ~Unlocked() { m_holder.Lock(); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    LockHolder& m_holder;
};

class AuthenticationService : public SSH2::Service,
                              public IAuthenticationService,
                              public SSH2::IPacketSender,
                              private Loggable
{
public:
    explicit AuthenticationService(SSH2::IPacketPump* pump);

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // SSH2::Service.
    void Start() override;
    void Stop() override;
    bool ProcessPacket(SSH2::SSHPacket* packet) override;

    // IAuthenticationService.
    void ResumeProcessing() override;
    IClientSession* GetClientSession() override;
    SSH2::IPacketPump* GetPacketPump() override;
    void AuthenticationSucceeded(DWORD value) override;
    void AuthenticationFailed(bool count) override;
    bool IsPasswordOnlyAllowed() override;
    VString GetMethodsThatCanContinue() override;

    // SSH2::IPacketSender.
    void OnSendComplete(SSH2::SSHPacket* packet, void* context) override;

protected:
    ~AuthenticationService() override;

    virtual bool IsFurtherAuthenticationRequired(LockHolder& holder);
    virtual bool SendBanner(LockHolder& holder);
    virtual void QueueRequest(LockHolder& holder, SSH2::SSHPacket* packet) = 0;
    virtual bool QueueMessage(LockHolder& holder, SSH2::SSHPacket* packet) = 0;
    virtual void ResetForNewUser(LockHolder& holder) = 0;
    // Has the queued packets worked off on the worker pool.
    virtual void Dispatch() = 0;

    // Works on a request; true when an authenticator took it and the packet stays pending.
    bool OnUserAuthRequest(LockHolder& holder, SSH2::SSHPacket* packet);
    // The session's user with a reference (the lock is released for the call).
    IUser* GetUser(LockHolder& holder);
    void Disconnect(LockHolder& holder, DWORD reason, IReportMessageParams* message);
    void DisconnectMalformed(LockHolder& holder);
    void SendPacket(LockHolder& holder, SSH2::SSHPacket* packet);
    void SendBannerText(LockHolder& holder, const VUnicodeString& text);
    void ReleaseAuthenticator(LockHolder& holder);
    void ReleasePendingPacket();

    SSH2::IPacketPump* m_pump;
    IClientSession* m_session;
    ISynchObject* m_lock;
    IAuthenticator* m_authenticator = nullptr;
    VString m_serviceName;
    VArray<VString> m_canContinue{5};
    VArray<VString> m_completed{5};
    int m_failedAttempts = 0;
    bool m_retriesExceeded = false;
    SSH2::SSHPacket* m_pendingPacket = nullptr;
    // The success message is sent and the logon not yet completed: it completes when the message's sending is
    // heard of, or when the service stops first.
    bool m_successPending = false;
    SSH2::PacketQueue m_queue;
    bool m_passwordOnlyAllowed = false;

private:
    // Loggable.
    bool GetSessionId(DWORD& sessionId) override;
    bool GetRemoteAddress(IInternetAddress** address) override;
    bool GetUserName(VUnicodeString& name) override;
    int GetTopic() override;

    void BuildMethodsThatCanContinue(LockHolder& holder);
    void SendFailure(LockHolder& holder, IUser* user, bool partialSuccess, bool count);
    void SendSuccess(LockHolder& holder, IUser* user);
    bool SaveAutosavedKey(LockHolder& holder, IUser* user);
    // Logs a message of the method and user as an event (topic 101, session number first).
    void LogMethodEvent(LockHolder& holder, DWORD messageId, const char* method, IUser* user);
    bool IsCompleted(const char* method) const;
    // The current authenticator's method, asked with the lock released; null when there is none.
    const char* CurrentMethodName(LockHolder& holder);
};

class AuthenticationServiceWin32 final : public AuthenticationService, public IDeferredProcedure
{
public:
    explicit AuthenticationServiceWin32(SSH2::IPacketPump* pump);

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;

    // IDeferredProcedure: works off the queued packets.
    HRESULT Execute(void* parameter) override;

private:
    bool IsFurtherAuthenticationRequired(LockHolder& holder) override;
    void QueueRequest(LockHolder& holder, SSH2::SSHPacket* packet) override;
    bool QueueMessage(LockHolder& holder, SSH2::SSHPacket* packet) override;
    void ResetForNewUser(LockHolder& holder) override;
    void Dispatch() override;
    // The banner file, else the system's legal notice.
    bool SendBanner(LockHolder& holder) override;

    void ProcessQueuedPackets();
};
