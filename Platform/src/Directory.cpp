// The joined directory domain: its controllers found through DNS, its accounts read over LDAPS.

#include "Directory.h"

#include "LayerSettings.h"
#include "Token.h"

#include "Win32/Errors.h"
#include "Win32/Memory.h"
#include "Win32/Synch.h"
#include "Win32/Text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <ldap.h>
#include <map>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <openldap.h>
#include <csignal>
#include <poll.h>
#include <pthread.h>
#include <resolv.h>
#include <sstream>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace Platform::Directory
{
namespace
{
constexpr char16_t kDomainKey[] = u"SYSTEM\\Dravik\\Domain";
// DOMAIN_CONTROLLER_INFOW's address type and flags.
constexpr ULONG DS_INET_ADDRESS = 1;
constexpr ULONG DS_LDAP_FLAG = 0x00000008;
constexpr ULONG DS_DS_FLAG = 0x00000010;
constexpr ULONG DS_DNS_CONTROLLER_FLAG = 0x20000000;
constexpr ULONG DS_DNS_DOMAIN_FLAG = 0x40000000;
constexpr ULONG DS_DNS_FOREST_FLAG = 0x80000000;
constexpr int kLdapsPort = 636;
// A controller that does not accept within this time is not answering.
constexpr int kConnectMilliseconds = 1500;
// Every read and write of a directory exchange; a whole exchange (connection, TLS, bind and searches) ends after
// twice this long: a controller that accepts and then says nothing never blocks a thread for good.
constexpr int kExchangeSeconds = 5;
// The entries asked for in one page of a long list: a default controller's most.
constexpr ber_int_t kPageSize = 1000;

std::string Narrow(std::u16string_view text)
{
    return Utf16ToUtf8(text);
}

std::string Lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

SidBytes SidFromText(const std::u16string& text)
{
    PSID sid = nullptr;
    if (text.empty() || !ConvertStringSidToSidW(text.c_str(), &sid))
        return {};
    SidBytes bytes(static_cast<BYTE*>(sid), static_cast<BYTE*>(sid) + GetLengthSid(sid));
    LocalFree(sid);
    return bytes;
}

struct Controller
{
    std::string name;    // dc1.example.lan
    std::string address; // 192.0.2.1
};

// The controller last found for each domain (by lower-case DNS name), and the address of every controller name
// found, so that a read on a named controller connects where the domain's DNS said it is.
std::mutex g_cacheLock;
std::map<std::string, Controller> g_controllers;
std::map<std::string, std::string> g_addresses;

// A resolver state for the domain's queries: the configured name servers, one second per try.
class Resolver
{
public:
    explicit Resolver(const Membership& membership)
    {
        m_ready = res_ninit(&m_state) == 0;
        if (!m_ready)
            return;
        m_state.retrans = 1;
        m_state.retry = 1;
        int count = 0;
        for (const std::string& server : membership.nameServers)
        {
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_port = htons(53);
            if (count < MAXNS && inet_pton(AF_INET, server.c_str(), &address.sin_addr) == 1)
                m_state.nsaddr_list[count++] = address;
        }
        if (count > 0)
            m_state.nscount = count;
    }
    ~Resolver()
    {
        if (m_ready)
            res_nclose(&m_state);
    }
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    // The records of one type, pointing into the answer (valid until the next query); false when the query failed.
    bool Query(const std::string& name, int type, std::vector<ns_rr>& records, ns_msg& message)
    {
        if (!m_ready)
            return false;
        const int length = res_nquery(&m_state, name.c_str(), ns_c_in, type, m_answer, sizeof m_answer);
        if (length <= 0 || ns_initparse(m_answer, length, &message) != 0)
            return false;
        for (int i = 0; i < ns_msg_count(message, ns_s_an); ++i)
        {
            ns_rr record;
            if (ns_parserr(&message, ns_s_an, i, &record) == 0 && ns_rr_type(record) == type)
                records.push_back(record);
        }
        return true;
    }

    std::string Address(const std::string& host)
    {
        std::vector<ns_rr> records;
        ns_msg message;
        if (!Query(host, ns_t_a, records, message))
            return {};
        for (const ns_rr& record : records)
            if (ns_rr_rdlen(record) == 4)
            {
                char text[INET_ADDRSTRLEN];
                return inet_ntop(AF_INET, ns_rr_rdata(record), text, sizeof text) != nullptr ? text : "";
            }
        return {};
    }

private:
    struct __res_state m_state {};
    bool m_ready = false;
    unsigned char m_answer[8192];
};

struct Service
{
    unsigned priority;
    unsigned weight;
    std::string target;
};

// The domain's controllers in the order of their SRV records: lower priority first, then higher weight.
std::vector<Controller> ListControllers(const Membership& membership, const std::string& dnsName)
{
    Resolver resolver(membership);
    std::vector<ns_rr> records;
    ns_msg message;
    std::vector<Service> services;
    if (!resolver.Query("_ldap._tcp.dc._msdcs." + dnsName, ns_t_srv, records, message))
        return {};
    // The targets are expanded before the next query reuses the answer (their names point into it).
    for (const ns_rr& record : records)
    {
        const unsigned char* data = ns_rr_rdata(record);
        char target[NS_MAXDNAME];
        if (ns_rr_rdlen(record) < 7 ||
            dn_expand(ns_msg_base(message), ns_msg_end(message), data + 6, target, sizeof target) < 0)
            continue;
        services.push_back({ns_get16(data), ns_get16(data + 2), target});
    }
    std::stable_sort(services.begin(), services.end(), [](const Service& a, const Service& b) {
        return a.priority != b.priority ? a.priority < b.priority : a.weight > b.weight;
    });
    std::vector<Controller> controllers;
    for (const Service& service : services)
        if (const std::string address = resolver.Address(service.target); !address.empty())
            controllers.push_back({Lower(service.target), address});
    return controllers;
}

// A TCP connection to address:port within kConnectMilliseconds, its reads and writes limited to
// kExchangeSeconds; -1 with errno set otherwise.
int Connect(const std::string& address, int port)
{
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1)
    {
        errno = EINVAL;
        return -1;
    }
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    {
        pollfd wait {fd, POLLOUT, 0};
        int error = errno;
        if (error == EINPROGRESS)
        {
            const int ready = poll(&wait, 1, kConnectMilliseconds);
            socklen_t size = sizeof error;
            if (ready <= 0)
                error = ETIMEDOUT;
            else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
                error = errno;
        }
        if (error != 0)
        {
            close(fd);
            errno = error;
            return -1;
        }
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    timeval limit {kExchangeSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    return fd;
}

bool Answers(const Controller& controller)
{
    const int fd = Connect(controller.address, kLdapsPort);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

// The data code of a refused AD bind ("... AcceptSecurityContext error, data 52e, ...") as a Windows error.
DWORD BindRefusal(const char* diagnostic)
{
    const char* data = diagnostic != nullptr ? std::strstr(diagnostic, "data ") : nullptr;
    const unsigned long code = data != nullptr ? std::strtoul(data + 5, nullptr, 16) : 0;
    switch (code)
    {
    case 0x530:
        return ERROR_INVALID_LOGON_HOURS;
    case 0x531:
        return ERROR_INVALID_WORKSTATION;
    case 0x532:
        return ERROR_PASSWORD_EXPIRED;
    case 0x533:
        return ERROR_ACCOUNT_DISABLED;
    case 0x701:
        return ERROR_ACCOUNT_EXPIRED;
    case 0x773:
        return ERROR_PASSWORD_MUST_CHANGE;
    case 0x775:
        return ERROR_ACCOUNT_LOCKED_OUT;
    default:
        return ERROR_LOGON_FAILURE;
    }
}

// Ends a connection that is still in use when its time is up: a controller that accepts and then says nothing
// (or trickles) cannot hold the calling thread, whatever the TLS library makes of a timed-out read. A long list read
// page by page renews the time for each page, so that a large domain is not cut off while its controller answers.
class Deadline
{
public:
    Deadline(int fd, std::chrono::seconds limit)
        : m_limit(limit), m_end(std::chrono::steady_clock::now() + limit), m_thread([this, fd] {
              std::unique_lock<std::mutex> hold(m_lock);
              while (!m_finished)
                  if (m_done.wait_until(hold, m_end) == std::cv_status::timeout &&
                      std::chrono::steady_clock::now() >= m_end)
                  {
                      shutdown(fd, SHUT_RDWR);
                      return;
                  }
          })
    {
    }
    ~Deadline()
    {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_finished = true;
        }
        m_done.notify_all();
        m_thread.join();
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // The whole limit again from now.
    void Renew()
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_end = std::chrono::steady_clock::now() + m_limit;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_done;
    bool m_finished = false;
    const std::chrono::seconds m_limit;
    std::chrono::steady_clock::time_point m_end;
    std::thread m_thread;
};

// Holds SIGPIPE off the calling thread while it writes to a controller that may have gone (or whose connection
// the deadline ended): the write fails with EPIPE instead, and a pipe signal raised meanwhile is taken back.
class QuietPipe
{
public:
    QuietPipe()
    {
        sigemptyset(&m_pipe);
        sigaddset(&m_pipe, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        m_wasPending = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &m_pipe, &m_previous);
    }
    ~QuietPipe()
    {
        sigset_t pending;
        sigpending(&pending);
        if (!m_wasPending && sigismember(&pending, SIGPIPE) == 1)
        {
            const timespec none {0, 0};
            sigtimedwait(&m_pipe, nullptr, &none);
        }
        pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
    }
    QuietPipe(const QuietPipe&) = delete;
    QuietPipe& operator=(const QuietPipe&) = delete;

private:
    sigset_t m_pipe;
    sigset_t m_previous;
    bool m_wasPending = false;
};

// One LDAPS exchange with a controller, closed with the object.
class Session
{
public:
    ~Session()
    {
        m_deadline.reset();
        if (m_result != nullptr)
            ldap_msgfree(m_result);
        if (m_ldap != nullptr)
            ldap_unbind_ext_s(m_ldap, nullptr, nullptr);
    }

    // Connects and checks the controller's certificate against its name: RPC_S_SERVER_UNAVAILABLE when it does
    // not answer, or does not answer as the named controller.
    DWORD Open(const Membership& membership, const Controller& controller)
    {
        // The authorities' file is the machine's, read as the process whoever the thread impersonates.
        ProcessFileIdentity asProcess;
        const int fd = Connect(controller.address, kLdapsPort);
        if (fd < 0)
            return RPC_S_SERVER_UNAVAILABLE;
        m_deadline = std::make_unique<Deadline>(fd, std::chrono::seconds(2 * kExchangeSeconds));
        const std::string url = "ldaps://" + controller.name + ":" + std::to_string(kLdapsPort);
        if (ldap_init_fd(fd, LDAP_PROTO_TCP, url.c_str(), &m_ldap) != LDAP_SUCCESS)
        {
            m_deadline.reset();
            close(fd);
            m_ldap = nullptr;
            return RPC_S_SERVER_UNAVAILABLE;
        }
        const int version = LDAP_VERSION3;
        const int demand = LDAP_OPT_X_TLS_DEMAND;
        const int newContext = 0;
        timeval limit {kExchangeSeconds, 0};
        ldap_set_option(m_ldap, LDAP_OPT_PROTOCOL_VERSION, &version);
        ldap_set_option(m_ldap, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
        ldap_set_option(m_ldap, LDAP_OPT_TIMEOUT, &limit);
        ldap_set_option(m_ldap, LDAP_OPT_NETWORK_TIMEOUT, &limit);
        ldap_set_option(m_ldap, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand);
        if (!membership.certificateAuthorities.empty())
            ldap_set_option(m_ldap, LDAP_OPT_X_TLS_CACERTFILE, membership.certificateAuthorities.c_str());
        if (ldap_set_option(m_ldap, LDAP_OPT_X_TLS_NEWCTX, &newContext) != LDAP_OPT_SUCCESS ||
            ldap_install_tls(m_ldap) != LDAP_SUCCESS)
            return RPC_S_SERVER_UNAVAILABLE;
        return ERROR_SUCCESS;
    }

    // A simple bind with the credential; none leaves the exchange anonymous, as the service's own reads are.
    DWORD Bind(const Credential* credential)
    {
        if (credential == nullptr)
            return ERROR_SUCCESS;
        berval password {credential->password.size(), const_cast<char*>(credential->password.data())};
        const int status =
            ldap_sasl_bind_s(m_ldap, credential->principal.c_str(), LDAP_SASL_SIMPLE, &password, nullptr, nullptr, nullptr);
        if (status == LDAP_SUCCESS)
            return ERROR_SUCCESS;
        if (status == LDAP_INVALID_CREDENTIALS)
        {
            char* diagnostic = nullptr;
            ldap_get_option(m_ldap, LDAP_OPT_DIAGNOSTIC_MESSAGE, &diagnostic);
            const DWORD error = BindRefusal(diagnostic);
            ldap_memfree(diagnostic);
            return error;
        }
        return Failure(status);
    }

    // The entries of a search for one account, owned by the object: at most two of them, enough to tell one from
    // many.
    DWORD Search(const std::string& base, int scope, const std::string& filter, std::vector<const char*> attributes)
    {
        attributes.push_back(nullptr);
        if (m_result != nullptr)
            ldap_msgfree(m_result);
        m_result = nullptr;
        timeval limit {kExchangeSeconds, 0};
        const int status = ldap_search_ext_s(m_ldap, base.c_str(), scope, filter.c_str(),
                                             const_cast<char**>(attributes.data()), 0, nullptr, nullptr, &limit, 2,
                                             &m_result);
        if (status != LDAP_SUCCESS && status != LDAP_SIZELIMIT_EXCEEDED)
            return Failure(status);
        return ERROR_SUCCESS;
    }

    // Every entry of a search, each given to take while its page is held, read in pages: a controller answers one
    // search with at most its page size of entries (1,000 by default) and says the rest was cut off. A controller that
    // cuts the list short all the same gives ERROR_DS_SIZELIMIT_EXCEEDED, never a part of it taken for the whole.
    DWORD SearchAll(const std::string& base, const std::string& filter, std::vector<const char*> attributes,
                    const std::function<void(LDAPMessage* entry)>& take)
    {
        attributes.push_back(nullptr);
        berval cookie {0, nullptr};
        DWORD error = ERROR_SUCCESS;
        do
        {
            LDAPControl* page = nullptr;
            if (ldap_create_page_control(m_ldap, kPageSize, &cookie, 0, &page) != LDAP_SUCCESS)
            {
                error = ERROR_NOT_ENOUGH_MEMORY;
                break;
            }
            ber_memfree(cookie.bv_val);
            cookie = {0, nullptr};
            LDAPControl* controls[] = {page, nullptr};
            LDAPMessage* result = nullptr;
            timeval limit {kExchangeSeconds, 0};
            const int status = ldap_search_ext_s(m_ldap, base.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                                                 const_cast<char**>(attributes.data()), 0, controls, nullptr, &limit, 0,
                                                 &result);
            ldap_control_free(page);
            LDAPControl** answered = nullptr;
            if (status == LDAP_SUCCESS &&
                ldap_parse_result(m_ldap, result, nullptr, nullptr, nullptr, nullptr, &answered, 0) == LDAP_SUCCESS)
            {
                for (LDAPMessage* entry = ldap_first_entry(m_ldap, result); entry != nullptr;
                     entry = ldap_next_entry(m_ldap, entry))
                    take(entry);
                // No cookie: that was the last page.
                if (LDAPControl* more = ldap_control_find(LDAP_CONTROL_PAGEDRESULTS, answered, nullptr); more != nullptr)
                {
                    ber_int_t estimate = 0;
                    ldap_parse_pageresponse_control(m_ldap, more, &estimate, &cookie);
                }
                m_deadline->Renew();
            }
            else
                error = status == LDAP_SIZELIMIT_EXCEEDED ? ERROR_DS_SIZELIMIT_EXCEEDED
                        : status == LDAP_SUCCESS           ? RPC_S_SERVER_UNAVAILABLE
                                                           : Failure(status);
            ldap_controls_free(answered);
            ldap_msgfree(result);
        } while (error == ERROR_SUCCESS && cookie.bv_len > 0);
        ber_memfree(cookie.bv_val);
        return error;
    }

    LDAPMessage* First() const { return m_result != nullptr ? ldap_first_entry(m_ldap, m_result) : nullptr; }
    LDAPMessage* Next(LDAPMessage* entry) const { return ldap_next_entry(m_ldap, entry); }
    int Count() const { return m_result != nullptr ? ldap_count_entries(m_ldap, m_result) : 0; }

    // The values of an attribute of an entry.
    std::vector<std::string> Values(LDAPMessage* entry, const char* attribute) const
    {
        std::vector<std::string> values;
        berval** found = ldap_get_values_len(m_ldap, entry, attribute);
        for (int i = 0; found != nullptr && found[i] != nullptr; ++i)
            values.emplace_back(found[i]->bv_val, found[i]->bv_len);
        ldap_value_free_len(found);
        return values;
    }
    std::string Value(LDAPMessage* entry, const char* attribute) const
    {
        std::vector<std::string> values = Values(entry, attribute);
        return values.empty() ? std::string() : values.front();
    }
    std::string Dn(LDAPMessage* entry) const
    {
        char* dn = ldap_get_dn(m_ldap, entry);
        std::string text = dn != nullptr ? dn : "";
        ldap_memfree(dn);
        return text;
    }

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

private:
    // The directory refuses an anonymous or unauthorised read with one of these; a lost or silent controller gives
    // the others.
    static DWORD Failure(int status)
    {
        switch (status)
        {
        case LDAP_OPERATIONS_ERROR:
        case LDAP_INSUFFICIENT_ACCESS:
        case LDAP_STRONG_AUTH_REQUIRED:
        case LDAP_INAPPROPRIATE_AUTH:
        case LDAP_INVALID_CREDENTIALS:
        case LDAP_UNWILLING_TO_PERFORM:
            return ERROR_ACCESS_DENIED;
        case LDAP_NO_SUCH_OBJECT:
            return NERR_UserNotFound;
        default:
            return RPC_S_SERVER_UNAVAILABLE;
        }
    }

    QuietPipe m_quiet;
    LDAP* m_ldap = nullptr;
    LDAPMessage* m_result = nullptr;
    std::unique_ptr<Deadline> m_deadline;
};

// "DC=example,DC=lan" of "example.lan".
std::string NamingContext(const std::string& dnsName)
{
    std::string dn;
    std::stringstream parts(dnsName);
    std::string part;
    while (std::getline(parts, part, '.'))
        if (!part.empty())
            dn += (dn.empty() ? "DC=" : ",DC=") + part;
    return dn;
}

// A value in a search filter: the filter's special characters (and any byte outside printable ASCII) as \hh.
std::string FilterValue(const std::string& value)
{
    static const char hex[] = "0123456789abcdef";
    std::string escaped;
    for (const unsigned char c : value)
        if (c == '*' || c == '(' || c == ')' || c == '\\' || c < 0x20 || c >= 0x7f)
        {
            escaped += '\\';
            escaped += hex[c >> 4];
            escaped += hex[c & 15];
        }
        else
            escaped += static_cast<char>(c);
    return escaped;
}

// AD's 100-ns times since 1601 as seconds since 1970; 0 (never) stays 0.
DWORD Seconds1970(const std::string& value)
{
    const unsigned long long time = std::strtoull(value.c_str(), nullptr, 10);
    constexpr unsigned long long k1970 = 116444736000000000ull;
    return time <= k1970 ? 0 : static_cast<DWORD>((time - k1970) / 10000000ull);
}

// The controller a read on serverName goes to.
bool ServerController(std::u16string_view serverName, Controller& controller)
{
    while (!serverName.empty() && serverName.front() == u'\\')
        serverName.remove_prefix(1);
    controller.name = Lower(Narrow(serverName));
    if (controller.name.empty())
        return false;
    {
        std::lock_guard<std::mutex> hold(g_cacheLock);
        if (const auto found = g_addresses.find(controller.name); found != g_addresses.end())
        {
            controller.address = found->second;
            return true;
        }
    }
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(controller.name.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
        return false;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(found);
    controller.address = text;
    return true;
}

// A responsive controller of the joined domain: the one found last unless rediscover, else the first of the
// domain's SRV records that answers. A rediscovery is asked for because the controller found last failed: it is
// tried after every other one.
DWORD FindController(const Membership& membership, bool rediscover, Controller& controller)
{
    const std::string dnsName = Lower(Narrow(membership.dnsName));
    std::string failed;
    {
        std::lock_guard<std::mutex> hold(g_cacheLock);
        if (const auto found = g_controllers.find(dnsName); found != g_controllers.end())
        {
            if (!rediscover)
            {
                controller = found->second;
                return ERROR_SUCCESS;
            }
            failed = found->second.name;
        }
    }
    std::vector<Controller> controllers = ListControllers(membership, dnsName);
    std::stable_partition(controllers.begin(), controllers.end(),
                          [&failed](const Controller& candidate) { return candidate.name != failed; });
    std::lock_guard<std::mutex> hold(g_cacheLock);
    for (const Controller& candidate : controllers)
        g_addresses[candidate.name] = candidate.address;
    for (const Controller& candidate : controllers)
        if (Answers(candidate))
        {
            g_controllers[dnsName] = candidate;
            controller = candidate;
            return ERROR_SUCCESS;
        }
    g_controllers.erase(dnsName);
    return ERROR_NO_SUCH_DOMAIN;
}

std::u16string Wide(const std::string& text)
{
    return Utf8ToUtf16(text);
}

// A record of NetUserGetInfo in one block: the record, the 21 bytes of logon hours (and one of padding, so that the
// texts are aligned as their callers read them), then the texts with their terminators.
class RecordBlock
{
    static constexpr size_t kHoursSpace = (UNITS_PER_WEEK / 8 + alignof(WCHAR) - 1) / alignof(WCHAR) * alignof(WCHAR);

public:
    explicit RecordBlock(size_t recordSize) : m_recordSize(recordSize) {}
    void Add(const std::u16string& text) { m_texts.push_back(text); }
    BYTE* Build()
    {
        size_t size = m_recordSize + kHoursSpace;
        for (const std::u16string& text : m_texts)
            size += (text.size() + 1) * sizeof(WCHAR);
        m_block = static_cast<BYTE*>(calloc(1, size));
        if (m_block == nullptr)
            return nullptr;
        m_at = reinterpret_cast<WCHAR*>(m_block + m_recordSize + kHoursSpace);
        return m_block;
    }
    BYTE* Hours() const { return m_block + m_recordSize; }
    // The next added text's copy.
    WCHAR* Next()
    {
        const std::u16string& text = m_texts[m_next++];
        WCHAR* start = m_at;
        std::memcpy(m_at, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
        m_at += text.size() + 1;
        return start;
    }

private:
    size_t m_recordSize;
    std::vector<std::u16string> m_texts;
    size_t m_next = 0;
    BYTE* m_block = nullptr;
    WCHAR* m_at = nullptr;
};

DWORD RidOfSidBytes(const std::string& sid)
{
    DWORD rid = 0;
    if (sid.size() >= 12)
        std::memcpy(&rid, sid.data() + sid.size() - sizeof rid, sizeof rid);
    return rid;
}
}

Credential::~Credential()
{
    explicit_bzero(password.data(), password.size());
}

namespace
{
// The membership as last read, with the watch that tells when it must be read again.
struct MembershipState
{
    bool joined = false;
    Membership membership;
};

Membership ReadMembership()
{
    Membership membership;
    membership.flatName = ReadLayerSetting(kDomainKey, u"Name");
    membership.dnsName = ReadLayerSetting(kDomainKey, u"DNS Name");
    membership.sid = SidFromText(ReadLayerSetting(kDomainKey, u"SID"));
    std::stringstream servers(Narrow(ReadLayerSetting(kDomainKey, u"Name Servers")));
    for (std::string server; servers >> server;)
        membership.nameServers.push_back(server);
    membership.certificateAuthorities = Narrow(ReadLayerSetting(kDomainKey, u"Certificate Authorities"));
    const std::string base = Narrow(ReadLayerSetting(kDomainKey, u"ID Base"));
    if (!base.empty())
        membership.idBase = static_cast<uid_t>(std::strtoul(base.c_str(), nullptr, 10));
    return membership;
}

// Every mapping of an id to a SID asks whether the machine is in a domain, so the answer is kept until the key
// changes: a change made by this process is seen at its next call, one made by another process once the registry's
// watch reports it. There is one watch at a time: a watch reports once, so it is made again only after it has
// reported; a write of this process alone re-reads the values under the watch that stands.
class MembershipCache
{
public:
    std::shared_ptr<const MembershipState> Current()
    {
        uint64_t writes;
        uint64_t watch;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            const bool reported = m_watched && WaitForSingleObject(m_changed, 0) != WAIT_TIMEOUT;
            if (m_state && !reported && m_writes == RegistryWriteCount())
                return m_state;
            // The watch stands before the values are read, so that a change after the read is reported.
            if (!m_watched || reported)
            {
                if (m_changed == nullptr)
                    m_changed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
                if (m_changed != nullptr)
                    ResetEvent(m_changed);
                m_watched = m_changed != nullptr && WatchLayerKey(kDomainKey, m_changed);
                ++m_watch;
            }
            writes = RegistryWriteCount();
            watch = m_watch;
        }
        auto state = std::make_shared<MembershipState>();
        state->membership = ReadMembership();
        state->joined = !state->membership.dnsName.empty() && !state->membership.sid.empty();
        std::lock_guard<std::mutex> hold(m_lock);
        // Without a watch nothing is kept; a read that began under an older watch, or before a later write, is not
        // kept over a newer one.
        if (m_watched && (watch > m_stateWatch || (watch == m_stateWatch && writes >= m_writes)))
        {
            m_state = state;
            m_stateWatch = watch;
            m_writes = writes;
        }
        return state;
    }

private:
    std::mutex m_lock;
    std::shared_ptr<const MembershipState> m_state;
    HANDLE m_changed = nullptr;
    bool m_watched = false;
    // Counts the watches made; the kept state's is the one its read began under.
    uint64_t m_watch = 0;
    uint64_t m_stateWatch = 0;
    uint64_t m_writes = 0;
};

std::shared_ptr<const MembershipState> CurrentMembership()
{
    static MembershipCache* const cache = new MembershipCache;
    return cache->Current();
}
}

bool Joined(Membership& membership)
{
    const std::shared_ptr<const MembershipState> state = CurrentMembership();
    membership = state->membership;
    return state->joined;
}

bool IsDomainName(const Membership& membership, std::u16string_view name)
{
    return !name.empty() && ((!membership.flatName.empty() && Utf16CompareNoCase(name, membership.flatName) == 0) ||
                             Utf16CompareNoCase(name, membership.dnsName) == 0);
}

namespace
{
// The part of the membership the id mapping needs: the domain's SID and the start of its ids.
bool IdMapping(SidBytes& domain, uid_t& base)
{
    const std::shared_ptr<const MembershipState> state = CurrentMembership();
    if (state->membership.sid.empty())
        return false;
    domain = state->membership.sid;
    base = state->membership.idBase;
    return true;
}
}

bool SidOfId(DWORD id, SidBytes& sid)
{
    SidBytes domain;
    uid_t base;
    if (!IdMapping(domain, base) || id < base || id - base >= kRidRange)
        return false;
    const BYTE count = *GetSidSubAuthorityCount(SidPtr(domain));
    sid.assign(GetSidLengthRequired(static_cast<UCHAR>(count + 1)), 0);
    std::copy(domain.begin(), domain.end(), sid.begin());
    sid[1] = static_cast<BYTE>(count + 1);
    *GetSidSubAuthority(sid.data(), count) = id - base;
    return true;
}

bool IdOfSid(PSID sid, DWORD& id)
{
    SidBytes domain;
    uid_t base;
    if (!IsValidSid(sid) || !IdMapping(domain, base))
        return false;
    const BYTE count = *GetSidSubAuthorityCount(sid);
    if (count != domain[1] + 1 || GetLengthSid(sid) != domain.size() + 4 ||
        std::memcmp(domain.data() + 2, static_cast<BYTE*>(sid) + 2, domain.size() - 2) != 0)
        return false;
    const DWORD rid = *GetSidSubAuthority(sid, count - 1u);
    if (rid >= kRidRange)
        return false;
    id = base + rid;
    return true;
}

std::shared_ptr<const Credential> CallerCredential()
{
    ObjectRef<Token> token(CallerToken());
    return token ? token->DirectoryCredential() : nullptr;
}

DWORD LogonUser(std::u16string_view user, std::u16string_view password, SidBytes& sid,
                std::shared_ptr<const Credential>& credential)
{
    Membership membership;
    if (!Joined(membership))
        return ERROR_NO_SUCH_DOMAIN;
    if (user.empty())
        return ERROR_LOGON_FAILURE;
    Controller controller;
    if (FindController(membership, false, controller) != ERROR_SUCCESS &&
        FindController(membership, true, controller) != ERROR_SUCCESS)
        return ERROR_NO_LOGON_SERVERS;
    auto made = std::make_shared<Credential>();
    made->principal = Narrow(user) + "@" + Narrow(membership.dnsName);
    made->password = Narrow(password);
    Session session;
    DWORD error = session.Open(membership, controller);
    if (error != ERROR_SUCCESS)
    {
        if (FindController(membership, true, controller) != ERROR_SUCCESS)
            return ERROR_NO_LOGON_SERVERS;
        error = session.Open(membership, controller);
    }
    if (error != ERROR_SUCCESS)
        return ERROR_NO_LOGON_SERVERS;
    if ((error = session.Bind(made.get())) != ERROR_SUCCESS)
        return error == RPC_S_SERVER_UNAVAILABLE ? ERROR_NO_LOGON_SERVERS : error;
    if ((error = session.Search(NamingContext(Narrow(membership.dnsName)), LDAP_SCOPE_SUBTREE,
                                "(&(objectClass=user)(sAMAccountName=" + FilterValue(Narrow(user)) + "))",
                                {"objectSid"})) != ERROR_SUCCESS)
        return error == RPC_S_SERVER_UNAVAILABLE ? ERROR_NO_LOGON_SERVERS : error;
    const std::string found = session.Count() == 1 ? session.Value(session.First(), "objectSid") : std::string();
    if (found.empty() || !IsValidSid(const_cast<char*>(found.data())))
        return ERROR_LOGON_FAILURE;
    sid.assign(found.begin(), found.end());
    credential = made;
    return ERROR_SUCCESS;
}

namespace
{
// An exchange with the controller serverName names about the joined domain's accounts, bound as the caller
// (credential: the caller's, null for an anonymous read): ERROR_NO_SUCH_DOMAIN without a domain, ERROR_BAD_NETPATH
// for a name that cannot be resolved, else the errors of the exchange.
DWORD OpenOnServer(std::u16string_view serverName, Membership& membership, Controller& controller,
                   std::shared_ptr<const Credential>& credential, Session& session)
{
    if (!Joined(membership))
        return ERROR_NO_SUCH_DOMAIN;
    if (!ServerController(serverName, controller))
        return ERROR_BAD_NETPATH;
    credential = CallerCredential();
    const DWORD error = session.Open(membership, controller);
    return error == ERROR_SUCCESS ? session.Bind(credential.get()) : error;
}

struct DisplayEntry
{
    std::u16string name;
    std::u16string comment;
    std::u16string fullName;
    DWORD flags;
    DWORD rid;
};
}

NET_API_STATUS DisplayInformation(std::u16string_view serverName, DWORD level, DWORD index, DWORD& returned,
                                  PVOID* buffer)
{
    if (level != 1 && level != 3)
        return ERROR_INVALID_LEVEL;
    Membership membership;
    Controller controller;
    std::shared_ptr<const Credential> credential;
    Session session;
    if (const DWORD error = OpenOnServer(serverName, membership, controller, credential, session);
        error != ERROR_SUCCESS)
        return error;
    const std::string domain(membership.sid.begin(), membership.sid.end());
    std::vector<DisplayEntry> entries;
    size_t found = 0;
    if (const DWORD error = session.SearchAll(
            NamingContext(Narrow(membership.dnsName)),
            level == 1 ? "(&(objectCategory=person)(objectClass=user))" : "(objectClass=group)",
            {"sAMAccountName", "description", "displayName", "userAccountControl", "objectSid"},
            [&](LDAPMessage* entry) {
                ++found;
                const std::string sid = session.Value(entry, "objectSid");
                if (sid.size() != domain.size() + 4 || sid[1] != domain[1] + 1 ||
                    sid.compare(2, domain.size() - 2, domain, 2, domain.size() - 2) != 0)
                    return;
                entries.push_back(
                    {Wide(session.Value(entry, "sAMAccountName")), Wide(session.Value(entry, "description")),
                     level == 1 ? Wide(session.Value(entry, "displayName")) : std::u16string(),
                     static_cast<DWORD>(std::strtoul(session.Value(entry, "userAccountControl").c_str(), nullptr, 10)),
                     RidOfSidBytes(sid)});
            });
        error != ERROR_SUCCESS)
        return error;
    // AD answers an anonymous search with no entries where it refuses to show them.
    if (found == 0 && !credential)
        return ERROR_ACCESS_DENIED;
    std::sort(entries.begin(), entries.end(),
              [](const DisplayEntry& a, const DisplayEntry& b) { return Utf16CompareNoCase(a.name, b.name) < 0; });
    entries.erase(entries.begin(), entries.begin() + std::min<size_t>(index, entries.size()));

    const size_t recordSize = level == 1 ? sizeof(NET_DISPLAY_USER) : sizeof(NET_DISPLAY_GROUP);
    size_t size = entries.size() * recordSize;
    for (const DisplayEntry& entry : entries)
        size += (entry.name.size() + entry.comment.size() + entry.fullName.size() + 3) * sizeof(WCHAR);
    auto* block = static_cast<BYTE*>(calloc(1, size + 1));
    if (block == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    auto* at = reinterpret_cast<WCHAR*>(block + entries.size() * recordSize);
    auto place = [&at](const std::u16string& text) {
        WCHAR* start = at;
        std::memcpy(at, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
        at += text.size() + 1;
        return start;
    };
    for (size_t i = 0; i < entries.size(); ++i)
    {
        const DWORD next = index + static_cast<DWORD>(i) + 1;
        if (level == 1)
        {
            auto& record = reinterpret_cast<NET_DISPLAY_USER*>(block)[i];
            record = {place(entries[i].name), place(entries[i].comment), entries[i].flags,
                      place(entries[i].fullName), entries[i].rid, next};
        }
        else
        {
            auto& record = reinterpret_cast<NET_DISPLAY_GROUP*>(block)[i];
            record = {place(entries[i].name), place(entries[i].comment), entries[i].rid, 0, next};
        }
    }
    returned = static_cast<DWORD>(entries.size());
    *buffer = block;
    return NERR_Success;
}

NET_API_STATUS UserInfo(std::u16string_view serverName, std::u16string_view userName, DWORD level, LPBYTE* buffer)
{
    Membership membership;
    Controller controller;
    std::shared_ptr<const Credential> credential;
    Session session;
    DWORD error = OpenOnServer(serverName, membership, controller, credential, session);
    if (error == ERROR_SUCCESS)
        error = session.Search(
            NamingContext(Narrow(membership.dnsName)), LDAP_SCOPE_SUBTREE,
            "(&(objectClass=user)(sAMAccountName=" + FilterValue(Narrow(userName)) + "))",
            {"sAMAccountName", "displayName", "cn", "description", "userAccountControl",
             "msDS-User-Account-Control-Computed", "accountExpires", "logonHours", "userWorkstations", "profilePath",
             "homeDirectory", "homeDrive", "scriptPath", "primaryGroupID", "objectSid", "logonCount", "badPwdCount",
             "lastLogon"});
    if (error != ERROR_SUCCESS)
        return error;
    // AD answers an anonymous search with no entries where it refuses to show them.
    if (session.Count() == 0)
        return credential ? NERR_UserNotFound : ERROR_ACCESS_DENIED;
    LDAPMessage* entry = session.First();
    const std::string sid = session.Value(entry, "objectSid");
    if (sid.empty())
        return ERROR_ACCESS_DENIED;
    const DWORD control = static_cast<DWORD>(std::strtoul(session.Value(entry, "userAccountControl").c_str(), nullptr, 10));
    const DWORD computed =
        static_cast<DWORD>(std::strtoul(session.Value(entry, "msDS-User-Account-Control-Computed").c_str(), nullptr, 10));
    std::string fullName = session.Value(entry, "displayName");
    if (fullName.empty())
        fullName = session.Value(entry, "cn");
    const std::string expires = session.Value(entry, "accountExpires");
    const std::string hours = session.Value(entry, "logonHours");

    RecordBlock block(level == 3 ? sizeof(USER_INFO_3) : sizeof(USER_INFO_1));
    for (const char* attribute : {"sAMAccountName", "homeDirectory", "description", "scriptPath"})
        block.Add(Wide(session.Value(entry, attribute)));
    if (level == 3)
    {
        block.Add(Wide(fullName));
        for (const char* attribute : {"userWorkstations", "profilePath", "homeDrive"})
            block.Add(Wide(session.Value(entry, attribute)));
        block.Add(u"\\\\" + Wide(controller.name));
        block.Add(u"");
    }
    BYTE* made = block.Build();
    if (made == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    // UF_ flags are userAccountControl's bits; a lockout is computed by the controller.
    const DWORD flags = control | (computed & UF_LOCKOUT);
    if (level == 1)
    {
        auto* record = reinterpret_cast<USER_INFO_1*>(made);
        record->usri1_name = block.Next();
        record->usri1_home_dir = block.Next();
        record->usri1_comment = block.Next();
        record->usri1_script_path = block.Next();
        record->usri1_password = record->usri1_home_dir + std::char_traits<char16_t>::length(record->usri1_home_dir);
        record->usri1_priv = USER_PRIV_USER;
        record->usri1_flags = flags;
        *buffer = made;
        return NERR_Success;
    }
    auto* record = reinterpret_cast<USER_INFO_3*>(made);
    record->usri3_name = block.Next();
    record->usri3_home_dir = block.Next();
    record->usri3_comment = block.Next();
    record->usri3_script_path = block.Next();
    record->usri3_full_name = block.Next();
    record->usri3_workstations = block.Next();
    record->usri3_profile = block.Next();
    record->usri3_home_dir_drive = block.Next();
    record->usri3_logon_server = block.Next();
    record->usri3_password = record->usri3_usr_comment = record->usri3_parms = block.Next();
    record->usri3_priv = USER_PRIV_USER;
    record->usri3_flags = flags;
    // Never expires: 0 or the largest time.
    const unsigned long long expiry = std::strtoull(expires.c_str(), nullptr, 10);
    record->usri3_acct_expires = expiry == 0 || expiry >= 0x7FFFFFFFFFFFFFFFull ? TIMEQ_FOREVER : Seconds1970(expires);
    record->usri3_max_storage = 0xFFFFFFFF;
    record->usri3_units_per_week = UNITS_PER_WEEK;
    // An account without a logonHours map may log on at every hour.
    record->usri3_logon_hours = block.Hours();
    if (hours.size() == UNITS_PER_WEEK / 8)
        std::memcpy(block.Hours(), hours.data(), hours.size());
    else
        std::memset(block.Hours(), 0xFF, UNITS_PER_WEEK / 8);
    record->usri3_num_logons = static_cast<DWORD>(std::strtoul(session.Value(entry, "logonCount").c_str(), nullptr, 10));
    record->usri3_bad_pw_count = static_cast<DWORD>(std::strtoul(session.Value(entry, "badPwdCount").c_str(), nullptr, 10));
    record->usri3_last_logon = Seconds1970(session.Value(entry, "lastLogon"));
    record->usri3_user_id = RidOfSidBytes(sid);
    record->usri3_primary_group_id =
        static_cast<DWORD>(std::strtoul(session.Value(entry, "primaryGroupID").c_str(), nullptr, 10));
    *buffer = made;
    return NERR_Success;
}

DWORD TokenGroups(PSID userSid, std::vector<SidBytes>& groups)
{
    Membership membership;
    if (!Joined(membership))
        return ERROR_NO_SUCH_DOMAIN;
    Controller controller;
    if (FindController(membership, false, controller) != ERROR_SUCCESS)
        return ERROR_NO_LOGON_SERVERS;
    const std::shared_ptr<const Credential> credential = CallerCredential();
    Session session;
    DWORD error = session.Open(membership, controller);
    if (error == ERROR_SUCCESS)
        error = session.Bind(credential.get());
    const std::string sid(static_cast<const char*>(userSid), GetLengthSid(userSid));
    if (error == ERROR_SUCCESS)
        error = session.Search(NamingContext(Narrow(membership.dnsName)), LDAP_SCOPE_SUBTREE,
                               "(objectSid=" + FilterValue(sid) + ")", {"objectSid"});
    if (error != ERROR_SUCCESS)
        return error;
    if (session.Count() == 0)
        return credential ? ERROR_NONE_MAPPED : ERROR_ACCESS_DENIED;
    // tokenGroups is computed, and only for a search of the entry itself.
    const std::string dn = session.Dn(session.First());
    if ((error = session.Search(dn, LDAP_SCOPE_BASE, "(objectClass=*)", {"tokenGroups"})) != ERROR_SUCCESS)
        return error;
    if (session.Count() == 0)
        return ERROR_ACCESS_DENIED;
    groups.clear();
    for (const std::string& group : session.Values(session.First(), "tokenGroups"))
        if (group.size() >= 8 && IsValidSid(const_cast<char*>(group.data())) &&
            GetLengthSid(const_cast<char*>(group.data())) == group.size())
            groups.emplace_back(group.begin(), group.end());
    return ERROR_SUCCESS;
}

// DsGetDcNameW's part: a controller of the joined domain named flat or by DNS.
DWORD LocateController(std::u16string_view domainName, ULONG flags, PDOMAIN_CONTROLLER_INFOW* info)
{
    Membership membership;
    if (!Joined(membership) || (!domainName.empty() && !IsDomainName(membership, domainName)))
        return ERROR_NO_SUCH_DOMAIN;
    Controller controller;
    if (const DWORD error = FindController(membership, (flags & DS_FORCE_REDISCOVERY) != 0, controller);
        error != ERROR_SUCCESS)
        return error;
    const std::u16string name = u"\\\\" + Wide(controller.name);
    const std::u16string address = u"\\\\" + Wide(controller.address);
    const std::u16string dnsName = Wide(Lower(Narrow(membership.dnsName)));
    const size_t texts = (name.size() + address.size() + 2 * dnsName.size() + 4) * sizeof(WCHAR);
    auto* block = static_cast<BYTE*>(calloc(1, sizeof(DOMAIN_CONTROLLER_INFOW) + texts));
    if (block == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    auto* answer = reinterpret_cast<DOMAIN_CONTROLLER_INFOW*>(block);
    auto* at = reinterpret_cast<WCHAR*>(block + sizeof(DOMAIN_CONTROLLER_INFOW));
    auto place = [&at](const std::u16string& text) {
        WCHAR* start = at;
        std::memcpy(at, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
        at += text.size() + 1;
        return start;
    };
    answer->DomainControllerName = place(name);
    answer->DomainControllerAddress = place(address);
    answer->DomainControllerAddressType = DS_INET_ADDRESS;
    answer->DomainName = place(dnsName);
    answer->DnsForestName = place(dnsName);
    answer->Flags = DS_DS_FLAG | DS_LDAP_FLAG | DS_DNS_CONTROLLER_FLAG | DS_DNS_DOMAIN_FLAG | DS_DNS_FOREST_FLAG;
    *info = answer;
    return ERROR_SUCCESS;
}
}

using namespace Platform;

DWORD DsGetDcNameW(LPCWSTR, LPCWSTR domainName, GUID*, LPCWSTR, ULONG flags, PDOMAIN_CONTROLLER_INFOW* info)
{
    if (info == nullptr)
        return ERROR_INVALID_PARAMETER;
    *info = nullptr;
    return Directory::LocateController(domainName != nullptr ? domainName : u"", flags, info);
}

NET_API_STATUS NetGetDCName(LPCWSTR, LPCWSTR domainName, LPBYTE* buffer)
{
    if (buffer == nullptr)
        return ERROR_INVALID_PARAMETER;
    *buffer = nullptr;
    PDOMAIN_CONTROLLER_INFOW info = nullptr;
    if (const DWORD error = Directory::LocateController(domainName != nullptr ? domainName : u"", 0, &info);
        error != ERROR_SUCCESS)
        return error;
    const std::u16string name = info->DomainControllerName;
    NetApiBufferFree(info);
    auto* copy = static_cast<WCHAR*>(calloc(name.size() + 1, sizeof(WCHAR)));
    if (copy == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    std::memcpy(copy, name.c_str(), name.size() * sizeof(WCHAR));
    *buffer = reinterpret_cast<LPBYTE>(copy);
    return NERR_Success;
}
