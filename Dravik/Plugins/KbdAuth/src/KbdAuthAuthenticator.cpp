/*
 * Runs one keyboard-interactive exchange between an SSH client and a RadiusQuery dialogue.
 * Authenticate creates and starts the dialogue, which calls back through the sink methods to send
 * prompts, ask for a logon or end the exchange; ProcessMessage brings it the client's answers, and
 * PasswordLogonEnded the outcome of a password check. A null m_dialogue means that no exchange
 * runs. Succeeded, Failed and Cancel each end it by taking that pointer out under m_lock, so only
 * the first of them has an effect, and work that finishes later finds nobody to answer.
 */
#include "KbdAuthAuthenticator.h"

#include "KbdAuthMessages.h"
#include "KbdAuthPlugin.h"
#include "RadiusClient.h"
#include "RadiusConfig.h"
#include "RadiusQuery.h"

#include "Server/IClientSession.h"
#include "Server/Logon/IUser.h"
#include "Server/Logon/LsaAuthPackage.h"
#include "Server/Logon/PasswordChecks.h"

#include "Core/VInterfacePtr.h"
#include "Core/VSynchLock.h"
#include "SSH2/IPacketPump.h"
#include "SSH2/SSHPacket.h"

#include <algorithm>
#include <new>
#include <string>

namespace
{
// SSH leaves the numbers from 60 to 79 to the authentication method in use, so 60 and 61 have this
// meaning only while this method runs.
constexpr BYTE SSH_MSG_USERAUTH_INFO_REQUEST = 60;
constexpr BYTE SSH_MSG_USERAUTH_INFO_RESPONSE = 61;

// The answers of an INFO_RESPONSE, decoded as sensitive text; false when the message is cut short or not UTF-8.
// The count is not trusted: answers are read until it is reached or the data runs out.
bool ReadAnswers(SSH2::SSHPacket* message, std::vector<VUnicodeString>& answers)
{
    SSH2::PacketExceptionController controller(message);
    DWORD count = 0;
    if (!message->Get_uint32(count))
        return false;
    // On failure the strings read so far stay in answers: a count of 3 followed by two strings
    // returns false with two entries in it.
    for (DWORD i = 0; i < count; ++i)
    {
        std::u16string text;
        const bool read = message->Get_UTF8(text);
        if (read)
            answers.emplace_back(text.c_str(), text.size(), Str::Sensitive);
        // Comes before the check of read, so that the text of a failed read is overwritten too.
        std::fill(text.begin(), text.end(), u'\0');
        if (!read)
            return false;
    }
    return true;
}
}

// The reference that GetPacketPump hands out is kept and released by the destructor; the service
// is only lent by the caller, so it gets an AddRef of its own.
KbdAuthAuthenticator::KbdAuthAuthenticator(IAuthenticationService* service)
    : m_service(service), m_pump(service->GetPacketPump())
{
    m_service->AddRef();
}

KbdAuthAuthenticator::~KbdAuthAuthenticator()
{
    if (m_dialogue != nullptr)
        m_dialogue->Release();
    if (m_user != nullptr)
        m_user->Release();
    if (m_pump != nullptr)
        m_pump->Release();
    m_service->Release();
}

// The pointer is read and cleared under one lock, so of several threads ending the exchange just
// one gets the dialogue. That one must release it.
IKbdAuth* KbdAuthAuthenticator::TakeDialogue()
{
    VSynchLock lock(&m_lock);
    IKbdAuth* dialogue = m_dialogue;
    m_dialogue = nullptr;
    return dialogue;
}

// A snapshot: unless the caller holds m_lock, another thread may end the exchange right after the
// return.
bool KbdAuthAuthenticator::IsRunning()
{
    VSynchLock lock(&m_lock);
    return m_dialogue != nullptr;
}

// The session number is padded to five digits, 42 becoming 00042. Before Authenticate has set a
// user the account is passed as empty text, so a detail keeps its place behind it.
void KbdAuthAuthenticator::Log(DWORD messageId, const WCHAR* detail)
{
    // Built here rather than by FormatAndLog, which would look the text up in the program's table.
    VReportMessageParams message = KbdAuthMessage(messageId);
    message.AddFormatted(u"%1!05d!", GetSessionNumber());
    VUnicodeString account;
    if (m_user != nullptr)
        m_user->GetAccountName(account);
    if (detail != nullptr)
        LogEvent(message, true, {account, detail});
    else
        LogEvent(message, true, {account});
}

void KbdAuthAuthenticator::Authenticate(SSH2::SSHPacket*, IUser* user)
{
    // The new reference is taken before the old one goes, so that passing the same user again does
    // not destroy it in between.
    user->AddRef();
    if (m_user != nullptr)
        m_user->Release();
    m_user = user;
    // GetRadiusConfig already returns a reference; Adopt takes it over without adding a second.
    VInterfacePtr<RadiusConfig> config = VInterfacePtr<RadiusConfig>::Adopt(GetRadiusConfig());
    if (config == nullptr || !config->IsEnabled())
    {
        Log(MSG_KBDAUTH_RADIUS_NOT_INITIALIZED);
        m_service->AuthenticationFailed(true);
        return;
    }
    VUnicodeString loginName;
    user->GetClientUserName(loginName);
    // Held through Start and Begin, so answers and a Cancel from another thread wait until the
    // first step is done. Begin may call back into SendInfoRequest or Failed, which enter the same
    // lock again on this thread.
    VSynchLock lock(&m_lock);
    if (m_dialogue != nullptr)
        m_dialogue->Release();
    RadiusClient* client = config->GetClient();
    m_dialogue = new RadiusQuery(config, client);
    if (client != nullptr)
        client->Release();
    // The dialogue may end at once (its first step fails), which drops it: this reference keeps it to the end.
    VInterfacePtr<IKbdAuth> dialogue(m_dialogue);
    dialogue->Start(this, loginName);
    dialogue->Begin();
}

// False means the message is not for this exchange: it has another type, or no dialogue runs. A
// malformed response returns true, because it has been dealt with by ending the exchange.
bool KbdAuthAuthenticator::ProcessMessage(SSH2::SSHPacket* message)
{
    BYTE type = 0;
    {
        SSH2::PacketExceptionController controller(message);
        if (!message->Get_packet_type(type) || type != SSH_MSG_USERAUTH_INFO_RESPONSE)
            return false;
    }
    VSynchLock lock(&m_lock);
    if (m_dialogue == nullptr)
        return false;
    // OnResponse may end in Succeeded or Failed, which release the dialogue; this reference keeps
    // it alive until the call has returned.
    VInterfacePtr<IKbdAuth> dialogue(m_dialogue);
    std::vector<VUnicodeString> answers;
    // A response with a count of 0 is treated as malformed as well, which keeps the promise that
    // OnResponse never gets an empty list.
    if (!ReadAnswers(message, answers) || answers.empty())
    {
        message->ConsumeAll();
        LogKbdAuthSession(GetSessionNumber(), MSG_RADIUS_MALFORMED_RESPONSE, {});
        Failed();
        return true;
    }
    dialogue->OnResponse(answers);
    return true;
}

// Ends the exchange silently: nothing is logged and no outcome goes to the service.
void KbdAuthAuthenticator::Cancel()
{
    if (IKbdAuth* dialogue = TakeDialogue())
        dialogue->Release();
}

void KbdAuthAuthenticator::SendInfoRequest(const IKbdAuth::Request& request)
{
    if (!IsRunning() || m_pump == nullptr)
        return;
    auto* packet = new SSH2::SSHPacket(128);
    packet->Put_packet_type(SSH_MSG_USERAUTH_INFO_REQUEST);
    packet->Put_UTF8(std::u16string_view(request.name, request.name.GetLength()));
    packet->Put_UTF8(std::u16string_view(request.instruction, request.instruction.GetLength()));
    // The language tag, which RFC 4256 deprecates, is sent empty but must be present, since the
    // client reads the fields by position.
    packet->Put_string("");
    // Must equal the number of text and echo pairs written after it.
    packet->Put_uint32(static_cast<DWORD>(request.prompts.size()));
    for (const IKbdAuth::Prompt& prompt : request.prompts)
    {
        packet->Put_UTF8(std::u16string_view(prompt.text, prompt.text.GetLength()));
        packet->Put_boolean(prompt.echo);
    }
    m_pump->SendPacket(packet);
    m_service->ResumeProcessing();
}

void KbdAuthAuthenticator::LogonWithPassword(const VUnicodeString& password)
{
    if (!m_user->HasTokenUserSid())
    {
        Log(MSG_KBDAUTH_LOOKUP_FAILED);
        PasswordLogonEnded(false);
        return;
    }
    // The check may run after this call has returned, so the closure holds a reference to this
    // object and its own copy of the password.
    const VInterfacePtr<KbdAuthAuthenticator> self(this);
    RunPasswordCheck(m_service, [self, password](Platform::LogonFailureDelay& delay) {
        self->CheckPassword(password, delay);
    });
}

void KbdAuthAuthenticator::CheckPassword(const VUnicodeString& password, Platform::LogonFailureDelay& delay)
{
    // A dialogue cancelled while its check waited for its turn has nobody to answer.
    if (!IsRunning())
        return;
    IClientSession* session = m_service->GetClientSession();
    VString address;
    session->GetRemoteAddressText(address);
    LsaMsPasswordPackage package("DravikS", session, m_user);
    // Runs without m_lock, so a Cancel does not have to wait for the system's logon. A dialogue
    // that goes meanwhile is noticed in PasswordLogonEnded.
    if (package.IsValid() && package.LogonUserWithPassword(address, password))
    {
        PasswordLogonEnded(true);
        return;
    }
    Log(MSG_KBDAUTH_PASSWORD_LOGON_FAILED, package.GetLastError().GetTextOneLine());
    const VInterfacePtr<KbdAuthAuthenticator> self(this);
    // A failure is answered only after the delay, during which the exchange may end; self keeps
    // this object until then.
    AnswerAfterFailureDelay(delay, [self] { self->PasswordLogonEnded(false); });
}

// Every outcome of LogonWithPassword that still has a dialogue to go to passes through here;
// without one it is dropped.
void KbdAuthAuthenticator::PasswordLogonEnded(bool loggedOn)
{
    VSynchLock lock(&m_lock);
    if (m_dialogue == nullptr)
        return;
    const VInterfacePtr<IKbdAuth> dialogue(m_dialogue, lock);
    dialogue->OnPasswordLogon(loggedOn);
}

bool KbdAuthAuthenticator::LogonWithoutPassword()
{
    // An answer that comes after the attempt was cancelled must not log anybody on.
    if (!IsRunning())
        return false;
    IClientSession* session = m_service->GetClientSession();
    // GetUser hands out a reference, given back right after the logon; error keeps the reason for
    // the log line.
    IUser* user = nullptr;
    if (!session->GetUser(&user) || user == nullptr)
        return false;
    VString address;
    session->GetRemoteAddressText(address);
    VReportMessageParams error;
    const bool loggedOn = user->LogonWithoutPassword(address, error);
    user->Release();
    if (!loggedOn)
        Log(MSG_KBDAUTH_TOKEN_FAILED, error.GetTextOneLine());
    return loggedOn;
}

void KbdAuthAuthenticator::Succeeded()
{
    // Taken out before the service hears of it, so that a Cancel made in response finds nothing
    // left to end. The reference is released last, because the dialogue itself may be the caller.
    IKbdAuth* dialogue = TakeDialogue();
    if (dialogue == nullptr)
        return;
    Log(MSG_KBDAUTH_SUCCEEDED);
    m_service->AuthenticationSucceeded(0);
    dialogue->Release();
}

void KbdAuthAuthenticator::Failed()
{
    IKbdAuth* dialogue = TakeDialogue();
    if (dialogue == nullptr)
        return;
    Log(MSG_KBDAUTH_FAILED);
    m_service->AuthenticationFailed(true);
    dialogue->Release();
}

DWORD KbdAuthAuthenticator::GetSessionNumber()
{
    return m_service->GetClientSession()->GetSessionId();
}

bool KbdAuthAuthenticator::GetSessionId(DWORD& sessionId)
{
    sessionId = GetSessionNumber();
    return true;
}

bool KbdAuthAuthenticator::GetRemoteAddress(IInternetAddress** address)
{
    return m_service->GetClientSession()->GetRemoteAddress(address);
}

bool KbdAuthAuthenticator::GetUserName(VUnicodeString& name)
{
    if (m_user == nullptr)
        return false;
    m_user->GetAccountName(name);
    return true;
}

int KbdAuthAuthenticator::GetTopic()
{
    return kKbdAuthTopic;
}

// The method name is ignored, as the plug-in registers this function for a single method. Null
// when memory runs out.
IAuthenticator* CreateKbdAuthAuthenticator(IAuthenticationService* service, const char*)
{
    return new (std::nothrow) KbdAuthAuthenticator(service);
}
