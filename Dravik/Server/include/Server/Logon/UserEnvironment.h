#pragma once
// The loaded profiles: one per account, shared by every session of the account, loaded on a worker by the first
// request (requests that come meanwhile wait for it, later ones get the loaded profile at once) and unloaded when
// the last session has gone. A load that failed is not kept: the account's next request tries again.

#include "Core/VUnicodeString.h"
#include "Core/VUnknown.h"

#include "Win32/Win32.h"

#include <vector>

struct IUserEnvironment;
struct IUserEnvironmentSink;

class VWin32ProfileInfo : public VUnknown<IUnknown>
{
public:
    VWin32ProfileInfo(DWORD sessionId, const VUnicodeString& key, const VUnicodeString& accountName,
                      const VUnicodeString& userName, const VUnicodeString& profilePath,
                      const VUnicodeString& logonServer);

    // The last release leaves the table under its lock, so a concurrent acquisition of the account never finds a
    // profile on its way out, and unloads the profile after the lock is left.
    ULONG Release() override;

    // Loads the profile with the token (of any logon of the account) unless it is loaded; the user's CompleteLoad
    // tells the sink (now, or when the running load ends).
    void LoadProfile(HANDLE token, IUserEnvironment* user, IUserEnvironmentSink* sink, DWORD value);
    // Keeps the profile loaded until the program ends.
    void KeepLoaded(bool keep);
    const WCHAR* GetEnvironmentBlock() const { return m_environment.empty() ? nullptr : m_environment.data(); }
    HANDLE GetProfileHandle() const { return m_profile.hProfile; }

protected:
    ~VWin32ProfileInfo() override;
    void DeleteThis() override;

private:
    struct Waiting
    {
        IUserEnvironment* user;
        IUserEnvironmentSink* sink;
        DWORD value;
    };

    bool BuildEnvironmentBlock(HANDLE token);
    void LogEvent(int topic, DWORD messageId, const WCHAR* insert1 = nullptr, const WCHAR* insert2 = nullptr,
                  const WCHAR* insert3 = nullptr);

    bool m_keptLoaded = false;
    HANDLE m_token = INVALID_HANDLE_VALUE;
    DWORD m_sessionId;
    VUnicodeString m_key;
    VUnicodeString m_accountName;
    std::vector<WCHAR> m_environment;
    PROFILEINFOW m_profile {};
    VUnicodeString m_userName;
    VUnicodeString m_profilePath;
    VUnicodeString m_logonServer;
    int m_state = 0;
    std::vector<Waiting> m_waiting;
};

// The profile object of the account (the SID's text is the key), shared or new; one reference for the caller.
VWin32ProfileInfo* AcquireUserProfileInfo(DWORD sessionId, PSID accountSid, const VUnicodeString& accountName,
                                          const VUnicodeString& userName, const VUnicodeString& profilePath,
                                          const VUnicodeString& logonServer);
// Expands %NAME% references of each NAME=value string from the list itself; inserted values are not expanded again.
void ExpandEnvironmentReferences(std::vector<VUnicodeString>& variables);
// The path opens as a folder for the calling (impersonating) thread.
bool IsAccessibleDirectory(const WCHAR* path);
