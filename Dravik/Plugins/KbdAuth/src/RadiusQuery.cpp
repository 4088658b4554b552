/*
 * Takes one login attempt through a system password step, a RADIUS step or both, in the order
 * copied from the settings at construction. Begin sends the first prompt, OnResponse passes the
 * answer to the sink or to SendRadiusRequest, and OnPasswordLogon or OnAnswer moves on to the next
 * step or reports the result. A RADIUS request is built and registered first, then signed and sent
 * in OnIdentifier. m_phase tells which password the next answer is, and m_state carries a
 * challenge's State into the next request. Start has to come before the other steps, since they
 * report through m_sink.
 */
#include "RadiusQuery.h"

#include "KbdAuthMessages.h"
#include "KbdAuthPlugin.h"
#include "RadiusClient.h"
#include "RadiusConfig.h"

#include "Server/ConnectionSource.h"
#include "Server/IDravik.h"

#include "IO/IInternetAddress.h"

#include "Win32/IoCompletion.h"

namespace
{
const WCHAR kPromptName[] = u"RADIUS";
const WCHAR kWindowsPasswordPrompt[] = u"Windows Password: ";
const WCHAR kRadiusPasswordPrompt[] = u"RADIUS Password: ";
}

RadiusQuery::RadiusQuery(RadiusConfig* config, RadiusClient* client)
    : m_config(config), m_client(client), m_order(config->GetAuthenticationOrder())
{
    m_config->AddRef();
    if (m_client != nullptr)
        m_client->AddRef();
}

RadiusQuery::~RadiusQuery()
{
    if (m_sink != nullptr)
        m_sink->Release();
    if (m_client != nullptr)
        m_client->Release();
    m_config->Release();
}

void RadiusQuery::Start(IKbdAuthSink* sink, const VUnicodeString& userName)
{
    // The new sink is held before the old one is released, so passing the same sink again cannot
    // drop its last reference in between.
    sink->AddRef();
    if (m_sink != nullptr)
        m_sink->Release();
    m_sink = sink;
    m_userName = VString(userName);
}

void RadiusQuery::Begin()
{
    if (m_order == RadiusOrderWindowsFirst)
        SendPrompt(kWindowsPasswordPrompt, Phase::WindowsPassword);
    else
        AskRadiusPassword();
}

void RadiusQuery::AskRadiusPassword()
{
    // A new password starts a new exchange: no State of an earlier one goes with it.
    m_state.clear();
    SendPrompt(kRadiusPasswordPrompt, Phase::Radius);
}

void RadiusQuery::SendPrompt(const VUnicodeString& text, Phase phase)
{
    m_phase = phase;
    IKbdAuth::Request request;
    request.name = kPromptName;
    request.prompts.push_back({text, false});
    m_sink->SendInfoRequest(request);
}

void RadiusQuery::Fail(DWORD messageId, std::initializer_list<const WCHAR*> inserts)
{
    // Cleared before the sink hears of the failure, so a response that follows can start a new
    // request.
    m_requestPending = false;
    LogKbdAuthSession(m_sink->GetSessionNumber(), messageId, inserts);
    m_sink->Failed();
}

void RadiusQuery::OnResponse(const std::vector<VUnicodeString>& answers)
{
    const VUnicodeString& answer = answers.front();
    if (m_order == RadiusOrderRadiusOnly || m_phase == Phase::Radius)
    {
        // exchange returns the earlier value: the first response finds false and sends, and one
        // arriving before the outcome finds true and is dropped without a reply.
        if (!m_requestPending.exchange(true))
            SendRadiusRequest(answer);
        return;
    }
    m_sink->LogonWithPassword(answer);
}

void RadiusQuery::OnPasswordLogon(bool loggedOn)
{
    if (!loggedOn)
    {
        m_sink->Failed();
        return;
    }
    // The password was the first of two steps here; with RADIUS first, the server has already
    // accepted by now.
    if (m_order == RadiusOrderWindowsFirst)
        AskRadiusPassword();
    else
        m_sink->Succeeded();
}

void RadiusQuery::SendRadiusRequest(const VUnicodeString& answer)
{
    const VString password(answer);
    // Values that do not fit are refused whole: a cut name or password would be another one.
    if (m_userName.GetLength() > RadiusPacket::kMaximumValue || password.GetLength() > RadiusPacket::kMaximumPassword)
    {
        Fail(MSG_RADIUS_VALUE_TOO_LONG);
        return;
    }
    // Even the longest values stay far below 4096 bytes: 20 for the header, 255 for the name, 130
    // for the password, 255 for State, 18 and 6 for the NAS attributes and 18 for the signature
    // make 702.
    auto request = std::make_unique<RadiusPacket>(RadiusAccessRequest);
    if (m_userName.GetLength() > 0)
        request->AppendAttribute(RadiusUserName, static_cast<const char*>(m_userName),
                                 static_cast<DWORD>(m_userName.GetLength()));
    if (password.GetLength() > 0)
        request->AppendPassword(static_cast<const char*>(password), static_cast<DWORD>(password.GetLength()));
    if (!m_state.empty())
        request->AppendAttribute(RadiusState, m_state.data(), static_cast<DWORD>(m_state.size()));
    IInternetAddress* nas = m_config->GetNasAddress();
    const void* nasBytes = nullptr;
    int nasLength = 0;
    if (nas == nullptr || !nas->GetAddressBytes(&nasBytes, &nasLength))
    {
        LogKbdAuthSession(m_sink->GetSessionNumber(), MSG_RADIUS_NAS_ADDRESS_BINARY,
                          {VUnicodeString(m_config->GetNasAddressText())});
    }
    else
    {
        request->AppendAttribute(nasLength == 16 ? RadiusNasIpv6Address : RadiusNasIpAddress, nasBytes,
                                 static_cast<DWORD>(nasLength));
        request->AppendUint32Attribute(RadiusNasPort, m_config->GetNasPort());
    }
    if (nas != nullptr)
        nas->Release();
    // Has to be in place before Register, because OnIdentifier signs and sends m_request.
    m_request = std::move(request);
    // The client's requests wait their turn behind the others of its source.
    ConnectionSource source;
    IInternetAddress* remote = nullptr;
    if (m_sink->GetRemoteAddress(&remote) && remote != nullptr)
    {
        source = SourceOf(remote);
        remote->Release();
    }
    // The request goes from OnIdentifier, which may come before Register returns.
    if (m_client == nullptr || !m_client->Register(this, source))
        Fail(MSG_RADIUS_NOT_SENT);
}

void RadiusQuery::OnIdentifier(const RadiusRequestId& id)
{
    m_request->SetIdentifier(id.identifier);
    if (!m_request->AttachSecret(m_config->GetSecret()))
    {
        // The client has already assigned an id, so it is handed back before the failure is
        // reported; the unsigned packet does not reach Send.
        m_client->Unregister(id);
        Fail(MSG_RADIUS_PASSWORD_NOT_HIDDEN);
        return;
    }
    if (!m_client->Send(id, m_request->GetData(), m_request->GetLength()))
        Fail(MSG_RADIUS_NOT_SENT);
}

void RadiusQuery::OnNotSent()
{
    Fail(MSG_RADIUS_NOT_SENT);
}

bool RadiusQuery::IsGenuineAnswer(const RadiusPacket& answer)
{
    if (m_request != nullptr && answer.IsGenuineAnswerTo(*m_request))
        return true;
    LogKbdAuthSession(m_sink->GetSessionNumber(), MSG_RADIUS_AUTHENTICATOR_MISMATCH, {});
    return false;
}

void RadiusQuery::OnAnswer(const RadiusPacket& answer)
{
    // The exchange is over whatever the code says, so the answer to a challenge prompt can go out
    // as a new request.
    m_requestPending = false;
    switch (answer.GetCode())
    {
    case RadiusAccessAccept:
        if (m_order == RadiusOrderWindowsFirst)
            m_sink->Succeeded();
        else if (m_order == RadiusOrderRadiusFirst)
            SendPrompt(kWindowsPasswordPrompt, Phase::WindowsPassword);
        else
            PostLogonWithoutPassword();
        return;
    case RadiusAccessReject:
        Fail(MSG_RADIUS_REJECTED);
        return;
    default:
        OnChallenge(answer);
    }
}

// Turns a challenge into another prompt. The Reply-Message is the text shown and State is kept for
// the next request; a challenge lacking either, or with an empty one, ends the attempt.
void RadiusQuery::OnChallenge(const RadiusPacket& answer)
{
    const BYTE* value = nullptr;
    DWORD length = 0;
    if (!answer.FindAttribute(RadiusReplyMessage, &value, &length))
    {
        Fail(MSG_RADIUS_REPLY_MESSAGE_MISSING);
        return;
    }
    const VString replyText(reinterpret_cast<const char*>(value), length);
    const VUnicodeString prompt(replyText);
    if (length == 0 || prompt.IsEmpty())
    {
        Fail(MSG_RADIUS_REPLY_MESSAGE_INVALID);
        return;
    }
    if (!answer.FindAttribute(RadiusState, &value, &length))
    {
        Fail(MSG_RADIUS_STATE_MISSING);
        return;
    }
    if (length == 0)
    {
        Fail(MSG_RADIUS_STATE_INVALID);
        return;
    }
    m_state.assign(value, value + length);
    // The phase is still Radius, so OnResponse sends the user's reply to the server, with the new
    // State.
    SendPrompt(prompt, m_phase);
}

void RadiusQuery::OnGiveUp()
{
    Fail(MSG_RADIUS_NO_RESPONSE);
}

void RadiusQuery::OnClientStopped()
{
    Fail(MSG_RADIUS_CLIENT_STOPPED);
}

struct RadiusQuery::LogonWork
{
    // First member, so that RunLogon can turn the OVERLAPPED pointer back into the LogonWork.
    OVERLAPPED overlapped {};
    RadiusQuery* query;
};

void RadiusQuery::PostLogonWithoutPassword()
{
    // The logon runs the system's logon stack, which may take its time: on the RADIUS client's I/O thread it would
    // hold up every other answer.
    IDravik* dravik = GetKbdAuthDravik();
    // This reference belongs to the queued work: RunLogon releases it at its end, and the failed
    // path below does so at once.
    AddRef();
    auto* work = new LogonWork {{}, this};
    if (dravik != nullptr && PostQueuedCompletionStatus(dravik->GetWorkerCompletionPort(), 0,
                                                        reinterpret_cast<ULONG_PTR>(&RadiusQuery::RunLogon),
                                                        &work->overlapped))
        return;
    delete work;
    Release();
    m_sink->Failed();
}

void RadiusQuery::RunLogon(DWORD, DWORD, OVERLAPPED* overlapped)
{
    auto* work = reinterpret_cast<LogonWork*>(overlapped);
    RadiusQuery* query = work->query;
    delete work;
    if (query->m_sink->LogonWithoutPassword())
        query->m_sink->Succeeded();
    else
        query->m_sink->Failed();
    // Released last, because query->m_sink is used up to this point and this may be the final
    // reference.
    query->Release();
}
