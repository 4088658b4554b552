// Profiles as PAM sessions shared per account, environment blocks, the known folders of an account, and the
// network drives this platform does not have.

#include "Accounts.h"
#include "KernelObject.h"
#include "PamLogon.h"
#include "Token.h"

#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Paths.h"
#include "Win32/Text.h"
#include "Win32/UserProfile.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// Ties profile loads to PAM sessions, builds environment blocks, resolves an account's folders and
// answers the network-drive calls with empty or failing results. The profile, environment and
// folder calls first turn a token into a uid and, if it has one, its PAM logon; the latter two
// then look up the account entry from these. Loaded profiles share a locked table keyed by uid:
// the first load opens the session, and destroying the last LoadedProfile closes it. The network
// calls keep no state beyond an empty object behind each enumeration handle.
extern char** environ;

using namespace Platform;

namespace
{
BOOL Fail(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

// The open PAM session of each account with a loaded profile, and how many loads share it.
struct AccountSession
{
    // The logon whose OpenSession succeeded. It is held here because CloseSession must be called
    // on that same logon, even when later loads came with a different one.
    std::shared_ptr<PamLogon> logon;
    size_t loads = 0;
};

struct AccountSessions
{
    std::mutex lock;
    std::map<uid_t, AccountSession> byUid;
};

AccountSessions& Sessions()
{
    // Never deleted, so a LoadedProfile destroyed during process exit still finds the table and
    // its lock.
    static auto* sessions = new AccountSessions;
    return *sessions;
}

// One load of a profile; the account's session closes when its last load goes.
class LoadedProfile : public KernelObject
{
public:
    explicit LoadedProfile(uid_t uid) : m_uid(uid) {}

protected:
    ~LoadedProfile() override
    {
        // Declared outside the locked block so that the session is closed after the lock is
        // released, and other accounts' loads don't wait for it.
        std::shared_ptr<PamLogon> closing;
        {
            AccountSessions& sessions = Sessions();
            std::lock_guard<std::mutex> guard(sessions.lock);
            auto it = sessions.byUid.find(m_uid);
            // Each object takes away the one load it was counted for: with two loads the first
            // destructor leaves 1 and returns, the second reaches 0 and goes on to close the
            // session.
            if (it == sessions.byUid.end() || --it->second.loads != 0)
                return;
            closing = std::move(it->second.logon);
            sessions.byUid.erase(it);
        }
        closing->CloseSession();
    }

private:
    const uid_t m_uid;
};

// The account of a token, or of the calling process for a null token.
bool TokenAccount(HANDLE token, uid_t& uid, std::shared_ptr<PamLogon>* logon)
{
    // The effective uid is used, and logon keeps the caller's value, which is an empty pointer for
    // the callers here.
    if (token == nullptr)
    {
        uid = geteuid();
        return true;
    }
    ObjectRef<Token> object(KernelObject::FromHandleAs<Token>(token));
    // No error is set here; callers pass on the last error as it stands.
    if (!object)
        return false;
    uid = object->Uid();
    if (logon != nullptr)
        *logon = object->Logon();
    return true;
}

// The account's entry: for a token of a logon the one the logon found, which stands for the logon's life; else
// the database's.
bool AccountEntry(uid_t uid, const std::shared_ptr<PamLogon>& logon, Accounts::PasswdEntry& entry)
{
    // The logon's entry is used only if it is for the same uid as the token; otherwise the account
    // database decides.
    if (logon && logon->Uid() == uid)
    {
        entry = logon->Entry();
        return true;
    }
    return Accounts::FindPasswd(uid, entry);
}

// Sets a variable of the list, replacing one of the same name.
void Put(std::vector<std::string>& variables, const std::string& entry)
{
    // Entries without a name or without '=' are dropped.
    const size_t equals = entry.find('=');
    if (equals == 0 || equals == std::string::npos)
        return;
    // The comparison takes in the '=', so names match whole: for "HOME=/a" the first 5 characters
    // are compared, and "HOMEDIR=/b" is left alone.
    for (std::string& existing : variables)
        if (existing.compare(0, equals + 1, entry, 0, equals + 1) == 0)
        {
            existing = entry;
            return;
        }
    variables.push_back(entry);
}

// An XDG user folder ("XDG_DOCUMENTS_DIR") of a home folder, when user-dirs.dirs names an existing one.
std::string UserFolder(const std::string& home, const char* key)
{
    std::ifstream file(home + "/.config/user-dirs.dirs");
    const std::string prefix = std::string(key) + "=\"";
    for (std::string line; std::getline(file, line);)
    {
        // The length test makes sure the closing quote is not the prefix's own opening one: a line
        // that is just XDG_MUSIC_DIR=" has the prefix's 15 characters and is skipped.
        if (line.compare(0, prefix.size(), prefix) != 0 || line.size() < prefix.size() + 1 || line.back() != '"')
            continue;
        std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        // substr(5) keeps the slash: "$HOME/Music" under /home/a becomes /home/a/Music. Other
        // values must be absolute paths.
        if (value.compare(0, 6, "$HOME/") == 0)
            value = home + value.substr(5);
        else if (value.empty() || value[0] != '/')
            return {};
        struct stat info {};
        // The first well-formed line for the key decides. If its folder does not exist the result
        // is empty, and SHGetFolderPathW falls back to the home folder.
        return stat(value.c_str(), &info) == 0 && S_ISDIR(info.st_mode) ? value : std::string();
    }
    return {};
}

// Has no members; its type alone lets the calls below tell an enumeration handle from other
// handles.
class NetworkEnumeration : public KernelObject
{
};
}

BOOL LoadUserProfileW(HANDLE token, LPPROFILEINFOW profileInfo)
{
    if (profileInfo == nullptr || profileInfo->dwSize != sizeof(PROFILEINFOW))
        return Fail(ERROR_INVALID_PARAMETER);
    uid_t uid;
    std::shared_ptr<PamLogon> logon;
    if (!TokenAccount(token, uid, &logon) || token == nullptr)
        return FALSE;
    if (!logon)
        return Fail(ERROR_NO_SUCH_LOGON_SESSION);
    AccountSessions& sessions = Sessions();
    // Held while the session opens, so two first loads of one account cannot both open one.
    std::lock_guard<std::mutex> guard(sessions.lock);
    AccountSession& session = sessions.byUid[uid];
    // operator[] has just made an entry with no loads if the account had none. When opening fails
    // the entry is erased again, so entries left in the table always have an open session.
    if (session.loads == 0)
    {
        if (const DWORD error = logon->OpenSession(); error != ERROR_SUCCESS)
        {
            sessions.byUid.erase(uid);
            return Fail(error);
        }
        session.logon = logon;
    }
    // Counted before the object exists, because its destructor takes the count down.
    ++session.loads;
    profileInfo->hProfile = KernelObject::MakeHandle(new LoadedProfile(uid));
    return TRUE;
}

BOOL UnloadUserProfile(HANDLE, HANDLE profile)
{
    // Refuses handles of other types before closing. The session itself is dealt with in the
    // destructor of LoadedProfile, once no reference to the object is left.
    ObjectRef<LoadedProfile> object(KernelObject::FromHandleAs<LoadedProfile>(profile));
    if (!object)
        return FALSE;
    return CloseHandle(profile);
}

BOOL CreateEnvironmentBlock(LPVOID* environment, HANDLE token, BOOL inherit)
{
    if (environment == nullptr)
        return Fail(ERROR_INVALID_PARAMETER);
    uid_t uid;
    std::shared_ptr<PamLogon> logon;
    if (!TokenAccount(token, uid, &logon))
        return FALSE;
    Accounts::PasswdEntry account;
    if (!AccountEntry(uid, logon, account))
        return Fail(ERROR_NO_SUCH_USER);
    // Order matters, since a later Put replaces an earlier value: inherited variables come first,
    // then the defaults, then those of the PAM logon, and the account's own last. PAM can
    // therefore replace PATH but not HOME, USER, LOGNAME or SHELL.
    std::vector<std::string> variables;
    if (inherit)
        for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
            Put(variables, *entry);
    Put(variables, uid == 0 ? "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                            : "PATH=/usr/local/bin:/usr/bin:/bin");
    Put(variables, "SystemDrive=Z:");
    if (logon)
        for (const std::string& entry : logon->Environment())
            Put(variables, entry);
    Put(variables, "HOME=" + account.home);
    Put(variables, "USER=" + account.name);
    Put(variables, "LOGNAME=" + account.name);
    Put(variables, "SHELL=" + account.shell);
    // Each entry ends in a null and one more null ends the block: "A=1" and "B=2" take 4 + 4 + 1 =
    // 9 characters, 18 bytes.
    std::u16string block;
    for (const std::string& entry : variables)
    {
        block += Utf8ToUtf16(entry);
        block += u'\0';
    }
    block += u'\0';
    // Allocated with malloc because DestroyEnvironmentBlock releases the block with free, which
    // also accepts null.
    auto* copy = static_cast<WCHAR*>(malloc(block.size() * sizeof(WCHAR)));
    if (copy == nullptr)
        return Fail(ERROR_NOT_ENOUGH_MEMORY);
    std::memcpy(copy, block.data(), block.size() * sizeof(WCHAR));
    *environment = copy;
    return TRUE;
}

BOOL DestroyEnvironmentBlock(LPVOID environment)
{
    free(environment);
    return TRUE;
}

HRESULT SHGetFolderPathW(HANDLE, int folder, HANDLE token, DWORD, LPWSTR path)
{
    if (path == nullptr)
        return E_INVALIDARG;
    uid_t uid;
    std::shared_ptr<PamLogon> logon;
    Accounts::PasswdEntry account;
    if (!TokenAccount(token, uid, &logon))
        return HRESULT_FROM_WIN32(GetLastError());
    if (!AccountEntry(uid, logon, account))
        return HRESULT_FROM_WIN32(ERROR_NO_SUCH_USER);
    std::string result;
    // The create flag is masked off so that it does not disturb the match; no folder is created
    // for it.
    switch (folder & ~CSIDL_FLAG_CREATE)
    {
    case CSIDL_PERSONAL:
        result = UserFolder(account.home, "XDG_DOCUMENTS_DIR");
        break;
    case CSIDL_DESKTOPDIRECTORY:
        result = UserFolder(account.home, "XDG_DESKTOP_DIR");
        break;
    case CSIDL_MYMUSIC:
        result = UserFolder(account.home, "XDG_MUSIC_DIR");
        break;
    case CSIDL_MYPICTURES:
        result = UserFolder(account.home, "XDG_PICTURES_DIR");
        break;
    case CSIDL_APPDATA:
        result = account.home + "/.config";
        break;
    case CSIDL_PROGRAM_FILES:
    {
        // Programs are installed each in a folder of their own (/opt/dravik): the folder that holds it.
        WCHAR program[MAX_PATH] = {};
        if (GetModuleFileNameW(nullptr, program, MAX_PATH) == 0)
            return HRESULT_FROM_WIN32(GetLastError());
        result = std::filesystem::path(Utf16ToUtf8(program)).parent_path().parent_path().string();
        break;
    }
    default:
        return E_INVALIDARG;
    }
    // UserFolder returns an empty string when user-dirs.dirs gives no usable folder; the home
    // folder stands in for it.
    if (result.empty())
        result = account.home;
    const std::u16string wide = Utf8ToUtf16(result);
    // The caller's buffer is taken to hold MAX_PATH characters including the null, so 259
    // characters fit and 260 are refused.
    if (wide.size() >= MAX_PATH)
        return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    std::memcpy(path, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
    return S_OK;
}

DWORD WNetOpenEnumW(DWORD, DWORD, DWORD, LPNETRESOURCEW, LPHANDLE enumeration)
{
    if (enumeration == nullptr)
        return ERROR_INVALID_PARAMETER;
    *enumeration = KernelObject::MakeHandle(new NetworkEnumeration);
    return ERROR_SUCCESS;
}

DWORD WNetEnumResourceW(HANDLE enumeration, LPDWORD count, LPVOID, LPDWORD)
{
    ObjectRef<NetworkEnumeration> object(KernelObject::FromHandleAs<NetworkEnumeration>(enumeration));
    if (!object)
        return ERROR_INVALID_HANDLE;
    // The first call already reports the end, with no entries, so a caller's loop stops at once.
    if (count != nullptr)
        *count = 0;
    return ERROR_NO_MORE_ITEMS;
}

DWORD WNetCloseEnum(HANDLE enumeration)
{
    // The type check keeps this call from closing a handle that belongs to another kind of object.
    ObjectRef<NetworkEnumeration> object(KernelObject::FromHandleAs<NetworkEnumeration>(enumeration));
    if (!object)
        return ERROR_INVALID_HANDLE;
    CloseHandle(enumeration);
    return ERROR_SUCCESS;
}

DWORD WNetAddConnection2W(LPNETRESOURCEW, LPCWSTR, LPCWSTR, DWORD)
{
    return ERROR_NO_NETWORK;
}

DWORD WNetAddConnection3W(HWND, LPNETRESOURCEW, LPCWSTR, LPCWSTR, DWORD)
{
    return ERROR_NO_NETWORK;
}

DWORD WNetCancelConnection2W(LPCWSTR, DWORD, BOOL)
{
    return ERROR_NOT_CONNECTED;
}

DWORD WNetGetLastErrorW(LPDWORD error, LPWSTR errorBuffer, DWORD errorBufferSize, LPWSTR nameBuffer,
                        DWORD nameBufferSize)
{
    if (error == nullptr)
        return ERROR_INVALID_PARAMETER;
    *error = 0;
    // An empty string needs room for its null, so a buffer of size 0 is left untouched.
    if (errorBuffer != nullptr && errorBufferSize != 0)
        *errorBuffer = 0;
    if (nameBuffer != nullptr && nameBufferSize != 0)
        *nameBuffer = 0;
    return ERROR_SUCCESS;
}
