/*
 * Maps the Windows service API onto systemd, in two halves. The dispatcher half runs inside a
 * service process: ServiceMain gets a thread of its own, signals arrive through a pipe and become
 * control codes for the registered handler, and reported states go to systemd as notify messages.
 * The manager half writes, reads and removes unit files and runs systemctl to reload, enable,
 * start, stop and query units. The halves share no memory; they meet in the unit text, whose
 * Type=notify makes a start wait for the dispatcher's READY=1. StartServiceCtrlDispatcherW must be
 * running before a handler can be registered, and the handle from that registration is what
 * SetServiceStatus accepts.
 */
#include "CommandLineSplit.h"
#include "KernelObject.h"
#include "Win32/Errors.h"
#include "Win32/Process.h"
#include "Win32/Service.h"
#include "Win32/Text.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace Platform
{
namespace
{
// --- Dispatcher ---------------------------------------------------------------------------------------------------

// Sends one state message to systemd when it supervises this process.
void Notify(const std::string& message)
{
    // The variable is absent when systemd does not supervise the process, so every report then
    // ends here without effect. Only a path or an abstract name beginning with '@' is taken.
    const char* target = getenv("NOTIFY_SOCKET");
    if (target == nullptr || (target[0] != '/' && target[0] != '@'))
        return;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const size_t length = strlen(target);
    // Equal length is refused too, which leaves at least one zero byte after a path name.
    if (length >= sizeof address.sun_path)
        return;
    memcpy(address.sun_path, target, length);
    if (target[0] == '@')
        address.sun_path[0] = 0; // an abstract socket name
    const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;
    // The address length stops at the last byte of the name. In an abstract name every counted
    // byte is significant, so passing sizeof address would name a different socket. MSG_NOSIGNAL
    // keeps a closed peer from raising SIGPIPE, and the result is ignored because a lost
    // notification must not fail the service.
    sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
    close(fd);
}

// Builds the newline-separated assignments for one state. A start-pending status with a wait hint
// of 3000 gives "EXTEND_TIMEOUT_USEC=3000000" and "STATUS=Starting"; a running one gives "READY=1"
// and "STATUS=Running".
std::string NotifyMessage(const SERVICE_STATUS& status)
{
    // Indexed by the SERVICE_* state value, which runs from 1 (stopped) to 7 (paused), so the
    // order must not change and slot 0 stays empty.
    static const char* const names[] = {"", "Stopped", "Starting", "Stopping", "Running",
                                        "Continuing", "Pausing", "Paused"};
    std::string message;
    switch (status.dwCurrentState)
    {
    case SERVICE_RUNNING:
        message = "READY=1\n";
        break;
    case SERVICE_STOP_PENDING:
        message = "STOPPING=1\n";
        break;
    default:
        break;
    }
    const bool pending = status.dwCurrentState == SERVICE_START_PENDING ||
                         status.dwCurrentState == SERVICE_STOP_PENDING ||
                         status.dwCurrentState == SERVICE_CONTINUE_PENDING ||
                         status.dwCurrentState == SERVICE_PAUSE_PENDING;
    // The hint is in milliseconds and systemd wants microseconds. The product is formed in 64 bits
    // because a DWORD would overflow from a hint of about 4295 seconds. A zero hint asks for no
    // extension.
    if (pending && status.dwWaitHint != 0)
        message += "EXTEND_TIMEOUT_USEC=" + std::to_string(static_cast<unsigned long long>(status.dwWaitHint) * 1000) +
                   "\n";
    if (status.dwCurrentState < sizeof names / sizeof names[0])
        message += std::string("STATUS=") + names[status.dwCurrentState];
    return message;
}

// Holds one service's run. Run's thread waits for events and calls the handler, while
// ServiceMain's thread, or the handler itself, reports states. m_lock guards the handler, the last
// status and the stop flag, and is released before the handler is called or systemd is notified.
class Dispatcher
{
public:
    explicit Dispatcher(std::u16string name) : m_name(std::move(name)) {}

    const std::u16string& Name() const { return m_name; }

    void SetHandler(LPHANDLER_FUNCTION handler)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_handler = handler;
    }

    void Report(const SERVICE_STATUS& status)
    {
        {
            // The stop flag is stored before Wake is called below, so that when Run wakes up it
            // finds the flag already set.
            std::lock_guard<std::mutex> lock(m_lock);
            m_status = status;
            m_stopped = status.dwCurrentState == SERVICE_STOPPED;
        }
        Notify(NotifyMessage(status));
        if (status.dwCurrentState == SERVICE_STOPPED)
            Wake();
    }

    void Wake() const
    {
        // Adds one to the eventfd counter, which makes Run's poll return. Only an interrupted
        // write is repeated; a write refused because the counter is full needs no retry, since the
        // descriptor is then readable anyway.
        const uint64_t one = 1;
        while (write(m_wake, &one, sizeof one) < 0 && errno == EINTR)
        {
        }
    }

    // Runs the service until it has stopped; false when the dispatcher could not start.
    bool Run(LPSERVICE_MAIN_FUNCTIONW serviceMain);

private:
    void Control(int signal);

    const std::u16string m_name;
    std::mutex m_lock;
    LPHANDLER_FUNCTION m_handler = nullptr;
    // Last reported status. It starts out zeroed, so no stop or shutdown is accepted until the
    // service reports that it takes them.
    SERVICE_STATUS m_status {};
    bool m_stopped = false;
    // Set by the service thread after ServiceMain returns, separately from m_stopped, because a
    // service may return without ever reporting a stop.
    std::atomic<bool> m_mainReturned {false};
    // Counts SIGTERM and SIGINT together, so that a repeated request can be escalated in Control.
    unsigned m_terminations = 0;
    int m_wake = -1;
};

// Guards g_dispatcher. Where both locks are needed it is taken before a dispatcher's m_lock, never
// after.
std::mutex g_dispatcherLock;
Dispatcher* g_dispatcher = nullptr;
// Write end of Run's signal pipe. It is global because a signal handler receives no context
// pointer.
int g_signalPipe = -1;

// Does no more than write one byte, since a signal handler may call only async-signal-safe
// functions; the real work happens in Control on the dispatcher thread. errno is restored so that
// the interrupted code does not see a value from this write.
void OnSignal(int signal)
{
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    if (write(g_signalPipe, &number, 1) < 0)
    {
        // A full pipe already holds enough to wake the dispatcher.
    }
    errno = saved;
}

// Sets up the wake descriptor and signal pipe, starts ServiceMain on a thread and loops in poll
// until the service has stopped or returned. It then joins the thread, so a service that reports
// its stop early still gets to finish, and undoes the setup.
bool Dispatcher::Run(LPSERVICE_MAIN_FUNCTIONW serviceMain)
{
    int signals[2];
    // Both descriptors are non-blocking: the loops below read until nothing is left and would
    // otherwise hang on the last read, and a signal handler must not block on a full pipe.
    m_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_wake < 0 || pipe2(signals, O_CLOEXEC | O_NONBLOCK) != 0)
    {
        // The error is recorded before close, which may change errno.
        SetLastErrorFromErrno();
        if (m_wake >= 0)
            close(m_wake);
        return false;
    }
    // Must be set before the handlers are installed, as a signal can arrive right after sigaction.
    g_signalPipe = signals[1];
    const int handled[] = {SIGTERM, SIGINT, SIGHUP};
    struct sigaction previous[3];
    for (int i = 0; i < 3; ++i)
    {
        struct sigaction action {};
        action.sa_handler = OnSignal;
        action.sa_flags = SA_RESTART;
        sigemptyset(&action.sa_mask);
        sigaction(handled[i], &action, &previous[i]);
    }

    std::thread service([this, serviceMain] {
        // ServiceMain takes writable strings, so it gets a copy of the constant name. The copy
        // lives until ServiceMain returns.
        std::u16string name = m_name;
        LPWSTR argv[] = {name.data(), nullptr};
        serviceMain(1, argv);
        // The flag goes first and the wake second; the other way round, Run could wake, miss the
        // flag and go back to sleep in poll with nothing left to wake it.
        m_mainReturned = true;
        Wake();
    });

    for (;;)
    {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // A ServiceMain that returns without reporting its stop has stopped all the same.
            if (m_mainReturned)
                break;
        }
        pollfd fds[2] = {{signals[0], POLLIN, 0}, {m_wake, POLLIN, 0}};
        // SA_RESTART does not cover poll, so a signal commonly ends it with EINTR. The byte is
        // already in the pipe by then, and the next round picks it up.
        if (poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents & POLLIN)
        {
            // One read resets the counter to zero, however many wakes were added, and the next one
            // fails and ends the loop. Without this, poll would return at once for ever.
            uint64_t count;
            while (read(m_wake, &count, sizeof count) > 0)
            {
            }
            std::lock_guard<std::mutex> lock(m_lock);
            if (m_stopped)
                break;
        }
        if (fds[0].revents & POLLIN)
        {
            unsigned char number;
            // Each byte is one signal number, handled in order of arrival. Control runs the
            // service's handler on this thread, so a slow handler delays the signals after it.
            while (read(signals[0], &number, 1) == 1)
                Control(number);
        }
    }
    service.join();

    // The earlier signal actions come back before the pipe is closed, so that OnSignal does not
    // write to a descriptor that is gone.
    for (int i = 0; i < 3; ++i)
        sigaction(handled[i], &previous[i], nullptr);
    g_signalPipe = -1;
    close(signals[0]);
    close(signals[1]);
    close(m_wake);
    return true;
}

// Turns a signal into a control code. SIGHUP becomes INTERROGATE. The first SIGTERM or SIGINT
// becomes STOP if the service accepts it; otherwise, and for every later one, it becomes SHUTDOWN
// if that is accepted. With both accepted, two SIGTERMs therefore give STOP and then SHUTDOWN.
// Nothing is sent once a stop has been reported.
void Dispatcher::Control(int signal)
{
    LPHANDLER_FUNCTION handler;
    DWORD control = 0;
    {
        std::lock_guard<std::mutex> lock(m_lock);
        handler = m_handler;
        if (signal == SIGHUP)
            control = SERVICE_CONTROL_INTERROGATE;
        else if (++m_terminations == 1 && (m_status.dwControlsAccepted & SERVICE_ACCEPT_STOP))
            control = SERVICE_CONTROL_STOP;
        else if (m_status.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN)
            control = SERVICE_CONTROL_SHUTDOWN;
        if (m_stopped)
            control = 0;
    }
    // Called with m_lock released, because a handler normally calls SetServiceStatus, whose Report
    // takes the same non-recursive lock.
    if (handler != nullptr && control != 0)
        handler(control);
}

// --- Service manager ----------------------------------------------------------------------------------------------

class ServiceControlObject : public KernelObject
{
public:
    ServiceControlObject(std::string unit, DWORD access) : unit(std::move(unit)), access(access) {}
    const std::string unit; // empty for the manager
    // The rights asked for when the handle was made. CreateServiceW, DeleteService and
    // QueryServiceConfigW test them.
    const DWORD access;
};

SC_HANDLE MakeServiceHandle(std::string unit, DWORD access)
{
    return static_cast<SC_HANDLE>(KernelObject::MakeHandle(new ServiceControlObject(std::move(unit), access)));
}

// The variable overrides the folder only when it is not empty. It is read on each call, so
// creating and later opening a service need the same setting to find the same file.
std::string UnitFolder()
{
    const char* folder = getenv("DRAVIK_SYSTEMD_UNIT_DIR");
    return folder != nullptr && *folder != 0 ? folder : "/etc/systemd/system";
}

std::string UnitPath(const std::string& unit)
{
    return UnitFolder() + "/" + unit + ".service";
}

// Allows 1 to 200 ASCII letters, digits and "_.@-". The name goes unquoted into a file path, a
// systemctl command line and a shell command, so slashes, blanks, quotes and shell characters must
// stay out; widening the set means revisiting all three.
bool ValidUnitName(const std::u16string& name)
{
    if (name.empty() || name.size() > 200)
        return false;
    for (WCHAR c : name)
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'_' ||
              c == u'.' || c == u'@' || c == u'-'))
            return false;
    return true;
}

// The systemctl to run: $DRAVIK_SYSTEMCTL (set but empty: none), else the system's; empty when there is none.
std::u16string SystemctlProgram()
{
    if (const char* configured = getenv("DRAVIK_SYSTEMCTL"); configured != nullptr)
        return Utf8ToUtf16(configured);
    for (const char* candidate : {"/usr/bin/systemctl", "/bin/systemctl"})
        if (access(candidate, X_OK) == 0)
            return Utf8ToUtf16(candidate);
    return {};
}

// Runs systemctl with the arguments and answers its exit code; 0 when there is no systemctl to run.
DWORD Systemctl(const std::u16string& arguments)
{
    const std::u16string program = SystemctlProgram();
    if (program.empty())
        return 0;
    // The program is quoted in case its path holds blanks. The line is a modifiable string because
    // CreateProcessW takes a writable buffer.
    std::u16string line = u"\"" + program + u"\" " + arguments;
    STARTUPINFOW si {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi {};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return GetLastError();
    // Starts as a failure, so that an exit code that cannot be fetched does not read as success.
    DWORD code = 1;
    WaitForSingleObject(pi.hProcess, INFINITE);
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

// "systemctl show" of the unit's state and time-outs, as "Name=value" lines; false when it cannot be asked.
bool SystemctlShow(const std::string& unit, std::string& output)
{
    const std::string program = Utf16ToUtf8(SystemctlProgram());
    if (program.empty())
        return false;
    // The unit name is checked to hold no character the shell treats specially; the program is quoted.
    std::string quoted = "'";
    // A single quote cannot be escaped within single quotes, so each one closes the string, adds
    // an escaped quote and reopens it: a'b becomes 'a'\''b'.
    for (char c : program)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    const std::string command =
        quoted + " show -p ActiveState -p TimeoutStartUSec -p TimeoutStopUSec " + unit + ".service 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return false;
    char buffer[512];
    size_t read = 0;
    while ((read = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, read);
    // Output that was read still counts as a failure unless the command exited with 0.
    return pclose(pipe) == 0;
}

// Finds the line that begins with the name and "=", and returns the rest of it. From
// "ActiveState=active" followed by "TimeoutStopUSec=1min 30s", the name TimeoutStopUSec gives
// "1min 30s". A name that is not there gives an empty string, which TimeSpanMilliseconds turns
// into 0.
std::string ShownValue(const std::string& output, const std::string& name)
{
    const std::string key = name + "=";
    for (size_t line = 0; line < output.size();)
    {
        size_t end = output.find('\n', line);
        if (end == std::string::npos)
            end = output.size();
        if (output.compare(line, key.size(), key) == 0)
            return output.substr(line + key.size(), end - line - key.size());
        line = end + 1;
    }
    return {};
}

// A systemd time span ("1min 30s", "500ms", "infinity") in milliseconds; infinity and nonsense give 0.
DWORD TimeSpanMilliseconds(const std::string& text)
{
    static const std::pair<const char*, double> kUnits[] = {{"us", 0.001}, {"ms", 1},       {"s", 1000},
                                                            {"min", 60000}, {"h", 3600000}, {"d", 86400000}};
    double total = 0;
    size_t i = 0;
    while (i < text.size())
    {
        while (i < text.size() && text[i] == ' ')
            ++i;
        size_t digits = i;
        while (digits < text.size() && ((text[digits] >= '0' && text[digits] <= '9') || text[digits] == '.'))
            ++digits;
        // No digits where a number is due, as in "infinity", makes the whole span 0.
        if (digits == i)
            return 0;
        const double number = std::strtod(text.substr(i, digits - i).c_str(), nullptr);
        size_t unitEnd = digits;
        while (unitEnd < text.size() && text[unitEnd] >= 'a' && text[unitEnd] <= 'z')
            ++unitEnd;
        const std::string unit = text.substr(digits, unitEnd - digits);
        // A bare number counts as seconds, so "5" gives 5000. The -1 marks a unit that the table
        // does not know, which also makes the whole span 0.
        double scale = unit.empty() ? 1000 : -1;
        for (const auto& [name, factor] : kUnits)
            if (unit == name)
                scale = factor;
        if (scale < 0)
            return 0;
        total += number * scale;
        i = unitEnd;
    }
    // Larger spans are held at the DWORD maximum instead of wrapping: "50d" is 4320000000 ms and
    // gives 4294967295.
    return total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(total);
}

// One word of ExecStart=: quoted, with systemd's specifiers and variables made literal.
bool QuoteExecWord(const std::string& word, std::string& out)
{
    out += '"';
    for (char c : word)
    {
        // A line break would end the ExecStart= line and turn the rest of the word into a
        // directive of its own.
        if (c == '\n' || c == '\r')
            return false;
        if (c == '"' || c == '\\')
            out += '\\';
        else if (c == '%' || c == '$')
            out += c;
        out += c;
    }
    out += '"';
    return true;
}

// Receives the words from SplitCommandLine. Begin must come before the first Put, because Put
// appends to the last word; an argument without characters still leaves an empty word.
struct WordCollector
{
    std::vector<std::u16string> words;
    void Begin() { words.emplace_back(); }
    void Put(WCHAR c) { words.back().push_back(c); }
    void End() {}
};

// Composes the whole unit file. text is assigned only once the command line and display name have
// passed, so an error leaves it untouched.
DWORD UnitText(const std::u16string& displayName, const std::u16string& commandLine, const std::string& user,
               std::string& text)
{
    WordCollector collected;
    SplitCommandLine(commandLine.c_str(), collected);
    // The program must be given as an absolute Linux path; a bare name or a drive-letter path is
    // refused.
    if (collected.words.empty() || collected.words[0].empty() || collected.words[0][0] != u'/')
        return ERROR_INVALID_PARAMETER;
    std::string exec;
    for (const auto& word : collected.words)
    {
        if (!exec.empty())
            exec += ' ';
        if (!QuoteExecWord(Utf16ToUtf8(word), exec))
            return ERROR_INVALID_PARAMETER;
    }
    std::string description;
    for (char c : Utf16ToUtf8(displayName))
    {
        // Line breaks are refused for the same reason as in ExecStart, and '%' is doubled below
        // because systemd expands specifiers in the description as well. ReadUnit halves it again.
        if (c == '\n' || c == '\r')
            return ERROR_INVALID_PARAMETER;
        description += c;
        if (c == '%')
            description += c;
    }
    // Every connection of a service takes a descriptor; systemd's default soft limit of 1024 would bind a service
    // long before Windows would, so the unit asks for systemd's usual hard limit.
    text = "[Unit]\nDescription=" + description +
           "\nAfter=network-online.target\nWants=network-online.target\n\n"
           // Delegated, so that the service (under its own account too) may keep each logon's processes in a
           // control group of their own beneath its own.
           "[Service]\nType=notify\nNotifyAccess=main\nLimitNOFILE=524288\nDelegate=yes\nExecStart=" +
           exec + "\n";
    // Without a User= line systemd runs the service as root, which is how LocalSystem is
    // represented.
    if (!user.empty())
        text += "User=" + user + "\n";
    text += "\n[Install]\nWantedBy=multi-user.target\n";
    return ERROR_SUCCESS;
}

// Maps a Windows account name to a local user. Null, empty and LocalSystem in any case give an
// empty user, ".\name" gives "name", and other forms such as "DOMAIN\name" are refused.
DWORD AccountForUnit(LPCWSTR serviceStartName, std::string& user)
{
    user.clear();
    if (serviceStartName == nullptr || *serviceStartName == 0 || lstrcmpiW(serviceStartName, u"LocalSystem") == 0)
        return ERROR_SUCCESS;
    const std::u16string account = serviceStartName;
    // Fewer than three characters would leave nothing after the ".\" prefix.
    if (account.size() < 3 || account.compare(0, 2, u".\\") != 0)
        return ERROR_INVALID_SERVICE_ACCOUNT;
    user = Utf16ToUtf8(account.substr(2));
    passwd entry;
    passwd* found = nullptr;
    char buffer[4096];
    // A lookup error and an unknown user are both refused, so a unit is not written for an account
    // that could not be found.
    if (getpwnam_r(user.c_str(), &entry, buffer, sizeof buffer, &found) != 0 || found == nullptr)
        return ERROR_INVALID_SERVICE_ACCOUNT;
    return ERROR_SUCCESS;
}
// The settings of a unit file that QueryServiceConfigW answers.
struct UnitSettings
{
    std::u16string description;
    std::vector<std::u16string> exec;
    std::u16string user;
};

// Undoes QuoteExecWord on ExecStart's value: quoted words with backslash escapes, "%%" and "$$" made single.
std::vector<std::u16string> ExecWords(const std::string& value)
{
    std::vector<std::string> words;
    bool inWord = false, quoted = false;
    for (size_t i = 0; i < value.size(); ++i)
    {
        const char c = value[i];
        if (!quoted && (c == ' ' || c == '\t'))
        {
            inWord = false;
            continue;
        }
        // A word starts at its first character, even when that is a quote, so "" gives an empty
        // word. A run of blanks starts none.
        if (!inWord)
        {
            words.emplace_back();
            inWord = true;
        }
        if (c == '"')
            quoted = !quoted;
        else if (c == '\\' && i + 1 < value.size())
            words.back() += value[++i];
        else if ((c == '%' || c == '$') && i + 1 < value.size() && value[i + 1] == c)
            words.back() += value[i++];
        else
            words.back() += c;
    }
    std::vector<std::u16string> result;
    for (const std::string& word : words)
        result.push_back(Utf8ToUtf16(word));
    return result;
}

// Picks three settings out of the unit file by line prefix, without regard to sections. When a key
// occurs twice the last line wins, and a missing key leaves its field empty. False means the file
// could not be opened.
bool ReadUnit(const std::string& unit, UnitSettings& settings)
{
    FILE* file = fopen(UnitPath(unit).c_str(), "re");
    if (file == nullptr)
        return false;
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, file)) >= 0)
    {
        std::string text(line, static_cast<size_t>(length));
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        // Returns the rest of the line when it begins with the key. The keys include the "=", so a
        // longer key with the same beginning does not match.
        auto value = [&text](const char* key) {
            const size_t n = strlen(key);
            return text.compare(0, n, key) == 0 ? std::optional<std::string>(text.substr(n)) : std::nullopt;
        };
        if (auto description = value("Description="))
        {
            std::string plain;
            for (size_t i = 0; i < description->size(); ++i)
            {
                plain += (*description)[i];
                if ((*description)[i] == '%' && i + 1 < description->size() && (*description)[i + 1] == '%')
                    ++i;
            }
            settings.description = Utf8ToUtf16(plain);
        }
        else if (auto exec = value("ExecStart="))
            settings.exec = ExecWords(*exec);
        else if (auto user = value("User="))
            settings.user = Utf8ToUtf16(*user);
    }
    free(line);
    fclose(file);
    return true;
}

// A word of a Windows command line: quoted when it is empty or holds a blank or a quote, backslashes before a
// quote doubled so that the splitter gives the word back.
void AppendCommandWord(const std::u16string& word, std::u16string& line)
{
    if (!line.empty())
        line += u' ';
    // A word without blanks or quotes is copied as it is, since backslashes are special only in
    // front of a quote.
    if (!word.empty() && word.find_first_of(u" \t\"") == std::u16string::npos)
    {
        line += word;
        return;
    }
    line += u'"';
    size_t backslashes = 0;
    for (WCHAR c : word)
    {
        if (c == u'\\')
            ++backslashes;
        else
        {
            // The run of backslashes is already in the line, so adding as many again doubles it,
            // and one more escapes the quote. The word a\"b is written with three backslashes
            // before its quote.
            if (c == u'"')
                line.append(backslashes + 1, u'\\');
            backslashes = 0;
        }
        line += c;
    }
    // Backslashes at the end stand before the closing quote and are doubled so that they do not
    // escape it.
    line.append(backslashes, u'\\');
    line += u'"';
}
}
}

using namespace Platform;

// Runs the first service of the table and blocks until it has ended; later entries are not looked
// at. One dispatcher can be active per process at a time.
BOOL StartServiceCtrlDispatcherW(const SERVICE_TABLE_ENTRYW* serviceTable)
{
    if (serviceTable == nullptr || serviceTable[0].lpServiceName == nullptr || serviceTable[0].lpServiceProc == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Dispatcher dispatcher(serviceTable[0].lpServiceName);
    {
        std::lock_guard<std::mutex> lock(g_dispatcherLock);
        if (g_dispatcher != nullptr)
        {
            SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
            return FALSE;
        }
        g_dispatcher = &dispatcher;
    }
    // The lock is free while the service runs, because RegisterServiceCtrlHandlerW and
    // SetServiceStatus need it from other threads. It is taken again to clear the pointer before
    // the local dispatcher is destroyed, so a late SetServiceStatus finds no dispatcher and fails.
    const bool ran = dispatcher.Run(serviceTable[0].lpServiceProc);
    std::lock_guard<std::mutex> lock(g_dispatcherLock);
    g_dispatcher = nullptr;
    return ran ? TRUE : FALSE;
}

SERVICE_STATUS_HANDLE RegisterServiceCtrlHandlerW(LPCWSTR serviceName, LPHANDLER_FUNCTION handler)
{
    std::lock_guard<std::mutex> lock(g_dispatcherLock);
    // Names are compared without regard to case. The call works only between the start and the end
    // of StartServiceCtrlDispatcherW.
    if (g_dispatcher == nullptr || serviceName == nullptr || lstrcmpiW(serviceName, g_dispatcher->Name().c_str()) != 0)
    {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    g_dispatcher->SetHandler(handler);
    // The handle is just the dispatcher's address. SetServiceStatus compares it with the current
    // dispatcher and does not dereference it.
    return reinterpret_cast<SERVICE_STATUS_HANDLE>(g_dispatcher);
}

BOOL SetServiceStatus(SERVICE_STATUS_HANDLE statusHandle, LPSERVICE_STATUS status)
{
    // Held throughout Report, so that the dispatcher cannot be destroyed while the status is being
    // stored and sent.
    std::lock_guard<std::mutex> lock(g_dispatcherLock);
    if (g_dispatcher == nullptr || statusHandle != reinterpret_cast<SERVICE_STATUS_HANDLE>(g_dispatcher))
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (status == nullptr || status->dwCurrentState < SERVICE_STOPPED || status->dwCurrentState > SERVICE_PAUSED)
    {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    g_dispatcher->Report(*status);
    return TRUE;
}

SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR, DWORD desiredAccess)
{
    // Null, an empty name and "." mean this machine; remote managers are not supported.
    if (machineName != nullptr && *machineName != 0 && lstrcmpW(machineName, u".") != 0)
    {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    // Creating a service means adding a file to the unit folder, so the right is granted only if
    // that folder is writable.
    if ((desiredAccess & SC_MANAGER_CREATE_SERVICE) && access(UnitFolder().c_str(), W_OK) != 0)
    {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return MakeServiceHandle(std::string(), desiredAccess);
}

// Checks everything first, then writes the unit file, reloads systemd and, for automatic start,
// enables the unit. Failures after the file is created remove it again. The unnamed parameters,
// error control and password, are ignored.
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD, LPCWSTR binaryPathName, LPCWSTR loadOrderGroup,
                         LPDWORD tagId, LPCWSTR dependencies, LPCWSTR serviceStartName, LPCWSTR)
{
    ObjectRef<ServiceControlObject> scm(KernelObject::FromHandleAs<ServiceControlObject>(manager));
    // Only a manager handle, whose unit is empty, may create services.
    if (!scm || !scm->unit.empty())
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (!(scm->access & SC_MANAGER_CREATE_SERVICE))
    {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    if (serviceName == nullptr || !ValidUnitName(serviceName))
    {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    // Load order groups, tags and dependencies are not written to the unit, so asking for them is
    // an error and not silently dropped.
    if ((loadOrderGroup != nullptr && *loadOrderGroup != 0) || tagId != nullptr ||
        (dependencies != nullptr && *dependencies != 0))
    {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (binaryPathName == nullptr || !(serviceType & SERVICE_WIN32_OWN_PROCESS) || startType > SERVICE_DISABLED)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string user;
    std::string text;
    DWORD error = AccountForUnit(serviceStartName, user);
    if (error == ERROR_SUCCESS)
        error = UnitText(displayName != nullptr ? displayName : serviceName, binaryPathName, user, text);
    if (error != ERROR_SUCCESS)
    {
        SetLastError(error);
        return nullptr;
    }
    const std::string unit = Utf16ToUtf8(serviceName);
    const std::string path = UnitPath(unit);
    // O_EXCL makes the check for an existing unit and the creation one step, so of two callers
    // using the same name one gets ERROR_SERVICE_EXISTS and the other's file is not overwritten.
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        SetLastError(errno == EEXIST ? ERROR_SERVICE_EXISTS : Win32ErrorFromErrno(errno));
        return nullptr;
    }
    const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // Kept because close, called next, can set errno itself.
    const int writeErrno = errno;
    if (close(fd) != 0 || !written)
    {
        unlink(path.c_str());
        SetLastError(Win32ErrorFromErrno(written ? errno : writeErrno));
        return nullptr;
    }
    // Without a running systemd the reload fails, and the unit is read at the next boot all the same.
    Systemctl(u"daemon-reload");
    // Enabling has to follow the file, whose [Install] section tells systemctl which target to
    // link it into. Other start types just leave the file in place.
    if (startType == SERVICE_AUTO_START && Systemctl(u"enable " + Utf8ToUtf16(unit) + u".service") != 0)
    {
        unlink(path.c_str());
        SetLastError(ERROR_INSTALL_FAILURE);
        return nullptr;
    }
    SetLastError(ERROR_SUCCESS);
    return MakeServiceHandle(unit, desiredAccess);
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess)
{
    ObjectRef<ServiceControlObject> scm(KernelObject::FromHandleAs<ServiceControlObject>(manager));
    if (!scm || !scm->unit.empty())
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (serviceName == nullptr || !ValidUnitName(serviceName))
    {
        SetLastError(ERROR_INVALID_NAME);
        return nullptr;
    }
    const std::string unit = Utf16ToUtf8(serviceName);
    struct stat st;
    // Looks only in the folder from UnitFolder, so a unit that systemd loads from elsewhere is
    // reported as not existing.
    if (stat(UnitPath(unit).c_str(), &st) != 0)
    {
        SetLastError(ERROR_SERVICE_DOES_NOT_EXIST);
        return nullptr;
    }
    // Removing a file needs write access to its folder, not to the file, so that is what the
    // DELETE right is tested against.
    if ((desiredAccess & DELETE) && access(UnitFolder().c_str(), W_OK) != 0)
    {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return MakeServiceHandle(unit, desiredAccess);
}

BOOL DeleteService(SC_HANDLE service)
{
    ObjectRef<ServiceControlObject> object(KernelObject::FromHandleAs<ServiceControlObject>(service));
    if (!object || object->unit.empty())
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!(object->access & DELETE))
    {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    const std::string path = UnitPath(object->unit);
    struct stat st;
    // The handle outlives the unit file. If the file has gone since the handle was opened, the
    // service counts as already deleted.
    if (stat(path.c_str(), &st) != 0)
    {
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return FALSE;
    }
    // Disabling comes while the unit file still exists, and its result is ignored so that the file
    // can be removed regardless. The reload after unlink makes systemd drop the definition. A
    // running service is not stopped here.
    Systemctl(u"disable " + Utf8ToUtf16(object->unit) + u".service");
    if (unlink(path.c_str()) != 0)
    {
        SetLastErrorFromErrno();
        return FALSE;
    }
    Systemctl(u"daemon-reload");
    return TRUE;
}

// Rebuilds the configuration from the unit file and packs the structure and its strings into the
// caller's one buffer. The string pointers point into that buffer and last as long as it does.
BOOL QueryServiceConfigW(SC_HANDLE service, LPQUERY_SERVICE_CONFIGW serviceConfig, DWORD bufferSize,
                         LPDWORD bytesNeeded)
{
    ObjectRef<ServiceControlObject> object(KernelObject::FromHandleAs<ServiceControlObject>(service));
    if (!object || object->unit.empty())
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!(object->access & SERVICE_QUERY_CONFIG))
    {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (bytesNeeded == nullptr)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    UnitSettings settings;
    if (!ReadUnit(object->unit, settings))
    {
        SetLastError(ERROR_SERVICE_MARKED_FOR_DELETE);
        return FALSE;
    }
    std::u16string commandLine;
    for (const std::u16string& word : settings.exec)
        AppendCommandWord(word, commandLine);
    // The reverse of AccountForUnit: no user or root reads as LocalSystem, another user as
    // ".\name".
    const std::u16string startName =
        settings.user.empty() || settings.user == u"root" ? std::u16string(u"LocalSystem") : u".\\" + settings.user;
    // Binary path, load-order group, dependencies (a list: two terminators), start name, display name.
    const std::u16string* texts[] = {&commandLine, nullptr, nullptr, &startName, &settings.description};
    // Each text takes its length plus two terminators. A command line of 10 characters,
    // "LocalSystem" and a display name of 4 need (12 + 2 + 2 + 13 + 6) * 2 = 70 bytes after the
    // structure.
    size_t needed = sizeof(QUERY_SERVICE_CONFIGW);
    for (const std::u16string* text : texts)
        needed += ((text != nullptr ? text->size() : 0) + 2) * sizeof(WCHAR);
    *bytesNeeded = static_cast<DWORD>(needed);
    // bytesNeeded is already set here, so a caller can ask with no buffer, allocate that many
    // bytes and call again.
    if (serviceConfig == nullptr || bufferSize < needed)
    {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // The strings begin right behind the structure. This loop must advance by the same length plus
    // two that was counted above, or it would run past the checked size.
    auto* at = reinterpret_cast<WCHAR*>(serviceConfig + 1);
    LPWSTR placed[5];
    for (size_t i = 0; i < 5; ++i)
    {
        placed[i] = at;
        const size_t length = texts[i] != nullptr ? texts[i]->size() : 0;
        if (length != 0)
            memcpy(at, texts[i]->data(), length * sizeof(WCHAR));
        at[length] = 0;
        at[length + 1] = 0;
        at += length + 2;
    }
    serviceConfig->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    // systemctl enable links the unit into the target that starts it at boot.
    struct stat wanted;
    // stat follows the link, so a link whose unit file is gone does not count as enabled. Any unit
    // that is not enabled reads as demand start.
    const bool enabled =
        stat((UnitFolder() + "/multi-user.target.wants/" + object->unit + ".service").c_str(), &wanted) == 0;
    serviceConfig->dwStartType = enabled ? SERVICE_AUTO_START : SERVICE_DEMAND_START;
    serviceConfig->dwErrorControl = SERVICE_ERROR_NORMAL;
    serviceConfig->lpBinaryPathName = placed[0];
    serviceConfig->lpLoadOrderGroup = placed[1];
    serviceConfig->dwTagId = 0;
    serviceConfig->lpDependencies = placed[2];
    serviceConfig->lpServiceStartName = placed[3];
    serviceConfig->lpDisplayName = placed[4];
    return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle)
{
    // Checks the object's type first, so that a handle of another kind is not closed through this
    // function.
    ObjectRef<ServiceControlObject> object(KernelObject::FromHandleAs<ServiceControlObject>(handle));
    if (!object)
        return FALSE;
    return CloseHandle(handle);
}

// Asks systemctl and maps its ActiveState onto a Windows state. States not named below, such as
// "inactive" and "failed", read as stopped. The service process itself is not contacted, so its
// own reported wait hint and accepted controls do not appear.
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS status)
{
    ObjectRef<ServiceControlObject> object(KernelObject::FromHandleAs<ServiceControlObject>(service));
    if (!object || object->unit.empty() || status == nullptr)
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::string shown;
    if (!SystemctlShow(object->unit, shown))
    {
        SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
        return FALSE;
    }
    const std::string state = ShownValue(shown, "ActiveState");
    *status = SERVICE_STATUS {};
    status->dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    if (state == "active" || state == "reloading")
        status->dwCurrentState = SERVICE_RUNNING;
    else if (state == "activating")
        status->dwCurrentState = SERVICE_START_PENDING;
    else if (state == "deactivating")
        status->dwCurrentState = SERVICE_STOP_PENDING;
    else
        status->dwCurrentState = SERVICE_STOPPED;
    if (status->dwCurrentState == SERVICE_RUNNING)
        status->dwControlsAccepted = SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN;
    // A unit in a pending state has the time-out of that step to reach the next one.
    if (status->dwCurrentState == SERVICE_START_PENDING)
        status->dwWaitHint = TimeSpanMilliseconds(ShownValue(shown, "TimeoutStartUSec"));
    else if (status->dwCurrentState == SERVICE_STOP_PENDING)
        status->dwWaitHint = TimeSpanMilliseconds(ShownValue(shown, "TimeoutStopUSec"));
    return TRUE;
}

BOOL StartServiceW(SC_HANDLE service, DWORD, LPCWSTR*)
{
    ObjectRef<ServiceControlObject> object(KernelObject::FromHandleAs<ServiceControlObject>(service));
    if (!object || object->unit.empty())
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    SERVICE_STATUS status;
    // Pending states count as already running too. If the query fails, the start is tried all the
    // same.
    if (QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED)
    {
        SetLastError(ERROR_SERVICE_ALREADY_RUNNING);
        return FALSE;
    }
    // With --no-block systemctl returns once the job is queued, so success here does not mean that
    // the service is running; callers have to follow the state with QueryServiceStatus.
    if (SystemctlProgram().empty() || Systemctl(u"start --no-block " + Utf8ToUtf16(object->unit) + u".service") != 0)
    {
        SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
        return FALSE;
    }
    return TRUE;
}

// Supports STOP and INTERROGATE. INTERROGATE is answered from systemd's view of the unit and does
// not reach the service's handler. STOP makes systemd signal the process, by default with SIGTERM,
// which Dispatcher::Control turns into a control code there.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS status)
{
    ObjectRef<ServiceControlObject> object(KernelObject::FromHandleAs<ServiceControlObject>(service));
    if (!object || object->unit.empty())
    {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (control != SERVICE_CONTROL_STOP && control != SERVICE_CONTROL_INTERROGATE)
    {
        SetLastError(ERROR_INVALID_SERVICE_CONTROL);
        return FALSE;
    }
    SERVICE_STATUS current;
    if (!QueryServiceStatus(service, &current))
        return FALSE;
    if (control == SERVICE_CONTROL_STOP)
    {
        if (current.dwCurrentState == SERVICE_STOPPED)
        {
            SetLastError(ERROR_SERVICE_NOT_ACTIVE);
            return FALSE;
        }
        if (SystemctlProgram().empty() || Systemctl(u"stop --no-block " + Utf8ToUtf16(object->unit) + u".service") != 0)
        {
            SetLastError(ERROR_SERVICE_REQUEST_TIMEOUT);
            return FALSE;
        }
        // Asked again because the stop was only queued: the caller gets the state just after the
        // request, which may still be stop pending.
        if (!QueryServiceStatus(service, &current))
            return FALSE;
    }
    // The caller's structure is written only on success and may be null.
    if (status != nullptr)
        *status = current;
    return TRUE;
}
