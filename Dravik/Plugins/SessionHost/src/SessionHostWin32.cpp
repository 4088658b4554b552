// The session channel: creation, the channel's events, the request dispatch and the requests that set the
// channel up or hand it to a subsystem.
#include "SessionHost/SessionHostWin32.h"

#include "SessionHost/Subsystem.h"
#include "SessionHostMessages.h"
#include "SessionHostPlugin.h"
#include "SessionHostText.h"
#include "TerminalInput.h"

#include "Config/CorvaneConfig.h"
#include "Core/VSynchLock.h"
#include "IO/IInternetAddress.h"
#include "IO/VListenSocket.h"
#include "IO/VLogEvent.h"
#include "IO/WildcardMatch.h"
#include "SSH2/IPacketPump.h"
#include "SSH2/PublicKey.h"
#include "SSH2/SSHPacket.h"
#include "Server/DescriptorBudget.h"
#include "Server/IClientSession.h"
#include "Server/IDravik.h"

#include "Win32/Console.h"
#include "Win32/Process.h"
#include "Win32/Text.h"

#include <cstring>
#include <optional>
#include <string_view>

namespace
{
// The extension domain of the server's own channel requests.
constexpr char kNoStderrRequest[] = "no-stderr@dravik.felmora.com";
constexpr char kAgentRequest[] = "auth-agent-req@openssh.com";

// An attribute of the key the user authenticated with, as UTF-8; none for users without a key.
std::optional<std::string> KeyAttribute(IUser* user, const char* name)
{
    if (user == nullptr || user->GetPublicKey() == nullptr)
        return std::nullopt;
    return user->GetPublicKey()->GetAttribute(name);
}

// A terminal type as terminal databases name their entries: letters, digits and "+-._", a letter or digit first,
// and no longer than any terminal's name.
bool IsTerminalName(std::string_view type)
{
    // "xterm-256color" passes; "-x" fails on its first character, and "a/b" on the slash.
    constexpr size_t kLongestName = 64;
    const auto isAlphanumeric = [](char c) {
        // Plain ASCII ranges, so the answer does not depend on the process's locale.
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (type.empty() || type.size() > kLongestName || !isAlphanumeric(type[0]))
        return false;
    for (const char c : type)
        if (!isAlphanumeric(c) && std::string_view("+-._").find(c) == std::string_view::npos)
            return false;
    return true;
}

// A shell of the POSIX family, by its file's name: each takes -i as telling it that a user types at it. Another
// program may take -i for something else or refuse it.
bool IsPosixShell(std::u16string_view program)
{
    // Without a separator find_last_of gives npos, and adding 1 wraps it to 0, so the whole text
    // is the name; "/usr/bin/bash" gives "bash". The comparison below is exact, so "bash.exe" or
    // "BASH" is not taken for one of these shells.
    const std::u16string_view name = program.substr(program.find_last_of(u"/\\") + 1);
    for (const std::u16string_view shell :
         {u"sh", u"bash", u"rbash", u"dash", u"ash", u"ksh", u"ksh93", u"mksh", u"lksh", u"pdksh", u"posh", u"yash",
          u"zsh"})
        if (name == shell)
            return true;
    return false;
}
}

SSH2::IChannelSink* SessionHostWin32::Create(SSH2::ITransportSink* transport, SSH2::IPacketPump* pump,
                                             SSH2::IChannel* channel)
{
    // A transport that is not a client session has no user or configuration to run programs with,
    // so no channel object is made for it.
    auto* session = dynamic_cast<IClientSession*>(transport);
    if (session == nullptr)
        return nullptr;
    // The charge is taken before the host exists: if it is not granted, null is returned and there
    // is nothing to undo.
    DescriptorCharge* charge = DescriptorCharge::TakeForOpen(session, DescriptorUse::SessionChannel, channel);
    if (charge == nullptr)
        return nullptr;
    auto* host = new SessionHostWin32(session, pump, channel, charge);
    // The host took its own reference in the constructor, so the one held here is given back.
    charge->Release();
    return host;
}

SessionHostWin32::SessionHostWin32(IClientSession* session, SSH2::IPacketPump* pump, SSH2::IChannel* channel,
                                   IUnknown* charge)
    : m_session(session), m_pump(pump), m_channel(channel), m_lock(pump->GetLock()), m_charge(charge)
{
    if (m_charge != nullptr)
        m_charge->AddRef();
    // These references keep the session, the pump and the channel alive as long as this object.
    // The channel's is given back early, in OnClose; the others in the destructor.
    m_session->AddRef();
    m_pump->AddRef();
    m_channel->AddRef();
    m_channel->SetSink(this);
    m_localChannelId = m_channel->GetLocalChannelId();
    CorvaneConfigRef config(m_session->GetConfiguration());
    m_windowSize = config->m_sessionChannelWindowSize.GetValue();
    m_maximumPacket = config->m_sessionChannelMaximumPacket.GetValue();
}

SessionHostWin32::~SessionHostWin32()
{
    // The destructor also has to serve a channel that never got an OnClose, so it lets go of
    // everything OnClose would have; what OnClose already released is null by then and is skipped.
    ClosePipes();
    if (m_process != nullptr)
        CloseHandle(m_process);
    if (m_thread != nullptr)
        CloseHandle(m_thread);
    if (m_environment != nullptr)
        m_environment->Release();
    if (m_subsystemSink != nullptr)
        m_subsystemSink->Release();
    if (m_user != nullptr)
        m_user->Release();
    delete m_inputTranslator;
    // Output still queued here will not be sent any more, but each item has to be released all the
    // same.
    for (auto* queue : {&m_mainOutput, &m_heldOutput})
        for (const OutputItem& item : *queue)
            item.Release();
    if (m_agentAddress != nullptr)
        m_agentAddress->Release();
    if (m_agentListener != nullptr)
        m_agentListener->Release();
    ReleaseCharges();
    if (m_channel != nullptr)
        m_channel->Release();
    m_pump->Release();
    m_session->Release();
    m_lock->Release();
}

HRESULT SessionHostWin32::QueryInterface(REFIID iid, void** object)
{
    return VUnknown<SessionHostFaces>::QueryInterface(iid, object);
}

ULONG SessionHostWin32::AddRef()
{
    return VUnknown<SessionHostFaces>::AddRef();
}

ULONG SessionHostWin32::Release()
{
    return VUnknown<SessionHostFaces>::Release();
}

void SessionHostWin32::DeleteThis()
{
    delete this;
}

// --- Channel events -----------------------------------------------------------------------------------------------

void SessionHostWin32::OnOpen()
{
    VSynchLock lock(m_lock);
    // The client gets its window once a program or subsystem can take the data.
    m_channel->SetWindowAndPacket(0, m_maximumPacket);
    // The whole window counts as consumed already, so that it can be granted later, as
    // StartRegisteredSubsystem does with ConsumeWindow(0).
    m_consumed = m_windowSize;
    VReportMessageParams message = MakeMessage(MSG_SESSION_CHANNEL_OPENED);
    LogEvent(SessionTopicConnection, message);
}

void SessionHostWin32::OnOpenConfirmation()
{
    // A confirmation answers an open that the receiver of the packet sent. This channel was opened
    // by the client, so the packet breaks the protocol, and the whole connection is ended rather
    // than this channel alone.
    VReportMessageParams message(MSG_SESSION_CLIENT_SENT_SERVER_PACKET, GetPluginModule());
    message.AddStringA("MSG_CHANNEL_OPEN_SUCCESS");
    VReportMessageParams empty;
    m_pump->Disconnect(2, &message, &empty, false);
}

void SessionHostWin32::OnOpenFailure(DWORD, const std::string&)
{
    // As with a confirmation, the client cannot refuse a channel that it opened itself, so the
    // connection ends.
    VReportMessageParams message(MSG_SESSION_CLIENT_SENT_SERVER_PACKET, GetPluginModule());
    message.AddStringA("MSG_CHANNEL_OPEN_FAILURE");
    VReportMessageParams empty;
    m_pump->Disconnect(2, &message, &empty, false);
}

void SessionHostWin32::OnWindowAdjust()
{
    // A larger window may let output go that had to wait for it.
    VSynchLock lock(m_lock);
    FlushOutput();
}

void SessionHostWin32::OnData(const BYTE* data, DWORD length, ULONG_PTR)
{
    VSynchLock lock(m_lock);
    // With no program to read it, the data is dropped but still counted as consumed, so that it
    // does not use up the client's window. After a pty-req the bytes are translated into console
    // input; otherwise they go to the program as they came, and the second length says how many
    // bytes of the client's window they took.
    if (m_pipes[PipeInput] == nullptr)
        ConsumeWindow(length);
    else if (m_inputTranslator != nullptr)
        TranslateInput(data, length);
    else
        WriteToProgram(data, length, length);
}

void SessionHostWin32::OnExtendedData(DWORD, const BYTE* data, DWORD length)
{
    // The type of the extended data is ignored: a program has one input, so it all goes there in
    // order of arrival.
    OnData(data, length, 0);
}

void SessionHostWin32::OnClose(DWORD messageId)
{
    VSynchLock lock(m_lock);
    // Set before anything is torn down, so that the steps below already run on a channel marked as
    // closing.
    m_closing = true;
    // Message 0 is an ordinary close, logged with the process id, or "none" if no program was
    // started. Another id is the reason for the close, and its text goes into the log on one line.
    if (messageId == 0)
    {
        VReportMessageParams message = MakeMessage(MSG_SESSION_CHANNEL_CLOSED);
        if (m_processId != 0)
            message.AddFormatted(u"%1!d!", m_processId);
        else
            message.AddString(u"none");
        LogEvent(SessionTopicConnection, message);
    }
    else
    {
        VReportMessageParams reason(messageId);
        VReportMessageParams message = MakeMessage(MSG_SESSION_CLOSED_WITH_MESSAGE);
        message.AddString(reason.GetTextOneLine());
        LogEvent(SessionTopicConnection, message);
    }
    // From here on a null m_channel is the sign of a closed channel: OnUserEnvironment returns at
    // once, SendMessageToClient sends nothing and ReplyToRequest only counts its replies.
    if (m_channel != nullptr)
    {
        m_channel->Close(0);
        m_channel->Release();
        m_channel = nullptr;
    }
    // Closed before its release, so that no new agent connection is accepted for a channel that is
    // gone.
    if (m_agentListener != nullptr)
    {
        m_agentListener->Close();
        m_agentListener->Release();
        m_agentListener = nullptr;
    }
    ClosePipes();
    // A program may outlive the end of its input (a terminal program, or one that never reads it), so the closed
    // pipes do not end it: the channel's close ends it, as closing a terminal does, and the logon's other
    // processes end when the logon is released after it.
    if (m_endSessionProcesses && m_process != nullptr && WaitForSingleObject(m_process, 0) == WAIT_TIMEOUT)
        TerminateProcess(m_process, ERROR_OPERATION_ABORTED);
    // The channel is no longer open, and what it held is closed or ending: the connection may open another, and
    // its account take the descriptors for other things.
    ReleaseCharges();
    if (m_subsystemSink != nullptr)
    {
        m_subsystemSink->Release();
        m_subsystemSink = nullptr;
    }
}

void SessionHostWin32::ReleaseCharges()
{
    // The pointers are walked by address so that each can be set to null. That makes a second call
    // harmless, which matters because both OnClose and the destructor call this.
    for (IUnknown** charge : {&m_agentCharge, &m_charge})
        if (*charge != nullptr)
        {
            (*charge)->Release();
            *charge = nullptr;
        }
}

void SessionHostWin32::OnRequestSuccess()
{
}

void SessionHostWin32::OnRequestFailure()
{
}

const char* SessionHostWin32::GetName()
{
    return "<shell>";
}

std::string SessionHostWin32::GetChannelType()
{
    return "session";
}

void SessionHostWin32::OnOpenRequest(SSH2::ITcpChannel*)
{
}

void SessionHostWin32::OnConnectFailure(SSH2::ITcpChannel*, DWORD, IReportMessageParams**)
{
}

// --- Requests -----------------------------------------------------------------------------------------------------

void SessionHostWin32::OnRequest(const char* name, bool wantReply, SSH2::SSHPacket* packet)
{
    VSynchLock lock(m_lock);
    RequestOutcome outcome = RequestOutcome::Failure;
    const std::string request(name);
    // Only requests that want a reply get a number. SSH replies carry no identification and are
    // matched by order alone, so the numbers let ReplyToRequest send them in the order of the
    // requests even when a program's start is answered late.
    if (wantReply)
        m_replyNumber = m_nextRequestNumber++;
    // The handlers read the packet's fields as they go, and a field that cannot be read throws.
    // The catch below turns that into a logged, refused request, so one malformed request does not
    // end the channel.
    try
    {
        if (request == "pty-req")
            outcome = OnPtyRequest(packet);
        else if (request == "shell")
            outcome = OnShellRequest(wantReply);
        else if (request == "exec")
            outcome = OnExecRequest(wantReply, packet);
        else if (request == "subsystem")
            outcome = OnSubsystemRequest(wantReply, packet);
        else if (request == "window-change")
            outcome = OnWindowChange(packet);
        else if (request == "env")
            outcome = OnEnvRequest(packet);
        else if (request == kAgentRequest)
            outcome = OnAgentRequest();
        else if (request == kNoStderrRequest)
        {
            m_noStderr = true;
            outcome = RequestOutcome::Success;
        }
        else
        {
            // The layout of an unknown request's data is not known, so the rest of the packet is
            // dropped unread and the outcome stays Failure.
            VReportMessageParams message = MakeMessage(MSG_SESSION_UNSUPPORTED_REQUEST);
            message.AddClientText(name);
            LogEvent(SessionTopicConnection, message);
            packet->ConsumeAll();
        }
    }
    catch (const SSH2::SSHPacketError&)
    {
        VReportMessageParams message = MakeMessage(MSG_SESSION_REQUEST_MALFORMED);
        message.AddClientText(name);
        LogEvent(SessionTopicConnection, message);
        outcome = RequestOutcome::Failure;
    }
    // Deferred means that the reply was already sent or will come from whoever took the request
    // over; answering here as well would put a second reply in the queue.
    if (outcome == RequestOutcome::Success || outcome == RequestOutcome::Failure)
        ReplyToRequest(wantReply, outcome == RequestOutcome::Success);
}

RequestOutcome SessionHostWin32::OnPtyRequest(SSH2::SSHPacket* packet)
{
    VReportMessageParams processing = MakeMessage(MSG_SESSION_PTY_REQUEST);
    LogEvent(SessionTopicDebug, processing);
    // The fields have to be read in the order of the SSH request: terminal type, columns, rows,
    // width and height in pixels, then the encoded modes.
    packet->Get_string(m_terminalType);
    {
        // When tty mode is forced, the client's type is replaced before the check below, and "tty"
        // passes that check.
        CorvaneConfigRef config(GetPluginDravik()->GetConfiguration());
        if (config->m_forceTtyMode.GetValue())
            m_terminalType = "tty";
    }
    // A type that is no terminal's name (control characters, a NUL, a path, a length no terminal has) is a
    // terminal that draws nothing: it is neither logged nor looked up, nor handed to the program as it came.
    if (!m_terminalType.IsEmpty() && !IsTerminalName(std::string_view(m_terminalType, m_terminalType.GetLength())))
        m_terminalType = "dumb";
    VReportMessageParams terminal = MakeMessage(MSG_SESSION_TERMINAL_TYPE);
    terminal.AddClientText(std::string_view(m_terminalType, m_terminalType.GetLength()));
    LogEvent(SessionTopicDebug, terminal);
    // A client may send pty-req more than once, so an earlier translator is deleted first. Its
    // presence is what makes OnData translate input and OnWindowChange send a resize record.
    delete m_inputTranslator;
    m_inputTranslator = new AnsiInputTranslator();
    DWORD columns = 0;
    DWORD rows = 0;
    DWORD pixels = 0;
    packet->Get_uint32(columns);
    packet->Get_uint32(rows);
    // A client may send 0 for a size it does not know; 0 by 0 becomes the customary 80 by 24, and
    // 0 by 50 becomes 80 by 50.
    m_columns = columns == 0 ? 80 : columns;
    m_rows = rows == 0 ? 24 : rows;
    // Both pixel sizes land in the same variable and are not used; they are read only to reach the
    // modes behind them.
    packet->Get_uint32(pixels);
    packet->Get_uint32(pixels);
    // Of the terminal modes only the output modes act, and only in tty mode, where the program writes to a pipe:
    // on a console its own terminal has them. A running program keeps the modes it started with.
    TerminalOutputModes modes;
    // The modes are a string with a structure of its own, so they are read through a packet that
    // covers just that string and is released afterwards.
    SSH2::SSHPacket* encoded = packet->Get_temporary_packet();
    modes.Read(*encoded);
    encoded->Release();
    if (!IsRunning())
        m_outputModes = modes;
    return RequestOutcome::Success;
}

RequestOutcome SessionHostWin32::OnWindowChange(SSH2::SSHPacket* packet)
{
    // Without a program there is nothing to resize; the request still succeeds, and the size from
    // pty-req stays.
    if (m_pipes[PipeInput] == nullptr)
        return RequestOutcome::Success;
    DWORD pixels = 0;
    packet->Get_uint32(m_columns);
    packet->Get_uint32(m_rows);
    packet->Get_uint32(pixels);
    packet->Get_uint32(pixels);
    if (m_inputTranslator != nullptr)
    {
        // The new size travels down the same pipe as the translated keys, as a console input
        // record, so it reaches the program's side in order with the typing around it. The last
        // argument is 0 because the record was made here and used up none of the client's window.
        INPUT_RECORD record {};
        record.EventType = WINDOW_BUFFER_SIZE_EVENT;
        record.Event.WindowBufferSizeEvent.dwSize.X = static_cast<SHORT>(m_columns);
        record.Event.WindowBufferSizeEvent.dwSize.Y = static_cast<SHORT>(m_rows);
        WriteToProgram(&record, sizeof record, 0);
    }
    return RequestOutcome::Success;
}

RequestOutcome SessionHostWin32::OnEnvRequest(SSH2::SSHPacket* packet)
{
    std::u16string name;
    std::u16string value;
    // Both strings are read before the filter is looked at, so a malformed request is reported as
    // such whatever the filter says.
    packet->Get_UTF8(name);
    packet->Get_UTF8(value);
    CorvaneConfigRef config(GetPluginDravik()->GetConfiguration());
    const VStringArray& filter = config->m_environmentVariableFilter.GetValue();
    // The filter is a list of what is allowed: the first pattern that matches the name accepts the
    // variable. An empty pattern is skipped, and with an empty list every variable is refused.
    // SetVariable replaces an earlier value, so the last request for a name counts.
    for (size_t i = 0; i < filter.GetCount(); ++i)
    {
        const VUnicodeString& pattern = filter.GetAt(i);
        if (pattern.IsEmpty() || !WildcardMatch(pattern, VUnicodeString(name.c_str())))
            continue;
        SetVariable(name.c_str(), value.c_str());
        return RequestOutcome::Success;
    }
    return RequestOutcome::Failure;
}

RequestOutcome SessionHostWin32::OnShellRequest(bool wantReply)
{
    // A channel runs one program or subsystem, so a second start is refused before any member is
    // changed.
    if (IsRunning())
    {
        VReportMessageParams message = MakeMessage(MSG_SESSION_SHELL_WHILE_RUNNING);
        LogEvent(SessionTopicConnection, message);
        return RequestOutcome::Failure;
    }
    VReportMessageParams processing = MakeMessage(MSG_SESSION_SHELL_REQUEST);
    LogEvent(SessionTopicDebug, processing);
    IUser* user = nullptr;
    m_session->GetUser(&user);
    bool accountShell = false;
    {
        // The configured shell comes first and the account's login shell is the fallback.
        // Configured arguments are appended to either, so "bash" with "-l" becomes "bash -l".
        CorvaneConfigRef config(m_session->GetConfiguration());
        m_command = config->m_userShell.GetValue();
        accountShell = m_command.IsEmpty();
        if (accountShell)
            m_command = GetLoginShell(user);
        if (!config->m_userShellArgs.GetValue().IsEmpty())
            m_command = m_command + u" " + config->m_userShellArgs.GetValue();
    }
    // The key's command beats the shell. A key that names only a subsystem gets no shell at all;
    // with both attributes, the command decides.
    const std::optional<std::string> command = KeyAttribute(user, "X-Command");
    const bool subsystemOnly = !command && KeyAttribute(user, "X-Subsystem").has_value();
    if (user != nullptr)
        user->Release();
    if (command)
        m_command = VUnicodeString(Utf8ToUtf16(*command).c_str());
    else if (subsystemOnly)
        return DenyByKey("shell", true);
    SplitCommand();
    if (m_commandWords.empty() || m_commandWords[0].IsEmpty())
    {
        // These parameters have no message id, so FailRequest sends the client no text. It does
        // send the reply and close the channel, which is why the outcome is Deferred and not
        // Failure.
        VReportMessageParams none;
        FailRequest(none, wantReply);
        return RequestOutcome::Deferred;
    }
    // Only a bare shell qualifies: "bash" does, while "bash -l" has two words and is run as
    // configured. A command from the key does not qualify, even if it names a shell.
    m_interactiveShell = !command && m_commandWords.size() == 1 && IsPosixShell(View(m_commandWords[0]));
    // True only if the account's own shell is used, not one from the configuration or the key.
    m_loginShell = !command && accountShell;
    return StartProgram(wantReply, AccessRightShell, false);
}

RequestOutcome SessionHostWin32::OnExecRequest(bool wantReply, SSH2::SSHPacket* packet)
{
    std::u16string clientCommand;
    packet->Get_UTF8(clientCommand);
    VUnicodeString command(clientCommand.c_str());
    IUser* user = nullptr;
    m_session->GetUser(&user);
    // The same rule as for a shell: the key's command replaces whatever the client asked to run,
    // and a key with only a subsystem refuses the request.
    const std::optional<std::string> keyCommand = KeyAttribute(user, "X-Command");
    const bool subsystemOnly = !keyCommand && KeyAttribute(user, "X-Subsystem").has_value();
    if (user != nullptr)
        user->Release();
    if (keyCommand)
        command = VUnicodeString(Utf8ToUtf16(*keyCommand).c_str());
    else if (subsystemOnly)
        return DenyByKey("exec", false);
    // A refused request leaves the channel as it was: the command of a program still starting is not replaced.
    if (IsRunning())
    {
        VReportMessageParams message = MakeMessage(MSG_SESSION_EXEC_WHILE_RUNNING);
        message.AddClientText(View(command), kUserCommandCharacters);
        LogEvent(SessionTopicConnection, message);
        return RequestOutcome::Failure;
    }
    m_command = command;
    m_interactiveShell = false;
    m_loginShell = false;
    VReportMessageParams processing = MakeMessage(MSG_SESSION_EXEC_REQUEST);
    processing.AddClientText(View(m_command), kUserCommandCharacters);
    LogEvent(SessionTopicDebug, processing);
    // "bg::sleep 60" runs "sleep 60" and leaves it running when the channel closes, because
    // OnClose ends the process only while m_endSessionProcesses is set. The prefix has to go
    // before the command is split, or it would be part of the program's name.
    if (View(m_command).substr(0, 4) == u"bg::")
    {
        m_command = m_command.Mid(4);
        m_endSessionProcesses = false;
    }
    SplitCommand();
    if (m_commandWords.empty() || m_commandWords[0].IsEmpty())
    {
        VReportMessageParams none;
        FailRequest(none, wantReply);
        return RequestOutcome::Deferred;
    }
    // The first word may name a command that is built in; only if none is registered under it is a
    // program started.
    const ExecFactory factory = Subsystem::LookupExec(Utf16ToUtf8(View(m_commandWords[0])).c_str());
    if (factory == nullptr)
        return StartProgram(wantReply, AccessRightRemoteExecution, true);
    VReportMessageParams message = MakeMessage(MSG_SESSION_START_SUBSYSTEM);
    message.AddClientText(View(m_command), kUserCommandCharacters);
    message.AddString(u"Built-in Subsystem");
    LogEvent(SessionTopicConnection, message);
    // The factory gets the channel and wantReply, so the subsystem answers the request itself,
    // hence Deferred. If it returns null, nobody has taken the request over, and Failure makes
    // OnRequest answer.
    m_subsystemSink = factory(m_pump, m_channel, wantReply, m_command);
    return m_subsystemSink != nullptr ? RequestOutcome::Deferred : RequestOutcome::Failure;
}

RequestOutcome SessionHostWin32::OnSubsystemRequest(bool wantReply, SSH2::SSHPacket* packet)
{
    std::string name;
    packet->Get_string(name);
    if (IsRunning())
    {
        VReportMessageParams message = MakeMessage(MSG_SESSION_SUBSYSTEM_WHILE_RUNNING);
        message.AddClientText(name, kUserCommandCharacters);
        LogEvent(SessionTopicConnection, message);
        return RequestOutcome::Failure;
    }
    IUser* user = nullptr;
    m_session->GetUser(&user);
    // A key with X-Subsystem allows exactly that name, and a key with only X-Command allows no
    // subsystem. A key with neither attribute, or a user without a key, sets no limit here.
    const std::optional<std::string> allowed = KeyAttribute(user, "X-Subsystem");
    const bool commandOnly = !allowed && KeyAttribute(user, "X-Command").has_value();
    if (user != nullptr)
        user->Release();
    if ((allowed && *allowed != name) || commandOnly)
        return DenyByKey(VString(name.c_str()), false);
    // The configured list is asked first, so an entry there takes the place of a built-in
    // subsystem of the same name. NotConfigured means "look further" and does not leave this
    // method.
    RequestOutcome outcome = StartConfiguredSubsystem(wantReply, name);
    if (outcome == RequestOutcome::NotConfigured)
        outcome = StartRegisteredSubsystem(wantReply, name);
    if (outcome != RequestOutcome::NotConfigured)
        return outcome;
    VReportMessageParams message = MakeMessage(MSG_SESSION_UNKNOWN_SUBSYSTEM);
    message.AddClientText(name, kUserCommandCharacters);
    LogEvent(SessionTopicConnection, message);
    return RequestOutcome::Failure;
}

RequestOutcome SessionHostWin32::StartConfiguredSubsystem(bool wantReply, const std::string& name)
{
    CorvaneConfigRef config(GetPluginDravik()->GetConfiguration());
    const VStringArray& entries = config->m_subsystemList.GetValue();
    for (size_t i = 0; i < entries.GetCount(); ++i)
    {
        const std::u16string_view entry = View(entries.GetAt(i));
        // An entry reads "name=command line" and is split at the first "=", so the command line
        // may contain more of them. The name has to match exactly, case included; the first match
        // is used, and later entries of that name are not reached.
        const size_t equals = entry.find(u'=');
        if (equals == std::u16string_view::npos || Utf16ToUtf8(entry.substr(0, equals)) != name)
            continue;
        const std::u16string_view program = entry.substr(equals + 1);
        m_command = VUnicodeString(program.data(), program.size());
        m_interactiveShell = false;
        m_loginShell = false;
        SplitCommand();
        if (!m_commandWords.empty() && !m_commandWords[0].IsEmpty())
            return StartProgram(wantReply, AccessRightRemoteExecution, false);
        VReportMessageParams none;
        // An entry with nothing to run still counts as found: the channel is closed and the
        // built-in subsystems are not tried.
        FailRequest(none, wantReply);
        return RequestOutcome::Deferred;
    }
    return RequestOutcome::NotConfigured;
}

RequestOutcome SessionHostWin32::StartRegisteredSubsystem(bool wantReply, const std::string& name)
{
    const SubsystemFactory factory = Subsystem::Lookup(name.c_str());
    if (factory == nullptr)
        return RequestOutcome::NotConfigured;
    VReportMessageParams message = MakeMessage(MSG_SESSION_START_SUBSYSTEM);
    message.AddClientText(name, kUserCommandCharacters);
    message.AddString(u"Built-in Subsystem");
    LogEvent(SessionTopicConnection, message);
    // OnOpen left the client with a window of 0, so without this call it could not send the
    // subsystem any data.
    ConsumeWindow(0);
    m_subsystemSink = factory(m_pump, m_channel, wantReply);
    return m_subsystemSink != nullptr ? RequestOutcome::Deferred : RequestOutcome::Failure;
}

// --- Replies and messages -----------------------------------------------------------------------------------------

void SessionHostWin32::ReplyToRequest(bool wantReply, bool success)
{
    if (!wantReply)
        return;
    // Replies wait here until their turn. If 4 is the next number and request 5 is answered first,
    // the loop finds 5 at the front and sends nothing; once 4 is answered, 4 and 5 go out together
    // and the next number is 6.
    m_readyReplies[m_replyNumber] = success;
    for (auto ready = m_readyReplies.begin(); ready != m_readyReplies.end() && ready->first == m_nextReplyNumber;
         ready = m_readyReplies.erase(ready), ++m_nextReplyNumber)
    {
        // With the channel gone nothing is sent, but the entry is still removed and counted, so
        // the numbering stays whole.
        if (m_channel == nullptr)
            continue;
        if (ready->second)
            m_channel->ReplySuccess(true);
        else
            m_channel->ReplyFailure(true);
    }
}

void SessionHostWin32::SendMessageToClient(IReportMessageParams& message)
{
    if (m_channel == nullptr)
        return;
    // The text is formatted by the first call, so its length is asked for after it.
    const WCHAR* formatted = message.GetText();
    const std::string text = Utf16ToUtf8(std::u16string_view(formatted, message.GetTextLength()));
    m_channel->SendData(1, text.data(), static_cast<DWORD>(text.size()));
}

RequestOutcome SessionHostWin32::DenyByKey(const VString& what, bool tellClient)
{
    VReportMessageParams message = MakeMessage(MSG_SESSION_DENIED_BY_KEY);
    // The name may come straight from the client, so it is added as client text, limited to
    // kUserCommandCharacters.
    message.AddClientText(std::string_view(what, what.GetLength()), kUserCommandCharacters);
    if (tellClient)
        SendMessageToClient(message);
    LogEvent(SessionTopicConnection, message);
    // Returned so that a handler can end with this call; OnRequest then sends the refusal.
    return RequestOutcome::Failure;
}

void SessionHostWin32::FailRequest(IReportMessageParams& message, bool wantReply)
{
    // The order matters: the text and the reply need an open channel, so they go out before the
    // close begins. The reply goes under m_replyNumber, so a caller that fails after other
    // requests have arrived has to restore its own number first, as OnUserEnvironment does.
    if (message.GetMessageId() != 0)
        SendMessageToClient(message);
    ReplyToRequest(wantReply, false);
    ClosePipes();
    InitiateClose();
}

VReportMessageParams SessionHostWin32::MakeMessage(DWORD messageId)
{
    VReportMessageParams message(messageId, GetPluginModule());
    // The session id is the first insert of every message made here, padded to five digits: 42
    // becomes "00042". Inserts that callers add come after it.
    message.AddFormatted(u"%1!05d!", m_session->GetSessionId());
    return message;
}

void SessionHostWin32::LogEvent(int topic, IReportMessageParams& message)
{
    VLogEvent event;
    m_session->FillLogEvent(&event);
    event.SetTopic(topic);
    event.SetMessage(&message);
    event.Log();
}

void SessionHostWin32::ReportCallError(const WCHAR* call, DWORD error)
{
    // The error code itself serves as the message id here, so the log shows the error's text next
    // to the name of the call.
    VReportMessageParams text(error);
    VReportMessageParams message = MakeMessage(MSG_SESSION_CALL_FAILED);
    message.AddString(call);
    message.AddString(text.GetTextOneLine());
    LogEvent(SessionTopicConnection, message);
}

bool SessionHostWin32::IsRunning() const
{
    // The pending flag covers the time between accepting a start and having a process, while the
    // user's environment is still loading; without it a second request could start another program
    // in that gap.
    return m_processId != 0 || m_subsystemSink != nullptr || m_startPending;
}
