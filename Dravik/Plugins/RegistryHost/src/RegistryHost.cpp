/*
 * Lets a remote administrator read and change the configuration below one registry root of this
 * machine. OnPacket decodes a request and Dispatch insists on the greeting, then either executes
 * the request at once or, between Begin and Commit, collects the writes. A commit moves to a
 * worker thread, where ApplyBatch runs the collected writes in one registry transaction and
 * FinishCommit answers. Requests that arrive while m_committing is set queue in m_waiting and run
 * afterwards in their order. Packet handling and FinishCommit take m_lock, while ApplyBatch works
 * without it on a batch of its own. A breach of the protocol ends in Refuse, which closes the
 * channel.
 */
#include "RegistryHost.h"

#include "RegistryHostMessages.h"
#include "RegistryHostPlugin.h"

#include "Config/CorvaneConfig.h"
#include "Core/VProfileStore.h"
#include "Core/VRegistryStore.h"
#include "Core/VSynchLock.h"
#include "IO/ProductInfo.h"
#include "IO/VDeferredCall.h"
#include "IO/VThreadPool.h"
#include "IO/VPacket.h"
#include "SSH2/IPacketPump.h"
#include "SSH2/ITransportSink.h"
#include "SSH2/SSHPacket.h"
#include "Server/IClientSession.h"
#include "Server/Logon/IUser.h"
#include "Server/ServiceFileSecurity.h"
#include "Server/IServerWin32.h"
#include "Server/ServiceNames.h"

#include "Win32/Errors.h"
#include "Win32/Registry.h"
#include "Win32/RegistryTransaction.h"
#include "Win32/Security.h"
#include "Win32/Synch.h"
#include "Win32/Text.h"

#include <functional>
#include <memory>

using namespace SSH2::RemoteRegistry;

namespace
{
// How long a commit waits for a local save of this machine to finish before it gives up.
constexpr DWORD kWriteLockWait = 30000;

// Lets unique_ptr give back a reference to the user instead of deleting the object.
struct UserRelease
{
    void operator()(IUser* user) const { user->Release(); }
};
using UserPtr = std::unique_ptr<IUser, UserRelease>;

// The inserts fill the message in the order given, so their order has to fit the message's text.
std::string MessageText(DWORD id, std::initializer_list<const WCHAR*> inserts)
{
    VReportMessageParams message(id, GetRegistryHostModule());
    for (const WCHAR* insert : inserts)
        message.AddString(insert);
    return Utf16ToUtf8(static_cast<const WCHAR*>(message.GetTextOneLine()));
}

// A key below the configuration root, opened through a store of the machine's registry: read-only keys are only
// opened, writable ones are created with every missing key on the way (the last one with the security given).
class KeyAt
{
public:
    // Walks the path one name at a time, each key opened below the one before. For "A\B" the first
    // round takes "A" (start 0, end 1) without security; the second starts at 2, finds no further
    // backslash, and opens "B" as the last key with the security. An empty path opens nothing, and
    // Get then returns the root key.
    KeyAt(const VUnicodeString& rootPath, const std::u16string& path, bool writable,
          const VSecurityDescriptor* security = nullptr)
        : m_factory(HKEY_LOCAL_MACHINE, rootPath), m_store(!writable, &m_factory)
    {
        const VProfileKey* parent = &m_store.GetRootKey();
        std::size_t start = 0;
        while (start < path.size())
        {
            std::size_t end = path.find(u'\\', start);
            const bool last = end == std::u16string::npos;
            if (last)
                end = path.size();
            const std::u16string name = path.substr(start, end - start);
            // The new key is built before the assignment destroys the old one, which parent still
            // points to during the construction.
            m_key = std::make_unique<VProfileKey>(*parent, name.c_str(), last ? security : nullptr);
            parent = m_key.get();
            start = end + 1;
        }
    }

    VProfileKey& Get() { return m_key ? *m_key : m_store.GetRootKey(); }
    // The key's error, or "not found" where a getter failed without recording one.
    DWORD Failure()
    {
        const DWORD error = Get().GetError()->GetMessageId();
        return error != 0 ? error : ERROR_FILE_NOT_FOUND;
    }

private:
    // The order of these members matters: the store is given the factory's address, and
    // destruction runs backwards, so the key goes first, then the store, then the factory.
    VRegistryStoreFactory m_factory;
    VProfileStore m_store;
    std::unique_ptr<VProfileKey> m_key;
};

VStringArray ToList(const std::vector<std::u16string>& list)
{
    VStringArray array;
    for (const std::u16string& entry : list)
        array.Add(VUnicodeString(entry.c_str()));
    return array;
}

// An estimate for the batch limit, not the exact memory used. UTF-16 text counts two bytes a
// character: a path of 10, a name of 4 and a text of 6 characters give 64 + 40 = 104, and a list
// entry of 3 characters adds 8 + 6 = 14. The fixed 64 makes even an empty request count.
std::size_t RequestSize(const Request& request)
{
    std::size_t size = 64 + (request.path.size() + request.name.size() + request.value.text.size()) * 2 +
                       request.value.bytes.size();
    for (const std::u16string& entry : request.value.list)
        size += 8 + entry.size() * 2;
    return size;
}
}

SSH2::IChannelSink* RegistryHost::Create(SSH2::IPacketPump* pump, SSH2::IChannel* channel, bool wantReply)
{
    if (!HasSession(pump))
        return nullptr;
    return static_cast<SSH2::IChannelSink*>(new RegistryHost(pump, channel, wantReply));
}

RegistryHost::RegistryHost(SSH2::IPacketPump* pump, SSH2::IChannel* channel, bool wantReply)
    : PacketSubsystem(pump, channel, wantReply, GetRegistryHostModule()),
      m_rootPath(GetProductRegistryPath(GetProductName()))
{
}

// --- Channel events -----------------------------------------------------------------------------------------

void RegistryHost::OnExtendedData(DWORD, const BYTE*, DWORD)
{
    VSynchLock lock(m_lock);
    Refuse("extended data");
}

// A batch that was begun but not committed is dropped unapplied, and the log says how many writes
// it held. A commit already under way is not touched: StartCommit took its batch away and cleared
// m_inBatch, so it is not reported as dropped.
void RegistryHost::OnChannelEnd()
{
    if (m_inBatch)
    {
        VUnicodeString account;
        GetUserName(account);
        const std::u16string count = Utf8ToUtf16(std::to_string(m_batch.size()));
        Log(MSG_REGISTRY_BATCH_DROPPED, {account, count.c_str()});
    }
    m_inBatch = false;
    m_batch.clear();
    m_waiting.clear();
}

const char* RegistryHost::GetName()
{
    return "registry-subsystem";
}

std::string RegistryHost::GetChannelType()
{
    return "registry";
}

// --- Requests -----------------------------------------------------------------------------------------------

void RegistryHost::OnPacket(SSH2::SSHPacket* packet)
{
    VSynchLock lock(m_lock);
    DWORD length = 0;
    // The leading uint32 is only stepped over; the body is whatever remains of the packet. Once
    // the channel is gone, packets are consumed without being looked at.
    if (m_packetChannel == nullptr || !packet->Get_uint32(length))
    {
        packet->ConsumeAll();
        return;
    }
    // The view is made before ConsumeAll, because the read position and the remaining count
    // describe the body only until then.
    const SSH2::ByteView body(packet->GetDataPointer() + packet->GetReadPosition(), packet->GetRemaining());
    packet->ConsumeAll();
    Request request;
    std::string why;
    if (!DecodeRequest(body, request, why))
    {
        Refuse(why);
        return;
    }
    // Nothing is executed beside a running save, so a read sent after a commit sees that commit's
    // outcome.
    if (m_committing)
    {
        // A client waits for its commit's answer; one that does not gets as much room as a batch.
        if (m_waiting.size() >= kMaxBatchOperations)
            Refuse("too many requests during a save");
        else
            m_waiting.push_back(std::move(request));
        return;
    }
    Dispatch(request);
}

// Runs with m_lock held, both from OnPacket and from the loop in FinishCommit. Inside a batch a
// write is only stored and gets no answer of its own, while a read is executed at once and so sees
// the registry without the batch's pending writes.
void RegistryHost::Dispatch(const Request& request)
{
    if (request.operation == Operation::Hello)
    {
        if (m_greeted)
            Refuse("a second greeting");
        else
            Hello(request);
        return;
    }
    if (!m_greeted)
    {
        Refuse("a request before the greeting");
        return;
    }
    if (m_inBatch && request.IsWrite())
    {
        // The size is added before the test, so the request that crosses the limit is the one
        // refused. A total exactly at kMaxBatchBytes still passes, and Refuse throws away the
        // whole batch, not just this write.
        m_batchBytes += RequestSize(request);
        if (m_batch.size() >= kMaxBatchOperations || m_batchBytes > kMaxBatchBytes)
        {
            Refuse("the batch is too large");
            return;
        }
        m_batch.push_back(request);
        return;
    }
    Answer answer;
    answer.operation = request.operation;
    answer.id = request.id;
    switch (request.operation)
    {
    case Operation::Begin:
    case Operation::Commit:
    case Operation::Abort:
        // Begin is wrong when a batch is open, Commit and Abort when none is. With m_inBatch true,
        // Begin compares true with true and is refused; with it false, Commit compares false with
        // false and is refused.
        if (m_inBatch == (request.operation == Operation::Begin))
        {
            Refuse(m_inBatch ? "a batch inside a batch" : "the end of a batch that was not begun");
            return;
        }
        if (request.operation == Operation::Commit)
        {
            StartCommit(request);
            return;
        }
        // Only Begin and Abort get here: the first opens a batch, the second closes it, and both
        // leave it empty. Commit returned above because its answer comes later.
        m_inBatch = request.operation == Operation::Begin;
        m_batch.clear();
        m_batchBytes = 0;
        break;
    default:
        Execute(request, answer);
        break;
    }
    Send(answer);
}

// A session without a user counts as not an administrator.
bool RegistryHost::IsAdministrator()
{
    UserPtr user(SessionUser());
    if (!user)
        return false;
    VSecurityDescriptor descriptor;
    BuildAdministratorsOnlySecurity(descriptor);
    return user->IsAccessAllowed(descriptor, 1);
}

// The checks run in a fixed order (administrator, version, root) and the first that fails decides
// the answer, so a user without the rights learns nothing about the root. The server's version is
// in the answer whatever the outcome. Only a greeting that passes sets m_greeted, without which
// Dispatch refuses other requests.
void RegistryHost::Hello(const Request& request)
{
    Answer answer;
    answer.operation = Operation::Hello;
    answer.id = request.id;
    answer.version = kVersion;
    VUnicodeString account;
    GetUserName(account);
    VUnicodeString root(u"HKLM\\");
    root += m_rootPath;
    if (!IsAdministrator())
    {
        Log(MSG_REGISTRY_REFUSED, {account});
        answer.status = ERROR_ACCESS_DENIED;
        answer.message = MessageText(MSG_REGISTRY_NOT_ADMINISTRATOR, {account});
    }
    else if (request.version != kVersion)
    {
        answer.status = ERROR_NOT_SUPPORTED;
        const std::u16string ours = Utf8ToUtf16(std::to_string(kVersion));
        const std::u16string theirs = Utf8ToUtf16(std::to_string(request.version));
        answer.message = MessageText(MSG_REGISTRY_VERSION, {ours.c_str(), theirs.c_str()});
    }
    else if (Utf16CompareNoCase(request.root, static_cast<const WCHAR*>(root)) != 0)
    {
        answer.status = ERROR_PATH_NOT_FOUND;
        answer.message = MessageText(MSG_REGISTRY_WRONG_ROOT, {root, request.root.c_str()});
    }
    // The answer has to go out before the channel is closed, as Send does nothing without a
    // channel.
    Send(answer);
    if (answer.status != 0)
    {
        ClosePacketChannel();
        return;
    }
    m_greeted = true;
    Log(MSG_REGISTRY_OPENED, {account});
}

// Hands the open batch to a worker thread and returns without answering. The state is reset here,
// under the lock, so the connection is already out of the batch while the save runs. The shared
// pointer lets the callable be copied without copying the requests.
void RegistryHost::StartCommit(const Request& request)
{
    auto batch = std::make_shared<std::vector<Request>>(std::move(m_batch));
    m_batch.clear();
    m_batchBytes = 0;
    m_inBatch = false;
    m_committing = true;
    Answer answer;
    answer.operation = request.operation;
    answer.id = request.id;
    // This reference keeps the object alive until the worker is done, even if the channel ends
    // meanwhile. The worker gives it back, or the branch below does when the work was not
    // dispatched.
    AddRef();
    auto* work = new VDeferredCall([this, batch, answer]() mutable {
        ApplyBatch(*batch, answer);
        FinishCommit(answer);
        Release();
    });
    IServerWin32* server = GetServerWin32();
    VThreadPool* pool = server != nullptr ? server->GetWorkerThreadPool() : nullptr;
    if (pool == nullptr || !pool->Dispatch(work, nullptr))
    {
        // No worker to wait on: the batch is not applied, and the channel stays usable.
        answer.status = ERROR_NOT_READY;
        // Cleared so that the next request runs directly instead of queueing for a FinishCommit
        // that will not come. When this commit came from the waiting queue, it also lets the loop
        // there go on.
        m_committing = false;
        Send(answer);
        Release();
    }
    // Gives up the creator's reference on both paths; a dispatched call is from then on kept by
    // the pool.
    work->Release();
}

// Applies the writes in order and stops at the first error. The write lock is taken before the
// transaction begins and is held until it has ended; the result is logged after the lock is
// released.
void RegistryHost::ApplyBatch(const std::vector<Request>& batch, Answer& answer)
{
    VUnicodeString account;
    GetUserName(account);
    const std::u16string count = Utf8ToUtf16(std::to_string(batch.size()));
    std::size_t done = 0;
    {
        const ConfigWriteLock lock(kWriteLockWait);
        if (lock.Result() == WAIT_TIMEOUT)
        {
            // The wait is kept in milliseconds and logged in seconds: 30000 becomes "30".
            const std::u16string seconds = Utf8ToUtf16(std::to_string(kWriteLockWait / 1000));
            Log(MSG_REGISTRY_SAVE_BUSY, {account, count.c_str(), seconds.c_str()});
            answer.status = ERROR_BUSY;
            answer.message = MessageText(MSG_REGISTRY_LOCK_BUSY, {});
            return;
        }
        answer.status = Platform::BeginRegistryTransaction(HKEY_LOCAL_MACHINE);
        // The count goes up after a failed write too, so it ends as that write's position counted
        // from one: if the third of five fails, the message says 3 of 5. If the transaction cannot
        // begin, the loop is skipped and the count is 0.
        for (; done < batch.size() && answer.status == 0; ++done)
        {
            Execute(batch[done], answer);
            // The client was told at once that each write of its batch was done: a delete of what is not there
            // leaves the configuration as the save wants it, as a save on this machine takes it.
            const Operation operation = batch[done].operation;
            if (answer.status == ERROR_FILE_NOT_FOUND &&
                (operation == Operation::DeleteValue || operation == Operation::DeleteSubkey))
                answer.status = 0;
        }
        // The transaction is ended on success and failure alike, with the argument telling which
        // it was. The result of ending it is taken over only if nothing failed before, so the
        // error of a write is not replaced.
        if (const LSTATUS ended = Platform::EndRegistryTransaction(answer.status == 0); answer.status == 0)
            answer.status = ended;
    }
    if (answer.status == 0)
    {
        Log(MSG_REGISTRY_SAVED, {account, count.c_str()});
        return;
    }
    const std::u16string failedAt = Utf8ToUtf16(std::to_string(done));
    VReportMessageParams reason(answer.status);
    Log(MSG_REGISTRY_SAVE_FAILED, {account, failedAt.c_str(), count.c_str(), reason.GetTextOneLine()});
    answer.message = MessageText(MSG_REGISTRY_NOT_SAVED, {failedAt.c_str(), count.c_str(), reason.GetTextOneLine()});
}

// Runs on the worker thread, so it takes m_lock itself. If the channel closed during the save, the
// answer is dropped by Send and the waiting requests are cleared unrun. A waiting Commit sets
// m_committing again and stops the loop; what is left then waits for that save's FinishCommit.
void RegistryHost::FinishCommit(const Answer& answer)
{
    VSynchLock lock(m_lock);
    m_committing = false;
    Send(answer);
    // What came meanwhile runs now, until it starts the next save.
    while (!m_waiting.empty() && !m_committing && m_packetChannel != nullptr)
    {
        // Taken out of the queue before it runs, because it may close the channel, and
        // OnChannelEnd empties the queue.
        const Request next = std::move(m_waiting.front());
        m_waiting.pop_front();
        Dispatch(next);
    }
    if (m_packetChannel == nullptr)
        m_waiting.clear();
}

// Runs one request on a key opened just for it, both for single requests and for each write of a
// batch. Success leaves answer.status as it was, so the caller must pass it in as 0.
void RegistryHost::Execute(const Request& request, Answer& answer)
{
    const bool writes = request.IsWrite() || request.operation == Operation::OpenKey;
    const bool giveSecurity = (request.operation == Operation::OpenKey || request.operation == Operation::SetKeySecurity) &&
                              request.hasSecurity;
    VSecurityDescriptor descriptor;
    // Checked before the key is opened, since opening for writing creates missing keys: a bad
    // descriptor must not leave new keys behind.
    if (giveSecurity && !BytesToDescriptor(request.value.bytes, descriptor))
    {
        answer.status = ERROR_INVALID_SECURITY_DESCR;
        return;
    }
    // OpenKey lets the client's flag choose between opening and creating; the other operations
    // open for writing only if they write. The descriptor goes in here only for OpenKey, as
    // SetKeySecurity applies it further down.
    KeyAt key(m_rootPath, request.path, request.operation == Operation::OpenKey ? request.flag : writes,
              request.operation == Operation::OpenKey && giveSecurity ? &descriptor : nullptr);
    VProfileKey& target = key.Get();
    bool done = true;
    switch (request.operation)
    {
    case Operation::OpenKey:
        answer.status = target.GetError()->GetMessageId();
        answer.writable = answer.status == 0 && target.IsWritable();
        return;
    case Operation::GetValue:
    {
        answer.value.kind = request.value.kind;
        const WCHAR* name = request.name.c_str();
        switch (request.value.kind)
        {
        case ValueKind::Dword:
        {
            DWORD number = 0;
            done = target.GetDword(name, number);
            answer.value.number = number;
            break;
        }
        case ValueKind::String:
        {
            VUnicodeString text;
            done = target.GetString(name, text);
            answer.value.text = static_cast<const WCHAR*>(text);
            break;
        }
        case ValueKind::Binary:
        {
            size_t length = 0;
            // The first call asks only for the length, the second fills the buffer. The second
            // resize trims to the length reported last, so a value that shrank from 12 to 8 bytes
            // in between is sent as 8. If the first call fails, the second is skipped.
            done = target.GetBinary(name, nullptr, length);
            answer.value.bytes.resize(length);
            done = done && target.GetBinary(name, answer.value.bytes.data(), length);
            answer.value.bytes.resize(length);
            break;
        }
        case ValueKind::MultiString:
        {
            VStringArray list;
            done = target.GetMultiString(name, list);
            for (size_t i = 0; i < list.GetCount(); ++i)
                answer.value.list.emplace_back(static_cast<const WCHAR*>(list[i]));
            break;
        }
        case ValueKind::Security:
        {
            VSecurityDescriptor stored;
            done = target.GetSecurity(name, stored) && DescriptorToBytes(stored, answer.value.bytes);
            break;
        }
        }
        break;
    }
    case Operation::SetValue:
    {
        const WCHAR* name = request.name.c_str();
        switch (request.value.kind)
        {
        case ValueKind::Dword:
            done = target.SetDword(name, request.value.number);
            break;
        case ValueKind::String:
            done = target.SetString(name, request.value.text.c_str());
            break;
        case ValueKind::Binary:
            done = target.SetBinary(name, request.value.bytes.data(), request.value.bytes.size());
            break;
        case ValueKind::MultiString:
            done = target.SetMultiString(name, ToList(request.value.list));
            break;
        case ValueKind::Security:
        {
            VSecurityDescriptor value;
            // The descriptor converted at the top is the key's own security; here the bytes are a
            // value to be stored, so they are converted separately.
            if (!BytesToDescriptor(request.value.bytes, value))
            {
                answer.status = ERROR_INVALID_SECURITY_DESCR;
                return;
            }
            done = target.SetSecurity(name, value);
            break;
        }
        }
        break;
    }
    case Operation::DeleteValue:
        done = target.DeleteValue(request.name.c_str());
        break;
    case Operation::DeleteSubkey:
        done = target.DeleteSubkey(request.name.c_str());
        break;
    case Operation::SubkeyExists:
        // A missing subkey is an answer and not a failure of the open key, so the status is set
        // directly instead of being read from the key.
        if (!target.SubkeyExists(request.name.c_str()))
        {
            answer.status = ERROR_FILE_NOT_FOUND;
            return;
        }
        break;
    case Operation::SetKeySecurity:
        done = target.SetKeySecurity(giveSecurity ? &descriptor : nullptr);
        break;
    case Operation::Enumerate:
    {
        VProfileKeyIterator iterator(target, request.flag);
        VUnicodeString name;
        int type = 0;
        // The size is tested first, so the iterator is not advanced once kMaxListEntries entries
        // are in the answer.
        while (answer.entries.size() < kMaxListEntries && iterator.GetNext(name, type))
            answer.entries.push_back({static_cast<const WCHAR*>(name), type});
        break;
    }
    default:
        break;
    }
    if (!done)
        answer.status = key.Failure();
}

// --- Replies ------------------------------------------------------------------------------------------------

void RegistryHost::Send(const Answer& answer)
{
    // The channel can be gone by now, for example when a save ends after the client has left.
    if (m_packetChannel == nullptr)
        return;
    SSH2::SSHBuffer framed;
    EncodeAnswer(answer, framed);
    auto* reply = new VPacket;
    // The first four bytes of the encoded answer are left out and a zero uint32 stands in their
    // place: an encoded answer of 20 bytes becomes the zero followed by the last 16.
    reply->PutUInt32(0);
    reply->PutBytes(framed.GetDataPointer() + 4, static_cast<DWORD>(framed.GetDataLength() - 4), PacketRaw);
    m_packetChannel->SendPacket(reply, 0);
    reply->Release();
}

// The reason goes only to the log; the client just sees the channel close. The batch is cleared
// before closing, so OnChannelEnd finds none open and does not log it a second time as dropped.
void RegistryHost::Refuse(const std::string& why)
{
    const std::u16string text = Utf8ToUtf16(why);
    Log(MSG_REGISTRY_MALFORMED, {text.c_str()});
    m_inBatch = false;
    m_batch.clear();
    ClosePacketChannel();
}
