// The program's pipes: their names and security, the relay of its output to the channel under the client's
// window (in tty mode with the terminal's output modes), the relay of the client's data to its input, the bypass
// pipe, the message of the day, and the end: "exit-status" once the program has exited, then the channel's close.
//
// The program's standard streams are anonymous pipes (a program may open /dev/stdin or /dev/stderr, which fails
// on a socket); only the bypass pipe is a named pipe, which programs open by the path they find in DRAVIK_PIPE.
#include "SessionHost/SessionHostWin32.h"

#include "ProcessExitWaiter.h"
#include "SessionHostMessages.h"
#include "SessionHostPlugin.h"
#include "SessionHostText.h"

#include "Config/CorvaneConfig.h"
#include "Core/VAcl.h"
#include "Core/VSecurityDescriptor.h"
#include "Core/VSid.h"
#include "Core/VSynchLock.h"
#include "IO/VBasicBuffer.h"
#include "SSH2/IPacketPump.h"
#include "SSH2/SSHPacket.h"
#include "Server/IClientSession.h"
#include "Server/IDravik.h"

#include "Win32/File.h"
#include "Win32/NamedPipe.h"
#include "Win32/Process.h"
#include "Win32/Synch.h"
#include "Win32/TerminalType.h"
#include "Win32/Text.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

namespace
{
// A read buffer travels between its pipe and the channel; its size bounds one step of the relay.
constexpr DWORD kReadBufferSize = 262144;

void* Context(DWORD value)
{
    return reinterpret_cast<void*>(static_cast<ULONG_PTR>(value));
}

DWORD FromContext(void* context)
{
    return static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(context));
}

const WCHAR* PipeLogName(DWORD index)
{
    switch (index)
    {
    case PipeOutput:
        return u"stdout";
    case PipeErrors:
        return u"stderr";
    case PipeBypass:
        return u"bypass-pipe";
    default:
        return u"<unexpected>";
    }
}

// The account the service runs under, looked up once.
PSID ServiceAccountSid()
{
    static const VSid account = [] {
        VSid sid;
        if (!sid.SetCurrentUser())
            sid = VSid(SECURITY_NT_AUTHORITY, 1, SECURITY_LOCAL_SYSTEM_RID);
        return sid;
    }();
    return account.Get();
}

// The terminals whose screens the scraper draws: the console's own list, the families of terminal programs that
// draw as xterm does, and any type the system's terminal database describes with ANSI cursor addressing and
// clearing. Anything else ("dumb", a word no database knows) runs in tty mode.
bool DrawsScreens(std::string_view type)
{
    // Clients send refinements of a terminal ("xterm-256color", "screen.xterm-256color"); the first word names it.
    const std::string_view name = type.substr(0, std::min(type.find_first_of("-."), type.size()));
    for (const char* known : {"vt100", "vt102", "vt220", "ANSI", "linux", "xterm", "screen", "tmux", "rxvt", "putty",
                              "alacritty", "foot", "kitty", "st", "konsole", "gnome", "vte"})
        if (name.size() == std::strlen(known) && strncasecmp(name.data(), known, name.size()) == 0)
            return true;
    return IsAnsiTerminalType(std::string(type).c_str()) != FALSE;
}
}

VUnicodeString SessionHostWin32::GetPipeName(DWORD index) const
{
    VUnicodeString name;
    name.Format(u"Dravik.%1!d!.%2!d!.%3!d!.%4!d!", GetCurrentProcessId(), m_session->GetSessionId(),
                m_localChannelId, index);
    return name;
}

VUnicodeString SessionHostWin32::GetPipePath(DWORD index) const
{
    return VUnicodeString(u"\\\\.\\pipe\\") + GetPipeName(index);
}

bool SessionHostWin32::BuildPipeSecurity(IUser* user, VSecurityDescriptor& descriptor)
{
    VAcl acl;
    const VSid system(SECURITY_NT_AUTHORITY, 1, SECURITY_LOCAL_SYSTEM_RID);
    const bool built = acl.GrantSid(system, GENERIC_ALL, 0) && acl.GrantSid(ServiceAccountSid(), GENERIC_ALL, 0) &&
                       acl.GrantSid(user->GetTokenUserSid(), GENERIC_ALL, 0);
    if (built)
        descriptor.SetDacl(acl.Get());
    return built;
}

bool SessionHostWin32::CreatePipe(DWORD index)
{
    auto* pipe = new VNamedPipe(GetPluginDravik()->GetIoCompletionPort());
    m_pipes[index] = pipe;
    pipe->SetSink(this);
    if (index == PipeBypass)
    {
        VSecurityDescriptor descriptor;
        BuildPipeSecurity(m_user, descriptor);
        SECURITY_ATTRIBUTES attributes {sizeof attributes, descriptor.GetDescriptor(), FALSE};
        if (const DWORD error = pipe->Create(GetPipeName(index), PIPE_ACCESS_INBOUND, 0, 0, 5000, &attributes);
            error != 0)
        {
            ReportCallError(u"VNamedPipe::Create", error);
            return false;
        }
        pipe->Accept(Context(index));
        return true;
    }
    HANDLE readEnd = INVALID_HANDLE_VALUE;
    HANDLE writeEnd = INVALID_HANDLE_VALUE;
    // A pipe as large as a read buffer lets the program and the relay each move a whole buffer per step.
    if (!::CreatePipe(&readEnd, &writeEnd, nullptr, kReadBufferSize))
    {
        ReportCallError(u"CreatePipe", GetLastError());
        return false;
    }
    const bool input = index == PipeInput;
    m_childHandles[index] = input ? readEnd : writeEnd;
    if (const DWORD error = pipe->Attach(input ? writeEnd : readEnd); error != 0)
    {
        ReportCallError(u"VNamedPipe::Attach", error);
        return false;
    }
    // A write the pipe takes at once is complete when WriteFile returns: its OnWrite runs right there, inside
    // WriteToProgram, so the client's window is granted back while the message is still being handled and goes
    // out with the rest of that read's answers, with no worker woken for it.
    if (input)
        pipe->SkipCompletionOnSuccess();
    return true;
}

bool SessionHostWin32::CreateSessionPipes()
{
    const bool pty = m_inputTranslator != nullptr;
    const bool tty = IsTtyMode();
    if (tty)
    {
        VReportMessageParams message = MakeMessage(MSG_SESSION_TTY_MODE);
        LogEvent(SessionTopicDebug, message);
    }
    bool created = CreatePipe(PipeInput) && CreatePipe(PipeOutput);
    // In tty mode the errors share the output's pipe, as on a terminal: a shell's prompt (written to its errors)
    // and a command's output reach the client in the order they were written, and both take the output modes.
    if (created && (m_noStderr || tty))
        created = DuplicateHandle(GetCurrentProcess(), m_childHandles[PipeOutput], GetCurrentProcess(),
                                  &m_childHandles[PipeErrors], 0, FALSE, DUPLICATE_SAME_ACCESS) != FALSE;
    else if (created && !pty)
        created = CreatePipe(PipeErrors);
    m_ttyOutput = tty && m_outputModes.ChangesOutput();
    created = created && CreatePipe(PipeBypass);
    if (!created)
        ClosePipes();
    return created;
}

bool SessionHostWin32::IsTtyMode() const
{
    if (m_terminalType.IsEmpty())
        return false;
    return !DrawsScreens(std::string_view(m_terminalType, m_terminalType.GetLength()));
}

void SessionHostWin32::StartReading()
{
    for (DWORD index : {PipeOutput, PipeErrors})
        if (m_pipes[index] != nullptr)
        {
            auto* buffer = new VBasicBuffer(kReadBufferSize, false);
            m_pipes[index]->Read(Context(index), buffer);
            buffer->Release();
        }
}

void SessionHostWin32::CloseChildHandles()
{
    for (HANDLE& handle : m_childHandles)
        if (handle != INVALID_HANDLE_VALUE)
        {
            CloseHandle(handle);
            handle = INVALID_HANDLE_VALUE;
        }
}

void SessionHostWin32::ClosePipes()
{
    CloseChildHandles();
    VSynchLock lock(m_lock);
    for (DWORD index = 0; index < PipeCount; ++index)
        ClosePipe(index);
}

void SessionHostWin32::ClosePipe(DWORD index)
{
    if (m_pipes[index] == nullptr)
        return;
    m_pipes[index]->Close();
    m_pipes[index]->Release();
    m_pipes[index] = nullptr;
}

bool SessionHostWin32::WriteToProgram(const void* data, DWORD length, DWORD context)
{
    if (m_pipes[PipeInput] == nullptr)
        return false;
    InterlockedIncrement(&m_writesInFlight);
    auto* buffer = new VBasicBuffer(length, false);
    buffer->Append(data, length, 0);
    m_pipes[PipeInput]->Write(Context(context), buffer);
    buffer->Release();
    return true;
}

void SessionHostWin32::ConsumeWindow(DWORD bytes)
{
    // What has left for the program goes back to the client as window when the channel finds it due; until the
    // program starts, the whole window waits here.
    m_consumed += bytes;
    if (m_channel != nullptr && m_consumed != 0)
        m_channel->ReturnWindow(std::exchange(m_consumed, 0));
}

void SessionHostWin32::OnWrite(void* context, DWORD error, IBuffer*, DWORD)
{
    const LONG left = InterlockedDecrement(&m_writesInFlight);
    VSynchLock lock(m_lock);
    if (left <= 0 && m_endOfInput)
        ClosePipe(PipeInput);
    if (error == 0)
    {
        ConsumeWindow(FromContext(context));
        return;
    }
    if (m_pipes[PipeInput] == nullptr)
        return;
    // The program takes no more input; it may still be writing, so the channel ends with its output. Later
    // client data is dropped and its window granted back.
    ReportCallError(u"OnWrite", error);
    ClosePipe(PipeInput);
}

void SessionHostWin32::OnEof()
{
    VSynchLock lock(m_lock);
    m_endOfInput = true;
    if (m_writesInFlight <= 0)
        ClosePipe(PipeInput);
}

void SessionHostWin32::OnAccept(void* context, DWORD error)
{
    const DWORD index = FromContext(context);
    VSynchLock lock(m_lock);
    if (index != PipeBypass || m_pipes[index] == nullptr)
        return;
    if (error == ERROR_BROKEN_PIPE)
        return;
    if (error != 0)
    {
        ReportCallError(u"OnAccept", error);
        InitiateClose();
        return;
    }
    m_bypassConnected = true;
    auto* buffer = new VBasicBuffer(kReadBufferSize, false);
    m_pipes[PipeBypass]->Read(Context(PipeBypass), buffer);
    buffer->Release();
}

void SessionHostWin32::OnRead(void* context, DWORD error, IBuffer* buffer)
{
    const DWORD index = FromContext(context);
    VSynchLock lock(m_lock);
    if (index >= PipeCount || m_pipes[index] == nullptr)
        return;
    if (buffer->GetLength() > 0)
    {
        buffer->AddRef();
        OutputItem item {buffer, 0, index == PipeErrors, index};
        std::string shown;
        // The bypass pipe's bytes are the client's as they are; the program's take the terminal's output modes.
        if (m_ttyOutput && index == PipeOutput && m_outputModes.Apply(buffer->GetData(), buffer->GetLength(), shown))
        {
            auto* copy = new VBasicBuffer(static_cast<DWORD>(shown.size()), false);
            copy->Append(shown.data(), static_cast<DWORD>(shown.size()), 0);
            item.pipeBuffer = buffer;
            item.buffer = copy;
        }
        if (m_bypassConnected && index != PipeBypass)
            m_heldOutput.push_back(item);
        else
            m_mainOutput.push_back(item);
        if (error == 0)
        {
            FlushOutput();
            return;
        }
    }
    if (error != 0 && error != ERROR_BROKEN_PIPE)
        ReportCallError(u"OnRead", error);
    ClosePipe(index);
    VReportMessageParams message =
        MakeMessage(error == 0 || error == ERROR_BROKEN_PIPE ? MSG_SESSION_PIPE_EOF : MSG_SESSION_PIPE_ABNORMAL_CLOSE);
    message.AddString(PipeLogName(index));
    if (error != 0 && error != ERROR_BROKEN_PIPE)
        message.AddString(VReportMessageParams(error).GetTextOneLine());
    LogEvent(SessionTopicDebug, message);
    if (index == PipeBypass)
    {
        ReleaseHeldOutput();
        if (!m_closing)
            CreatePipe(PipeBypass);
    }
    FlushOutput();
}

void SessionHostWin32::ReleaseHeldOutput()
{
    m_mainOutput.insert(m_mainOutput.end(), m_heldOutput.begin(), m_heldOutput.end());
    m_heldOutput.clear();
    m_bypassConnected = false;
}

void SessionHostWin32::FlushOutput()
{
    if (m_closing || m_channel == nullptr)
        return;
    while (!m_mainOutput.empty())
    {
        OutputItem& item = m_mainOutput.front();
        const DWORD length = item.buffer->GetLength();
        item.sent += m_channel->SendData(item.extended ? 1 : 0, item.buffer->GetData() + item.sent, length - item.sent);
        if (item.sent < length)
            return;
        const OutputItem sent = item;
        m_mainOutput.pop_front();
        IBuffer* const pipeBuffer = sent.pipeBuffer != nullptr ? sent.pipeBuffer : sent.buffer;
        if (m_pipes[sent.index] != nullptr)
            m_pipes[sent.index]->Read(Context(sent.index), pipeBuffer);
        sent.Release();
    }
    // The program's output has ended and all of it has gone: output a bypass client still holds back follows
    // first, then the channel ends.
    if (m_processId == 0 || m_pipes[PipeOutput] != nullptr || m_pipes[PipeErrors] != nullptr)
        return;
    if (!m_heldOutput.empty())
    {
        ReleaseHeldOutput();
        FlushOutput();
        return;
    }
    InitiateClose();
}

void SessionHostWin32::InitiateClose()
{
    if (m_closing)
        return;
    // The exit status is the program's own: while it still runs, the close waits for its end.
    if (m_process != nullptr && WaitForSingleObject(m_process, 0) == WAIT_TIMEOUT)
    {
        WaitForExit();
        return;
    }
    SendExitStatus();
    if (m_channel != nullptr)
        m_channel->Close(0);
    m_closing = true;
    VReportMessageParams message(MSG_SESSION_INITIATING_CLOSE, GetPluginModule());
    message.AddFormatted(u"%1!05d!", m_session->GetSessionId());
    LogEvent(SessionTopicDebug, message);
}

void SessionHostWin32::WaitForExit()
{
    if (m_waitingForExit)
        return;
    HANDLE process = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), m_process, GetCurrentProcess(), &process, 0, FALSE,
                         DUPLICATE_SAME_ACCESS))
    {
        ReportCallError(u"DuplicateHandle", GetLastError());
        return;
    }
    m_waitingForExit = true;
    AddRef();
    const bool waiting = ProcessExitWaiter::Wait(process, [this] {
        {
            VSynchLock lock(m_lock);
            m_waitingForExit = false;
            InitiateClose();
        }
        Release();
    });
    if (!waiting)
    {
        ReportCallError(u"CreateEventW", GetLastError());
        m_waitingForExit = false;
        Release();
    }
}

void SessionHostWin32::SendExitStatus()
{
    if (m_process == nullptr)
        return;
    WaitForSingleObject(m_process, 100);
    DWORD code = 0;
    if (GetExitCodeProcess(m_process, &code))
    {
        if (m_channel != nullptr)
            SSH2::SendExitStatus(m_pump, m_channel, code);
        VReportMessageParams message = MakeMessage(MSG_SESSION_PROCESS_EXITED);
        message.AddFormatted(u"%1!d!", m_processId);
        message.AddFormatted(u"%1!d!", code);
        LogEvent(SessionTopicDebug, message);
    }
    else
    {
        VReportMessageParams text(GetLastError());
        VReportMessageParams message = MakeMessage(MSG_SESSION_EXIT_STATUS_UNAVAILABLE);
        message.AddFormatted(u"%1!d!", m_processId);
        message.AddString(text.GetTextOneLine());
        LogEvent(SessionTopicDebug, message);
    }
    CloseHandle(m_process);
    m_process = nullptr;
}

VString SessionHostWin32::ReadMotd()
{
    VUnicodeString path;
    {
        CorvaneConfigRef config(GetPluginDravik()->GetConfiguration());
        path = config->m_motdPath.GetValue();
    }
    if (path.IsEmpty())
        return VString();
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        VReportMessageParams text(GetLastError());
        VReportMessageParams message = MakeMessage(MSG_SESSION_MOTD_OPEN_FAILED);
        message.AddString(path);
        message.AddString(text.GetTextOneLine());
        LogEvent(SessionTopicConnection, message);
        return VString();
    }
    char motd[2049] = {};
    DWORD read = 0;
    const bool readOk = ReadFile(file, motd, 2048, &read, nullptr) != FALSE;
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (!readOk)
    {
        ReportCallError(u"MOTD[ReadFile()]", error);
        return VString();
    }
    return VString(motd, static_cast<int>(read));
}

void SessionHostWin32::WriteTextRecord(IReportMessageParams& message)
{
    const WCHAR* formatted = message.GetText();
    const std::string text = Utf16ToUtf8(std::u16string_view(formatted, message.GetTextLength()));
    const WORD count = static_cast<WORD>(std::min<size_t>(text.size(), 0xFFFF));
    std::string record(20, '\0');
    const WORD kind = 0xF000;
    std::memcpy(record.data(), &kind, sizeof kind);
    std::memcpy(record.data() + 2, &count, sizeof count);
    record.append(text, 0, count);
    WriteToProgram(record.data(), static_cast<DWORD>(record.size()), 0);
}
