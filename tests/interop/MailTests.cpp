// The mail helper on its own and as the server's e-mail action runs it: SMTP sinks on loopback (plain with
// AUTH, STARTTLS, TLS from the start on port 465), a mute one, and a closed port.

#include "SmtpSink.h"
#include "TriggerFixture.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace
{
// Exercises the mail helper in two ways. Some tests pipe a request built by a Python script
// straight into it and decode the status record it prints; the others start a server whose Login
// or Upload trigger carries an Email action and read the outcome from the server's output. Sinks
// on loopback stand at the receiving end, and their X-Sink lines tell how a message was handed
// over. In the server tests the settings and triggers are written first, then the server starts,
// then its start-up reload is awaited, and then a logon or an upload fires the trigger.
const std::string kSource = DRAVIK_INTEROP_SOURCE;

// A CA in the machine's "Root" store and a certificate for 127.0.0.0/8 signed by it.
void MakeCertificates(const fs::path& folder)
{
    const std::string f = folder.string();
    std::string output;
    // The CA needs CA:TRUE and keyCertSign to count as an issuer. The server certificate lists its
    // addresses as IP entries in subjectAltName, because a client that connects by address matches
    // those; a sink on a loopback address that is not listed here would fail the name check.
    RunShell("cd " + f + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
             "-subj '/CN=Mail Test CA' -addext basicConstraints=critical,CA:TRUE "
             "-addext keyUsage=critical,keyCertSign,cRLSign 2>&1 && "
             "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj '/CN=127.0.0.1' 2>&1 && "
             "printf 'subjectAltName=IP:127.0.0.1,IP:127.0.0.7,IP:127.0.0.8\\n' > server.ext && "
             "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 "
             "-extfile server.ext -out server.pem 2>&1",
             output);
    // The store lies under the test's system root, so the machine's real trust store is not
    // touched. SetUp makes a new CA for each test, and without overwrite_existing copy_file would
    // throw on a ca.pem that an earlier test left behind.
    const fs::path store = fs::path(TestSystemRoot()) / "certstores/machine/Root";
    fs::create_directories(store);
    fs::copy_file(folder / "ca.pem", store / "ca.pem", fs::copy_options::overwrite_existing);
}

// What one direct run of the helper gave: its exit code, then the two strings of its status record
// in the order they are stored. The tests expect a CR LF inside text where oneLine has a space.
struct MailRun
{
    int exitCode = -1;
    std::string text;
    std::string oneLine;
};

// Reads one string that is preceded by its length in four bytes, highest byte first, and moves the
// position past it. With 00 00 00 0A at position 4 it returns the ten bytes from 8 and leaves the
// position at 18, ready for the next call. With fewer than four bytes left it returns an empty
// string and does not move, so an empty status file yields empty fields instead of an exception.
std::string Field(const std::string& record, size_t& at)
{
    if (record.size() < at + 4)
        return std::string();
    // The casts to unsigned char matter: a plain char of 0x80 or above may be negative and would
    // spread its sign over the higher bytes.
    const size_t length = (static_cast<unsigned char>(record[at]) << 24) |
                          (static_cast<unsigned char>(record[at + 1]) << 16) |
                          (static_cast<unsigned char>(record[at + 2]) << 8) | static_cast<unsigned char>(record[at + 3]);
    const std::string value = record.substr(at + 4, length);
    at += 4 + length;
    return value;
}
}

class MailInterop : public TriggerInterop
{
protected:
    // The logons of these tests come after the start-up's own reload, so that their triggers run on the settings
    // they were given.
    void WaitForStartUpReload() { ASSERT_TRUE(m_server.WaitForReloads(1)) << Log(); }

    void SetUp() override
    {
        TriggerInterop::SetUp();
        // A skip in the base class's SetUp returns from that function alone, so it has to be asked
        // for here before certificates are made for a test that will not run.
        if (IsSkipped())
            return;
        MakeCertificates(m_folder);
    }

    // mailrun fed by the request builder with these arguments; its status record and exit code.
    MailRun RunMailrun(const std::string& requestArguments, const std::string& body = "Hello.\n")
    {
        const fs::path bodyFile = m_folder / "body.txt";
        std::ofstream(bodyFile, std::ios::binary) << body;
        const fs::path status = m_folder / "status.bin";
        std::string output;
        // The status of a shell pipeline is that of its last command, so the result is the
        // helper's exit code and not the request builder's. The helper's standard output goes to a
        // file because the record is binary.
        const int result = RunShell("/usr/bin/python3 " + kSource + "/mail_request.py " + requestArguments + " " +
                                        bodyFile.string() + " | " + MAILRUN_PROGRAM + " > " + status.string(),
                                    output);
        MailRun run;
        run.exitCode = result;
        const std::string record = ReadWhole(status);
        // The record starts with four bytes that count what follows; they are stepped over and not
        // checked. Two strings of ten bytes each would give 4 + 10 + 4 + 10 = 28 there.
        size_t at = 4;
        run.text = Field(record, at);
        run.oneLine = Field(record, at);
        return run;
    }

    // Builds the Email action of a trigger. The tests use a wait of 0 for an action whose result
    // the server does not wait for, and a positive one where the result or the timeout is to
    // appear in the output.
    static ActionSetting Email(const std::string& from, const std::string& to, const std::string& subject,
                               const std::string& body, unsigned wait)
    {
        ActionSetting action;
        action.type = "Email";
        action.wait = wait;
        action.texts = {{"From", from}, {"To", to}, {"Subject", subject}, {"Body", body}};
        return action;
    }

    void UseSmtpServer(const std::string& host, int port, bool tls, const std::string& user = "",
                       const std::string& password = "")
    {
        SetConfigString("SMTP Address", host);
        SetConfigDword("SMTP Port", static_cast<unsigned>(port));
        SetConfigDword("SMTP Enable TLS", tls ? 1 : 0);
        // An empty user or password is stored as an empty string and not run through Protected(),
        // which keeps "none given" apart from a protected value.
        SetConfigString("SMTP Username", user.empty() ? "" : Protected(user));
        SetConfigString("SMTP Password", password.empty() ? "" : Protected(password));
    }

    static std::string Request(const std::string& host, int port, const std::string& user,
                               const std::string& password, bool tls, const std::string& extra = "",
                               const std::string& subject = "Report")
    {
        // The single quotes keep an empty user or password as an argument of its own, so the later
        // ones do not shift, and they carry spaces and line breaks unchanged. A value with a
        // single quote in it would break the command. The extra options come last, just before the
        // body file that RunMailrun appends.
        return host + " " + std::to_string(port) + " '" + user + "' '" + password + "' " + (tls ? "1" : "0") +
               " sender@example.org 'first@example.org; second@example.org' '" + subject + "' " + extra;
    }
};

TEST_F(MailInterop, UnusableRequestsAreRefusedWithTheirMessages)
{
    // Each case spoils one thing in an otherwise complete request. Both are turned down over their
    // form, so nothing has to listen on port 25.
    struct Case
    {
        const char* name;
        std::string arguments;
        int exitCode;
        const char* text;
    } cases[] = {
        {"version 2", Request("127.0.0.1", 25, "", "", false, "--version 2"), 1,
         "Dravik and mailrun versions are out of sync."},
        {"ends inside the body", Request("127.0.0.1", 25, "", "", false, "--cut 3"), 3,
         "The format of the email details are invalid."},
    };
    for (const Case& c : cases)
    {
        const MailRun run = RunMailrun(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.name;
        // A find result of 0 means that the line starts with the message; whatever follows it is
        // left open.
        EXPECT_EQ(run.oneLine.find(c.text), 0u) << c.name << ": " << run.oneLine;
    }
    // An empty standard input is no request at all.
    std::string output;
    // No bytes at all give the same exit code and message as a wrong version. The text field is
    // compared whole here, including its closing CR LF.
    const int empty = RunShell(std::string(MAILRUN_PROGRAM) + " < /dev/null > " + (m_folder / "e.bin").string(),
                               output);
    EXPECT_EQ(empty, 1);
    size_t at = 4;
    EXPECT_EQ(Field(ReadWhole(m_folder / "e.bin"), at), "Dravik and mailrun versions are out of sync.\r\n");
}

TEST_F(MailInterop, AClosedPortFailsWithTheSendMessage)
{
    // The port was free when asked for and no sink is started on it, so the connection is refused.
    const int port = FreePort();
    const MailRun run = RunMailrun(Request("127.0.0.1", port, "", "", false));
    EXPECT_EQ(run.exitCode, 5);
    EXPECT_EQ(run.text.rfind("Failed to send email (0x7):\r\n", 0), 0u) << run.text;
    // The one-line form must be longer than its fixed beginning, which proves that a reason
    // follows without tying the test to the wording of that reason.
    EXPECT_GT(run.oneLine.size(), std::string("Failed to send email (0x7): ").size()) << run.oneLine;
}

TEST_F(MailInterop, MailReachesTheSinkOverEachTransport)
{
    SmtpSink plain("plain", "127.0.0.1", 0, m_folder, "mailer:Relay-Secret 9");
    SmtpSink starttls("starttls", "127.0.0.1", 0, m_folder, "mailer:Relay-Secret 9");
    SmtpSink implicit("tls", "127.0.0.7", 465, m_folder, "mailer:Relay-Secret 9");
    ASSERT_NE(plain.Port(), 0);
    ASSERT_NE(starttls.Port(), 0);
    ASSERT_NE(implicit.Port(), 0);
    const std::string subject = "Grüße über alles";
    struct Case
    {
        const char* name;
        SmtpSink& sink;
        std::string host;
        // Both encrypted cases pass the same value here; the requests differ just in host and
        // port, so the helper has to pick STARTTLS or TLS from the start without being told.
        bool tls;
    } cases[] = {{"plain", plain, "127.0.0.1", false},
                 {"starttls", starttls, "127.0.0.1", true},
                 {"implicit", implicit, "127.0.0.7", true}};
    // A long body goes whole, and every line end arrives as CR LF.
    std::string body;
    // Every line carries the offset at which it starts: the first ends in 0 and, being 27 bytes
    // long, the second ends in 27. A piece that is lost, repeated or moved therefore breaks the
    // comparison below.
    while (body.size() < 100000)
        body += "A line of the long body, " + std::to_string(body.size()) + "\n";
    for (Case& c : cases)
    {
        const MailRun run = RunMailrun(Request(c.host, c.sink.Port(), "mailer", "Relay-Secret 9", c.tls, "",
                                               subject),
                                       body);
        EXPECT_EQ(run.exitCode, 0) << c.name << ": " << run.text;
        EXPECT_EQ(run.oneLine.rfind("The operation succeeded.", 0), 0u) << c.name << ": " << run.oneLine;
        const std::vector<std::string> messages = c.sink.Messages(1);
        ASSERT_EQ(messages.size(), 1u) << c.name;
        const std::string& message = messages[0];
        EXPECT_NE(message.find("X-Sink-To: first@example.org,second@example.org\r\n"), std::string::npos) << c.name;
        EXPECT_NE(message.find("X-Sink-Auth: yes\r\n"), std::string::npos) << c.name;
        EXPECT_NE(message.find("Subject: =?UTF-8?B?"), std::string::npos) << c.name;
        std::string crlf;
        for (char ch : body)
            crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        // The empty line before the body ties the match to the end of the headers, so nothing may
        // slip in between them and the first line.
        EXPECT_NE(message.find("\r\n\r\n" + crlf), std::string::npos) << c.name;
    }
}

TEST_F(MailInterop, AHeaderValueCannotAddAHeaderAndPiecesAreReadWhole)
{
    SmtpSink sink("plain", "127.0.0.1", 0, m_folder);
    ASSERT_NE(sink.Port(), 0);
    const MailRun run =
        RunMailrun(Request("127.0.0.1", sink.Port(), "", "", false, "--pieces", "Report\r\nBcc: spy@example.org"));
    EXPECT_EQ(run.exitCode, 0) << run.text;
    const std::vector<std::string> messages = sink.Messages(1);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].find("\r\nBcc:"), std::string::npos) << messages[0];
    // The line break is dropped and the text around it joined, so the would-be header ends up as
    // harmless text within the subject line.
    EXPECT_NE(messages[0].find("Subject: ReportBcc: spy@example.org\r\n"), std::string::npos) << messages[0];
}

// An uploaded file's name in the subject and the body: a line break in it can neither end the subject nor add a
// header.
TEST_F(MailInterop, AnUploadedFilesNameCannotAddAHeader)
{
    SmtpSink sink("plain", "127.0.0.1", 0, m_folder);
    ASSERT_NE(sink.Port(), 0);
    UseSmtpServer("127.0.0.1", sink.Port(), false);
    AddTrigger("Upload", {Email("audit@example.org", "desk@example.org", "Upload %P", "Arrived: %P", 30)});
    StartServer();
    WaitForStartUpReload();
    // One ordinary name, one with CR LF and one with a bare LF, since either form of line break
    // could start a new header line. Each upload fires the trigger once, hence the three
    // completions and three messages below.
    const std::vector<std::string> names = {"plain.txt", "crlf\r\nBcc: spy@example.org", "lf\nBcc: spy@example.org"};
    const CommandRun run = UploadNames(names);
    ASSERT_EQ(run.status, 0) << run.output;
    ASSERT_TRUE(m_server.WaitForOutput("Upload trigger info: Trigger completed with following message", 3)) << Log();
    ASSERT_EQ(sink.Messages(3).size(), 3u);
    for (const std::string& message : sink.Messages(3))
    {
        // The body keeps the name as it is; the headers end at the first empty line.
        const std::string headers = message.substr(0, message.find("\r\n\r\n"));
        EXPECT_EQ(headers.find("\r\nBcc:"), std::string::npos) << message;
        EXPECT_NE(message.find("X-Sink-To: desk@example.org\r\n"), std::string::npos) << message;
    }
}

TEST_F(MailInterop, ALogonSendsMailThroughTheHelper)
{
    SmtpSink sink("starttls", "127.0.0.1", 0, m_folder, "mailer:Relay-Secret 9");
    ASSERT_NE(sink.Port(), 0);
    UseSmtpServer("127.0.0.1", sink.Port(), true, "mailer", "Relay-Secret 9");
    const std::string to = "first@example.org, second@example.org";
    // Waited for, then not: the second is only said to be sent.
    AddTrigger("Login", {Email("%U", to, "Logon of %U", "First line\nSecond line", 30),
                         Email("audit@example.org", "third@example.org", "Again", "Body", 0)});
    StartServer();
    WaitForStartUpReload();
    EXPECT_EQ(Paramiko(m_account->Password()), "ok\n");
    ASSERT_TRUE(m_server.WaitForOutput("Login trigger info: Trigger completed with following message: The operation "
                                       "succeeded."))
        << Log();
    EXPECT_TRUE(m_server.WaitForOutput("Login trigger executed command: 'Sending email: From: %U To: " + to + "'"))
        << Log();
    EXPECT_TRUE(m_server.WaitForOutput("Login trigger executed command: 'Sending email: From: audit@example.org To: "
                                       "third@example.org'"))
        << Log();
    const std::vector<std::string> messages = sink.Messages(2);
    ASSERT_EQ(messages.size(), 2u);
    // The two messages may reach the sink in either order, so the first action's is picked by its
    // sender. A result of 0 from find means that the record begins with that line.
    const std::string& first = messages[0].find("X-Sink-From: %U") == 0 ? messages[0] : messages[1];
    EXPECT_NE(first.find("X-Sink-To: first@example.org,second@example.org\r\n"), std::string::npos) << first;
    EXPECT_NE(first.find("X-Sink-Auth: yes\r\n"), std::string::npos) << first;
    EXPECT_NE(first.find("\r\nFrom: %U\r\n"), std::string::npos) << first;
    // The sender keeps %U as written, as the line above checks, while in the subject it is
    // replaced by the user's name, which ends in a backslash and the account name.
    EXPECT_NE(first.find("\\" + m_account->Name() + "\r\n"), std::string::npos) << first;
    EXPECT_NE(first.find("\r\n\r\nFirst line\r\nSecond line\r\n"), std::string::npos) << first;
    EXPECT_EQ(m_server.CountInOutput("Trigger completed with following message"), 1) << Log();
}

TEST_F(MailInterop, AStatusThatComesAfterTheHelpersEndIsTheActionsMessage)
{
    // A helper that ends at once and leaves its output to a child, which writes the status record a second later:
    // the server sees the helper's end before its status, as it can with the real helper on a busy machine.
    const fs::path helper = fs::path(m_server.ProgramFolder()) / "mailrun";
    // Removing the file first means that a link at this path is replaced; opening it for writing
    // would go through the link and overwrite the real helper.
    fs::remove(helper);
    // The ampersand lets the outer shell end while its child still holds the output open. In
    // octal, 034 is 28, the bytes that follow the first four, and 012 is 10, the length of "Sent
    // late."; the text appears twice because the record has two fields.
    std::ofstream(helper) << "#!/bin/sh\n"
                             "(sleep 1; printf '\\000\\000\\000\\034\\000\\000\\000\\012Sent late.\\000\\000\\000\\012Sent late.') &\n";
    fs::permissions(helper, fs::perms(0755));
    UseSmtpServer("127.0.0.1", FreePort(), false);
    AddTrigger("Login", {Email("a@example.org", "b@example.org", "Subject", "Body", 30)});
    StartServer();
    WaitForStartUpReload();
    EXPECT_EQ(Paramiko(m_account->Password()), "ok\n");
    EXPECT_TRUE(m_server.WaitForOutput("Login trigger info: Trigger completed with following message: Sent late."))
        << Log();
}

TEST_F(MailInterop, AServerThatDoesNotAnswerRunsOutTheWait)
{
    SmtpSink mute("mute", "127.0.0.1", 0, m_folder);
    ASSERT_NE(mute.Port(), 0);
    UseSmtpServer("127.0.0.1", mute.Port(), false);
    // The sink accepts the connection but says nothing, so the wait of 2 runs out before any
    // status exists.
    AddTrigger("Login", {Email("a@example.org", "b@example.org", "Subject", "Body", 2)});
    StartServer();
    WaitForStartUpReload();
    EXPECT_EQ(Paramiko(m_account->Password()), "ok\n");
    ASSERT_TRUE(m_server.WaitForOutput("Login trigger info: Trigger timed out")) << Log();
}

namespace
{
// The parent of a process in /proc.
pid_t ParentOf(const fs::path& process)
{
    std::ifstream stat(process / "stat");
    std::string line;
    std::getline(stat, line);
    // The process name stands in parentheses and may itself hold spaces or a closing parenthesis,
    // so reading starts after the last one. From "812 (a b) S 7" this takes the state S and the
    // parent 7. If the process has gone, the line is empty and the parent stays 0.
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    return parent;
}
}

// The helper is started by its Linux path, as ps shows it to an administrator.
TEST_F(MailInterop, TheHelperRunsByItsLinuxPath)
{
    SmtpSink mute("mute", "127.0.0.1", 0, m_folder);
    ASSERT_NE(mute.Port(), 0);
    UseSmtpServer("127.0.0.1", mute.Port(), false);
    // The wait of 60 is longer than the 30 seconds the search below may take, so the server does
    // not give up on the helper first.
    AddTrigger("Login", {Email("a@example.org", "b@example.org", "Subject", "Body", 60)});
    StartServer();
    WaitForStartUpReload();
    EXPECT_EQ(Paramiko(m_account->Password()), "ok\n");
    // The mute server keeps the helper waiting: its first argument is read while it runs.
    const fs::path helper = fs::path(m_server.ProgramFolder()) / "mailrun";
    // The exe link in /proc names the real file, so it is compared with the resolved path; the
    // argument checked at the end must still be the unresolved one.
    const fs::path program = fs::canonical(helper);
    std::string first;
    // The end of the logon does not say that the helper is already running, so /proc is searched
    // again every 50 ms until an argument is found or the time is up.
    for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         first.empty() && std::chrono::steady_clock::now() < deadline;)
    {
        for (const fs::directory_entry& process : fs::directory_iterator("/proc"))
        {
            std::error_code error;
            // The overload with an error code gives an empty path for entries that are no
            // processes or have just ended, where the other one would throw. Asking for the server
            // as parent leaves out helpers started by anything else.
            if (fs::read_symlink(process.path() / "exe", error) != program ||
                ParentOf(process.path()) != m_server.Pid())
                continue;
            std::ifstream cmdline(process.path() / "cmdline", std::ios::binary);
            // The arguments in cmdline are separated by NUL bytes, so reading up to the first one
            // gives the name the program was started under.
            std::getline(cmdline, first, '\0');
        }
        if (first.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(first, helper.string()) << Log();
}

TEST_F(MailInterop, AMissingHelperFailsTheActionAtOnce)
{
    fs::remove(fs::path(m_server.ProgramFolder()) / "mailrun");
    UseSmtpServer("127.0.0.1", FreePort(), false);
    const std::string record = Recorder();
    // The second action leaves a file behind, which shows that the failure of the first does not
    // stop the rest of the trigger.
    AddTrigger("Login", {Email("a@example.org", "b@example.org", "Subject", "Body", 30),
                         Command(record + " " + Output("after").string())});
    StartServer();
    WaitForStartUpReload();
    EXPECT_EQ(Paramiko(m_account->Password()), "ok\n");
    EXPECT_TRUE(m_server.WaitForOutput("Login trigger command 'Sending email: From: a@example.org To: b@example.org' "
                                       "failed: The file could not be found."))
        << Log();
    EXPECT_TRUE(WaitForFile(Output("after")));
}
