#pragma once
// The dialogue behind one keyboard-interactive authentication: it decides which prompt the client sees, passes
// the answer either to a logon with the system password or to the RADIUS server, follows RADIUS challenges until
// the server accepts or rejects, and reports the outcome to its sink. The authentication order combines the two
// steps: 0 system password then RADIUS, 1 RADIUS then system password, 2 RADIUS alone.
//
// One attempt has at most one request in flight and each step starts after the event before it, so the dialogue
// needs no lock of its own.

#include "IKbdAuth.h"
#include "RadiusClient.h"
#include "RadiusPacket.h"

#include "Core/VString.h"
#include "Core/VUnknown.h"

#include "Win32/Overlapped.h"

#include <atomic>
#include <memory>
#include <vector>

class RadiusConfig;

class RadiusQuery final : public VUnknown<IKbdAuth>
{
public:
    // Copies the order from the settings and holds the client for its lifetime.
    RadiusQuery(RadiusConfig* config, RadiusClient* client);

    void Start(IKbdAuthSink* sink, const VUnicodeString& userName) override;
    void Begin() override;
    void OnResponse(const std::vector<VUnicodeString>& answers) override;
    void OnPasswordLogon(bool loggedOn) override;

    // Called by the client: the request waited for has its Identifier, and goes; or it is not going to be sent.
    void OnIdentifier(const RadiusRequestId& id);
    void OnNotSent();
    // Called by the client: whether the answer carries the authenticators of the current request (a mismatch is
    // logged and the answer dropped, so the request waits for the genuine one).
    bool IsGenuineAnswer(const RadiusPacket& answer);
    void OnAnswer(const RadiusPacket& answer);
    // The request's sends were used up without an answer.
    void OnGiveUp();
    // The client stopped (RADIUS disabled or the plug-in unloading) while the request waited.
    void OnClientStopped();

private:
    enum class Phase
    {
        Radius = 1,
        WindowsPassword = 2,
    };

    ~RadiusQuery() override;

    void SendPrompt(const VUnicodeString& text, Phase phase);
    void AskRadiusPassword();
    void SendRadiusRequest(const VUnicodeString& password);
    void Fail(DWORD messageId, std::initializer_list<const WCHAR*> inserts = {});
    void OnChallenge(const RadiusPacket& answer);
    // The logon of "RADIUS only" after an Accept, handed to the service's worker threads.
    void PostLogonWithoutPassword();
    static void RunLogon(DWORD error, DWORD bytes, OVERLAPPED* overlapped);
    struct LogonWork;

    RadiusConfig* m_config;
    RadiusClient* m_client;
    IKbdAuthSink* m_sink = nullptr;
    VString m_userName;
    std::vector<BYTE> m_state;
    DWORD m_order;
    Phase m_phase = Phase::Radius;
    // Built before its Identifier is known; signed once it is.
    std::unique_ptr<RadiusPacket> m_request;
    // From the request's registration until its outcome: a response the client sends meanwhile is not another
    // request, or one connection could hold any number of them.
    std::atomic<bool> m_requestPending = false;
};
