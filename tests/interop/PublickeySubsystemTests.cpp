// The publickey subsystem end to end: a paramiko client speaks its packets on a "publickey" subsystem channel,
// the key files land in the user's key folder, OpenSSH logs on with an added key, and ssh-keygen reads the files.

#include "FramedSubsystemClient.h"
#include "SessionFixture.h"

#include <fstream>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace
{
// The client side of the protocol for the scripts: "pk = Publickey(client)" opens a channel on the subsystem;
// pk.send(name, *fields) frames a request, pk.read() answers the next packet's name and fields as text, or
// "closed" when the server closed the channel.
const char kClient[] = R"(def boolean(v): return b'\x01' if v else b'\x00'
class Publickey(FramedSubsystem):
    def __init__(self, client, name='publickey'):
        FramedSubsystem.__init__(self, client, name)
        self.version = 2
    def send(self, name, *fields):
        if name == 'version': self.version = min(struct.unpack('>I', fields[0])[0], 2)
        self.frame(s(name) + b''.join(fields))
    def read(self):
        body = self.packet()
        if body is None: return 'closed'
        def string(at):
            n = struct.unpack('>I', body[at:at + 4])[0]
            return body[at + 4:at + 4 + n], at + 4 + n
        name, at = string(0)
        name = name.decode()
        if name == 'version': return 'version %d' % struct.unpack('>I', body[at:at + 4])[0]
        if name == 'status':
            code = struct.unpack('>I', body[at:at + 4])[0]
            text, at = string(at + 4)
            language, at = string(at)
            return 'status %d [%s] [%s]' % (code, text.decode(), language.decode())
        if name == 'attribute':
            attribute, at = string(at)
            return 'attribute %s %d' % (attribute.decode(), body[at])
        if name == 'publickey':
            fields = []
            if self.version == 1:
                comment, at = string(at)
                fields.append(comment.decode())
            algorithm, at = string(at)
            blob, at = string(at)
            fields += [algorithm.decode(), 'blob%d' % len(blob)]
            if self.version != 1:
                count = struct.unpack('>I', body[at:at + 4])[0]
                at += 4
                fields.append('count=%d' % count)
                for i in range(count):
                    attribute, at = string(at)
                    value, at = string(at)
                    fields += [attribute.decode(), value.decode()]
            return 'publickey ' + ' | '.join(fields)
        return name
def public(path):
    key = paramiko.ECDSAKey.from_private_key_file(path)
    return s(key.get_name()), s(key.asbytes())
)";
}

class Publickey : public SessionInterop
{
protected:
    void SetUp() override
    {
        SessionInterop::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The logon key stays in a common folder; the user's own folder lies beneath a folder only the service
        // may write, and is missing until the subsystem needs it.
        SetConfigString("Common Public Key Folder", (Folder() / "keys" / Account().Name()).string());
        m_userKeys = Folder() / "pubkeys";
        fs::create_directories(m_userKeys);
        fs::permissions(m_userKeys, fs::perms(0755));
        SetConfigString("Public Key Folder", m_userKeys.string() + "/%USER%");
        m_userKeys /= Account().Name();
        m_addedKey = (Folder() / "added_key").string();
        std::string output;
        ASSERT_EQ(RunShell("ssh-keygen -q -t ecdsa -b 256 -N '' -C added -f " + m_addedKey, output), 0) << output;
    }

    // A paramiko script with the client module in front; "added" is the added key's path.
    CommandResult Script(const std::string& body) const
    {
        return Paramiko(std::string(kFramedSubsystemClient) + kClient + "added = '" + m_addedKey + "'\n" + body);
    }

    // The OpenSSH client logging on with the added key alone.
    CommandResult SshWithAddedKey() const
    {
        CommandResult result;
        result.status = RunShell("ssh -F /dev/null -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no "
                                 "-o BatchMode=yes -o IdentitiesOnly=yes -o LogLevel=ERROR -i " +
                                     m_addedKey + " -p " + std::to_string(Port()) + " " + Account().Name() +
                                     "@127.0.0.1 echo logged-on < /dev/null",
                                 result.output);
        return result;
    }

    std::string Fingerprint() const
    {
        std::string output;
        RunShell("ssh-keygen -E md5 -l -f " + m_addedKey + ".pub | cut -d' ' -f2 | sed 's/^MD5://; s/://g'", output);
        return output.substr(0, output.find('\n'));
    }

    fs::path m_userKeys;
    std::string m_addedKey;
};

TEST_F(Publickey, ListAddRemoveAndTheStatusesOfTheProtocol)
{
    StartServer();
    const CommandResult run = Script(R"(
pk = Publickey(client)
print(pk.read())
pk.send('version', u32(2))
pk.send('list')
print(pk.read())
name, blob = public(added)
pk.send('add', name, blob, boolean(False), u32(2), s('comment'), s('my comment'), boolean(False),
        s('shell'), s('/bin/sh'), boolean(False))
print(pk.read())
pk.send('list')
print(pk.read()); print(pk.read())
pk.send('listattributes')
print(pk.read()); print(pk.read())
pk.send('add', name, blob, boolean(False), u32(0))
print(pk.read())
pk.send('frobnicate', u32(1))
print(pk.read())
pk.send('add', s('ssh-unknown'), blob, boolean(False), u32(0))
print(pk.read())
pk.send('remove', name, blob)
print(pk.read())
pk.send('remove', name, blob)
print(pk.read())
pk.send('list')
print(pk.read())
)");
    EXPECT_EQ(run.status, 0) << run.output << Log();
    const std::string expected = "version 2\n"
                                 "status 0 [] []\n"
                                 "status 0 [] []\n"
                                 "publickey ecdsa-sha2-nistp256 | blob104 | count=1 | comment | my comment\n"
                                 "status 0 [] []\n"
                                 "attribute comment 0\n"
                                 "status 0 [] []\n"
                                 "status 6 [Public key already exists under the filename '" +
                                 Fingerprint() +
                                 ".pub'] [en]\n"
                                 "status 3 [] []\n"
                                 "status 5 [] []\n"
                                 "status 0 [] []\n"
                                 "status 4 [Public key not found] [en]\n"
                                 "status 0 [] []\n";
    EXPECT_EQ(run.output, expected) << Log();

    // "list" made the user's folder: his own, open to him alone.
    struct stat folder {};
    ASSERT_EQ(stat(m_userKeys.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_uid, Account().Uid());
    EXPECT_EQ(folder.st_mode & 0777, 0700u);
    // The subsystem's objects are all gone with the connection (a leak fails the exit of a checked build).
    EXPECT_EQ(m_server.Exit(), 0) << Log();
}

TEST_F(Publickey, VersionOneSendsTheCommentFirstAndAnAddedKeyLogsOnUntilRemoved)
{
    StartServer();
    EXPECT_NE(SshWithAddedKey().status, 0) << "the key logs on before it was added";
    CommandResult run = Script(R"(
pk = Publickey(client, 'publickey@dravik.felmora.com')
print(pk.read())
pk.send('version', u32(1))
name, blob = public(added)
pk.send('add', s('first version'), name, blob)
print(pk.read())
pk.send('list')
print(pk.read()); print(pk.read())
)");
    EXPECT_EQ(run.output, "version 2\nstatus 0 [] []\npublickey first version | ecdsa-sha2-nistp256 | blob104\n"
                          "status 0 [] []\n")
        << Log();

    // One file named after the key, which ssh-keygen reads back as the key.
    const fs::path file = m_userKeys / (Fingerprint() + ".pub");
    ASSERT_TRUE(fs::exists(file)) << file;
    std::string converted;
    ASSERT_EQ(RunShell("ssh-keygen -i -f " + file.string(), converted), 0) << converted;
    std::string original;
    RunShell("cut -d' ' -f1,2 " + m_addedKey + ".pub", original);
    EXPECT_EQ(converted.substr(0, converted.find('\n')), original.substr(0, original.find('\n')));

    const CommandResult logon = SshWithAddedKey();
    EXPECT_EQ(logon.status, 0) << logon.output << Log();
    EXPECT_EQ(logon.output, "logged-on\n");

    run = Script(R"(
pk = Publickey(client)
pk.read()
pk.send('version', u32(3))
name, blob = public(added)
pk.send('remove', name, blob)
print(pk.read())
)");
    EXPECT_EQ(run.output, "status 0 [] []\n") << Log();
    EXPECT_FALSE(fs::exists(file));
    EXPECT_NE(SshWithAddedKey().status, 0) << "the removed key still logs on";
}

// Requests the server cannot take close the channel, never the connection: a request before "version" (after its
// status), a critical attribute it does not honour, garbage, a truncated string, a huge attribute count.
TEST_F(Publickey, MalformedRequestsCloseTheChannelAndTheConnectionStays)
{
    StartServer();
    const CommandResult run = Script(R"(
name, blob = public(added)
def attempt(*steps, version=True):
    pk = Publickey(client)
    pk.read()
    if version: pk.send('version', u32(2))
    for step in steps: step(pk)
    answers = []
    while True:
        answer = pk.read()
        answers.append(answer)
        if answer == 'closed': break
    print(' / '.join(answers))
attempt(lambda pk: pk.send('add', name, blob, boolean(False), u32(0)), version=False)
attempt(lambda pk: pk.send('add', name, blob, boolean(False), u32(1), s('shell'), s('/bin/sh'), boolean(True)))
attempt(lambda pk: pk.send('add', name, blob, boolean(False), u32(1), s('x-unknown'), s('v'), boolean(True)))
attempt(lambda pk: pk.raw(u32(3) + b'\xff\xff\xff'))
attempt(lambda pk: pk.send('add', name, u32(4000)))
attempt(lambda pk: pk.send('add', name, blob, boolean(False), u32(0xffffffff), s('comment'), s('c'), boolean(False)))
attempt(lambda pk: pk.send('version', u32(0)))
pk = Publickey(client)
pk.read()
pk.send('version', u32(2))
pk.send('add', name, blob, boolean(False), u32(2), s('x-unknown'), s('passed over'), boolean(False),
        s('comment'), s('kept'), boolean(False))
print(pk.read())
pk.send('list')
print(pk.read())
)");
    EXPECT_EQ(run.output, "status 6 [A public key subsystem command was received without receiving a version first] "
                          "[en] / closed\n"
                          "closed\nclosed\nclosed\nclosed\nclosed\nclosed\n"
                          "status 0 [] []\n"
                          "publickey ecdsa-sha2-nistp256 | blob104 | count=1 | comment | kept\n")
        << Log();
    EXPECT_EQ(m_server.Exit(), 0) << Log();
}

TEST_F(Publickey, OnlyKeyFilesOfTheFolderAreListed)
{
    StartServer();
    // The folder exists already, the user's own; beside a key file lie a password-attempts file and a dot file
    // that hold keys too, and a file that holds none.
    fs::create_directories(m_userKeys);
    std::string stray = (Folder() / "stray").string();
    std::string ignored;
    ASSERT_EQ(RunShell("ssh-keygen -q -t ecdsa -b 256 -N '' -C stray-key -f " + stray, ignored), 0);
    fs::copy_file(stray + ".pub", m_userKeys / "stray.pub");
    for (const char* name : {"PasswordAttempts.txt", ".hidden.pub"})
        fs::copy_file(m_addedKey + ".pub", m_userKeys / name);
    std::ofstream(m_userKeys / "notes.txt") << "not a key\n";
    RunShell("chown -R " + Account().Name() + " " + m_userKeys.string() + " && chmod 700 " + m_userKeys.string(),
             ignored);
    const CommandResult run = Script(R"(
pk = Publickey(client)
pk.read()
pk.send('version', u32(2))
pk.send('list')
print(pk.read()); print(pk.read())
)");
    EXPECT_EQ(run.output, "publickey ecdsa-sha2-nistp256 | blob104 | count=1 | comment | stray-key\nstatus 0 [] []\n") << Log();

    // A folder that others may write is used for nothing.
    RunShell("chmod 777 " + m_userKeys.string(), ignored);
    const CommandResult refused = Script(R"(
pk = Publickey(client)
pk.read()
pk.send('version', u32(2))
pk.send('list')
print(pk.read())
)");
    EXPECT_NE(refused.output.find("status 6 [Could not open or create the public key folder: "), std::string::npos)
        << refused.output;
}

// A comment with line breaks, backslashes and room to fold is written into the key file as one header that stays
// within the format's line length, read back the same, and the key can be removed again.
TEST_F(Publickey, ACommentWithLineBreaksIsStoredWhole)
{
    StartServer();
    const CommandResult run = Script(R"(
comment = 'first line\nsecond line\r\nC:\\keys\\ and \\n as text, ' + 'a long comment with blanks ' * 3 + '\\'
pk = Publickey(client)
pk.read()
pk.send('version', u32(2))
name, blob = public(added)
pk.send('add', name, blob, boolean(False), u32(1), s('comment'), s(comment), boolean(False))
print(pk.read())
pk.send('list')
print(pk.read().endswith('comment | ' + comment)); print(pk.read())
pk.send('remove', name, blob)
print(pk.read())
pk.send('list')
print(pk.read())
)");
    EXPECT_EQ(run.output, "status 0 [] []\nTrue\nstatus 0 [] []\nstatus 0 [] []\nstatus 0 [] []\n") << Log();
}
