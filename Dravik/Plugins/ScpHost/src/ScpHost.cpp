/*
 * Runs one end of an scp transfer as a state machine driven by the channel's callbacks. The
 * constructor takes the channel, checks the access right and parses the command;
 * OnUserEnvironment, called directly or once the environment has loaded, then configures the file
 * system, expands the names and starts the transfer. Bytes that come before that wait in
 * m_earlyInput; later ones go through HandleInput, where m_state picks the reader. What the
 * client's window does not take at once queues in m_output, which Flush drains when the window
 * grows. The channel callbacks that touch this state hold m_lock.
 */
#include "ScpHost.h"

#include "ScpHostMessages.h"
#include "ScpModule.h"

#include "Config/CorvaneConfig.h"
#include "Core/VCriticalSection.h"
#include "Core/VSynchLock.h"
#include "Core/VTextConversion.h"
#include "IO/VLogEvent.h"
#include "IO/WildcardMatch.h"
#include "SSH2/IPacketPump.h"
#include "SSH2/ITransport.h"
#include "SSH2/ITransportSink.h"
#include "SSH2/SSHPacket.h"
#include "Server/IClientSession.h"
#include "Server/IDravik.h"
#include "Vfs/SftpHandle.h"
#include "Vfs/SftpFileHandle.h"
#include "Vfs/VirtualFileSystemWin32.h"

#include <cstring>

namespace
{
constexpr int kTopicFileTransfer = 102;
// The SCP right of the "Access Control" list.
constexpr DWORD kAccessScp = 64;
// The client's window is opened this far when the transfer can start, and refilled in steps of at least a
// refill.
constexpr DWORD kWindow = 0x100000;
constexpr DWORD kWindowRefill = 0x20000;
constexpr DWORD kExitFailure = 0xFFFFFFFF;

bool HasWildcard(const std::string& text)
{
    return text.find_first_of("?*[") != std::string::npos;
}

VUnicodeString FromUtf8(const std::string& text)
{
    return VConvertFromUTF8(text.data(), text.size());
}

// The text must be non-null and end in a zero, since its length is counted here; the constructor
// replaces a null command before it gets this far.
std::string ToUtf8(const WCHAR* text)
{
    const VString utf8 = VConvertToUTF8(text, std::char_traits<WCHAR>::length(text));
    return std::string(static_cast<const char*>(utf8), utf8.GetLength());
}

// The directory part joined with an entry's name: an empty side yields the other, one trailing "/" is dropped.
std::string JoinMatch(std::string directory, const std::string& name)
{
    if (directory.empty())
        return name;
    if (name.empty())
        return directory;
    // Dropping the slash first also covers the root: "/" and "a" become "" and then "/a", not
    // "//a".
    if (directory.back() == '/')
        directory.pop_back();
    return name.front() == '/' ? directory + name : directory + "/" + name;
}
}

SSH2::IChannelSink* ScpHost::Create(SSH2::IPacketPump* pump, SSH2::IChannel* channel, bool wantReply,
                                    const WCHAR* command)
{
    // The constructor uses the session without a check, so a pump whose transport sink is not a
    // client session has to be turned away here.
    if (dynamic_cast<IClientSession*>(pump->GetTransportSink()) == nullptr)
        return nullptr;
    return static_cast<SSH2::IChannelSink*>(new ScpHost(pump, channel, wantReply, command));
}

ScpHost::ScpHost(SSH2::IPacketPump* pump, SSH2::IChannel* channel, bool wantReply, const WCHAR* command)
    : m_pump(pump), m_lock(pump->GetLock()), m_channel(channel),
      m_fileSystem(new VirtualFileSystemWin32(VfsProtocolScp))
{
    // Held to the end of the constructor, because the channel can reach this object as soon as
    // SetSink has run. OnUserEnvironment takes the same lock again when called from here, so the
    // lock must allow re-entry by its owner.
    VSynchLock guard(m_lock);
    m_pump->AddRef();
    m_channel->AddRef();
    m_session = dynamic_cast<IClientSession*>(pump->GetTransportSink());
    m_session->AddRef();
    m_session->GetUser(&m_user);
    m_output.reserve(4096);
    const DWORD window = m_channel->GetLocalWindow();
    // What the channel's present window lacks to kWindow counts as owed from the start. A window
    // of 0x20000 leaves 0xE0000 owed, which is already above the refill step, so the first data
    // OnData accepts grants it together with its own length.
    m_windowOwed = window < kWindow ? kWindow - window : 0;
    KeepReplacedSink(m_channel);
    // The sink is set before the reply, so that whatever the client sends on seeing the reply
    // arrives here.
    m_channel->SetSink(this);
    m_channel->ReplySuccess(wantReply);

    // The request has been answered with success by now, so a refusal can only reach the client as
    // an scp error line and a failing exit status.
    CorvaneConfigRef config(GetConfiguration());
    if (m_user == nullptr ||
        !m_user->IsAccessAllowed(const_cast<VSecurityDescriptor&>(config->m_accessControl.GetValue()), kAccessScp))
    {
        VReportMessageParams message = NewMessage(MSG_SCP_ACCESS_DENIED);
        ReportError(message, true);
        return;
    }
    ParseCommandLine(command == nullptr ? std::string() : ToUtf8(command));
    if (m_state == None || m_state == Failed)
        return;
    // Loading the environment ends the constructor early; start-up goes on when OnUserEnvironment
    // is called back, and client data is buffered until then. Otherwise the same step runs at once
    // with an empty result and no environment.
    if (m_user->ShouldLoadUserEnvironment(config.Get()))
    {
        m_user->LoadUserEnvironment(this, 0);
        return;
    }
    VReportMessageParams success;
    OnUserEnvironment(&success, nullptr, 0);
}

ScpHost::~ScpHost()
{
    // Closing files and listings needs the session and the configuration, so it comes before any
    // reference is released.
    AbortOpenFile();
    CloseDirectories();
    if (m_fileSystem != nullptr)
        m_fileSystem->Release();
    if (m_environment != nullptr)
        m_environment->Release();
    if (m_user != nullptr)
        m_user->Release();
    if (m_session != nullptr)
        m_session->Release();
    m_channel->Release();
    m_pump->Release();
    m_lock->Release();
}

void ScpHost::DeleteThis()
{
    delete this;
}

// ---- Start-up

void ScpHost::ParseCommandLine(const std::string& commandLine)
{
    // Word 0 is the command's own name and is skipped. Options are matched as whole words: "-r -t"
    // is accepted, while a single word "-rt" is refused like an unknown option. After "--" a word
    // starting with "-" is a name.
    const std::vector<std::string> words = SplitScpCommandLine(commandLine);
    bool namesOnly = false;
    for (size_t index = 1; index < words.size(); ++index)
    {
        std::string word = words[index];
        if (!namesOnly)
        {
            if (word == "-t")
            {
                m_state = SinkStarting;
                continue;
            }
            if (word == "-f")
            {
                m_state = SourceAwaitAck;
                continue;
            }
            if (word == "-d" || word == "-r" || word == "-v" || word == "-p")
            {
                m_targetIsDirectory |= word == "-d";
                m_recursive |= word == "-r";
                m_preserveTimes |= word == "-p";
                continue;
            }
            if (word == "--")
            {
                namesOnly = true;
                continue;
            }
            if (!word.empty() && word[0] == '-')
            {
                VReportMessageParams message = NewMessage(MSG_SCP_INVALID_ARGUMENTS);
                ReportError(message, true);
                return;
            }
        }
        // From here on "/" is the only separator the name handling has to know: "dir\a.txt" is
        // kept as "dir/a.txt".
        for (char& c : word)
            if (c == '\\')
                c = '/';
        m_names.push_back(std::move(word));
    }
    if (m_state == SourceAwaitAck)
        m_targetIsDirectory = false;
    // A sink needs exactly one target, a source at least one name; without -t or -f there is no
    // direction to run in.
    if (m_state == None || m_names.empty() || (m_state == SinkStarting && m_names.size() != 1))
    {
        m_state = None;
        VReportMessageParams message = NewMessage(MSG_SCP_INVALID_ARGUMENTS);
        ReportError(message, true);
    }
}

void ScpHost::OnUserEnvironment(IReportMessageParams* result, IUserEnvironment* environment, DWORD)
{
    VSynchLock guard(m_lock);
    if (m_state == Failed)
        return;
    // Message number 0 stands for success; any other result is passed on to the client as the
    // fatal error.
    if (result->GetMessageId() != 0)
    {
        VReportMessageParams message;
        message.Assign(result);
        ReportError(message, true);
        return;
    }
    // The new reference is taken before the old one is dropped, so being handed the object already
    // held does not destroy it.
    if (environment != nullptr)
        environment->AddRef();
    if (m_environment != nullptr)
        m_environment->Release();
    m_environment = environment;

    VReportMessageParams error;
    if (!m_fileSystem->Configure(this, error))
    {
        ReportError(error, true);
        return;
    }
    m_fileSystem->DisableBackslashSeparator();
    m_fileSystem->ClearMultipleRootsSupported();
    ExpandHome();
    ExpandWildcards();
    StartTransfer();
}

// No shell runs here to expand "~": a name that is "~" or starts with "~/" names the home directory.
void ScpHost::ExpandHome()
{
    VString home;
    if (!m_fileSystem->GetHomeDirectory(home))
        return;
    const std::string homePath(home, home.GetLength());
    for (std::string& name : m_names)
    {
        if (name != "~" && !name.starts_with("~/"))
            continue;
        // Only the "~" goes: "~/docs" leaves "/docs" for JoinMatch to append, and "~" alone leaves
        // an empty name, which yields the home directory itself. "~bob" is left untouched.
        name.erase(0, 1);
        name = JoinMatch(homePath, name);
    }
}

void ScpHost::ExpandWildcards()
{
    std::vector<std::string> expanded;
    for (const std::string& name : m_names)
    {
        // Only the last component is a pattern; wildcard characters in the directory part are
        // taken literally when the listing is opened.
        const std::string pattern = ScpLastComponent(name);
        if (!HasWildcard(pattern))
        {
            expanded.push_back(name);
            continue;
        }
        const std::string directory = ScpDirectoryPart(name);
        const size_t before = expanded.size();
        if (IDirectoryHandle* listing = m_fileSystem->OpenDirectory(VString(directory.c_str(), directory.size())))
        {
            const VUnicodeString widePattern = FromUtf8(pattern);
            VString entry;
            SSH2::SftpAttrib attributes(6);
            while (listing->ReadEntry(entry, attributes))
            {
                const std::string entryName(entry, entry.GetLength());
                if (entryName == "." || entryName == "..")
                    continue;
                if (WildcardMatch(widePattern, FromUtf8(entryName)))
                    expanded.push_back(JoinMatch(directory, entryName));
            }
            ReleaseDirectory(listing);
        }
        // A pattern without a match, or whose directory does not open, stays as typed. It is then
        // treated as a plain name, so m_names never becomes empty and StartTransfer can rely on
        // its first element.
        if (expanded.size() == before)
            expanded.push_back(name);
    }
    m_names = std::move(expanded);
}

void ScpHost::StartTransfer()
{
    const std::string& first = m_names.front();
    VReportMessageParams error;
    bool failed = false;
    if (m_fileSystem->GetPathAttributes(VString(first.c_str(), first.size()), m_targetAttributes, kScpAttributeFlags))
    {
        if (m_targetIsDirectory && m_targetAttributes.GetType() != kScpTypeDirectory)
        {
            error = VReportMessageParams(MSG_SCP_NOT_A_DIRECTORY, ScpModule());
            failed = true;
        }
    }
    else
    {
        error = m_fileSystem->GetLastError();
        // Type 0 marks a target that could not be looked up. Without -d this is no error, since a
        // sink may be about to create the file.
        m_targetAttributes.SetType(0);
        failed = true;
    }
    // Only -d makes a failed look-up fatal. ParseCommandLine clears that flag for a source, so a
    // source always gets past this point.
    if (m_targetIsDirectory && failed)
    {
        ReportPathError(MSG_SCP_TARGET_ERROR, first, error, true);
        return;
    }
    m_channel->AdjustWindow(kWindow);
    // From now on OnData hands its bytes straight to HandleInput. The lock is held throughout, so
    // nothing new can overtake the early input replayed below.
    m_ready = true;
    if (m_state == SinkStarting)
    {
        m_state = SinkAwaitRecord;
        if (auto* debug = dynamic_cast<SSH2::IDebugOutput*>(m_pump))
            debug->Output(1, "RECV mode active; sending initial success and waiting for control records.");
        // In the scp protocol the receiving side speaks first: the client sends no record before
        // this zero byte.
        SendAck();
    }
    // Source mode: the client speaks first; what it said already is handled now.
    if (!m_earlyInput.empty())
    {
        // The buffer is moved out and emptied first, so the replay works on a string that no
        // handler can change.
        const std::string early = std::move(m_earlyInput);
        m_earlyInput.clear();
        HandleInput(reinterpret_cast<const BYTE*>(early.data()), static_cast<DWORD>(early.size()), 0);
    }
}

// ---- SSH2::IChannelSink

void ScpHost::OnWindowAdjust()
{
    VSynchLock guard(m_lock);
    Flush();
    // File data resumes only once the queue is empty; otherwise m_output would grow with the file
    // instead of following the client's window.
    if (m_output.empty() && m_state == SourceSendingData)
        SendFileData();
}

void ScpHost::OnData(const BYTE* data, DWORD length, ULONG_PTR context)
{
    VSynchLock guard(m_lock);
    // Counted before the state check, but granted only while the transfer is live: after a failure
    // or the end the window is left to run out.
    m_windowOwed += length;
    if (m_state == None || m_state == Failed || m_state == Finished)
        return;
    if (!m_ready)
        m_earlyInput.append(reinterpret_cast<const char*>(data), length);
    else
        HandleInput(data, length, context);
    if (m_windowOwed >= kWindowRefill)
    {
        m_channel->AdjustWindow(m_windowOwed);
        m_windowOwed = 0;
    }
}

void ScpHost::HandleInput(const BYTE* data, DWORD length, ULONG_PTR context)
{
    DWORD position = 0;
    int result = 0;
    // One message may hold the end of one item and the start of the next, so the state is looked
    // at again after each step. Every reader moves the position forward or changes the state, and
    // states that take no input drop the rest.
    while (position < length)
    {
        switch (m_state)
        {
        case SinkAwaitRecord:
            if (ReadLine(data, length, position))
                HandleRecord();
            break;
        case SinkReceivingData:
            ReceiveFileData(data, length, position, context);
            break;
        case SinkAwaitStatus:
            // A result of 0 means that the warning's line is still incomplete, so the state stays
            // and the next message continues it. OK and a warning both move on.
            if (ReadStatus(result, data, length, position) && result != 0)
                m_state = SinkAwaitRecord;
            break;
        case SourceAwaitAck:
            if (ReadStatus(result, data, length, position) && result != 0)
                SendNextItem();
            break;
        case SourceAwaitTimesAck:
            if (ReadStatus(result, data, length, position) && result != 0)
                SendHeader();
            break;
        case SourceAwaitFileAck:
            if (ReadStatus(result, data, length, position) && result != 0)
            {
                m_state = SourceSendingData;
                SendFileData();
            }
            break;
        case SourceSendingData:
            // An answer that arrives while file data is still going out is recorded without
            // advancing the state.
            if (ReadStatus(m_ackResult, data, length, position))
                m_ackSeen = true;
            break;
        default:
            return;
        }
    }
}

void ScpHost::OnExtendedData(DWORD, const BYTE*, DWORD)
{
}

void ScpHost::OnEof()
{
    VSynchLock guard(m_lock);
    // The status has to precede the close, as nothing may follow a close on an SSH channel.
    SendExitStatus();
    m_channel->Close(0);
}

void ScpHost::OnClose(DWORD messageId)
{
    {
        // The inner block ends the guard, so PassOnClose runs without this function's hold on the
        // lock.
        VSynchLock guard(m_lock);
        AbortOpenFile();
        CloseDirectories();
        VReportMessageParams message = NewMessage(MSG_SCP_TERMINATED);
        LogMessage(message);
    }
    PassOnClose(messageId);
}

const char* ScpHost::GetName()
{
    return "scp-subsystem";
}

std::string ScpHost::GetChannelType()
{
    return "scp@dravik.felmora.com";
}

// ---- IVirtualFileSystemConfig

bool ScpHost::GetUser(IUser** user)
{
    *user = m_user;
    // The caller gets null and false without a user, otherwise a reference of its own to release.
    if (m_user == nullptr)
        return false;
    m_user->AddRef();
    return true;
}

IClientSession* ScpHost::GetClientSession()
{
    // The caller owns this reference and must release it.
    m_session->AddRef();
    return m_session;
}

CorvaneConfig* ScpHost::GetConfiguration()
{
    return ScpServer()->GetConfiguration();
}

void ScpHost::LogEvent(VLogEvent* event)
{
    event->Log();
}

// ---- Reading the client's bytes

bool ScpHost::ReadLine(const BYTE* data, DWORD length, DWORD& position)
{
    // Appends to m_line, so a line split over several messages is put together across calls. The
    // line is not cleared here: whoever uses the finished line must empty it, as ReadStatus does.
    const BYTE* start = data + position;
    const auto* end = static_cast<const BYTE*>(std::memchr(start, '\n', length - position));
    if (end == nullptr)
    {
        m_line.append(reinterpret_cast<const char*>(start), length - position);
        position = length;
        return false;
    }
    m_line.append(reinterpret_cast<const char*>(start), static_cast<size_t>(end - start));
    position = static_cast<DWORD>(end - data) + 1;
    return true;
}

bool ScpHost::ReadStatus(int& result, const BYTE* data, DWORD length, DWORD& position)
{
    // A non-zero value means that the status byte was read earlier and its line is still being
    // collected, so the next byte belongs to the text.
    if (m_pendingStatus == 0)
    {
        const BYTE status = data[position];
        if (status == 0)
        {
            ++position;
            result = 1;
            return true;
        }
        // Anything but 0, 1 or 2 means that the two sides are out of step, which is fatal. A stray
        // "C" is reported as 43, its hexadecimal code.
        if (status != 1 && status != 2)
        {
            VReportMessageParams message = NewMessage(MSG_SCP_INVALID_STATUS);
            message.AddFormatted(u"%1!02x!", status);
            ReportError(message, true);
            position = length;
            return false;
        }
        // Stored one higher than the byte, so it serves directly as the result: byte 1 gives 2, a
        // warning, and byte 2 gives 3, a fatal error.
        m_pendingStatus = status + 1;
        ++position;
    }
    if (!ReadLine(data, length, position))
    {
        result = 0;
        return true;
    }
    result = m_pendingStatus;
    m_pendingStatus = 0;
    const bool fatal = result == 3;
    VReportMessageParams message = NewMessage(MSG_SCP_CLIENT_ERROR);
    VirtualFileSystem::PutFileName(message, VString(m_currentPath.c_str(), m_currentPath.size()));
    message.AddString(FromUtf8(m_line));
    m_line.clear();
    ReportError(message, fatal);
    if (fatal)
    {
        // The rest of the message is discarded, since the transfer is over.
        position = length;
        return false;
    }
    return true;
}

// ---- Output

void ScpHost::SendBytes(const void* data, size_t count)
{
    size_t sent = 0;
    // Sending directly is allowed only with an empty queue; otherwise these bytes would overtake
    // older ones. If the channel takes 300 of 1000 bytes, the other 700 are queued for Flush.
    if (m_output.empty())
        sent = m_channel->Send(data, static_cast<DWORD>(count));
    m_output.append(static_cast<const char*>(data) + sent, count - sent);
}

void ScpHost::SendAck()
{
    const char zero = 0;
    SendBytes(&zero, 1);
}

void ScpHost::Flush()
{
    if (!m_output.empty())
        m_output.erase(0, m_channel->Send(m_output.data(), static_cast<DWORD>(m_output.size())));
    if (!m_output.empty())
        return;
    // The queue is empty, so an ending that was put off for it can go ahead now.
    if (m_finishing)
        Finish();
    else if (m_state == Failed)
        CloseFailed();
}

void ScpHost::CloseFailed()
{
    SendExitStatus();
    m_channel->Close(0);
}

void ScpHost::Finish()
{
    // With output still queued only the flag is left behind, and Flush calls here again once the
    // queue is empty.
    m_finishing = true;
    if (!m_output.empty())
        return;
    m_finishing = false;
    SendExitStatus();
    m_channel->SendEof();
    m_channel->Close(0);
}

void ScpHost::SendExitStatus()
{
    // OnEof, Finish and CloseFailed can all get here in one transfer, but the client must be told
    // a single status.
    if (m_exitStatusSent)
        return;
    m_exitStatusSent = true;
    SSH2::SendExitStatus(m_pump, m_channel, m_exitStatus);
}

// ---- Errors

VReportMessageParams ScpHost::NewMessage(DWORD messageId)
{
    VReportMessageParams message(messageId, ScpModule());
    // Padded to five digits: session 42 appears as 00042.
    message.AddFormatted(u"%1!05d!", m_session->GetSessionId());
    return message;
}

void ScpHost::LogMessage(VReportMessageParams& message)
{
    VLogEvent event;
    m_session->FillLogEvent(&event);
    event.SetTopic(kTopicFileTransfer);
    event.SetMessage(message);
    event.Log();
}

void ScpHost::ReportError(VReportMessageParams& message, bool fatal)
{
    // A warning sets this too, so a transfer that goes on and completes still ends with a failing
    // exit status.
    m_exitStatus = kExitFailure;
    LogMessage(message);
    // The text must be a single line, because the client takes the first line feed as the end of
    // the message.
    const WCHAR* text = message.GetTextOneLine();
    std::string line(1, fatal ? '\2' : '\1');
    line += "scp: ";
    line += ToUtf8(text);
    line += '\n';
    SendText(line);
    if (!fatal)
        return;
    m_state = Failed;
    // If part of the error line is still queued, the close waits for Flush, so that the client
    // gets the whole message.
    if (m_output.empty())
        CloseFailed();
}

void ScpHost::ReportPathError(DWORD messageId, const std::string& path, VReportMessageParams& error, bool fatal)
{
    VReportMessageParams message = NewMessage(messageId);
    VirtualFileSystem::PutFileName(message, VString(path.c_str(), path.size()));
    message.AddString(error.GetTextOneLine());
    ReportError(message, fatal);
}

// ---- Open files and directories

void ScpHost::CloseOpenFile()
{
    if (m_openFile == nullptr)
        return;
    CorvaneConfigRef config(GetConfiguration());
    m_openFile->Close(m_session, config.Get());
    m_openFile->Release();
    // Cleared so that a second call does nothing; OnClose and the destructor both come through
    // here.
    m_openFile = nullptr;
}

void ScpHost::AbortOpenFile()
{
    if (m_openFile == nullptr)
        return;
    // The error is set before the close, so that the handle has it when its Close runs.
    m_openFile->SetLastError(VReportMessageParams(MSG_SCP_FILE_CLOSED_ABNORMALLY, ScpModule()));
    CloseOpenFile();
}

void ScpHost::CloseDirectories()
{
    // The current listing joins its parents, so a single loop releases them all.
    if (m_openDirectory != nullptr)
        m_parentDirectories.push_back(m_openDirectory);
    m_openDirectory = nullptr;
    for (IDirectoryHandle* directory : m_parentDirectories)
        ReleaseDirectory(directory);
    m_parentDirectories.clear();
}

void ScpHost::ReleaseDirectory(IDirectoryHandle* directory)
{
    if (directory == nullptr)
        return;
    // Only an SftpHandle has a Close that takes the session and configuration; it must run before
    // the reference is given up.
    if (auto* handle = dynamic_cast<SftpHandle*>(directory))
    {
        CorvaneConfigRef config(GetConfiguration());
        handle->Close(m_session, config.Get());
    }
    directory->Release();
}
