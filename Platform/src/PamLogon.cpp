#include "PamLogon.h"

#include "Accounts.h"
#include "Token.h"
#include "Win32/Errors.h"
#include "Win32/Logon.h"
#include "Win32/Text.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <crypt.h>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <link.h>
#include <memory>
#include <security/pam_appl.h>
#include <thread>
#include <unordered_set>
#include <utility>

namespace Platform
{
namespace
{
constexpr const char* kService = "dravik";

// What the conversation answers, prompt after prompt: the password while PAM authenticates; the old one and then
// the new one (for every further prompt) while it changes it. A message PAM shows is noted, so that a refusal
// can be told apart.
struct Conversation
{
    std::vector<const WipedText*> answers;
    size_t next = 0;
    bool refused = false;

    const WipedText* Answer()
    {
        if (answers.empty())
            return nullptr;
        return answers[std::min(next++, answers.size() - 1)];
    }
};

int Converse(int count, const pam_message** messages, pam_response** responses, void* data)
{
    // A logon's handle keeps a conversation without data once its caller has gone: it answers no prompt.
    auto* conversation = static_cast<Conversation*>(data);
    auto* replies = static_cast<pam_response*>(calloc(static_cast<size_t>(count), sizeof(pam_response)));
    if (replies == nullptr)
        return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i)
    {
        switch (messages[i]->msg_style)
        {
        case PAM_PROMPT_ECHO_OFF:
        case PAM_PROMPT_ECHO_ON:
        {
            // Only passwords are asked for here; a module that wants anything else is not given the password.
            const WipedText* answer = conversation != nullptr && messages[i]->msg_style == PAM_PROMPT_ECHO_OFF
                                          ? conversation->Answer()
                                          : nullptr;
            if (answer == nullptr)
            {
                for (int j = 0; j < i; ++j)
                    if (replies[j].resp != nullptr)
                    {
                        explicit_bzero(replies[j].resp, strlen(replies[j].resp));
                        free(replies[j].resp);
                    }
                free(replies);
                return PAM_CONV_ERR;
            }
            replies[i].resp = strdup(answer->c_str());
            break;
        }
        case PAM_ERROR_MSG:
            if (conversation != nullptr)
                conversation->refused = true;
            break;
        default:
            break;
        }
    }
    *responses = replies;
    return PAM_SUCCESS;
}

// The scope that takes the delays of this thread's failed calls, if one lives (see LogonFailureDelay).
thread_local LogonFailureDelay* t_failureDelay = nullptr;

// PAM's PAM_FAIL_DELAY function, called at the end of each call with the delay its modules asked for: a thread
// that takes the delays has it noted; any other sleeps it, as PAM would.
void HandleFailureDelay(int status, unsigned microseconds, void*)
{
    if (status == PAM_SUCCESS || microseconds == 0)
        return;
    if (t_failureDelay != nullptr)
        t_failureDelay->Note(microseconds);
    else
        std::this_thread::sleep_for(std::chrono::microseconds(microseconds));
}

// The entry points by which PAM calls a module: an object that defines one of them is a module.
constexpr const char* kModuleEntries[] = {"pam_sm_authenticate", "pam_sm_setcred",       "pam_sm_acct_mgmt",
                                          "pam_sm_open_session", "pam_sm_close_session", "pam_sm_chauthtok"};

bool DefinesModuleEntry(void* object, const char* name)
{
    for (const char* entry : kModuleEntries)
    {
        // A handle's look-up also searches the object's own libraries: the entry must lie in the object itself.
        Dl_info where {};
        if (void* address = dlsym(object, entry);
            address != nullptr && dladdr(address, &where) != 0 && where.dli_fname != nullptr &&
            strcmp(where.dli_fname, name) == 0)
            return true;
    }
    return false;
}

int CollectObjectName(dl_phdr_info* info, size_t, void* data)
{
    if (info->dlpi_name != nullptr && info->dlpi_name[0] == '/')
        static_cast<std::vector<std::string>*>(data)->emplace_back(info->dlpi_name);
    return 0;
}

// How many objects the process has loaded in all, by the loader's own count.
unsigned long long LoadCount()
{
    unsigned long long adds = 0;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            *static_cast<unsigned long long*>(data) = info->dlpi_adds;
            return 1;
        },
        &adds);
    return adds;
}

// PAM loads the service's modules (and their libraries) at the start of every transaction and unloads them at its
// end. Each load maps, relocates and write-protects them and each unload unmaps them again; in a process of many
// threads every such change of the address space also interrupts each processor that its threads ran on, and
// logons at a time contend for it. So the modules stay: once a transaction has loaded a module it is marked never
// to be unloaded, and later transactions only count references to it. Other libraries are left as they are.
void KeepModulesLoaded()
{
    static std::mutex lock;
    static std::unordered_set<std::string> examined;
    // Once the modules stay, a transaction loads nothing new, and the objects need no second look.
    static std::atomic<unsigned long long> examinedAtCount {0};
    const unsigned long long count = LoadCount();
    if (count == examinedAtCount.load())
        return;
    std::vector<std::string> names;
    dl_iterate_phdr(CollectObjectName, &names);
    std::lock_guard<std::mutex> guard(lock);
    for (const std::string& name : names)
    {
        if (examined.count(name) != 0)
            continue;
        // Gone since the list was taken (another transaction's module at its end): looked at when next loaded.
        void* object = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
        if (object == nullptr)
            continue;
        if (DefinesModuleEntry(object, name.c_str()))
            if (void* kept = dlopen(name.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE); kept != nullptr)
                dlclose(kept);
        dlclose(object);
        examined.insert(name);
    }
    examinedAtCount.store(count);
}

// A started PAM transaction for an account, ended when the holder lets go of it unless released.
class Transaction
{
public:
    Transaction(const std::string& account, Conversation& conversation)
    {
        const pam_conv conv {Converse, &conversation};
        const char* folder = getenv("DRAVIK_PAM_CONFDIR");
        m_status = pam_start_confdir(kService, account.c_str(), &conv, folder != nullptr && *folder ? folder : nullptr,
                                     &m_pam);
        if (m_status != PAM_SUCCESS)
            return;
        pam_set_item(m_pam, PAM_TTY, "ssh");
        pam_set_item(m_pam, PAM_FAIL_DELAY, reinterpret_cast<const void*>(&HandleFailureDelay));
        KeepModulesLoaded();
    }
    ~Transaction()
    {
        if (m_pam != nullptr)
            pam_end(m_pam, m_status);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    bool Started() const { return m_status == PAM_SUCCESS; }
    pam_handle_t* Handle() const { return m_pam; }
    int Status(int status) { return m_status = status; }
    pam_handle_t* Release()
    {
        pam_handle_t* pam = m_pam;
        m_pam = nullptr;
        return pam;
    }

private:
    pam_handle_t* m_pam = nullptr;
    int m_status = PAM_SYSTEM_ERR;
};

// Why pam_open_session failed, from its status and the errno it left: a module that refused the session denies
// access; a shortage of memory or descriptors is named as such, since it passes and the next load may succeed;
// any other failure is the module's own, which it has logged.
DWORD SessionFailure(int status, int error)
{
    if (status == PAM_PERM_DENIED)
        return ERROR_ACCESS_DENIED;
    if (status == PAM_BUF_ERR || error == ENOMEM)
        return ERROR_NOT_ENOUGH_MEMORY;
    if (error == EMFILE || error == ENFILE)
        return ERROR_TOO_MANY_OPEN_FILES;
    return ERROR_FUNCTION_FAILED;
}

// pam_unix computes a wrong password's hash twice (the Linux-PAM this system builds on).
constexpr int kHashesPerRefusal = 2;

// Spends on a password what pam_unix's verifying it against a hash of the machine's method costs. A refused password
// for a name with no hash to verify (no such account, a locked one, one without a password) would otherwise be
// answered sooner than a wrong password for an account that has one, and the time would tell the two apart.
void SpendHashVerification(const WipedText& password)
{
    // Without an account that has a hash, the library's preferred method stands in for the machine's.
    static const std::string setting = [] {
        if (!Accounts::CommonHashSetting().empty())
            return Accounts::CommonHashSetting();
        char buffer[CRYPT_GENSALT_OUTPUT_SIZE];
        const char* made = crypt_gensalt_rn(nullptr, 0, nullptr, 0, buffer, sizeof buffer);
        return std::string(made != nullptr ? made : "");
    }();
    if (setting.empty())
        return;
    auto data = std::make_unique<crypt_data>();
    for (int i = 0; i < kHashesPerRefusal; ++i)
        crypt_r(password.c_str(), setting.c_str(), data.get());
    explicit_bzero(data.get(), sizeof(crypt_data));
}

// pam_authenticate with the password, costing what a wrong password costs for an account with a hash.
int Authenticate(Transaction& pam, const std::string& name, const WipedText& password)
{
    const int status = pam.Status(pam_authenticate(pam.Handle(), PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK));
    if (status != PAM_SUCCESS && !Accounts::ReadShadow(name).hashed)
        SpendHashVerification(password);
    return status;
}

DWORD AccountError(int status, const Accounts::ShadowState& shadow)
{
    switch (status)
    {
    case PAM_SUCCESS:
        return ERROR_SUCCESS;
    case PAM_NEW_AUTHTOK_REQD:
        return shadow.changeForced ? ERROR_PASSWORD_MUST_CHANGE : ERROR_PASSWORD_EXPIRED;
    case PAM_AUTHTOK_EXPIRED:
        return ERROR_PASSWORD_EXPIRED;
    case PAM_ACCT_EXPIRED:
        return ERROR_ACCOUNT_EXPIRED;
    case PAM_USER_UNKNOWN:
        return ERROR_LOGON_FAILURE;
    default:
        return ERROR_ACCOUNT_RESTRICTION;
    }
}
}

LogonFailureDelay::LogonFailureDelay() : m_outer(std::exchange(t_failureDelay, this))
{
}

LogonFailureDelay::~LogonFailureDelay()
{
    t_failureDelay = m_outer;
}

void LogonFailureDelay::Note(unsigned microseconds)
{
    m_microseconds = std::max(m_microseconds, microseconds);
}

DWORD LogonFailureDelay::Take()
{
    return (std::exchange(m_microseconds, 0u) + 999) / 1000;
}

WipedText::WipedText(std::u16string_view text) : m_text(Utf16ToUtf8(text))
{
}

WipedText::~WipedText()
{
    explicit_bzero(m_text.data(), m_text.size());
}

PamLogon::PamLogon(Accounts::PasswdEntry entry, pam_handle* pam) : m_entry(std::move(entry)), m_pam(pam)
{
}

PamLogon::~PamLogon()
{
    ProcessFileIdentity asProcess;
    if (m_sessionOpen)
        pam_close_session(m_pam, 0);
    pam_setcred(m_pam, PAM_DELETE_CRED);
    pam_end(m_pam, PAM_SUCCESS);
    if (m_ended)
        m_ended();
}

DWORD PamLogon::Start(const std::string& account, const WipedText* password, std::shared_ptr<PamLogon>& logon)
{
    ProcessFileIdentity asProcess;
    Accounts::PasswdEntry entry;
    if (account.empty() || !Accounts::FindPasswd(account, entry))
        return password != nullptr ? Refuse(account, *password) : ERROR_LOGON_FAILURE;
    const Accounts::ShadowState shadow = Accounts::ReadShadow(account);
    if (shadow.disabled)
    {
        // Refused after the conversation any other account gets, so the answer comes no sooner than a wrong
        // password's and does not tell that the account is locked.
        if (password != nullptr)
            Refuse(account, *password);
        return ERROR_ACCOUNT_DISABLED;
    }
    // A logon without a password answers no prompt.
    Conversation conversation;
    if (password != nullptr)
        conversation.answers.push_back(password);
    Transaction pam(account, conversation);
    if (!pam.Started())
        return ERROR_LOGON_FAILURE;
    if (password != nullptr && Authenticate(pam, account, *password) != PAM_SUCCESS)
        return ERROR_LOGON_FAILURE;
    const int accountStatus = pam.Status(pam_acct_mgmt(pam.Handle(), PAM_SILENT));
    if (const DWORD error = AccountError(accountStatus, shadow);
        error != ERROR_SUCCESS && !(password == nullptr && accountStatus == PAM_NEW_AUTHTOK_REQD))
        return error;
    if (pam.Status(pam_setcred(pam.Handle(), PAM_ESTABLISH_CRED | PAM_SILENT)) != PAM_SUCCESS)
        return ERROR_LOGON_FAILURE;
    // From here on the logon answers no prompt: its password is the caller's and goes with this call.
    const pam_conv quiet {Converse, nullptr};
    pam_set_item(pam.Handle(), PAM_CONV, &quiet);
    logon.reset(new PamLogon(std::move(entry), pam.Release()));
    return ERROR_SUCCESS;
}

DWORD PamLogon::Refuse(const std::string& name, const WipedText& password)
{
    ProcessFileIdentity asProcess;
    Conversation conversation;
    conversation.answers.push_back(&password);
    Transaction pam(name, conversation);
    if (pam.Started())
        Authenticate(pam, name, password);
    else
        SpendHashVerification(password);
    return ERROR_LOGON_FAILURE;
}

DWORD PamLogon::ChangePassword(const std::string& account, const WipedText& oldPassword, const WipedText& newPassword)
{
    ProcessFileIdentity asProcess;
    Accounts::PasswdEntry entry;
    if (account.empty() || !Accounts::FindPasswd(account, entry))
        return NERR_UserNotFound;
    Conversation conversation;
    conversation.answers.push_back(&oldPassword);
    Transaction pam(account, conversation);
    if (!pam.Started())
        return ERROR_LOGON_FAILURE;
    // A password that must change still proves who is asking; only the account checks are left out.
    if (pam.Status(pam_authenticate(pam.Handle(), PAM_SILENT | PAM_DISALLOW_NULL_AUTHTOK)) != PAM_SUCCESS)
        return ERROR_INVALID_PASSWORD;
    // PAM_CHANGE_EXPIRED_AUTHTOK keeps the modules from treating the root service as an administrator who may
    // set any password: they ask for the current password again and apply the account's password rules.
    conversation.answers = {&oldPassword, &newPassword};
    conversation.next = 0;
    const int status = pam.Status(pam_chauthtok(pam.Handle(), PAM_SILENT | PAM_CHANGE_EXPIRED_AUTHTOK));
    if (status == PAM_SUCCESS)
        return ERROR_SUCCESS;
    return status == PAM_AUTHTOK_ERR || conversation.refused ? NERR_PasswordTooShort : ERROR_ACCESS_DENIED;
}

DWORD PamLogon::OpenSession()
{
    ProcessFileIdentity asProcess;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_sessionOpen)
        return ERROR_SUCCESS;
    errno = 0;
    const int status = pam_open_session(m_pam, PAM_SILENT);
    const int error = errno;
    if (status != PAM_SUCCESS)
        return SessionFailure(status, error);
    m_sessionOpen = true;
    return ERROR_SUCCESS;
}

void PamLogon::CloseSession()
{
    ProcessFileIdentity asProcess;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_sessionOpen)
        pam_close_session(m_pam, PAM_SILENT);
    m_sessionOpen = false;
}

std::vector<std::string> PamLogon::Environment()
{
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<std::string> variables;
    char** list = pam_getenvlist(m_pam);
    if (list == nullptr)
        return variables;
    for (char** entry = list; *entry != nullptr; ++entry)
    {
        variables.emplace_back(*entry);
        free(*entry);
    }
    free(list);
    return variables;
}
}
