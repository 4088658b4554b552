#pragma once
// What the logon tests stand the logon code on: a server whose settings record is a real one the test changes,
// and a session that answers its number, its user and its settings. Everything else answers nothing.

#include "Server/IClientSession.h"
#include "Server/IDravik.h"
#include "Server/Logon/AuthenticationService.h"
#include "Server/Logon/BuiltinAuthenticators.h"
#include "Server/Logon/IUser.h"
#include "Server/Logon/VUserWin32.h"

#include "Logon/AuthenticationServiceWin32.h"
#include "ServerGlobals.h"

#include "TestAccount.h"

#include "Core/VCriticalSection.h"
#include "SSH2/IPacketPump.h"
#include "SSH2/ITransportSink.h"
#include "SSH2/PrivateKey.h"
#include "SSH2/PublicKey.h"
#include "SSH2/SSHPacket.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Config/CorvaneConfig.h"
#include "Core/VString.h"
#include "Core/VUnknown.h"
#include "IO/IInternetAddress.h"

class LogonTestServer final : public VUnknown<IDravik>
{
public:
    LogonTestServer() : m_config(new CorvaneConfig(true)) { SetDravik(this); }
    ~LogonTestServer() override
    {
        SetDravik(nullptr);
        m_config->Release();
    }

    CorvaneConfig& Config() { return *m_config; }

    DWORD Init(int, WCHAR**) override { return 0; }
    CorvaneConfig* GetConfiguration() override
    {
        m_config->AddRef();
        return m_config;
    }
    IHostnameResolver* GetHostnameResolver() override { return nullptr; }
    void RecordFailedAuthentication(const char*) override {}
    bool CheckDenyHosts(IClientSession*, IInternetAddress*, const IHostnameResolverSink::Result&) override
    {
        return true;
    }
    ConnectionFilterList* GetPortForwardFilterList() override { return nullptr; }
    // None unless a test hands them over (the file system's watches need both).
    ITimerQueue* GetTimerQueue() override { return m_timerQueue; }
    void SetTimerQueue(ITimerQueue* timerQueue) { m_timerQueue = timerQueue; }
    SocketFactory GetSocketFactory() override { return nullptr; }
    void SetLogFileDestination(VReportMessageDestination*) override {}
    HANDLE GetIoCompletionPort() override { return m_ioPort; }
    void SetIoCompletionPort(HANDLE port) { m_ioPort = port; }
    // None unless a test hands one over: work that cannot be posted is answered on the calling thread.
    HANDLE GetWorkerCompletionPort() override { return m_workerPort; }
    void SetWorkerCompletionPort(HANDLE port) { m_workerPort = port; }
    HMODULE GetSecurityDll() override { return nullptr; }
    void* GetSecurityInterface() override { return nullptr; }
    void AddConfigChangeSink(IConfigChange*) override {}
    void RemoveConfigChangeSink(IConfigChange*) override {}
    const WCHAR* GetServiceName() override { return u"Dravik"; }
    VUnicodeString GetSessionCountsText() override { return VUnicodeString(); }
    VUnicodeString GetProgramFolder() override { return VUnicodeString(); }
    IClientSession* AcceptConnection(DWORD, ISocket*, IInternetAddress*, IInternetAddress*) override
    {
        return nullptr;
    }
    DWORD Start() override { return 0; }
    void Stop() override {}
    void LoadHostKeys() override {}
    DWORD GenerateMissingHostKeys() override { return 0; }
    void OnStopped() override {}
    VUnicodeString GetCryptoCopyright() override { return VUnicodeString(); }
    void GetListenAddresses(CorvaneConfig*, VArray<ListenAddressAndKey>&) override {}
    void ReuseListenContext(DWORD, DWORD) override {}
    void ReleaseListenContext(DWORD) override {}

private:
    CorvaneConfig* m_config;
    HANDLE m_workerPort = nullptr;
    ITimerQueue* m_timerQueue = nullptr;
    HANDLE m_ioPort = nullptr;
};

class LogonTestSession : public VUnknown<IClientSession>
{
public:
    LogonTestSession(LogonTestServer& server, IUser* user) : m_server(server), m_user(user)
    {
        if (m_user != nullptr)
            m_user->AddRef();
    }
    ~LogonTestSession() override
    {
        if (m_user != nullptr)
            m_user->Release();
    }

    int m_failures = 0;
    bool m_denied = false;

    DWORD GetSessionId() override { return 7; }
    bool GetRemoteAddress(IInternetAddress**) override { return false; }
    void GetRemoteAddressText(VString& out) override { out = "127.0.0.1"; }
    bool GetRemotePort(USHORT* out) override
    {
        *out = 40000;
        return true;
    }
    bool GetLocalAddress(IInternetAddress**) override { return false; }
    bool GetUser(IUser** out) override
    {
        *out = m_user;
        if (m_user != nullptr)
            m_user->AddRef();
        return m_user != nullptr;
    }
    void ResolveRemoteHostName(IHostnameResolverSink*) override {}
    void AttachObject(IUnknown*) override {}
    void FillLogEvent(ILogEvent*) override {}
    CorvaneConfig* GetConfiguration() override { return m_server.GetConfiguration(); }
    void LoadUserSubconfiguration() override {}
    IUser* LogonUser(const WCHAR*, const WCHAR*, bool, const char*, VReportMessageParams*,
                     IReportMessageParams*) override
    {
        return nullptr;
    }
    void LogonUserInTurn(const WCHAR*, const WCHAR*, bool, const char*, IReportMessageParams*, std::function<bool()>,
                         std::function<void(IUser*, const VReportMessageParams&)>) override
    {
    }
    VUnicodeString& GetProtocols(VUnicodeString& out) override { return out; }
    ConnectionFilterList* GetConnectionFilterList() override { return nullptr; }
    bool RecordAuthenticationFailure() override
    {
        ++m_failures;
        return m_denied;
    }
    void ResetAuthenticationFailures(IUser*) override {}
    void Start(DWORD, ISocket*, IInternetAddress*, IInternetAddress*) override {}
    void OnClosed() override {}
    void ApplyTransportSettings() override {}
    void DisconnectOnAuthenticationTimeout(DWORD, const VReportMessageParams&) override {}
    void DisconnectOnIdleTimeout(DWORD, const VReportMessageParams&) override {}
    DWORD GetIdleSeconds() override { return 0; }
    FILETIME* GetConnectTime(FILETIME* out) override { return out; }
    void DisconnectWithReason(DWORD, const VReportMessageParams&) override {}
    void Kill() override {}
    ULONGLONG GetBytesSent() override { return 0; }
    ULONGLONG GetBytesReceived() override { return 0; }
    void SetTransportDebugLevel(DWORD) override {}
    const WCHAR* GetLogonSourceName() override { return u"DravikS"; }
    void LogServerAlgorithms(IUnknown*) override {}
    void OnUserAuthenticated() override {}
    void CheckLocationFilter() override {}
    void Close() override {}
    void StopTimers() override {}

private:
    LogonTestServer& m_server;
    IUser* m_user;
};

// The session as the transport sees it too: the service finds the session through the pump's sink.
class TransportTestSession final : public LogonTestSession, public SSH2::ITransportSink
{
public:
    using LogonTestSession::LogonTestSession;

    HRESULT QueryInterface(REFIID iid, void** object) override { return LogonTestSession::QueryInterface(iid, object); }
    ULONG AddRef() override { return LogonTestSession::AddRef(); }
    ULONG Release() override { return LogonTestSession::Release(); }
    void OnTransportReady() override {}
    void OnDisconnected(IReportMessageParams*, bool) override {}
    void OnDebugMessage(IReportMessageParams*, unsigned) override {}
    void OnActivity(int) override {}
};

struct Sent
{
    BYTE type = 0;
    std::vector<BYTE> payload;
};

class RecordingPump final : public SSH2::IPacketPump
{
public:
    explicit RecordingPump(TransportTestSession* session) : m_session(session) {}

    ULONG AddRef() override { return ++m_references; }
    ULONG Release() override { return --m_references; }
    void SendPacket(SSH2::SSHPacket* packet) override
    {
        Sent sent;
        sent.payload.assign(packet->GetDataPointer() + packet->GetStart(),
                            packet->GetDataPointer() + packet->GetDataLength());
        sent.type = sent.payload.empty() ? 0 : sent.payload[0];
        m_sent.push_back(sent);
        if (m_holdCompletions && packet->GetSendCompleteHandler(nullptr) != nullptr)
        {
            m_held.push_back(packet);
            return;
        }
        Complete(packet);
    }
    // The completions held back, heard now, as a writing thread that was late tells them.
    void CompleteHeld()
    {
        for (SSH2::SSHPacket* packet : std::exchange(m_held, {}))
            Complete(packet);
    }
    void Disconnect(DWORD reason, IReportMessageParams* message, IReportMessageParams*, bool) override
    {
        m_disconnectReason = reason;
        m_disconnectText = VString(VUnicodeString(message->GetTextOneLine()));
    }
    void StartService(SSH2::Service*) override { m_serviceStarted = true; }
    void AuthenticationComplete() override { ++m_completes; }
    SSH2::Service* GetConnectionService() override { return nullptr; }
    const SSH2::SSHBuffer& GetSessionIdentifier() override { return m_sessionIdentifier; }
    void Lock() override { m_lock->Lock(); }
    void Unlock() override { m_lock->Unlock(); }
    ISynchObject* GetLock() override
    {
        m_lock->AddRef();
        return m_lock;
    }
    SSH2::ITransportSink* GetTransportSink() override { return m_session; }

    ~RecordingPump() override { m_lock->Release(); }

    std::vector<Sent> m_sent;
    DWORD m_disconnectReason = 0;
    std::string m_disconnectText;
    bool m_serviceStarted = false;
    int m_completes = 0;
    // Whether the completions of sent packets are held until CompleteHeld.
    bool m_holdCompletions = false;

private:
    static void Complete(SSH2::SSHPacket* packet)
    {
        void* context = nullptr;
        if (SSH2::IPacketSender* sender = packet->GetSendCompleteHandler(&context))
            sender->OnSendComplete(packet, context);
        packet->Release();
    }

    std::vector<SSH2::SSHPacket*> m_held;
    TransportTestSession* m_session;
    ULONG m_references = 1;
    ISynchObject* m_lock = new VCriticalSection();
    SSH2::SSHBuffer m_sessionIdentifier;
};

inline SSH2::SSHPacket* Request(const char* user, const char* service, const char* method, bool seal = true)
{
    auto* packet = new SSH2::SSHPacket(128, false);
    packet->Put_packet_type(50);
    packet->Put_string(user);
    packet->Put_string(service);
    packet->Put_string(method);
    if (seal)
        packet->Seal();
    return packet;
}

// A "password" request, or a password change when a new password is given.
inline SSH2::SSHPacket* PasswordRequest(const std::string& user, const std::string& password,
                                        const char* newPassword = nullptr)
{
    SSH2::SSHPacket* packet = Request(user.c_str(), "ssh-connection", "password", false);
    packet->Put_boolean(newPassword != nullptr);
    packet->Put_string(password);
    if (newPassword != nullptr)
        packet->Put_string(newPassword);
    packet->Seal();
    return packet;
}

// A "publickey" request for the key: a query, or signed over the session identifier as a client signs it.
inline SSH2::SSHPacket* PublicKeyRequest(const std::string& user, const SSH2::PrivateKey& key, const char* algorithm,
                                         bool sign, const SSH2::SSHBuffer& sessionIdentifier)
{
    std::unique_ptr<SSH2::PublicKey> pub(key.GetPublicKey());
    SSH2::SSHPacket* packet = Request(user.c_str(), "ssh-connection", "publickey", false);
    packet->Put_boolean(sign);
    packet->Put_string(algorithm);
    packet->Put_packet(pub->GetBlob());
    if (sign)
    {
        SSH2::SSHBuffer data;
        data.AppendString(sessionIdentifier.View());
        data.AppendBytes(packet->GetPayloadPointer(), packet->GetDataLength() - packet->GetStart());
        SSH2::SSHBuffer signature;
        EXPECT_TRUE(key.Sign(algorithm, data.View(), signature));
        packet->Put_packet(signature);
    }
    packet->Seal();
    return packet;
}

// The text of a message whose first field after the type is a UTF-8 string (PASSWD_CHANGEREQ, BANNER).
inline std::string FirstString(const Sent& sent)
{
    auto* reader = new SSH2::SSHPacket(sent.payload.size(), true);
    for (BYTE b : sent.payload)
        reader->Put_byte(b);
    reader->Seal();
    BYTE type = 0;
    std::string text;
    reader->Get_byte(type);
    reader->Get_string(text);
    reader->Release();
    return text;
}

// The name-list and the partial-success flag of a FAILURE.
inline std::pair<std::string, bool> ReadFailure(const Sent& sent)
{
    auto* reader = new SSH2::SSHPacket(sent.payload.size(), true);
    for (BYTE b : sent.payload)
        reader->Put_byte(b);
    reader->Seal();
    BYTE type = 0;
    std::string methods;
    bool partial = true;
    reader->Get_byte(type);
    reader->Get_string(methods);
    reader->Get_boolean(partial);
    reader->Release();
    return {methods, partial};
}


class LogonServiceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        static const bool registered = []
        {
            RegisterAuthenticatorProvider("publickey", CreatePublicKeyAuthenticator);
            RegisterAuthenticatorProvider("password", CreatePasswordAuthenticator);
            RegisterAuthenticatorProvider("none", CreateNoneAuthenticator);
            return true;
        }();
        (void)registered;
        m_server.Config().m_limitAuthenticationRetries.Set(true);
        m_server.Config().m_maximumAuthenticationRetries.Set(3);
    }

    void TearDown() override { StopService(); }

    // Ends the connection: the service stops and goes, then the session and its user.
    void StopService()
    {
        if (m_service != nullptr)
        {
            m_service->Stop();
            m_service->Release();
        }
        delete m_pump;
        if (m_session != nullptr)
            m_session->Release();
        if (m_lock != nullptr)
            m_lock->Release();
        m_service = nullptr;
        m_pump = nullptr;
        m_session = nullptr;
        m_lock = nullptr;
    }

    void StartService()
    {
        m_server.Config().RefreshAuthenticationMethods();
        m_lock = new VCriticalSection();
        auto* user = new VUserWin32(7, m_lock);
        m_session = new TransportTestSession(m_server, user);
        user->Release();
        m_pump = new RecordingPump(m_session);
        m_service = static_cast<AuthenticationServiceWin32*>(CreateAuthenticationService(m_pump));
        m_service->Start();
    }

    // Hands the packet to the service as WireCore would and works off the queue as the worker pool would.
    void Deliver(SSH2::SSHPacket* packet)
    {
        m_service->ProcessPacket(packet);
        packet->Release();
        m_service->Execute(nullptr);
    }

    LogonTestServer m_server;
    ISynchObject* m_lock = nullptr;
    TransportTestSession* m_session = nullptr;
    RecordingPump* m_pump = nullptr;
    AuthenticationServiceWin32* m_service = nullptr;
};

// The service with a real throwaway account behind the private PAM service; skipped without root.
class LogonAccountTest : public LogonServiceTest
{
protected:
    void SetUp() override
    {
        if (!TestAccount::Available())
            GTEST_SKIP() << "needs root and the account tools";
        LogonServiceTest::SetUp();
        m_pam = std::make_unique<TestPamService>();
        m_account = std::make_unique<TestAccount>();
        ASSERT_TRUE(m_account->Made());
    }

    const Sent& Last() const { return m_pump->m_sent.back(); }

    std::unique_ptr<TestPamService> m_pam;
    std::unique_ptr<TestAccount> m_account;
};
