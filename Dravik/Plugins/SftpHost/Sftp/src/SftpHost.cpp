/*
 * Takes each request of the channel from arrival to reply. Whole packets go from OnPacket through
 * HandlePacket to DispatchRequest, which refuses anything before INIT, queues requests while
 * m_ready is false and otherwise calls the handler for the type. A WRITE can bypass that path
 * through AcceptStream and the OnStream methods, which share the m_stream fields and so serve one
 * WRITE at a time. m_lock guards the queue and its flags, and ReleasePendingRequests empties the
 * queue in order before new requests are let straight through. Open handles sit in m_handles,
 * where the index is what the client holds, and their places are charged to the descriptor budget
 * until they are closed.
 */
#include "SftpHost.h"

#include "SftpHostMessages.h"
#include "SftpModule.h"

#include "Config/CorvaneConfig.h"
#include "Core/VSynchLock.h"
#include "Core/VTextConversion.h"
#include "Server/DescriptorBudget.h"
#include "Server/IClientSession.h"
#include "Server/IDravik.h"
#include "Server/Logon/IUser.h"
#include "Server/Logon/UserImpersonation.h"
#include "Vfs/SftpHandle.h"
#include "Vfs/VirtualFileSystem.h"

#include <string>

namespace
{
// Requests that may wait for the user environment; one more closes the channel.
constexpr size_t kPendingLimit = 129;
// The fixed part of a WRITE: length, type, id, a 4-byte handle, offset and data length.
constexpr DWORD kWriteHeaderLength = 29;
constexpr int kTopicFileTransfer = 102;
// The highest type of the packet table (SSH_FXP_LINK).
constexpr BYTE kLastPacketType = 21;
}

SftpHost::SftpHost() : m_lock(new VCriticalSection())
{
}

// The handles go first, because closing them and giving back their places still needs
// m_clientSession. The su stack and the queue own a reference to each of their entries, dropped
// here.
SftpHost::~SftpHost()
{
    CloseAllHandles();
    IUser* user = nullptr;
    while (m_suStack.RemoveHead(user))
        user->Release();
    SSH2::SSHPacket* packet = nullptr;
    while (m_pending.RemoveHead(packet))
        packet->Release();
    if (m_clientSession != nullptr)
        m_clientSession->Release();
    if (m_user != nullptr)
        m_user->Release();
    if (m_packetChannel != nullptr)
        m_packetChannel->Release();
    if (m_fileSystem != nullptr)
        m_fileSystem->Release();
    m_lock->Release();
}

// ---- SSH2::IChannelSink

void SftpHost::OnWindowAdjust()
{
}

// Raw channel bytes are ignored: requests arrive through OnPacket and the stream methods.
void SftpHost::OnData(const BYTE*, DWORD, ULONG_PTR)
{
}

void SftpHost::OnExtendedData(DWORD, const BYTE*, DWORD)
{
    Log(MSG_SFTP_INVALID_PACKET_CLOSING, {});
    Close(kSftpExitFailure);
}

void SftpHost::OnEof()
{
    // The end of the client's input counts as a normal end, hence exit status 0.
    Close(0);
}

void SftpHost::OnClose(DWORD messageId)
{
    // Set before anything else so that a later Close finds the channel ended and sends no exit
    // status.
    m_ended = true;
    CloseAllHandles();
    Log(MSG_SFTP_TERMINATED, {});
    PassOnClose(messageId);
}

const char* SftpHost::GetName()
{
    return "sftp-subsystem";
}

std::string SftpHost::GetChannelType()
{
    return "sftp";
}

void SftpHost::OnPacket(SSH2::SSHPacket* packet)
{
    HandlePacket(packet, false);
}

// ---- WRITE streaming

bool SftpHost::AcceptStream(SSH2::SSHPacket* header)
{
    // Requests that must wait for the user environment are queued whole.
    {
        VSynchLock guard(m_lock);
        if (!m_ready)
            return false;
    }
    SSH2::PacketExceptionController controller(header);
    DWORD length = 0;
    BYTE type = 0;
    const bool read = header->Get_uint32(length) && header->Get_byte(type);
    // The header is only peeked at; OnStreamStart or the ordinary dispatch must find it unread.
    header->Rewind(-1);
    return read && type == SftpPacketType::Write;
}

// Reads the fixed part of a WRITE and leaves the target in the m_stream fields. False means the
// client has already been answered; m_streamStatus then holds one of two marker values that make
// OnStreamData and OnStreamEnd do nothing more for the request.
bool SftpHost::OnStreamStart(SSH2::SSHPacket* header)
{
    SSH2::PacketExceptionController controller(header);
    DWORD length = 0;
    BYTE type = 0;
    m_streamRequestId = 0;
    m_streamReceived = 0;
    header->Get_uint32(length);
    header->Get_byte(type);
    header->Get_uint32(m_streamRequestId);
    IFileHandle* handle = nullptr;
    if (!ReadFileHandle(m_streamRequestId, header, handle))
    {
        m_streamStatus = MSG_SFTP_INVALID_HANDLE;
        return false;
    }
    // Borrowed from m_handles without a reference of its own, which is why OnStreamEnd clears it.
    m_streamHandle = handle;
    // The data string must fit in the packet its length declares; what follows it there is filler (some clients
    // send every WRITE in a packet of one size) and is never written.
    const auto packetLeft = [&] {
        // The declared length does not count its own four bytes. With a length of 125 and the 29
        // header bytes read, 125 + 4 - 29 leaves 100 bytes for data.
        return ULONGLONG(length) + 4 - (header->GetPayloadLength() - header->GetRemaining());
    };
    // The order of the tests matters: packetLeft measures from the read position, which is right
    // only after the offset and data length have been read.
    if (!header->Get_uint64(m_streamOffset) || !header->Get_uint32(m_streamLength) || m_streamLength > packetLeft())
    {
        SendBadMessage(m_streamRequestId);
        m_streamStatus = kMsgInvalidStructureContinuing;
        return false;
    }
    m_streamStatus = 0;
    return true;
}

// Writes one piece at the running offset. Called with pieces in order, between OnStreamStart and
// OnStreamEnd.
void SftpHost::OnStreamData(const BYTE* data, DWORD length, ULONG_PTR context)
{
    if (m_streamStatus == MSG_SFTP_INVALID_HANDLE || m_streamStatus == kMsgInvalidStructureContinuing)
        return;
    // Cuts off filler behind the data string: with a length of 100 and 80 received, a piece of 50
    // writes 20 bytes, and later pieces write none.
    length = std::min(length, m_streamLength - m_streamReceived);
    if (length == 0)
        return;
    // A failure is kept for OnStreamEnd, and a later piece that succeeds does not clear it, so the
    // WRITE is not reported as a success.
    if (!m_streamHandle->Write(static_cast<DWORD>(context), data, length, m_streamOffset))
        m_streamStatus = m_streamHandle->GetLastError().GetMessageId();
    // Both advance even after a failed piece, so the pieces that follow still go to their own
    // offsets.
    m_streamOffset += length;
    m_streamReceived += length;
}

// Sends the single answer of a WRITE: success for status 0, the logged error for a failed write,
// and nothing for a start that was refused and answered already. The fields are reset in each
// case, ready for the next WRITE.
void SftpHost::OnStreamEnd()
{
    if (m_streamStatus == 0)
    {
        SendStatus(m_streamRequestId, 0, MSG_SFTP_SUCCESS);
    }
    else if (m_streamStatus != MSG_SFTP_INVALID_HANDLE && m_streamStatus != kMsgInvalidStructureContinuing)
    {
        VReportMessageParams& error = m_streamHandle->GetLastError();
        VReportMessageParams message = NewMessage(MSG_SFTP_WRITE_FAILED);
        message.AddFormatted(u"%1!u!", m_streamLength);
        AddPath(message, m_streamHandle->GetPath());
        message.AddString(error.GetTextOneLine());
        Log(message, m_streamLength);
        VReportMessageParams status(m_streamStatus, error.GetModule());
        SendErrorStatus(m_streamRequestId, status);
    }
    m_streamHandle = nullptr;
    m_streamRequestId = 0;
    m_streamLength = 0;
    m_streamReceived = 0;
    m_streamStatus = 0;
    m_streamOffset = 0;
}

// ---- IVirtualFileSystemConfig

bool SftpHost::GetUser(IUser** user)
{
    *user = m_user;
    // On false the caller has received null; on true it owns a reference it must release.
    if (m_user == nullptr)
        return false;
    m_user->AddRef();
    return true;
}

IClientSession* SftpHost::GetClientSession()
{
    // The reference is for the caller, who must release it.
    m_clientSession->AddRef();
    return m_clientSession;
}

CorvaneConfig* SftpHost::GetConfiguration()
{
    return SftpServer()->GetConfiguration();
}

void SftpHost::LogEvent(VLogEvent* event)
{
    event->Log();
}

// ---- IDirectoryChangeSink

void SftpHost::SendStatus(DWORD requestId, const VReportMessageParams& error)
{
    SendErrorStatus(requestId, error);
}

IPacket* SftpHost::CreateReplyPacket(DWORD requestId)
{
    return NewReply(SftpPacketType::ExtendedReply, requestId);
}

void SftpHost::AddChangeRecord(IPacket* record, DWORD action, const VString& name, const VString& secondName)
{
    record->PutByte(static_cast<BYTE>(action));
    record->PutAnsiString(name, PacketLength32);
    // Only action 4 carries a second name, so a client must look at the action byte to know
    // whether another string follows.
    if (action == 4)
        record->PutAnsiString(secondName, PacketLength32);
}

void SftpHost::SendReplyPacket(IPacket* record)
{
    Send(record);
}

// ---- Channel life

void SftpHost::Close(DWORD exitStatus)
{
    // The exchange lets only the first caller send the status, even when two threads close at
    // once; OnClose sets the same flag.
    if (!m_ended.exchange(true))
        m_packetChannel->SendExitStatus(exitStatus);
    m_packetChannel->Close(0);
    // Requests still waiting are dropped without an answer, and the queue's references go with
    // them.
    VSynchLock guard(m_lock);
    SSH2::SSHPacket* packet = nullptr;
    while (m_pending.RemoveHead(packet))
        packet->Release();
}

// Can run twice, from OnClose and again from the destructor. The slots are set to null as they are
// closed, so the second run finds nothing left to close.
void SftpHost::CloseAllHandles()
{
    // A channel that never opened a handle returns here, before the configuration is fetched or
    // the session is used.
    if (m_handles.GetCount() == 0)
        return;
    CorvaneConfigRef config(SftpServer()->GetConfiguration());
    for (size_t index = 0; index < m_handles.GetCount(); ++index)
    {
        SftpHandle* handle = m_handles[index];
        if (handle == nullptr)
            continue;
        // Must come before Close, so that the handle already carries this error while it is being
        // closed.
        handle->SetLastError(VReportMessageParams(MSG_SFTP_HANDLE_CLOSED_ABNORMALLY, SftpModule()));
        handle->Close(m_clientSession, config.Get());
        m_handles[index] = nullptr;
        handle->Release();
    }
    m_watchedHandles.clear();
    // Gives back everything at once, including the second places of watched directories. On a
    // second run the count is 0 and nothing happens.
    GiveBackHandlePlaces(m_openHandles);
}

void SftpHost::SendErrorText(IReportMessageParams* error)
{
    const WCHAR* text = error->GetText();
    VString utf8 = VConvertToUTF8(text, std::char_traits<WCHAR>::length(text));
    m_packetChannel->SendData(1, static_cast<const char*>(utf8), static_cast<DWORD>(utf8.GetLength()));
}

// ---- Logging

VReportMessageParams SftpHost::NewMessage(DWORD messageId)
{
    VReportMessageParams message(messageId, SftpModule());
    message.AddFormatted(u"%1!05d!", m_clientSession->GetSessionId());
    return message;
}

void SftpHost::Log(VReportMessageParams& message, ULONGLONG bytes)
{
    VLogEvent event;
    m_clientSession->FillLogEvent(&event);
    event.SetTopic(kTopicFileTransfer);
    event.SetMessage(message);
    // Zero stands for no byte count, and the event's field is then left unset.
    if (bytes != 0)
        event.SetBytesReceived(bytes);
    event.Log();
}

void SftpHost::Log(DWORD messageId, std::initializer_list<const WCHAR*> inserts)
{
    VReportMessageParams message = NewMessage(messageId);
    for (const WCHAR* insert : inserts)
        message.AddString(insert);
    Log(message);
}

void SftpHost::AddPath(VReportMessageParams& message, const VString& path)
{
    VirtualFileSystem::PutFileName(message, path);
}

void SftpHost::FailOnPath(DWORD requestId, DWORD messageId, const VString& path, const VReportMessageParams& error)
{
    VReportMessageParams failure(error);
    VReportMessageParams message = NewMessage(messageId);
    AddPath(message, path);
    message.AddString(failure.GetText());
    Log(message);
    SendErrorStatus(requestId, failure);
}

VUnicodeString SftpHost::UserName()
{
    VUnicodeString name;
    m_user->GetUserName(name);
    return name;
}

// ---- Dispatch

const SftpHost::PacketHandler* SftpHost::PacketTable()
{
    // Indexed by packet type, so the order is fixed: ProcessWrite stands at 6, the value of
    // SftpPacketType::Write, and ProcessLink at 21. Type 0 does not exist and holds null. A new
    // row at the end needs kLastPacketType raised with it.
    static const PacketHandler table[] = {
        nullptr,
        &SftpHost::ProcessInit,     &SftpHost::ProcessVersion,  &SftpHost::ProcessOpen,
        &SftpHost::ProcessClose,    &SftpHost::ProcessRead,     &SftpHost::ProcessWrite,
        &SftpHost::ProcessLstat,    &SftpHost::ProcessFstat,    &SftpHost::ProcessSetstat,
        &SftpHost::ProcessFsetstat, &SftpHost::ProcessOpendir,  &SftpHost::ProcessReaddir,
        &SftpHost::ProcessRemove,   &SftpHost::ProcessMkdir,    &SftpHost::ProcessRmdir,
        &SftpHost::ProcessRealpath, &SftpHost::ProcessStat,     &SftpHost::ProcessRename,
        &SftpHost::ProcessReadlink, &SftpHost::ProcessSymlink,  &SftpHost::ProcessLink,
    };
    return table;
}

void SftpHost::HandlePacket(SSH2::SSHPacket* packet, bool fromQueue)
{
    try
    {
        SSH2::PacketExceptionController controller(packet);
        DWORD length = 0;
        BYTE type = 0;
        // A packet too short for length and type, or a handler that returns false, ends the
        // channel. A handler that has answered or closed the channel itself must therefore return
        // true.
        if (!packet->Get_uint32(length) || !packet->Get_byte(type) || !DispatchRequest(type, packet, fromQueue))
        {
            Log(MSG_SFTP_INVALID_PACKET_CLOSING, {});
            Close(kSftpExitFailure);
        }
    }
    catch (const ImpersonationError& failure)
    {
        // A request that ends in this exception, or in the plain error code below, gets no status
        // from here: the error is logged and the channel closed with a failure status.
        VReportMessageParams error(failure.GetError(), SftpModule());
        Log(MSG_SFTP_IMPERSONATION_FAILED, {error.GetTextOneLine()});
        Close(kSftpExitFailure);
    }
    catch (DWORD code)
    {
        VReportMessageParams error(code, SftpModule());
        Log(MSG_SFTP_IMPERSONATION_FAILED, {error.GetTextOneLine()});
        Close(kSftpExitFailure);
    }
}

bool SftpHost::DispatchRequest(BYTE type, SSH2::SSHPacket* packet, bool fromQueue)
{
    if (type != SftpPacketType::Init && !m_initialized)
    {
        Log(MSG_SFTP_NO_INIT, {});
        Close(kSftpExitFailure);
        // Close has been called already; false would make HandlePacket log and close again.
        return true;
    }
    // Replayed requests skip this check because m_ready is still false during the replay, and they
    // would be put back in the queue for ever. INIT is never queued either.
    if (!fromQueue && type != SftpPacketType::Init)
    {
        m_lock->Lock();
        if (!m_ready)
        {
            // Once the queue is being emptied, a request that comes meanwhile must still follow those before it:
            // the client saw an answer and may send as many as it likes, so the limit no longer applies.
            if (m_pending.GetCount() < kPendingLimit || m_releasing)
            {
                // The queue keeps the packet after this call returns; the reference is dropped
                // after the replay, or by Close.
                packet->AddRef();
                m_pending.AddTail(packet);
                m_lock->Unlock();
                return true;
            }
            // Close takes the lock itself and calls into the packet channel, so the lock is given
            // up first.
            m_lock->Unlock();
            Close(kSftpExitFailure);
            return true;
        }
        m_lock->Unlock();
    }
    // The lower bound keeps type 0 away from the table's null entry, the upper one keeps the index
    // inside the table.
    if (type >= SftpPacketType::Init && type <= kLastPacketType)
        return (this->*PacketTable()[type])(packet);
    if (type == SftpPacketType::Extended)
        return ProcessExtended(packet);
    return SendUnknownType(type, packet);
}

// Replays the queue in order and then opens the direct path by setting m_ready. Only one replay
// runs at a time; a second caller returns at once and leaves its requests to the first.
void SftpHost::ReleasePendingRequests()
{
    m_lock->Lock();
    m_releasing = true;
    // A replay already under way on another thread, or on this one further up, goes on with what comes.
    if (m_replaying)
    {
        m_lock->Unlock();
        return;
    }
    m_replaying = true;
    SSH2::SSHPacket* packet = nullptr;
    // Stops when the queue is empty or a replayed request has called HoldRequests. m_held is
    // tested first, so no packet is taken off the queue and then lost.
    while (!m_held && m_pending.RemoveHead(packet))
    {
        // Handled without the lock, because a handler may take it in HoldRequests or Close, and
        // other threads must be able to queue meanwhile.
        m_lock->Unlock();
        // The length and type were read before the packet was queued, and HandlePacket reads them
        // again.
        packet->Rewind(-1);
        HandlePacket(packet, true);
        packet->Release();
        m_lock->Lock();
    }
    m_replaying = false;
    // The lock has been held since the queue was found empty, so no request can slip into it
    // before m_ready sends new ones straight through. When held, m_ready stays false and
    // ReleaseHeldRequests resumes the replay.
    if (!m_held)
        m_ready = true;
    m_lock->Unlock();
}

void SftpHost::HoldRequests()
{
    VSynchLock guard(m_lock);
    // Both flags are needed: m_held stops a replay under way, and clearing m_ready makes newly
    // arriving requests join the queue.
    m_held = true;
    m_ready = false;
}

void SftpHost::ReleaseHeldRequests()
{
    {
        // The block ends the guard before ReleasePendingRequests takes the lock for itself.
        VSynchLock guard(m_lock);
        m_held = false;
        // Before VERSION (a su among INIT's extensions) the queue waits for VERSION.
        if (!m_releasing)
            return;
    }
    ReleasePendingRequests();
}

bool SftpHost::ProcessVersion(SSH2::SSHPacket* packet)
{
    // VERSION is the server's answer to INIT, so one coming from a client ends the channel.
    Log(MSG_SFTP_INVALID_VERSION_PACKET, {});
    Close(kSftpExitFailure);
    packet->ConsumeAll();
    return true;
}

bool SftpHost::SendUnknownType(BYTE type, SSH2::SSHPacket* packet)
{
    VReportMessageParams message = NewMessage(MSG_SFTP_UNKNOWN_PACKET_TYPE);
    message.AddFormatted(u"%1!d!", type);
    Log(message);
    DWORD requestId = 0;
    // The request id follows the type in requests, so an unknown one can usually still be answered
    // as unsupported. Without an id nothing is sent, and the channel stays open either way.
    if (packet->Get_uint32(requestId))
        SendStatus(requestId, 8, &message);
    return true;
}

// Searches s_extensions up to its nameless last row and runs the first match. An unknown name is
// answered with status 8 only when answerUnknown is set; ReadAttributes passes false.
void SftpHost::DispatchExtension(const VString& name, SSH2::SSHPacket* data, bool answerUnknown, DWORD requestId)
{
    for (const ExtensionEntry* entry = s_extensions; entry->name != nullptr; ++entry)
    {
        // Comparing the lengths first rules out a name that is only the beginning of another, and
        // keeps the comparison within both strings.
        if (name.GetLength() != std::char_traits<char>::length(entry->name) ||
            std::char_traits<char>::compare(name, entry->name, name.GetLength()) != 0)
            continue;
        if (entry->impersonate)
        {
            // Lives for this one call, so the handler runs as m_user and the thread's identity is
            // restored when the block ends.
            UserImpersonation impersonation(m_user);
            (this->*entry->handler)(data, requestId);
        }
        else
        {
            (this->*entry->handler)(data, requestId);
        }
        return;
    }
    if (!answerUnknown)
        return;
    VReportMessageParams message = NewMessage(MSG_SFTP_UNSUPPORTED_EXTENSION);
    message.AddClientText(std::string_view(name, name.GetLength()));
    Log(message);
    SendStatus(requestId, 8, &message);
}

// ---- Handles

bool SftpHost::ReadHandle(DWORD requestId, SSH2::SSHPacket* packet, DWORD& index)
{
    // On the wire a handle is a string of four bytes holding the index, as SendHandle wrote it.
    // False means the client has been answered already.
    DWORD length = 0;
    if (!packet->Get_uint32(length) || !packet->Get_uint32(index))
    {
        SendBadMessage(requestId);
        return false;
    }
    // The bound is tested before the slot is looked at; a slot is null once its handle has been
    // closed.
    if (length == 4 && index < m_handles.GetCount() && m_handles[index] != nullptr)
        return true;
    SendInvalidHandle(requestId, 676);
    return false;
}

bool SftpHost::ReadFileHandle(DWORD requestId, SSH2::SSHPacket* packet, IFileHandle*& handle)
{
    DWORD index = 0;
    if (!ReadHandle(requestId, packet, index))
        return false;
    // The cast gives null for a handle of another kind, so a READ on a directory is answered as an
    // invalid handle. The pointer stays owned by the table.
    handle = dynamic_cast<IFileHandle*>(m_handles[index]);
    if (handle != nullptr)
        return true;
    SendInvalidHandle(requestId, 708);
    return false;
}

bool SftpHost::ReadDirectoryHandle(DWORD requestId, SSH2::SSHPacket* packet, IDirectoryHandle*& handle)
{
    DWORD index = 0;
    if (!ReadHandle(requestId, packet, index))
        return false;
    handle = dynamic_cast<IDirectoryHandle*>(m_handles[index]);
    if (handle != nullptr)
        return true;
    SendInvalidHandle(requestId, 736);
    return false;
}

// The place number tells apart, in the log, the checks that share this message; the client gets
// the same status 5 for each.
void SftpHost::SendInvalidHandle(DWORD requestId, DWORD place)
{
    VReportMessageParams message = NewMessage(MSG_SFTP_INVALID_HANDLE);
    message.AddString(u"SftpHost");
    message.AddFormatted(u"%1!05d!", place);
    message.AddFormatted(u"%1!05u!", requestId);
    Log(message);
    SendStatus(requestId, 5, &message);
}

// Takes all the places or none: if the second of two is refused, the first is given back before
// false is returned.
bool SftpHost::TakeHandlePlaces(size_t count)
{
    // Each descriptor of a handle is the account's, from its share of the server's.
    for (size_t taken = 0; taken < count; ++taken)
    {
        VReportMessageParams refusal;
        if (!DescriptorBudget::Take(m_clientSession, DescriptorUse::SftpHandle, refusal))
        {
            GiveBackHandlePlaces(taken);
            return false;
        }
        // Counted one by one, so that GiveBackHandlePlaces subtracts exactly what was added.
        ++m_openHandles;
    }
    return true;
}

size_t SftpHost::PlacesOf(size_t index) const
{
    return m_watchedHandles.count(index) != 0 ? 2 : 1;
}

void SftpHost::GiveBackHandlePlaces(size_t count)
{
    if (count == 0)
        return;
    // The count is unsigned and would wrap, so a caller must not give back more than it took.
    m_openHandles -= count;
    DescriptorBudget::Give(m_clientSession, DescriptorUse::SftpHandle, count);
}

// Puts the handle in the table, which owns it from here on, and answers with its index. The caller
// must have taken its places beforehand.
size_t SftpHost::SendHandle(DWORD requestId, SftpHandle* handle)
{
    size_t index = 0;
    // The lowest free slot is used again, so a table holding a handle, null and a handle yields
    // index 1; only a full table grows.
    while (index < m_handles.GetCount() && m_handles[index] != nullptr)
        ++index;
    if (index == m_handles.GetCount())
        m_handles.Add(handle);
    else
        m_handles[index] = handle;
    VPacket* reply = NewReply(SftpPacketType::Handle, requestId);
    reply->PutUInt32(4);
    reply->PutUInt32(static_cast<DWORD>(index));
    Send(reply);
    return index;
}

// ---- Replies

VPacket* SftpHost::NewReply(BYTE type, DWORD requestId)
{
    auto* reply = new VPacket();
    // Zero stands in the place of the length field, which precedes type and id in every packet.
    reply->PutUInt32(0);
    reply->PutByte(type);
    reply->PutUInt32(requestId);
    return reply;
}

// Uses up the caller's reference: the reply must not be touched after this call.
void SftpHost::Send(IPacket* reply)
{
    m_packetChannel->SendPacket(reply, 0);
    reply->Release();
}

void SftpHost::SendStatus(DWORD requestId, DWORD code, IReportMessageParams* message)
{
    // Before version 3 a STATUS has no text, so none is produced; SendStatusReply then never looks
    // at the null pointer.
    SendStatusText(requestId, code, m_protocolVersion >= 3 ? message->GetTextOneLine() : nullptr);
}

void SftpHost::SendStatusText(DWORD requestId, DWORD code, const WCHAR* text)
{
    SendStatusReply(requestId, code, [text](VPacket& reply) { reply.PutStringZ(text, PacketLength32); });
}

template <class PutText>
void SftpHost::SendStatusReply(DWORD requestId, DWORD code, PutText putText)
{
    VPacket* reply = NewReply(SftpPacketType::Status, requestId);
    reply->PutUInt32(code);
    if (m_protocolVersion >= 3)
    {
        putText(*reply);
        reply->PutStringA("en", PacketLength32);
    }
    Send(reply);
}

void SftpHost::SendStatus(DWORD requestId, DWORD code, DWORD messageId)
{
    if (messageId == MSG_SFTP_SUCCESS)
    {
        // The answer to most requests: its text, which has no inserts, is looked up, formatted and encoded once.
        static const VString success = [] {
            VReportMessageParams message(MSG_SFTP_SUCCESS, SftpModule());
            const WCHAR* text = message.GetTextOneLine();
            return VConvertToUTF8(text, std::char_traits<WCHAR>::length(text));
        }();
        SendStatusReply(requestId, code, [](VPacket& reply) {
            reply.PutBytes(success, static_cast<DWORD>(success.GetLength()), PacketLength32);
        });
        return;
    }
    VReportMessageParams message(messageId, SftpModule());
    SendStatus(requestId, code, &message);
}

void SftpHost::SendErrorStatus(DWORD requestId, const VReportMessageParams& error)
{
    VReportMessageParams message(error);
    // The code comes from the table in m_statusTable, so what the client sees for one error can
    // depend on which table was chosen.
    SendStatus(requestId, SftpStatusCode(m_statusTable, message.GetMessageId()), &message);
}

void SftpHost::SendErrorStatus(DWORD requestId, DWORD messageId)
{
    SendErrorStatus(requestId, VReportMessageParams(messageId, SftpModule()));
}

// Status 5 is the protocol's bad message. It returns true so that a handler can end with it
// directly and the channel survives the malformed request.
bool SftpHost::SendBadMessage(DWORD requestId)
{
    VReportMessageParams message = NewMessage(kMsgInvalidStructureContinuing);
    Log(message);
    SendStatus(requestId, 5, &message);
    return true;
}

void SftpHost::SendAttrs(DWORD requestId, const SSH2::SftpAttrib& attributes)
{
    VPacket* reply = NewReply(SftpPacketType::Attrs, requestId);
    attributes.PutPacket(reply, 0xFFFFFFFF, 0xFFFFFFFF);
    Send(reply);
}

void SftpHost::SendName(DWORD requestId, const VString& name, const SSH2::SftpAttrib& attributes)
{
    VPacket* reply = NewReply(SftpPacketType::Name, requestId);
    reply->PutUInt32(1);
    reply->PutAnsiString(name, PacketLength32);
    // Below version 4 each entry has a long name as well; the plain name is repeated for it here.
    if (m_protocolVersion < 4)
        reply->PutAnsiString(name, PacketLength32);
    attributes.PutPacket(reply, 0xFFFFFFFF, 0xFFFFFFFF);
    Send(reply);
}

void SftpHost::SendUnknownPrincipal(DWORD requestId, const VReportMessageParams& error,
                                    const SSH2::TranslationHelper& helper)
{
    // Status 16 exists only from version 5 on; older clients get the code the status table gives
    // for the error.
    if (m_protocolVersion < 5)
    {
        SendErrorStatus(requestId, error);
        return;
    }
    VReportMessageParams message(error);
    VPacket* reply = NewReply(SftpPacketType::Status, requestId);
    reply->PutUInt32(16);
    reply->PutStringZ(message.GetTextOneLine(), PacketLength32);
    reply->PutStringA("en", PacketLength32);
    // The names that could not be translated follow the language tag, so the client can tell which
    // accounts were not recognised.
    for (const std::u16string& name : helper.GetUntranslated())
        reply->PutString(name.data(), static_cast<DWORD>(name.size()), PacketLength32);
    Send(reply);
}
