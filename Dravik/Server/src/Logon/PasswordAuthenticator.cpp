// "password": logs the user on with the password of the request, answers an expired password with a change
// request and counts password-only logons of users who must also use a key but have none yet.
//
// A check of a password costs its hashes and a worker thread while it runs, and PAM asks for a pause after a wrong
// one. The pause is kept for the connection, not for a thread: the failure is answered by a timer when it has
// passed, and no thread waits meanwhile. The checks of one source (an IPv4 address, an IPv6 /64) run at most
// kChecksPerSource at a time, the others waiting in order without a thread, so that a source's many wrong passwords
// queue behind each other and the logons of every other source pass them on the worker pool.

#include "Server/Logon/BuiltinAuthenticators.h"

#include "Server/IClientSession.h"
#include "Server/ConnectionSource.h"
#include "Server/IDravik.h"
#include "Server/IServerWin32.h"
#include "Server/Logon/IUser.h"
#include "Server/Logon/LsaAuthPackage.h"
#include "Server/Logon/PasswordAttemptsFile.h"
#include "Server/Logon/PublicKeyFolders.h"

#include "LogonLog.h"
#include "LogonMessages.h"

#include "Config/CorvaneConfig.h"
#include "Core/VUnknown.h"
#include "IO/IInternetAddress.h"
#include "IO/VDeferredCall.h"
#include "IO/VTimerQueue.h"
#include "SSH2/IPacketPump.h"
#include "SSH2/SSHPacket.h"

#include "Win32/Errors.h"
#include "Win32/Logon.h"
#include "Win32/Win32.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

namespace
{
constexpr BYTE SSH_MSG_USERAUTH_PASSWD_CHANGEREQ = 60;

// The work on a thread of the worker pool; on a thread of its own when there is no pool (the server stops).
void RunOnWorker(std::function<void()> work)
{
    IServerWin32* server = GetServerWin32();
    VThreadPool* pool = server != nullptr ? server->GetWorkerThreadPool() : nullptr;
    if (pool != nullptr)
    {
        auto* deferred = new VDeferredCall(work);
        const bool dispatched = pool->Dispatch(deferred, nullptr);
        deferred->Release();
        if (dispatched)
            return;
    }
    std::thread(std::move(work)).detach();
}

// Work on the worker pool a while from now: the timer's thread only hands it over.
class DelayedWork final : public VUnknown<ITimer>
{
public:
    // False when there is no timer queue (the server stops); the work is not done.
    static bool Start(DWORD milliseconds, std::function<void()> work)
    {
        IDravik* dravik = GetDravik();
        ITimerQueue* timers = dravik != nullptr ? dravik->GetTimerQueue() : nullptr;
        if (timers == nullptr)
            return false;
        auto* delayed = new DelayedWork(std::move(work));
        // The armed entry holds the work until it fires, or until the queue stops and lets go of it undone.
        IUnknown* entry = timers->AddTimer(-static_cast<LONG64>(milliseconds) * 10000, delayed, nullptr);
        delayed->Release();
        if (entry == nullptr)
            return false;
        entry->Release();
        return true;
    }

    void OnTimer(IUnknown*, void*) override
    {
        if (m_work)
            RunOnWorker(std::exchange(m_work, nullptr));
    }

private:
    explicit DelayedWork(std::function<void()> work) : m_work(std::move(work)) {}

    std::function<void()> m_work;
};

// The password checks of each source: kChecksPerSource run at once, on the threads that asked; the others wait in
// order of arrival, holding no thread, and each that ends hands its place to the next on the worker pool. One at a
// time still checks some ten passwords a second for each source, more than its people type.
class SourceChecks
{
public:
    static constexpr DWORD kChecksPerSource = 1;

    static void Run(const ConnectionSource& source, std::function<void()> check)
    {
        {
            std::lock_guard guard(s_lock);
            Source& entry = s_sources[source];
            if (entry.running >= kChecksPerSource)
            {
                entry.waiting.push_back(std::move(check));
                return;
            }
            ++entry.running;
        }
        check();
        Ended(source);
    }

private:
    struct Source
    {
        DWORD running = 0;
        std::deque<std::function<void()>> waiting;
    };

    static void Ended(const ConnectionSource& source)
    {
        std::function<void()> next;
        {
            std::lock_guard guard(s_lock);
            auto found = s_sources.find(source);
            if (found->second.waiting.empty())
            {
                if (--found->second.running == 0)
                    s_sources.erase(found);
                return;
            }
            next = std::move(found->second.waiting.front());
            found->second.waiting.pop_front();
        }
        RunOnWorker([source, next = std::move(next)] {
            next();
            Ended(source);
        });
    }

    static inline std::mutex s_lock;
    static inline std::unordered_map<ConnectionSource, Source, ConnectionSourceHash> s_sources;
};

class PasswordAuthenticator final : public VUnknown<IAuthenticator>
{
public:
    explicit PasswordAuthenticator(IAuthenticationService* service)
        : m_service(service), m_pump(service->GetPacketPump())
    {
        m_service->AddRef();
    }

    void Authenticate(SSH2::SSHPacket* request, IUser* user) override;
    bool ProcessMessage(SSH2::SSHPacket*) override { return false; }
    bool IsReusable() override { return false; }
    void Cancel() override {}
    const char* GetMethodName() override { return "password"; }

private:
    ~PasswordAuthenticator() override
    {
        if (m_pump != nullptr)
            m_pump->Release();
        m_service->Release();
    }

    // The request read: the password, and for a change the old one (read into password first) and the new one.
    struct Attempt
    {
        bool change = false;
        VUnicodeString password {u"", Str::Sensitive};
        VUnicodeString oldPassword {u"", Str::Sensitive};
    };
    // The check of the attempt, in its source's turn; answers the request.
    void Check(const Attempt& attempt, IUser* user);
    // False when the change was answered (refused or asked again).
    bool ChangePassword(IUser* user, const VUnicodeString& oldPassword, const VUnicodeString& newPassword,
                        Platform::LogonFailureDelay& delay);
    // The failure answered once PAM's delay after the check has passed.
    void FailAfter(Platform::LogonFailureDelay& delay);
    void SendChangeRequest(DWORD messageId);

    IAuthenticationService* m_service;
    SSH2::IPacketPump* m_pump;
};

bool DisallowsBlankPasswords()
{
    CorvaneConfigRef config(GetDravik()->GetConfiguration());
    return config->m_disallowBlankPasswords.GetValue();
}

void PasswordAuthenticator::Authenticate(SSH2::SSHPacket* request, IUser* user)
{
    Attempt attempt;
    {
        SSH2::PacketExceptionController controller(request);
        if (!request->Get_boolean(attempt.change))
        {
            m_service->AuthenticationFailed(true);
            return;
        }
        std::u16string text;
        std::u16string newText;
        const bool read = request->Get_UTF8(text) && (!attempt.change || request->Get_UTF8(newText));
        if (attempt.change)
        {
            attempt.oldPassword = VUnicodeString(text.c_str(), text.size(), Str::Sensitive);
            attempt.password = VUnicodeString(newText.c_str(), newText.size(), Str::Sensitive);
        }
        else if (read)
            attempt.password = VUnicodeString(text.c_str(), text.size(), Str::Sensitive);
        std::fill(text.begin(), text.end(), u'\0');
        std::fill(newText.begin(), newText.end(), u'\0');
        if (attempt.change)
        {
            LogUserMessage(user, 101, MSG_LOGON_PASSWORD_CHANGE_RECEIVED);
            if (!read)
            {
                m_service->AuthenticationFailed(true);
                return;
            }
        }
    }
    if (DisallowsBlankPasswords())
    {
        if (attempt.change && attempt.oldPassword.IsEmpty())
        {
            m_service->AuthenticationFailed(true);
            return;
        }
        if (attempt.change && attempt.password.IsEmpty())
        {
            SendChangeRequest(ERROR_PASSWORD_RESTRICTION);
            m_service->ResumeProcessing();
            return;
        }
        if (attempt.password.IsEmpty())
        {
            m_service->AuthenticationFailed(true);
            return;
        }
    }

    ConnectionSource source;
    IInternetAddress* remote = nullptr;
    if (m_service->GetClientSession()->GetRemoteAddress(&remote) && remote != nullptr)
    {
        source = SourceOf(remote);
        remote->Release();
    }
    AddRef();
    user->AddRef();
    SourceChecks::Run(source, [this, attempt, user] {
        // A connection gone while its check waited for its turn is not checked.
        if (SSH2::IPacketPump* pump = m_service->GetPacketPump())
        {
            pump->Release();
            Check(attempt, user);
        }
        user->Release();
        Release();
    });
}

void PasswordAuthenticator::Check(const Attempt& attempt, IUser* user)
{
    Platform::LogonFailureDelay delay;
    if (attempt.change && !ChangePassword(user, attempt.oldPassword, attempt.password, delay))
        return;

    IClientSession* session = m_service->GetClientSession();
    VString address;
    session->GetRemoteAddressText(address);
    LsaMsPasswordPackage package("DravikS", session, user);
    if (package.IsValid() && package.LogonUserWithPassword(address, attempt.password))
    {
        bool publicKeyRequired;
        VUnicodeString folderTemplate;
        {
            CorvaneConfigRef config(GetDravik()->GetConfiguration());
            publicKeyRequired = config->IsPublicKeyRequired();
            folderTemplate = config->m_publicKeyFolder.GetValue();
        }
        if (publicKeyRequired && m_service->IsPasswordOnlyAllowed())
        {
            PasswordAttemptsFile attempts(ExpandPublicKeyFolder(folderTemplate, user), session->GetSessionId(), user);
            if (!attempts.Increment())
            {
                VReportMessageParams error(GetLastError());
                LogUserMessage(user, 101, MSG_LOGON_ATTEMPTS_INCREMENT_FAILED, {VUnicodeString(error.GetTextOneLine()).Left(255)});
                m_service->AuthenticationFailed(true);
                return;
            }
        }
        m_service->AuthenticationSucceeded(0);
        return;
    }

    const DWORD error = package.GetLastError().GetMessageId();
    if (error == ERROR_PASSWORD_EXPIRED || error == ERROR_PASSWORD_MUST_CHANGE)
    {
        LogUserMessage(user, 101, MSG_LOGON_PASSWORD_CHANGE_SENT);
        SendChangeRequest(error);
        m_service->ResumeProcessing();
        return;
    }
    LogUserMessage(user, 101, MSG_LOGON_PASSWORD_FAILED, {package.GetLastError().GetTextOneLine()});
    FailAfter(delay);
}

void PasswordAuthenticator::FailAfter(Platform::LogonFailureDelay& delay)
{
    const DWORD milliseconds = delay.Take();
    // The work holds the service until it has run, or until a stopping timer queue lets go of it undone.
    m_service->AddRef();
    const std::shared_ptr<IAuthenticationService> service(m_service, [](IAuthenticationService* held) {
        held->Release();
    });
    if (milliseconds == 0 || !DelayedWork::Start(milliseconds, [service] { service->AuthenticationFailed(true); }))
        m_service->AuthenticationFailed(true);
}

bool PasswordAuthenticator::ChangePassword(IUser* user, const VUnicodeString& oldPassword,
                                           const VUnicodeString& newPassword, Platform::LogonFailureDelay& delay)
{
    VUnicodeString domain;
    VUnicodeString name;
    user->GetDomainName(domain);
    user->GetUserName(name);
    const DWORD result = NetUserChangePassword(domain, name, oldPassword, newPassword);
    if (result == ERROR_SUCCESS)
    {
        LogUserMessage(user, 101, MSG_LOGON_PASSWORD_CHANGED);
        return true;
    }
    if (result == NERR_PasswordTooShort)
    {
        SendChangeRequest(ERROR_PASSWORD_RESTRICTION);
        m_service->ResumeProcessing();
        return false;
    }
    FailAfter(delay);
    return false;
}

void PasswordAuthenticator::SendChangeRequest(DWORD messageId)
{
    if (m_pump == nullptr)
        return;
    VReportMessageParams message(messageId);
    const VUnicodeString prompt(message.GetTextOneLine());
    auto* packet = new SSH2::SSHPacket(128 + 2 * prompt.GetLength(), false);
    packet->Put_packet_type(SSH_MSG_USERAUTH_PASSWD_CHANGEREQ);
    packet->Put_UTF8(std::u16string_view(prompt, prompt.GetLength()));
    packet->Put_string("en");
    m_pump->SendPacket(packet);
}
}

IAuthenticator* CreatePasswordAuthenticator(IAuthenticationService* service, const char*)
{
    return new (std::nothrow) PasswordAuthenticator(service);
}
