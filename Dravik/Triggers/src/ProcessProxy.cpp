/*
 * Starts a helper process with its standard streams on pipes, sends it one request on standard
 * input and reads its output. Start runs Prepare, creates the pipes and the process, begins a read
 * on each output pipe and then calls SendRequest. From there the callbacks carry on: OnRead passes
 * data to OnData, which has to ask for the next read itself, and OnWrite issues the next queued
 * buffer. One derived class collects a status and signals an event; the other sends its options as
 * a command line and discards the output. m_lock guards the pipes, the write queue and the closed
 * flag.
 */
#include "Triggers/ProcessProxy.h"

#include "Triggers/Trigger.h"
#include "Triggers/TriggerAction.h"

#include "TriggersMessages.h"

#include "Server/IServerWin32.h"
#include "Server/Logon/IUser.h"

#include "Config/CorvaneConfig.h"
#include "Config/TriggerInfo.h"
#include "Core/VPath.h"
#include "Core/VSynchLock.h"
#include "Core/VTextConversion.h"
#include "IO/VBasicBuffer.h"
#include "IO/VProcessLauncher.h"
#include "IO/VReportMessageParams.h"

#include "Win32/Errors.h"
#include "Win32/Process.h"
#include "Win32/Synch.h"

namespace
{
constexpr DWORD kReadSize = 1024;

// Takes message ids of this module as well as Windows error codes; MSG_PROXY_BAD_STATUS goes
// through here too.
VUnicodeString ErrorText(DWORD error)
{
    VReportMessageParams message(error);
    return VUnicodeString(message.GetTextOneLine());
}
}

// A null log sink is allowed: ReportError then drops its messages. Otherwise the proxy holds a
// reference, so the trigger outlives the pipe callbacks that log to it.
ProcessProxyBase::ProcessProxyBase(const WCHAR* helperName, Trigger* logSink)
    : m_helperName(helperName), m_logSink(logSink), m_launcher(nullptr), m_user(nullptr), m_pipes {},
      m_clientHandles {INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE, INVALID_HANDLE_VALUE}, m_writing(false),
      m_closed(false)
{
    if (m_logSink != nullptr)
        m_logSink->AddRef();
}

ProcessProxyBase::~ProcessProxyBase()
{
    // Close comes first, so no pipe can take a buffer from the queue while the rest of it is
    // released. What is still queued was never issued and carries the reference given to
    // WriteStdin.
    Close();
    for (IBuffer* buffer : m_writes)
        buffer->Release();
    delete m_launcher;
    if (m_user != nullptr)
        m_user->Release();
    if (m_logSink != nullptr)
        m_logSink->Release();
}

// Has to be called before Start, which picks the account and builds the environment block from
// these values. The entries are added behind those of an earlier call. With a null user the helper
// runs as the service and the entries go unused.
void ProcessProxyBase::SetUser(IUser* user, const std::vector<VUnicodeString>& environment)
{
    // The new user is referenced before the old one is released, so passing the same user again
    // cannot destroy it in between.
    if (user != nullptr)
        user->AddRef();
    if (m_user != nullptr)
        m_user->Release();
    m_user = user;
    m_environment.insert(m_environment.end(), environment.begin(), environment.end());
}

// Null before Start and after a failed one. The handle belongs to the launcher, so it is good only
// as long as the proxy lives.
HANDLE ProcessProxyBase::GetProcessHandle() const
{
    return m_launcher != nullptr ? m_launcher->ProcessInformation.hProcess : nullptr;
}

// Makes the pipes for streams 0 to 2 and keeps one end of each for the helper. On failure the
// pipes made so far stay in the members, and Start calls Close to clear them.
bool ProcessProxyBase::CreatePipes(IReportMessageParams* result)
{
    const HANDLE port = GetServerWin32()->GetIoCompletionPort();
    for (int index = 0; index < 3; ++index)
    {
        HANDLE read = INVALID_HANDLE_VALUE;
        HANDLE write = INVALID_HANDLE_VALUE;
        DWORD error = CreatePipe(&read, &write, nullptr, 0) ? ERROR_SUCCESS : GetLastError();
        if (error == ERROR_SUCCESS)
        {
            // Standard input is the helper's read end; its output and error are its write ends.
            const HANDLE own = index == 0 ? write : read;
            // Both ends' owners are stored in members before Attach is tried, so Close finds them
            // when Attach fails.
            m_clientHandles[index] = index == 0 ? read : write;
            m_pipes[index] = new VNamedPipe(port);
            m_pipes[index]->SetSink(this);
            error = m_pipes[index]->Attach(own);
        }
        if (error != ERROR_SUCCESS)
        {
            result->Reset(MSG_PROXY_CREATE_PIPE);
            result->AddFormatted(u"%1!d!", static_cast<DWORD>(index));
            result->AddString(ErrorText(error));
            return false;
        }
    }
    return true;
}

// On failure the reason is in the result and no launcher is left. Prepare runs before anything is
// created, so its failure needs no Close.
bool ProcessProxyBase::Start(IReportMessageParams* result)
{
    if (!Prepare(result))
        return false;
    if (!CreatePipes(result))
    {
        Close();
        return false;
    }
    // Started by its full name from the program folder: never a program of the same name elsewhere.
    std::vector<VUnicodeString> arguments = GetCommandLine();
    arguments.front() = VJoinPathInForm(VGetModuleDirectory(), arguments.front());
    m_launcher = new VProcessLauncher(MakeCommandLine(arguments));
    m_launcher->StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    m_launcher->StartupInfo.wShowWindow = SW_HIDE;
    m_launcher->StartupInfo.hStdInput = m_clientHandles[0];
    m_launcher->StartupInfo.hStdOutput = m_clientHandles[1];
    m_launcher->StartupInfo.hStdError = m_clientHandles[2];
    m_launcher->InheritHandles = true;
    bool started = false;
    DWORD error = ERROR_SUCCESS;
    if (m_user == nullptr)
    {
        started = m_launcher->Start();
        error = GetLastError();
    }
    else
    {
        // Each entry is copied with its terminating zero, and two more zeros follow. "A=1" and
        // "B=2" give 4 + 4 + 2 = 10 characters. Without entries the two zeros alone still form a
        // valid empty block.
        std::vector<WCHAR> block;
        for (const VUnicodeString& entry : m_environment)
            block.insert(block.end(), static_cast<const WCHAR*>(entry),
                         static_cast<const WCHAR*>(entry) + entry.GetLength() + 1);
        block.push_back(0);
        block.push_back(0);
        m_launcher->Environment = block.data();
        m_launcher->CreationFlags |= CREATE_UNICODE_ENVIRONMENT;
        if (m_user->Impersonate())
        {
            started = m_launcher->StartAsUser(m_user->GetToken());
            // The error is read before RevertToSelf, which may overwrite the thread's last error.
            error = GetLastError();
            m_user->RevertToSelf();
        }
        else
            error = GetLastError();
        // The block is a local of this branch, so the launcher must not keep pointing at it.
        m_launcher->Environment = nullptr;
    }
    // The helper has its own copies by now. If this process kept the write ends of the output
    // pipes open, the reads would never see the end of output after the helper exits.
    for (HANDLE& handle : m_clientHandles)
    {
        if (handle != INVALID_HANDLE_VALUE)
            CloseHandle(handle);
        handle = INVALID_HANDLE_VALUE;
    }
    if (!started)
    {
        result->Reset(error);
        delete m_launcher;
        m_launcher = nullptr;
        Close();
        return false;
    }
    // Both output pipes are being read before the request goes out, so a helper that writes early
    // does not stall on a full pipe.
    ReadPipe(1, new VBasicBuffer(kReadSize, false));
    ReadPipe(2, new VBasicBuffer(kReadSize, false));
    SendRequest();
    return true;
}

// May be called repeatedly: the second call finds null pipes and invalid handles. The members are
// emptied under the lock, but the pipes are closed outside it, because the callbacks take the same
// lock.
void ProcessProxyBase::Close()
{
    VNamedPipe* pipes[3];
    {
        VSynchLock guard(&m_lock);
        // Set before the pipes are closed, so that errors caused by closing them are not logged by
        // ReportError.
        m_closed = true;
        for (int i = 0; i < 3; ++i)
        {
            pipes[i] = m_pipes[i];
            m_pipes[i] = nullptr;
        }
        for (HANDLE& handle : m_clientHandles)
        {
            if (handle != INVALID_HANDLE_VALUE)
                CloseHandle(handle);
            handle = INVALID_HANDLE_VALUE;
        }
    }
    for (VNamedPipe* pipe : pipes)
    {
        if (pipe == nullptr)
            continue;
        pipe->SetSink(nullptr);
        pipe->Close();
        pipe->Release();
    }
}

// Uses up one reference of the buffer whether or not a read is issued; a caller that still needs
// the buffer adds one first. After Close the call only releases it.
void ProcessProxyBase::ReadPipe(int pipe, IBuffer* buffer)
{
    VNamedPipe* target = nullptr;
    {
        VSynchLock guard(&m_lock);
        target = m_pipes[pipe];
        // Referenced under the lock, since Close on another thread may release the member's
        // reference before Read is called.
        if (target != nullptr)
            target->AddRef();
    }
    if (target != nullptr)
    {
        buffer->SetLength(0);
        // The pipe's index travels as the context, which is how OnRead tells output (1) from error
        // output (2).
        target->Read(reinterpret_cast<void*>(static_cast<intptr_t>(pipe)), buffer);
        target->Release();
    }
    buffer->Release();
}

// Takes over the caller's reference. One write is under way at a time, which keeps the buffers in
// order: while m_writing is set the buffer only joins the queue, and OnWrite gets to it later.
void ProcessProxyBase::WriteStdin(IBuffer* buffer)
{
    {
        VSynchLock guard(&m_lock);
        m_writes.push_back(buffer);
        if (m_writing)
            return;
        m_writing = true;
    }
    IssueNextWrite();
}

// Copies the packet's chunks into buffers of their own, so the caller may release the packet at
// once. A chunk of 100 bytes with offset 4 gives a buffer of 96.
void ProcessProxyBase::WriteStdin(IPacket* packet)
{
    packet->Rewind();
    IBuffer* chunk = nullptr;
    DWORD offset = 0;
    while (packet->GetNextChunk(&chunk, &offset))
    {
        auto* copy = new VBasicBuffer(chunk->GetLength() - offset, false);
        copy->Append(chunk->GetData() + offset, chunk->GetLength() - offset, 0);
        chunk->Release();
        WriteStdin(copy);
    }
}

void ProcessProxyBase::IssueNextWrite()
{
    IBuffer* buffer = nullptr;
    VNamedPipe* pipe = nullptr;
    {
        VSynchLock guard(&m_lock);
        // Clearing m_writing under the same lock as the emptiness check means a buffer queued just
        // afterwards starts a new write instead of waiting for a completion that will not come.
        if (m_writes.empty() || m_pipes[0] == nullptr)
        {
            m_writing = false;
            return;
        }
        buffer = m_writes.front();
        m_writes.pop_front();
        pipe = m_pipes[0];
        pipe->AddRef();
    }
    pipe->Write(nullptr, buffer);
    pipe->Release();
    buffer->Release();
}

void ProcessProxyBase::OnRead(void* context, DWORD error, IBuffer* buffer)
{
    const int pipe = static_cast<int>(reinterpret_cast<intptr_t>(context));
    if (error != ERROR_SUCCESS)
    {
        ReportError(error, u"OnRead");
        return;
    }
    // An empty read is the helper's end of output.
    if (buffer->GetLength() == 0)
        return;
    // Keeps the buffer alive through OnData, which may hand it to ReadPipe and so give up a
    // reference.
    buffer->AddRef();
    OnData(pipe, buffer);
    buffer->Release();
}

void ProcessProxyBase::OnWrite(void*, DWORD error, IBuffer*, DWORD)
{
    if (error != ERROR_SUCCESS)
    {
        ReportError(error, u"OnWrite");
        VSynchLock guard(&m_lock);
        // The queue stops here; what is left in it waits for a later WriteStdin or for the
        // destructor.
        m_writing = false;
        return;
    }
    IssueNextWrite();
}

void ProcessProxyBase::OnAccept(void*, DWORD error)
{
    if (error != ERROR_SUCCESS)
        ReportError(error, u"OnAccept");
}

void ProcessProxyBase::ReportError(DWORD error, const WCHAR* step)
{
    {
        // The lock is given up before the trigger is called, so LogMessage never runs under it.
        VSynchLock guard(&m_lock);
        if (m_closed)
            return;
    }
    if (m_logSink == nullptr)
        return;
    VReportMessageParams message(MSG_PROXY_PIPE_ERROR);
    message.AddString(step);
    message.AddString(ErrorText(error));
    m_logSink->LogMessage(&message);
}

// Only a waited action logs pipe errors to the trigger. The trigger itself must not be null, as
// its configuration supplies the mail server settings; without a configuration the port stays 25
// and the other settings stay empty.
ProcessProxyMailrun::ProcessProxyMailrun(const VUnicodeString& from, const VUnicodeString& to,
                                         const VUnicodeString& subject, const VUnicodeString& body, bool waited,
                                         Trigger* trigger)
    : ProcessProxyBase(u"mailrun", waited ? trigger : nullptr), m_status(new VPacket),
      m_statusRead(CreateEventW(nullptr, TRUE, FALSE, nullptr)), m_from(from), m_to(to),
      m_subject(subject), m_body(body), m_port(25), m_password(u"", Str::Sensitive), m_useTls(false)
{
    if (CorvaneConfig* config = trigger->GetConfiguration())
    {
        config->AddRef();
        m_server = config->m_smtpAddress.GetValue();
        m_port = config->m_smtpPort.GetValue();
        m_userName = config->m_smtpUsername.GetValue();
        m_password = VUnicodeString(config->m_smtpPassword.GetValue(), Str::Sensitive);
        m_useTls = config->m_smtpEnableTls.GetValue();
        config->Release();
    }
}

// For use without a trigger: the caller gives the server settings, and pipe errors are not logged.
ProcessProxyMailrun::ProcessProxyMailrun(const VUnicodeString& from, const VUnicodeString& to,
                                         const VUnicodeString& subject, const VUnicodeString& body,
                                         const VUnicodeString& server, USHORT port, const VUnicodeString& userName,
                                         const VUnicodeString& password, bool useTls)
    : ProcessProxyBase(u"mailrun", nullptr), m_status(new VPacket),
      m_statusRead(CreateEventW(nullptr, TRUE, FALSE, nullptr)), m_from(from), m_to(to), m_subject(subject),
      m_body(body), m_server(server), m_port(port), m_userName(userName), m_password(password, Str::Sensitive),
      m_useTls(useTls)
{
}

ProcessProxyMailrun::~ProcessProxyMailrun()
{
    m_status->Release();
    CloseHandle(m_statusRead);
}

VUnicodeString ProcessProxyMailrun::GetStatusText()
{
    VSynchLock guard(&m_statusLock);
    return m_statusTextOneLine;
}

VPacket* ProcessProxyMailrun::MakeRequest(const VUnicodeString& server, USHORT port, const VUnicodeString& userName,
                                          const VUnicodeString& password, bool useTls, const VUnicodeString& from,
                                          const VUnicodeString& to, const VUnicodeString& subject,
                                          const VUnicodeString& body)
{
    auto* packet = new VPacket;
    packet->SetBigEndian();
    // Room for the length, filled in at the end once the size is known. It does not count its own
    // four bytes: a packet of 104 bytes carries 100.
    packet->PutUInt32(0);
    packet->PutUInt32(1);
    packet->PutVString(server, 0);
    packet->PutUInt16(port);
    packet->PutVString(userName, 0);
    packet->PutVString(password, 0);
    packet->PutByte(static_cast<BYTE>(useTls ? 1 : 0));
    packet->PutVString(from, 0);
    packet->PutVString(to, 0);
    packet->PutVString(subject, 0);
    packet->PutVString(body, 0);
    packet->PutUInt32At(packet->GetLength() - 4, 0);
    return packet;
}

void ProcessProxyMailrun::SendRequest()
{
    VPacket* request = MakeRequest(m_server, m_port, m_userName, m_password, m_useTls, m_from, m_to, m_subject,
                                   m_body);
    WriteStdin(request);
    request->Release();
}

void ProcessProxyMailrun::OnData(int pipe, IBuffer* buffer)
{
    // What the helper writes on its error stream is not its status: it is drained, so the helper never blocks.
    if (pipe != 1)
    {
        buffer->AddRef();
        ReadPipe(pipe, buffer);
        return;
    }
    m_status->AppendBuffer(buffer);
    ULONG length = 0;
    // The status may arrive in pieces. With a length of 20 it is complete at 24 bytes; until then
    // the pieces gather in m_status.
    if (m_status->GetLength() < 4 || !m_status->PeekUInt32At(&length, 0) || m_status->GetLength() < 4 + length)
    {
        // A new buffer is needed here: ReadPipe sets the length of the one it gets to 0, and
        // OnRead, which looks at the old buffer after this call, would take that for the end of
        // output.
        ReadPipe(1, new VBasicBuffer(kReadSize, false));
        return;
    }
    VUnicodeString text;
    VUnicodeString oneLine;
    ULONG skipped = 0;
    m_status->Rewind();
    if (!m_status->GetUInt32(&skipped) || !m_status->GetString(&text, 0, 0) || !m_status->GetString(&oneLine, 0, 0))
    {
        ReportError(MSG_PROXY_BAD_STATUS, u"OnRead");
        const VUnicodeString unparsed = ErrorText(MSG_PROXY_BAD_STATUS);
        // An unreadable status is still a status: without it, whoever waits on the event would not
        // be woken.
        SetStatus(unparsed, unparsed);
        return;
    }
    SetStatus(text, oneLine);
}

// Adds one case to the base: output that fails or ends before a status was stored. The bad-status
// text is set then, so the waiter is released; a status already stored is kept.
void ProcessProxyMailrun::OnRead(void* context, DWORD error, IBuffer* buffer)
{
    ProcessProxyBase::OnRead(context, error, buffer);
    const bool outputEnded = error != ERROR_SUCCESS || buffer->GetLength() == 0;
    if (static_cast<int>(reinterpret_cast<intptr_t>(context)) != 1 || !outputEnded)
        return;
    {
        VSynchLock guard(&m_statusLock);
        if (!m_statusTextOneLine.IsEmpty())
            return;
    }
    const VUnicodeString unparsed = ErrorText(MSG_PROXY_BAD_STATUS);
    SetStatus(unparsed, unparsed);
}

void ProcessProxyMailrun::SetStatus(const VUnicodeString& text, const VUnicodeString& oneLine)
{
    {
        VSynchLock guard(&m_statusLock);
        m_statusText = text;
        m_statusTextOneLine = oneLine;
    }
    // Signalled after the texts are stored, so a waiter that wakes finds them through
    // GetStatusText.
    SetEvent(m_statusRead);
}

std::vector<VUnicodeString> ProcessProxyMailrun::GetCommandLine()
{
    return {VUnicodeString(u"mailrun")};
}

bool ProcessProxyMailrun::Prepare(IReportMessageParams*)
{
    return true;
}

// The definition is kept by pointer and read again in Prepare, so it must live at least until
// then. Without a wait there is no log sink.
ProcessProxySkiff::ProcessProxySkiff(const VUnicodeString& sourcePath, const ActionInfoTransfer* definition,
                                     Trigger* trigger)
    : ProcessProxyBase(u"skiff", definition->m_wait != 0 ? trigger : nullptr), m_sourcePath(sourcePath),
      m_definition(definition)
{
}

// Replaces the contents of options with the client's full argument list, program name first,
// source and destination last. Answers false when an option holds a control character.
bool ProcessProxySkiff::MakeOptions(const ActionInfoTransfer& definition, const VUnicodeString& sourcePath,
                                    std::vector<VUnicodeString>& options)
{
    options = {VUnicodeString(u"skiff"), VUnicodeString(u"--noprompt")};
    if (definition.m_acceptHostKey)
        options.emplace_back(u"--accepthostkeys");
    if (definition.m_logToFile)
    {
        options.emplace_back(u"-v");
        options.emplace_back(u"--log");
        options.push_back(definition.m_logFileName);
    }
    if (definition.m_deleteSource)
        options.emplace_back(u"--move");
    if (!definition.m_transferPassword.IsEmpty())
    {
        options.emplace_back(u"--pw");
        options.push_back(VUnicodeString(definition.m_transferPassword, Str::Sensitive));
    }
    if (!definition.m_publicKeyFile.IsEmpty())
    {
        options.emplace_back(u"-i");
        options.push_back(definition.m_publicKeyFile);
    }
    if (definition.m_passphraseProtected)
    {
        options.emplace_back(u"-p");
        options.push_back(VUnicodeString(definition.m_passphrase, Str::Sensitive));
    }
    options.emplace_back(u"--auth");
    options.push_back(definition.m_authenticationMethods);
    options.push_back(sourcePath);
    options.push_back(definition.GetDestination());
    // The options travel as a single line of text, so control characters are refused, tab (0x09)
    // and line feed (0x0A) among them; a blank (0x20) passes.
    for (const VUnicodeString& option : options)
        for (size_t i = 0; i < option.GetLength(); ++i)
            if (option[i] < 0x20 || option[i] == 0x7F)
                return false;
    return true;
}

// Builds the options that SendRequest sends later. The log file's folder is created here, before
// Start impersonates the run-as user.
bool ProcessProxySkiff::Prepare(IReportMessageParams* result)
{
    if (!MakeOptions(*m_definition, m_sourcePath, m_options))
    {
        result->Reset(ERROR_INVALID_DATA);
        return false;
    }
    if (!m_definition->m_logToFile)
        return true;
    const VString logFile = VConvertToUTF8(m_definition->m_logFileName, m_definition->m_logFileName.GetLength());
    const VString folder = VGetParentPath(logFile, true);
    // An empty folder means the log file name has no parent to create.
    if (folder.IsEmpty() || VCreateDirectoryTreeAnsi(folder))
        return true;
    result->Reset(MSG_PROXY_LOG_FOLDER);
    result->AddString(ErrorText(GetLastError()));
    return false;
}

// The real options follow on standard input, so the password and the passphrase do not show in the
// process's command line.
std::vector<VUnicodeString> ProcessProxySkiff::GetCommandLine()
{
    return {VUnicodeString(u"skiff"), VUnicodeString(u"--stdin")};
}

void ProcessProxySkiff::SendRequest()
{
    // MakeCommandLine quotes the options so that they can be split back exactly. The pipe stays
    // open after this write, until Close.
    const VUnicodeString line = MakeCommandLine(m_options);
    const VString utf8 = VConvertToUTF8(line, line.GetLength());
    auto* buffer = new VBasicBuffer(static_cast<DWORD>(utf8.GetLength()), true);
    buffer->Append(static_cast<const char*>(utf8), static_cast<DWORD>(utf8.GetLength()), 0);
    WriteStdin(buffer);
}

void ProcessProxySkiff::OnData(int pipe, IBuffer* buffer)
{
    // The output is thrown away, but reading goes on so the helper does not block on a full pipe.
    // The added reference is the one ReadPipe uses up.
    buffer->AddRef();
    ReadPipe(pipe, buffer);
}
