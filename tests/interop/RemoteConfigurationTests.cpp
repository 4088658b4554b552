// The remote configuration store end to end: the server's "registry@dravik.felmora.com" subsystem driven by
// paramiko with hostile requests, and WireCore's remote store factory in this process reading and saving the
// server's configuration as a throwaway account that is (or is not) an administrator of the machine.

#include "FramedSubsystemClient.h"
#include "SessionFixture.h"
#include "WaitUntil.h"

#include "Config/ConfigWriteLock.h"

#include "Core/VAcl.h"
#include "Core/VProfileStore.h"
#include "Core/VRegistryStore.h"
#include "Core/VSecurityDescriptor.h"
#include "Core/VSid.h"
#include "SSH2/RemoteRegistryStore.h"
#include "SSH2/WireCore.h"

#include "IO/VReportMessageParams.h"
#include "Win32/Errors.h"
#include "Win32/Registry.h"
#include "Win32/Security.h"
#include "Win32/Synch.h"
#include "Win32/Text.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <grp.h>
#include <optional>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;

namespace
{
constexpr const WCHAR* kRoot = u"HKLM\\Software\\Felmora\\Dravik";

// The client side of the protocol for the scripts: "reg = Registry(client)" opens a channel on the subsystem;
// reg.send(operation, fields) frames a request; reg.read() answers (status, message, result bytes), or "closed"
// when the server closed the channel; reg.hello() greets with the configuration root.
const char kClient[] = R"(
HELLO, OPEN, GET, SET, DELETE_VALUE, DELETE_KEY, EXISTS, KEY_SECURITY, ENUM = 1, 2, 3, 4, 5, 6, 7, 8, 9
class Registry(FramedSubsystem):
    def __init__(self, client):
        FramedSubsystem.__init__(self, client, 'registry@dravik.felmora.com')
        self.id = 0
    def send(self, operation, fields=b''):
        self.id += 1
        self.frame(bytes([operation]) + u32(self.id) + fields)
    def read(self):
        body = self.packet()
        if body is None: return 'closed'
        status = struct.unpack('>I', body[5:9])[0]
        n = struct.unpack('>I', body[9:13])[0]
        return (status, body[13:13 + n].decode(), body[13 + n:])
    def hello(self):
        self.send(HELLO, u32(1) + s('HKLM\\Software\\Felmora\\Dravik'))
        return self.read()
def names(result):
    count = struct.unpack('>I', result[:4])[0]
    at, found = 4, []
    for i in range(count):
        n = struct.unpack('>I', result[at:at + 4])[0]
        found.append(result[at + 4:at + 4 + n].decode())
        at += 8 + n
    return found
)";

std::u16string Wide(const std::string& text)
{
    return Utf8ToUtf16(text);
}
}

class RemoteConfiguration : public SessionInterop
{
protected:
    void SetUp() override
    {
        SessionInterop::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        SSH2::Init(false, nullptr);
        SetConfigDword("Remote Test Number", 17);
        SetConfigString("Remote Test Text", "before");
        SetConfigString("Remote Test Text", "inside", "Remote Test Key\\Deeper");
    }

    // The machine's administrators are the members of the account's own group (the layer's setting, read by the
    // server when it starts).
    void MakeAdministrator() const
    {
        const group* own = getgrgid(Account().Gid());
        ASSERT_NE(own, nullptr);
        const std::u16string name = Wide(own->gr_name);
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\Dravik\\Accounts", 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        EXPECT_EQ(RegSetValueExW(key, u"Administrators Group", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                                 static_cast<DWORD>((name.size() + 1) * 2)),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    // A home folder for this process as the client finds it: the account's key as an identity file and, when
    // asked, the server's host keys in known_hosts.
    void PrepareClientHome(bool knownHost)
    {
        const fs::path ssh = Folder() / "home" / ".ssh";
        fs::create_directories(ssh);
        fs::copy_file(m_key, ssh / "id_ecdsa", fs::copy_options::overwrite_existing);
        chmod((ssh / "id_ecdsa").c_str(), 0600);
        if (knownHost)
        {
            std::string output;
            ASSERT_EQ(RunShell("ssh-keyscan -p " + std::to_string(Port()) + " 127.0.0.1 2>/dev/null > " +
                                   (ssh / "known_hosts").string(),
                               output),
                      0)
                << output;
        }
        setenv("HOME", (Folder() / "home").c_str(), 1);
    }

    // The factory started on the server as the account; null with the message when Start failed.
    std::unique_ptr<SSH2::RemoteRegistryStoreFactory> Connect(std::string& message, int port = 0)
    {
        auto factory = std::make_unique<SSH2::RemoteRegistryStoreFactory>(kRoot);
        const std::string server = Account().Name() + "@127.0.0.1:" + std::to_string(port != 0 ? port : Port());
        factory->SetServer(Wide(server).c_str());
        VReportMessageParams report;
        if (!factory->Start(&report))
        {
            message = Utf16ToUtf8(static_cast<const WCHAR*>(report.GetTextOneLine()));
            return nullptr;
        }
        return factory;
    }

    // The server started with the account as one of its administrators, and the store's factory started on it.
    std::unique_ptr<SSH2::RemoteRegistryStoreFactory> StartAsAdministrator()
    {
        MakeAdministrator();
        StartServer();
        PrepareClientHome(true);
        std::string message;
        std::unique_ptr<SSH2::RemoteRegistryStoreFactory> factory = Connect(message);
        EXPECT_NE(factory, nullptr) << message;
        return factory;
    }

    CommandResult Script(const std::string& body) const
    {
        return Paramiko(std::string(kFramedSubsystemClient) + kClient + body);
    }
};

namespace
{
// The server's configuration as this process reads it from the machine's registry.
struct LocalConfiguration
{
    LocalConfiguration() : factory(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Dravik"), store(true, &factory),
                           key(store.GetRootKey(), u"Server")
    {
    }
    VRegistryStoreFactory factory;
    VProfileStore store;
    VProfileKey key;
};

// The test values stand as SetUp wrote them: nothing of a save reached the configuration.
void ExpectTestValuesAsTheyWere()
{
    LocalConfiguration local;
    DWORD number = 0;
    EXPECT_TRUE(local.key.GetDword(u"Remote Test Number", number));
    EXPECT_EQ(number, 17u);
    VUnicodeString text;
    EXPECT_TRUE(local.key.GetString(u"Remote Test Text", text));
    EXPECT_EQ(text, VUnicodeString(u"before"));
}
}

TEST_F(RemoteConfiguration, HostileRequestsEndTheChannelNeverTheServer)
{
    MakeAdministrator();
    StartServer();
    const CommandResult run = Script(R"(
def hostile(fields_or_raw, operation=None, greet=True):
    reg = Registry(client)
    if greet: print('hello', reg.hello()[0])
    if operation is None: reg.raw(fields_or_raw)
    else: reg.send(operation, fields_or_raw)
    print(reg.read())
hostile(s('..\\SYSTEM') + b'\x00', ENUM)
hostile(s('Server\\..\\..') + s('Port') + b'\x00', GET)
hostile(s('') + s('..'), DELETE_KEY)
hostile(s('Server') + s('Deeper\\..\\..'), DELETE_KEY)
hostile(s('Server') + s('x') + b'\x03' + u32(0x7fffffff), SET)
hostile(u32(0xfffffff0) + b'\x09', None)
hostile(s('Server'), 99)
hostile(s('Server') + b'\x00' + b'trailing', ENUM)
hostile(s('Server') + b'\x00', ENUM, greet=False)
reg = Registry(client)
print('hello', reg.hello()[0])
reg.send(ENUM, s('') + b'\x00')
status, message, result = reg.read()
print('subkeys', status, 'Server' in names(result))
)");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "hello 0\nclosed\nhello 0\nclosed\nhello 0\nclosed\nhello 0\nclosed\nhello 0\nclosed\n"
                          "hello 0\nclosed\nhello 0\nclosed\nhello 0\nclosed\nclosed\nhello 0\nsubkeys 0 True\n")
        << run.output;
    // Each was logged (the frame longer than any request ends in the channel's framing, before the store sees
    // it), and the server still serves everybody.
    EXPECT_EQ(m_server.CountInOutput("Remote configuration store closed"), 8) << Log();
    const CommandResult shell = Ssh("echo still-serving");
    EXPECT_EQ(shell.output, "still-serving\n");
    LocalConfiguration local;
    EXPECT_TRUE(local.key.SubkeyExists(u"Remote Test Key"));
}

TEST_F(RemoteConfiguration, OnlyAdministratorsAreServed)
{
    StartServer();
    const CommandResult run = Script(R"(
reg = Registry(client)
print(reg.hello()[:2])
print(reg.read())
)");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("(5, 'The configuration of this server is open to its administrators only; "), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("\nclosed\n"), std::string::npos) << run.output;
    EXPECT_TRUE(m_server.WaitForOutput("Remote configuration store refused to")) << Log();

    // The store's own client shows the same reason.
    PrepareClientHome(true);
    std::string message;
    EXPECT_EQ(Connect(message), nullptr);
    EXPECT_NE(message.find("administrators only"), std::string::npos) << message;
}

TEST_F(RemoteConfiguration, TheStoreReadsAndSavesTheServersConfiguration)
{
    std::unique_ptr<SSH2::RemoteRegistryStoreFactory> factory = StartAsAdministrator();
    ASSERT_NE(factory, nullptr);
    {
        VProfileStore store(factory.get());
        VProfileKey server(store.GetRootKey(), u"Server");
        ASSERT_EQ(server.GetError()->GetMessageId(), 0u);
        EXPECT_TRUE(server.IsWritable());
        DWORD number = 0;
        EXPECT_TRUE(server.GetDword(u"Remote Test Number", number));
        EXPECT_EQ(number, 17u);
        // Kinds are never converted; an absent value leaves the caller's default.
        VUnicodeString text(u"default");
        EXPECT_FALSE(server.GetString(u"Remote Test Number", text));
        EXPECT_EQ(text, VUnicodeString(u"default"));
        EXPECT_FALSE(server.GetDword(u"No Such Value", number));
        EXPECT_EQ(number, 17u);
        EXPECT_TRUE(server.GetString(u"Remote Test Text", text));
        EXPECT_EQ(text, VUnicodeString(u"before"));

        VProfileKey deeper(server, u"Remote Test Key");
        VProfileKeyIterator subkeys(deeper, false);
        VUnicodeString name;
        int type = -2;
        ASSERT_TRUE(subkeys.GetNext(name, type));
        EXPECT_EQ(name, VUnicodeString(u"Deeper"));
        EXPECT_EQ(type, 4);
        EXPECT_FALSE(subkeys.GetNext(name, type));

        // A save: every write of the batch reaches the registry at its end, not before.
        ASSERT_TRUE(server.BeginBatch());
        EXPECT_TRUE(server.SetDword(u"Remote Test Number", 18));
        VStringArray list;
        list.Add(u"one");
        list.Add(u"");
        list.Add(u"three");
        EXPECT_TRUE(server.SetMultiString(u"Remote Test List", list));
        const BYTE bytes[] = {1, 2, 0, 4};
        EXPECT_TRUE(server.SetBinary(u"Remote Test Bytes", bytes, sizeof bytes));
        VProfileKey created(server, u"Remote Created Key");
        EXPECT_TRUE(created.SetString(u"Inside", u"new"));
        EXPECT_TRUE(server.DeleteSubkey(u"Remote Test Key"));
        // Deletes of what is not there leave the configuration as the save wants it, as a local save takes them.
        EXPECT_TRUE(server.DeleteSubkey(u"Never Made"));
        EXPECT_TRUE(server.DeleteValue(u"Never Set"));
        {
            LocalConfiguration local;
            DWORD stored = 0;
            EXPECT_TRUE(local.key.GetDword(u"Remote Test Number", stored));
            EXPECT_EQ(stored, 17u);
            EXPECT_FALSE(local.key.SubkeyExists(u"Remote Created Key"));
        }
        ASSERT_TRUE(server.EndBatch(true)) << Utf16ToUtf8(static_cast<const WCHAR*>(server.GetError()->GetText()));

        LocalConfiguration local;
        DWORD stored = 0;
        EXPECT_TRUE(local.key.GetDword(u"Remote Test Number", stored));
        EXPECT_EQ(stored, 18u);
        // A descriptor travels whole, as the registry stores it.
        SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
        const VSid administrators(nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS);
        VAcl acl;
        acl.GrantSid(administrators, KEY_ALL_ACCESS, 0);
        VSecurityDescriptor descriptor;
        descriptor.SetOwner(administrators);
        descriptor.SetGroup(administrators);
        descriptor.SetDacl(acl.Get());
        EXPECT_TRUE(server.SetSecurity(u"Remote Test Security", descriptor));
        VSecurityDescriptor readDescriptor;
        EXPECT_TRUE(server.GetSecurity(u"Remote Test Security", readDescriptor));
        EXPECT_TRUE(readDescriptor == descriptor);
        VStringArray readBack;
        EXPECT_TRUE(server.GetMultiString(u"Remote Test List", readBack));
        ASSERT_EQ(readBack.GetCount(), 3u);
        EXPECT_EQ(readBack[1], VUnicodeString(u""));
        BYTE buffer[8] = {};
        size_t length = 2;
        EXPECT_FALSE(server.GetBinary(u"Remote Test Bytes", buffer, length));
        EXPECT_EQ(length, 2u);
        length = sizeof buffer;
        EXPECT_TRUE(server.GetBinary(u"Remote Test Bytes", buffer, length));
        EXPECT_EQ(length, sizeof bytes);
        EXPECT_FALSE(local.key.SubkeyExists(u"Remote Test Key"));
        VProfileKey createdHere(local.key, u"Remote Created Key");
        EXPECT_TRUE(createdHere.GetString(u"Inside", text));
        EXPECT_EQ(text, VUnicodeString(u"new"));
    }
    EXPECT_TRUE(m_server.WaitForOutput("Remote configuration saved by")) << Log();
}

TEST_F(RemoteConfiguration, ASaveCutOffLeavesTheConfigurationAsItWas)
{
    std::unique_ptr<SSH2::RemoteRegistryStoreFactory> factory = StartAsAdministrator();
    ASSERT_NE(factory, nullptr);
    {
        VProfileStore store(factory.get());
        VProfileKey server(store.GetRootKey(), u"Server");
        ASSERT_TRUE(server.BeginBatch());
        EXPECT_TRUE(server.SetDword(u"Remote Test Number", 99));
        EXPECT_TRUE(server.SetString(u"Remote Test Text", u"half"));
        // A read in the middle of the save brings the writes to the server (they travel with it), and still sees
        // the configuration as it was.
        VUnicodeString text;
        EXPECT_TRUE(server.GetString(u"Remote Test Text", text));
        EXPECT_EQ(text, VUnicodeString(u"before"));
    }
    // The connection ends with the factory, before the commit.
    factory.reset();
    ASSERT_TRUE(m_server.WaitForOutput("broken off before its end: 2 changes dropped")) << Log();
    ExpectTestValuesAsTheyWere();
}

TEST_F(RemoteConfiguration, ALostConnectionFailsTheOperationWithItsReason)
{
    std::unique_ptr<SSH2::RemoteRegistryStoreFactory> factory = StartAsAdministrator();
    ASSERT_NE(factory, nullptr);
    VProfileStore store(factory.get());
    VProfileKey server(store.GetRootKey(), u"Server");
    ASSERT_EQ(m_server.Exit(), 0);
    EXPECT_FALSE(server.SetDword(u"Remote Test Number", 5));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_CONNECTION_ABORTED));
    const DWORD lost = server.GetError()->GetMessageId();
    const std::string reason = Utf16ToUtf8(static_cast<const WCHAR*>(server.GetError()->GetText()));
    EXPECT_NE(reason.find("The connection to the configuration of [127.0.0.1]:"), std::string::npos) << reason;
    EXPECT_NE(reason.find("was lost"), std::string::npos) << reason;
    // Every later operation fails the same way, without waiting again.
    DWORD number = 0;
    EXPECT_FALSE(server.GetDword(u"Remote Test Number", number));
    EXPECT_EQ(server.GetError()->GetMessageId(), lost);
}

TEST_F(RemoteConfiguration, UnknownHostKeysAndUnreachableServersAreRefusedWithTheReason)
{
    MakeAdministrator();
    StartServer();
    PrepareClientHome(false);
    std::string message;
    EXPECT_EQ(Connect(message), nullptr);
    std::string fingerprint;
    RunShell("ssh-keyscan -p " + std::to_string(Port()) + " 127.0.0.1 2>/dev/null | ssh-keygen -l -f - | "
             "grep -i rsa | cut -d' ' -f2",
             fingerprint);
    fingerprint = fingerprint.substr(0, fingerprint.find('\n'));
    ASSERT_FALSE(fingerprint.empty());
    EXPECT_NE(message.find("is not known"), std::string::npos) << message;
    EXPECT_NE(message.find(fingerprint), std::string::npos) << message << " / " << fingerprint;

    // Nobody listens on the port: the connection fails at once with its reason.
    const int closed = FreePort();
    EXPECT_EQ(Connect(message, closed), nullptr);
    EXPECT_NE(message.find("cannot be reached"), std::string::npos) << message;
}

TEST_F(RemoteConfiguration, ASaveThatFailsPartWayWritesNothing)
{
    // A key below the root that everyone, root too, may only read.
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Dravik\\Server\\Refusing Key", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
        const VSid everyone(world, 1, SECURITY_WORLD_RID);
        VAcl acl;
        acl.GrantSid(everyone, KEY_READ, 0);
        VSecurityDescriptor descriptor;
        descriptor.SetDacl(acl.Get());
        EXPECT_EQ(RegSetKeySecurity(key, DACL_SECURITY_INFORMATION, descriptor.GetDescriptor()), ERROR_SUCCESS);
        RegCloseKey(key);
    }
    std::unique_ptr<SSH2::RemoteRegistryStoreFactory> factory = StartAsAdministrator();
    ASSERT_NE(factory, nullptr);
    {
        VProfileStore store(factory.get());
        VProfileKey server(store.GetRootKey(), u"Server");
        ASSERT_TRUE(server.BeginBatch());
        // Changes before and after the refused one, a new key among them.
        EXPECT_TRUE(server.SetDword(u"Remote Test Number", 18));
        VProfileKey created(server, u"Remote Created Key");
        EXPECT_TRUE(created.SetString(u"Inside", u"new"));
        // A delete of what is not there counts as done; the refused write still fails the whole batch.
        EXPECT_TRUE(server.DeleteSubkey(u"Never Made"));
        VProfileKey refusing(server, u"Refusing Key");
        EXPECT_TRUE(refusing.SetDword(u"Refused", 1));
        EXPECT_TRUE(server.SetString(u"Remote Test Text", u"after"));
        EXPECT_FALSE(server.EndBatch(true));
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        const std::string reason = Utf16ToUtf8(static_cast<const WCHAR*>(server.GetError()->GetTextOneLine()));
        EXPECT_NE(reason.find("answered: Change 6 of 7 of the save failed, so nothing was written: "),
                  std::string::npos)
            << reason;
    }
    // The two keys opened for writing count among the changes: the refused value is the sixth of seven.
    EXPECT_TRUE(m_server.WaitForOutput("failed at change 6 of 7, nothing written")) << Log();
    ExpectTestValuesAsTheyWere();
    EXPECT_FALSE(LocalConfiguration().key.SubkeyExists(u"Remote Created Key"));
}

// A write that this side refuses (a key name with a separator, a key of a read-only store) breaks its batch: the
// writes around it are not applied either, and the end of the batch fails with that write's reason, whichever key
// ends it; the next batch is whole again.
TEST_F(RemoteConfiguration, AWriteRefusedHereBreaksItsBatchWithItsReason)
{
    std::unique_ptr<SSH2::RemoteRegistryStoreFactory> factory = StartAsAdministrator();
    ASSERT_NE(factory, nullptr);
    VProfileStore store(factory.get());
    VProfileStore readOnly(true, factory.get());
    VProfileKey server(store.GetRootKey(), u"Server");
    VProfileKey serverToRead(readOnly.GetRootKey(), u"Server");
    struct Case
    {
        const char* what;
        std::function<bool()> refused;
        DWORD reason;
    };
    const Case cases[] = {
        {"a key name with a separator", [&] { return server.DeleteSubkey(u"Two\\Parts"); }, ERROR_INVALID_PARAMETER},
        {"a key of a read-only store", [&] { return serverToRead.SetDword(u"Remote Test Number", 20); },
         ERROR_ACCESS_DENIED},
    };
    for (const Case& test : cases)
    {
        SCOPED_TRACE(test.what);
        ASSERT_TRUE(server.BeginBatch());
        EXPECT_TRUE(server.SetDword(u"Remote Test Number", 19));
        EXPECT_FALSE(test.refused());
        EXPECT_TRUE(server.SetString(u"Remote Test Text", u"after"));
        SetLastError(0);
        EXPECT_FALSE(server.EndBatch(true));
        EXPECT_EQ(GetLastError(), test.reason);
        VReportMessageParams expected(test.reason);
        EXPECT_EQ(Utf16ToUtf8(static_cast<const WCHAR*>(server.GetError()->GetText())),
                  Utf16ToUtf8(static_cast<const WCHAR*>(expected.GetText())));
        ExpectTestValuesAsTheyWere();
    }
    ASSERT_TRUE(server.BeginBatch());
    EXPECT_TRUE(server.SetDword(u"Remote Test Number", 21));
    EXPECT_TRUE(server.EndBatch(true)) << Utf16ToUtf8(static_cast<const WCHAR*>(server.GetError()->GetText()));
    LocalConfiguration local;
    DWORD number = 0;
    EXPECT_TRUE(local.key.GetDword(u"Remote Test Number", number));
    EXPECT_EQ(number, 21u);
    EXPECT_EQ(m_server.CountInOutput("Remote configuration saved by"), 1) << Log();
}

TEST_F(RemoteConfiguration, ASaveWaitingForTheWriteLockLeavesTheConnectionServed)
{
    MakeAdministrator();
    StartServer();
    // This process holds the machine's configuration write lock, as a local save in progress does.
    std::optional<ConfigWriteLock> lock(std::in_place, 0);
    ASSERT_TRUE(lock->Held());
    const fs::path served = Folder() / "served";
    CommandResult run;
    std::thread client([&] {
        run = Script(R"(
reg = Registry(client)
print('hello', reg.hello()[0])
reg.send(10)
reg.send(SET, s('Server') + s('Remote Test Number') + b'\x00' + u32(23))
reg.send(11)
# The commit waits for the lock; the connection's other channels are served meanwhile.
stdin, stdout, stderr = client.exec_command('echo served')
print(stdout.read().decode().strip())
open(')" + served.string() + R"(', 'w').close()
reg.ch.settimeout(120)
print('begin', reg.read()[0])
print('commit', reg.read()[0])
)");
    });
    const bool answered = WaitUntil([&] { return fs::exists(served); }, 60000);
    lock.reset();
    client.join();
    EXPECT_TRUE(answered) << run.output << Log();
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "hello 0\nserved\nbegin 0\ncommit 0\n") << run.output;
    LocalConfiguration local;
    DWORD number = 0;
    EXPECT_TRUE(local.key.GetDword(u"Remote Test Number", number));
    EXPECT_EQ(number, 23u);
}

// A save that finds the write lock held for the whole of its wait is refused with the reason, and the refusal is
// logged; the connection stays open for the next try, which saves.
TEST_F(RemoteConfiguration, ASaveThatCannotHaveTheWriteLockIsRefusedAndLogged)
{
    MakeAdministrator();
    StartServer();
    // This process holds the machine's configuration write lock, as a local save in progress does.
    std::optional<ConfigWriteLock> lock(std::in_place, 0);
    ASSERT_TRUE(lock->Held());
    const fs::path refused = Folder() / "refused";
    const fs::path released = Folder() / "released";
    CommandResult run;
    std::thread client([&] {
        run = Script(R"(
import os, time
reg = Registry(client)
print('hello', reg.hello()[0])
reg.ch.settimeout(120)
def save(number):
    reg.send(10)
    reg.send(SET, s('Server') + s('Remote Test Number') + b'\x00' + u32(number))
    reg.send(11)
    return reg.read()[0], reg.read()[0]
print('first', *save(31))
open(')" + refused.string() + R"(', 'w').close()
while not os.path.exists(')" + released.string() + R"('):
    time.sleep(0.05)
print('again', *save(32))
)");
    });
    const bool answered = WaitUntil([&] { return fs::exists(refused); }, 90000);
    lock.reset();
    std::ofstream(released.string()).close();
    client.join();
    ASSERT_TRUE(answered) << run.output << Log();
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_EQ(run.output, "hello 0\nfirst 0 170\nagain 0 0\n") << run.output;
    EXPECT_EQ(m_server.CountInOutput("refused, nothing written (1 changes): another program held the configuration's "
                                     "write lock for 30 seconds"),
              1)
        << Log();
    EXPECT_EQ(m_server.CountInOutput("Remote configuration saved by"), 1) << Log();
    LocalConfiguration local;
    DWORD number = 0;
    EXPECT_TRUE(local.key.GetDword(u"Remote Test Number", number));
    EXPECT_EQ(number, 32u);
}

TEST_F(RemoteConfiguration, TheStoreLogsOnWithTheAgentsKey)
{
    MakeAdministrator();
    StartServer();
    PrepareClientHome(true);
    // The only key is the agent's: no identity file is left for the store to find.
    const fs::path identity = Folder() / "home" / ".ssh" / "id_ecdsa";
    fs::remove(identity);
    const std::string socket = (Folder() / "agent.sock").string();
    std::string output;
    ASSERT_EQ(RunShell("ssh-agent -a " + socket + " > " + (Folder() / "agent.env").string(), output), 0) << output;
    std::string agentPid;
    RunShell("sed -n 's/^SSH_AGENT_PID=\\([0-9]*\\);.*/\\1/p' " + (Folder() / "agent.env").string(), agentPid);
    EXPECT_EQ(RunShell("SSH_AUTH_SOCK=" + socket + " ssh-add " + m_key + " 2>&1", output), 0) << output;
    setenv("SSH_AUTH_SOCK", socket.c_str(), 1);
    std::string message;
    std::unique_ptr<SSH2::RemoteRegistryStoreFactory> factory = Connect(message);
    EXPECT_NE(factory, nullptr) << message;
    if (factory != nullptr)
    {
        VProfileStore store(factory.get());
        VProfileKey server(store.GetRootKey(), u"Server");
        DWORD number = 0;
        EXPECT_TRUE(server.GetDword(u"Remote Test Number", number));
        EXPECT_EQ(number, 17u);
    }
    // Without the agent the store has no key left to offer.
    factory.reset();
    RunShell("kill " + agentPid, output);
    EXPECT_EQ(Connect(message), nullptr);
    unsetenv("SSH_AUTH_SOCK");
    EXPECT_NE(message.find("Authentication failed"), std::string::npos) << message;
}
