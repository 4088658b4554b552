#include "SSH2/RemoteRegistryStore.h"

#include "SSH2/AgentClient.h"
#include "SSH2/ClientChannel.h"
#include "SSH2/ClientTransport.h"
#include "SSH2/KeyFile.h"
#include "SSH2/KnownHosts.h"
#include "SSH2/PrivateKey.h"
#include "SSH2/RemoteRegistryProtocol.h"

#include "WireCoreMessage.h"
#include "WireCoreMessages.h"

#include "Win32/Errors.h"
#include "Win32/Paths.h"
#include "Win32/Security.h"
#include "Win32/Text.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace SSH2
{
using namespace RemoteRegistry;

namespace
{
// The account files of OpenSSH's client: the identities it offers by default, in its order, and where it looks
// for known host keys.
constexpr const char* kIdentityFiles[] = {"id_rsa", "id_ecdsa", "id_ed25519", "id_dsa"};
constexpr const char kGlobalKnownHosts[] = "/etc/ssh/ssh_known_hosts";

// How long the connection and each answer may take before the server counts as unreachable or lost.
constexpr DWORD kTimeout = 30000;

std::string UserKnownHosts()
{
    return Platform::HomeFolder() + "/.ssh/known_hosts";
}

// The name of the account the process runs as.
std::string CallingAccount()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    DWORD size = 0;
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    const bool read = size != 0 && GetTokenInformation(token, TokenUser, buffer.data(), size, &size);
    CloseHandle(token);
    if (!read)
        return {};
    WCHAR name[256] = {};
    WCHAR domain[256] = {};
    DWORD nameLength = 256;
    DWORD domainLength = 256;
    SID_NAME_USE use{};
    if (!LookupAccountSidW(nullptr, reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, name, &nameLength,
                           domain, &domainLength, &use))
        return {};
    return Utf16ToUtf8(name);
}

// The identity files that open without a pass phrase (nobody can be asked for one).
std::vector<std::unique_ptr<PrivateKey>> LoadIdentities()
{
    std::vector<std::unique_ptr<PrivateKey>> identities;
    for (const char* file : kIdentityFiles)
    {
        std::string text;
        std::vector<std::unique_ptr<PrivateKey>> keys;
        if (!KeyFile::ReadFile(Platform::HomeFolder() + "/.ssh/" + file, text) ||
            KeyFile::ReadPrivateKeys(text, keys) != KeyFile::Result::Ok)
            continue;
        for (std::unique_ptr<PrivateKey>& key : keys)
            identities.push_back(std::move(key));
    }
    return identities;
}
}

// The one channel of a factory, shared by every store, key and iterator made from it; each operation is one
// request and, unless it is a write inside a batch, its answer. A connection that was lost is made again, with the
// same account, host key check and keys, when the next batch begins: a save is the one moment at which the
// administrator waits for the server, and a batch begun on a new connection loses nothing of the old one's.
class RemoteRegistryConnection
{
public:
    RemoteRegistryConnection(ClientTransport::Options options, std::string account, std::string host,
                             std::uint16_t port, std::u16string root)
        : m_options(std::move(options)), m_account(std::move(account)), m_host(std::move(host)), m_port(port),
          m_root(std::move(root)), m_server(KnownHosts::HostName(m_host, m_port))
    {
    }

    // Connects, checks the host key, logs on, opens the channel and greets; false with the reason in the message.
    bool Open(IReportMessageParams* message)
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        return Connect(message);
    }

    // Sends the request and, when one is due, waits for its answer. False when the connection failed: the answer
    // then holds ERROR_CONNECTION_ABORTED and the reason, and Failure the report of it.
    bool Call(Request& request, Answer& answer);
    bool InBatch() const { return m_inBatch; }
    // The label of the server in messages.
    const std::string& Server() const { return m_server; }
    // The report of the connection's last failure: its loss, or why it could not be made again.
    void Failure(IReportMessageParams* message)
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        message->Assign(&m_failure);
    }
    // A write of the batch failed here (it could not be sent, or its key refused it): the batch is broken, its
    // commit becomes an abort, and its end fails with the first such failure, the one that broke it.
    void BreakBatch(DWORD status, const IReportMessageParams* report)
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        if (!m_inBatch || m_batchBroken)
            return;
        m_batchBroken = true;
        m_breakStatus = status;
        m_breakReport.Assign(report);
    }
    // After the end of a broken batch, once: the failure that broke it. False when the batch ended whole.
    bool TakeBreak(DWORD& status, IReportMessageParams* report)
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        if (m_endedStatus == 0)
            return false;
        status = std::exchange(m_endedStatus, 0);
        report->Assign(&m_breakReport);
        return true;
    }

private:
    // The transport and its channel of one connection, made anew for each.
    struct Link
    {
        explicit Link(ClientTransport::Options options) : transport(std::move(options)), channel(transport) {}
        ClientTransport transport;
        ClientChannel channel;
    };

    // These run with the lock held.
    bool Connect(IReportMessageParams* message);
    bool OpenLink(IReportMessageParams* message);
    bool Exchange(Request& request, Answer& answer);
    bool CheckHostKey(const std::string& blobType, ByteView blob, const std::string& fingerprint);
    bool ReadAnswer(Answer& answer, std::string& why);
    bool Lose(Answer& answer, const std::string& why);

    std::mutex m_lock;
    const ClientTransport::Options m_options;
    const std::string m_account;
    const std::string m_host;
    const std::uint16_t m_port;
    const std::u16string m_root;
    const std::string m_server;
    std::unique_ptr<Link> m_link;
    SSHBuffer m_received;
    std::uint32_t m_nextId = 1;
    bool m_inBatch = false;
    bool m_lost = true;
    // The batch was broken by one of its writes (BreakBatch): that write's status and report; the status is kept
    // for TakeBreak once the batch has ended.
    bool m_batchBroken = false;
    DWORD m_breakStatus = 0;
    DWORD m_endedStatus = 0;
    VReportMessageParams m_breakReport;
    std::string m_lostReason;
    VReportMessageParams m_failure;
    // The host key that was refused, for the message of Connect; the file that knows another key of its type.
    bool m_hostKeyRefused = false;
    std::string m_hostKeyType;
    std::string m_hostKeyFingerprint;
    std::string m_hostKeyChangedIn;
};

bool RemoteRegistryConnection::CheckHostKey(const std::string& blobType, ByteView blob,
                                            const std::string& fingerprint)
{
    const std::string files[] = {UserKnownHosts(), kGlobalKnownHosts};
    for (const std::string& file : files)
    {
        KnownHosts known;
        if (!known.Load(file))
            continue;
        switch (known.Check(m_server, blobType, blob))
        {
        case KnownHosts::Match::Known:
            return true;
        case KnownHosts::Match::Changed:
            if (m_hostKeyChangedIn.empty())
                m_hostKeyChangedIn = file;
            break;
        case KnownHosts::Match::Unknown:
            break;
        }
    }
    m_hostKeyRefused = true;
    m_hostKeyType = blobType;
    m_hostKeyFingerprint = fingerprint;
    return false;
}

bool RemoteRegistryConnection::Connect(IReportMessageParams* message)
{
    // Whatever the last connection left (a batch it broke off, answers it never read) goes with it.
    m_link = std::make_unique<Link>(m_options);
    m_received = SSHBuffer();
    m_inBatch = m_batchBroken = false;
    m_endedStatus = 0;
    m_lost = false;
    m_hostKeyRefused = false;
    m_hostKeyChangedIn.clear();
    VReportMessageParams failure;
    if (OpenLink(&failure))
        return true;
    m_lost = true;
    m_link.reset();
    m_failure.Assign(&failure);
    m_lostReason = Utf16ToUtf8(static_cast<const WCHAR*>(m_failure.GetTextOneLine()));
    if (message != nullptr)
        message->Assign(&failure);
    return false;
}

bool RemoteRegistryConnection::OpenLink(IReportMessageParams* message)
{
    ClientTransport& transport = m_link->transport;
    auto check = [this](const std::string& blobType, ByteView blob, const std::string& fingerprint) {
        return CheckHostKey(blobType, blob, fingerprint);
    };
    if (!transport.Connect(m_host, m_port, check))
    {
        if (transport.GetFailure() != ClientTransport::Failure::HostKey || !m_hostKeyRefused)
            SetWireCoreMessage(message, MSG_WIRECORE_REMOTE_STORE_CONNECT, {m_server, transport.GetErrorText()});
        else if (m_hostKeyChangedIn.empty())
            SetWireCoreMessage(message, MSG_WIRECORE_REMOTE_STORE_HOST_UNKNOWN,
                               {m_server, m_hostKeyType, m_hostKeyFingerprint, UserKnownHosts()});
        else
            SetWireCoreMessage(message, MSG_WIRECORE_REMOTE_STORE_HOST_CHANGED,
                               {m_server, m_hostKeyType, m_hostKeyFingerprint, m_hostKeyChangedIn});
        return false;
    }
    // The agent's keys first, then the identity files it does not hold, as OpenSSH's client offers them; both are
    // read again for every connection, so that nothing secret is kept between them.
    AgentClient agent(kTimeout);
    std::vector<AgentClient::Identity> agentKeys;
    const char* agentSocket = std::getenv("SSH_AUTH_SOCK");
    if (agentSocket != nullptr && agent.Connect(agentSocket) && !agent.ListIdentities(agentKeys))
        agentKeys.clear();
    std::vector<ClientTransport::Signer> keys;
    for (const AgentClient::Identity& held : agentKeys)
    {
        ClientTransport::Signer signer;
        signer.blob = held.blob;
        signer.sign = [&agent, &held](std::string_view algorithm, ByteView data, SSHBuffer& signature) {
            return agent.Sign(held.blob.View(), algorithm, data, signature);
        };
        keys.push_back(std::move(signer));
    }
    const std::vector<std::unique_ptr<PrivateKey>> identities = LoadIdentities();
    for (const std::unique_ptr<PrivateKey>& identity : identities)
    {
        const ByteView blob = identity->GetBlob().View();
        const bool held = std::any_of(agentKeys.begin(), agentKeys.end(), [&blob](const AgentClient::Identity& key) {
            return std::ranges::equal(key.blob.View(), blob);
        });
        if (!held)
            keys.push_back(ClientTransport::SignerOf(*identity));
    }
    if (!transport.Authenticate(m_account, {"publickey"}, {}, keys))
    {
        SetWireCoreMessage(message, MSG_WIRECORE_REMOTE_STORE_LOGON, {m_server, m_account, transport.GetErrorText()});
        return false;
    }
    if (!m_link->channel.OpenSubsystem(kSubsystemName))
    {
        SetWireCoreMessage(message, MSG_WIRECORE_REMOTE_STORE_REFUSED, {m_server, m_link->channel.GetErrorText()});
        return false;
    }
    Request hello;
    hello.operation = Operation::Hello;
    hello.version = kVersion;
    hello.root = m_root;
    Answer answer;
    if (!Exchange(hello, answer) || answer.status != 0)
    {
        std::string reason = answer.message;
        if (reason.empty())
            reason = ClientTransport::ErrorText(answer.status);
        SetWireCoreMessage(message, MSG_WIRECORE_REMOTE_STORE_REFUSED, {m_server, reason});
        return false;
    }
    return true;
}

bool RemoteRegistryConnection::Lose(Answer& answer, const std::string& why)
{
    if (!m_lost)
    {
        m_lost = true;
        m_lostReason = why;
        SetWireCoreMessage(&m_failure, MSG_WIRECORE_REMOTE_STORE_LOST, {m_server, why});
        m_link->transport.Disconnect();
    }
    answer.status = ERROR_CONNECTION_ABORTED;
    answer.message = m_lostReason;
    return false;
}

bool RemoteRegistryConnection::ReadAnswer(Answer& answer, std::string& why)
{
    for (;;)
    {
        const ByteView have = m_received.View();
        if (have.size() >= 4)
        {
            const std::size_t length = (std::size_t(have[0]) << 24) | (std::size_t(have[1]) << 16) |
                                       (std::size_t(have[2]) << 8) | have[3];
            if (length > kMaxAnswer)
            {
                why = "the server's answer is too long";
                return false;
            }
            if (have.size() >= 4 + length)
            {
                const bool decoded = DecodeAnswer(have.subspan(4, length), answer, why);
                SSHBuffer rest;
                rest.Assign(have.subspan(4 + length));
                m_received = std::move(rest);
                return decoded;
            }
        }
        if (!m_link->channel.Read(m_received))
        {
            why = m_link->channel.GetErrorText().empty() ? std::string("the server closed the channel")
                                                         : m_link->channel.GetErrorText();
            return false;
        }
    }
}

bool RemoteRegistryConnection::Call(Request& request, Answer& answer)
{
    const std::lock_guard<std::mutex> hold(m_lock);
    if (m_lost && request.operation == Operation::Begin && !Connect(nullptr))
        return Lose(answer, m_lostReason);
    return Exchange(request, answer);
}

bool RemoteRegistryConnection::Exchange(Request& request, Answer& answer)
{
    if (m_lost)
        return Lose(answer, m_lostReason);
    request.id = m_nextId++;
    const bool answered = !(m_inBatch && request.IsWrite());
    if (request.operation == Operation::Begin)
        m_endedStatus = 0;
    else if (request.operation == Operation::Commit || request.operation == Operation::Abort)
    {
        // The batch ends here, whatever becomes of the request; a broken one is not applied.
        if (std::exchange(m_batchBroken, false))
        {
            m_endedStatus = m_breakStatus;
            request.operation = Operation::Abort;
        }
    }
    SSHBuffer framed;
    EncodeRequest(request, framed);
    if (framed.GetDataLength() > kMaxRequest + 4)
    {
        answer.status = ERROR_INVALID_PARAMETER;
        return true;
    }
    if (!m_link->channel.Write(framed.GetDataPointer(), framed.GetDataLength()))
        return Lose(answer, m_link->channel.GetErrorText());
    if (request.operation == Operation::Begin)
        m_inBatch = true;
    else if (request.operation == Operation::Commit || request.operation == Operation::Abort)
        m_inBatch = false;
    if (!answered)
        return true;
    std::string why;
    if (!ReadAnswer(answer, why))
        return Lose(answer, why);
    if (answer.id != request.id || answer.operation != request.operation)
        return Lose(answer, "the server answered another request");
    return true;
}

namespace
{
class RemoteKey;

// The names below a key, fetched whole when the iterator is made.
class RemoteIterator : public VProfilePrivateKeyIterator
{
public:
    explicit RemoteIterator(std::vector<EnumEntry> entries) : m_entries(std::move(entries)) {}
    bool GetNext(VUnicodeString& name, int& type) override
    {
        if (m_next >= m_entries.size())
            return false;
        name = m_entries[m_next].name.c_str();
        type = m_entries[m_next].type;
        ++m_next;
        return true;
    }
    bool GetNextName(VUnicodeString& name) override
    {
        int type = 0;
        return GetNext(name, type);
    }

private:
    std::vector<EnumEntry> m_entries;
    std::size_t m_next = 0;
};

class RemoteKey : public VProfilePrivateKey
{
public:
    // Opens (in a writable store: creates) the key at the path on the server.
    RemoteKey(std::shared_ptr<RemoteRegistryConnection> connection, std::u16string path, bool readOnly,
              const VSecurityDescriptor* security)
        : m_connection(std::move(connection)), m_path(std::move(path)), m_readOnly(readOnly),
          m_pathValid(IsValidKeyPath(m_path))
    {
        // A path that names no key below the root opens nothing, as a registry key that does not open.
        if (!m_pathValid)
        {
            Record(ERROR_INVALID_NAME, {});
            return;
        }
        Request request = MakeRequest(Operation::OpenKey);
        request.flag = !readOnly;
        SetSecurityField(request, security);
        Answer answer;
        if (!Run(request, answer))
            return;
        // Inside a batch the key is made with the commit; it can be written until then.
        m_writable = !readOnly && (m_connection->InBatch() || answer.writable);
    }

    bool GetSecurity(const WCHAR* name, VSecurityDescriptor& descriptor) override
    {
        Answer answer;
        if (!Get(name, ValueKind::Security, answer))
            return false;
        return BytesToDescriptor(answer.value.bytes, descriptor);
    }
    bool GetMultiString(const WCHAR* name, VStringArray& list) override
    {
        Answer answer;
        if (!Get(name, ValueKind::MultiString, answer))
            return false;
        list.RemoveAll();
        for (const std::u16string& entry : answer.value.list)
            list.Add(VUnicodeString(entry.c_str()));
        return true;
    }
    bool GetBinary(const WCHAR* name, void* buffer, DWORD& length) override
    {
        Answer answer;
        if (!Get(name, ValueKind::Binary, answer))
            return false;
        const DWORD size = static_cast<DWORD>(answer.value.bytes.size());
        if (buffer != nullptr && length < size)
        {
            length = size;
            Record(ERROR_MORE_DATA, {});
            return false;
        }
        if (buffer != nullptr && size != 0)
            std::memcpy(buffer, answer.value.bytes.data(), size);
        length = size;
        return true;
    }
    bool GetString(const WCHAR* name, VUnicodeString& text) override
    {
        Answer answer;
        if (!Get(name, ValueKind::String, answer))
            return false;
        text = answer.value.text.c_str();
        return true;
    }
    bool GetDword(const WCHAR* name, DWORD& value) override
    {
        Answer answer;
        if (!Get(name, ValueKind::Dword, answer))
            return false;
        value = answer.value.number;
        return true;
    }

    bool SetSecurity(const WCHAR* name, const VSecurityDescriptor& descriptor) override
    {
        Value value;
        value.kind = ValueKind::Security;
        if (!DescriptorToBytes(descriptor, value.bytes))
            return false;
        return Set(name, value);
    }
    bool SetMultiString(const WCHAR* name, const VStringArray& list) override
    {
        Value value;
        value.kind = ValueKind::MultiString;
        for (size_t i = 0; i < list.GetCount(); ++i)
            value.list.emplace_back(static_cast<const WCHAR*>(list[i]));
        return Set(name, value);
    }
    bool SetBinary(const WCHAR* name, const void* data, DWORD length) override
    {
        Value value;
        value.kind = ValueKind::Binary;
        const auto* bytes = static_cast<const std::uint8_t*>(data);
        value.bytes.assign(bytes, bytes + length);
        return Set(name, value);
    }
    bool SetString(const WCHAR* name, const WCHAR* text) override
    {
        Value value;
        value.kind = ValueKind::String;
        value.text = text != nullptr ? text : u"";
        return Set(name, value);
    }
    bool SetDword(const WCHAR* name, DWORD number) override
    {
        Value value;
        value.kind = ValueKind::Dword;
        value.number = number;
        return Set(name, value);
    }

    bool DeleteValue(const WCHAR* name) override { return Write(Operation::DeleteValue, name); }
    bool DeleteSubkey(const WCHAR* name) override
    {
        if (!IsValidKeyName(name))
            return RecordWrite(ERROR_INVALID_PARAMETER, {});
        return Write(Operation::DeleteSubkey, name);
    }
    bool SubkeyExists(const WCHAR* name) override
    {
        if (!IsValidKeyName(name))
            return false;
        Request request = MakeRequest(Operation::SubkeyExists);
        request.name = name;
        Answer answer;
        // The error record is left alone, as the registry leaves it.
        return m_connection->Call(request, answer) && answer.status == 0;
    }
    bool IsWritable() override { return m_writable; }
    bool SetKeySecurity(const VSecurityDescriptor* descriptor) override
    {
        if (const DWORD refusal = WriteRefusal(); refusal != 0)
            return RecordWrite(refusal, {});
        Request request = MakeRequest(Operation::SetKeySecurity);
        SetSecurityField(request, descriptor);
        Answer answer;
        m_connection->Call(request, answer);
        return RecordWrite(answer.status, answer.message);
    }
    IReportMessageParams* GetError() override { return &m_error; }

    bool BeginBatch() override
    {
        Request request = MakeRequest(Operation::Begin);
        Answer answer;
        return Run(request, answer);
    }
    bool EndBatch(bool commit) override
    {
        Request request = MakeRequest(commit ? Operation::Commit : Operation::Abort);
        Answer answer;
        const bool ended = Run(request, answer);
        // A batch that one of its writes broke fails with that write's reason, on whichever key it was refused.
        if (DWORD status = 0; m_connection->TakeBreak(status, &m_error))
        {
            SetLastError(status);
            return false;
        }
        return ended;
    }
    bool IsRemote() const override { return true; }

    VProfilePrivateKey* CreatePrivateKey(const WCHAR* name, const VSecurityDescriptor* security) override
    {
        // A name that is no key name (empty, or with a separator) gives a path that opens nothing.
        const std::u16string_view text = name != nullptr ? name : u"";
        std::u16string path = IsValidKeyName(text) ? JoinKeyPath(m_path, text) : std::u16string(u"\\");
        return new RemoteKey(m_connection, std::move(path), m_readOnly, security);
    }
    VProfilePrivateKeyIterator* CreatePrivateKeyIterator(bool values) const override
    {
        Request request = MakeRequest(Operation::Enumerate);
        request.flag = values;
        Answer answer;
        if (!m_connection->Call(request, answer) || answer.status != 0)
            answer.entries.clear();
        return new RemoteIterator(std::move(answer.entries));
    }

private:
    Request MakeRequest(Operation operation) const
    {
        Request request;
        request.operation = operation;
        request.path = m_path;
        return request;
    }

    static void SetSecurityField(Request& request, const VSecurityDescriptor* descriptor)
    {
        request.hasSecurity = descriptor != nullptr && DescriptorToBytes(*descriptor, request.value.bytes);
    }

    // The error record after an operation: the server's status, its message when it sent one, or the report of
    // the connection's failure (its loss, or why it could not be made again). The thread's last error follows,
    // for callers that read that instead.
    bool Record(DWORD status, const std::string& message)
    {
        if (status == ERROR_CONNECTION_ABORTED)
            m_connection->Failure(&m_error);
        else if (!message.empty())
            SetWireCoreMessage(&m_error, MSG_WIRECORE_REMOTE_STORE_ANSWER, {m_connection->Server(), message});
        else
            m_error.Reset(status);
        SetLastError(status);
        return status == 0;
    }

    bool Run(Request& request, Answer& answer)
    {
        m_connection->Call(request, answer);
        return Record(answer.status, answer.message);
    }

    bool Get(const WCHAR* name, ValueKind kind, Answer& answer)
    {
        Request request = MakeRequest(Operation::GetValue);
        request.name = name != nullptr ? name : u"";
        request.value.kind = kind;
        m_connection->Call(request, answer);
        // An absent value or one of another kind fails the getter; the registry records those too.
        if (answer.status == 0 && answer.value.kind != kind)
            answer.status = ERROR_DATATYPE_MISMATCH;
        return Record(answer.status, answer.message);
    }

    // Why a write is refused here, 0 when it may go to the server. A key that did not open for writing refuses
    // writes, except inside a batch of a writable store: there the server decides, as it applies the batch under
    // its own rights, and answers (and logs) what refused it.
    DWORD WriteRefusal() const
    {
        if (!m_pathValid)
            return ERROR_INVALID_NAME;
        return m_writable || (!m_readOnly && m_connection->InBatch()) ? 0 : ERROR_ACCESS_DENIED;
    }

    // The record of a write; one that failed inside a batch breaks the batch, whose end then fails with it.
    bool RecordWrite(DWORD status, const std::string& message)
    {
        if (Record(status, message))
            return true;
        m_connection->BreakBatch(status, &m_error);
        return false;
    }

    bool Set(const WCHAR* name, Value& value)
    {
        Request request = MakeRequest(Operation::SetValue);
        request.name = name != nullptr ? name : u"";
        request.value = std::move(value);
        return Write(request);
    }

    bool Write(Operation operation, const WCHAR* name)
    {
        Request request = MakeRequest(operation);
        request.name = name != nullptr ? name : u"";
        return Write(request);
    }

    bool Write(Request& request)
    {
        if (const DWORD refusal = WriteRefusal(); refusal != 0)
            return RecordWrite(refusal, {});
        Answer answer;
        m_connection->Call(request, answer);
        return RecordWrite(answer.status, answer.message);
    }

    std::shared_ptr<RemoteRegistryConnection> m_connection;
    std::u16string m_path;
    bool m_readOnly;
    bool m_pathValid;
    bool m_writable = false;
    VReportMessageParams m_error;
};

class RemoteStore : public VProfilePrivateStore
{
public:
    explicit RemoteStore(std::shared_ptr<RemoteRegistryConnection> connection) : m_connection(std::move(connection))
    {
    }
    VProfilePrivateKey* CreatePrivateKey(bool readOnly) override
    {
        return new RemoteKey(m_connection, {}, readOnly, nullptr);
    }

private:
    std::shared_ptr<RemoteRegistryConnection> m_connection;
};
}

RemoteRegistryStoreFactory::RemoteRegistryStoreFactory(const WCHAR* root) : m_root(root != nullptr ? root : u"")
{
}

RemoteRegistryStoreFactory::~RemoteRegistryStoreFactory() = default;

void RemoteRegistryStoreFactory::SetServer(const WCHAR* server)
{
    m_server = server != nullptr ? server : u"";
}

bool RemoteRegistryStoreFactory::ParseServer(const std::u16string& server, std::string& account, std::string& host,
                                             std::uint16_t& port)
{
    std::string text = Utf16ToUtf8(server);
    account.clear();
    if (const std::size_t at = text.rfind('@'); at != std::string::npos)
    {
        account = text.substr(0, at);
        text = text.substr(at + 1);
        if (account.empty())
            return false;
    }
    std::string portText;
    if (!text.empty() && text.front() == '[')
    {
        const std::size_t close = text.find(']');
        if (close == std::string::npos)
            return false;
        host = text.substr(1, close - 1);
        const std::string rest = text.substr(close + 1);
        if (!rest.empty())
        {
            if (rest.front() != ':')
                return false;
            portText = rest.substr(1);
            if (portText.empty())
                return false;
        }
    }
    else if (text.find(':') != text.rfind(':'))
        host = text; // an IPv6 address without a port
    else if (const std::size_t colon = text.find(':'); colon != std::string::npos)
    {
        host = text.substr(0, colon);
        portText = text.substr(colon + 1);
        if (portText.empty())
            return false;
    }
    else
        host = text;
    if (host.empty() || host.find_first_of(" \t/@[]") != std::string::npos)
        return false;
    port = 22;
    if (portText.empty())
        return true;
    if (portText.size() > 5 || portText.find_first_not_of("0123456789") != std::string::npos)
        return false;
    const unsigned long number = std::stoul(portText);
    if (number == 0 || number > 65535)
        return false;
    port = static_cast<std::uint16_t>(number);
    return true;
}

bool RemoteRegistryStoreFactory::Start(IReportMessageParams* message)
{
    std::string account;
    std::string host;
    std::uint16_t port = 22;
    if (!ParseServer(m_server, account, host, port))
    {
        SetWireCoreMessage(message, MSG_WIRECORE_REMOTE_STORE_SERVER, {Utf16ToUtf8(m_server)});
        return false;
    }
    if (account.empty())
        account = CallingAccount();
    ClientTransport::Options options;
    options.timeoutMilliseconds = kTimeout;
    for (const std::string& file : {UserKnownHosts(), std::string(kGlobalKnownHosts)})
    {
        KnownHosts known;
        if (known.Load(file))
            for (const std::string& type : known.KeyTypesFor(KnownHosts::HostName(host, port)))
                options.preferredHostKeyTypes.push_back(type);
    }
    auto connection = std::make_shared<RemoteRegistryConnection>(std::move(options), account, host, port, m_root);
    if (!connection->Open(message))
        return false;
    m_connection = std::move(connection);
    return true;
}

VProfilePrivateStore* RemoteRegistryStoreFactory::CreateStore() const
{
    return new RemoteStore(m_connection);
}
}
