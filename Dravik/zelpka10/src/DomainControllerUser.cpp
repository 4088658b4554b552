#include "DomainControllerUser.h"

#include "PackageLog.h"

#include "zelpka10Messages.h"

#include "Core/VBlowfishString.h"
#include "Core/VCriticalSection.h"
#include "Core/VMap.h"

#include "Win32/Win32.h"

namespace
{
// A domain's entry: the domain-controller user's token with the name it was configured as, or the marker
// INVALID_HANDLE_VALUE (the domain needs the user and none is available).
struct CachedToken
{
    HANDLE token = INVALID_HANDLE_VALUE;
    VUnicodeString user;
};

// The DC lock and the cache it guards (domain names compared case-sensitively).
VCriticalSection& DcLock()
{
    static VCriticalSection* const lock = new VCriticalSection;
    return *lock;
}

VMap<VUnicodeString, CachedToken>& Cache()
{
    static auto* const cache = new VMap<VUnicodeString, CachedToken>(25);
    return *cache;
}

class DcLockHold
{
public:
    DcLockHold() { DcLock().Lock(); }
    ~DcLockHold() { DcLock().Unlock(); }
    DcLockHold(const DcLockHold&) = delete;
    DcLockHold& operator=(const DcLockHold&) = delete;
};

// The wide text of a sensitive string is wiped before its memory goes back.
void Wipe(VUnicodeString& text)
{
    for (size_t i = 0; i < text.GetLength(); ++i)
        const_cast<WCHAR*>(static_cast<const WCHAR*>(text))[i] = 0;
    text.Empty();
}
}

void DomainControllerTokenCache::CloseTokens()
{
    DcLockHold hold;
    VMap<VUnicodeString, CachedToken>& cache = Cache();
    VMap<VUnicodeString, CachedToken>::Iterator entries(cache);
    VUnicodeString domain;
    CachedToken cached;
    while (entries.Next(domain, cached))
        if (cached.token != INVALID_HANDLE_VALUE)
            CloseHandle(cached.token);
    cache.RemoveAll();
}

DomainControllerUser::DomainControllerUser(const VUnicodeString& domain, DWORD session)
    : m_session(session), m_domain(domain)
{
    DcLockHold hold;
    CachedToken cached;
    if (!Cache().Lookup(m_domain, cached))
        return;
    if (cached.token == INVALID_HANDLE_VALUE)
        m_noneAvailable = true;
    else
        Impersonate(cached.token, cached.user);
}

DomainControllerUser::~DomainControllerUser()
{
    if (!m_impersonating)
        return;
    if (m_prior != nullptr)
    {
        SetThreadToken(nullptr, m_prior);
        CloseHandle(m_prior);
    }
    else
        RevertToSelf();
}

bool DomainControllerUser::Impersonate(HANDLE token, const VUnicodeString& configuredName)
{
    // The thread may already impersonate someone (the caller of the logon): that is what it gets back.
    HANDLE prior = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_IMPERSONATE | TOKEN_QUERY, TRUE, &prior))
        prior = nullptr;
    if (!ImpersonateLoggedOnUser(token))
    {
        const DWORD error = GetLastError();
        if (prior != nullptr)
            CloseHandle(prior);
        PackageMessage(MSG_LSA_DC_USER_IMPERSONATION_FAILED)
            .Session(m_session)
            .Text(configuredName)
            .Number(u"%1!d!", error)
            .Text(SystemText(error))
            .Log(kTopicErr);
        return false;
    }
    m_prior = prior;
    m_impersonating = true;
    PackageMessage(MSG_LSA_DC_USER_IMPERSONATED).Session(m_session).Text(configuredName).Log(kTopicDbg);
    return true;
}

bool DomainControllerUser::Offer(DWORD error)
{
    if ((error != ERROR_ACCESS_DENIED && error != ERROR_OPEN_FAILED) || m_impersonating)
        return false;
    DcLockHold hold;
    if (CachedToken cached; Cache().Lookup(m_domain, cached))
        return cached.token != INVALID_HANDLE_VALUE && Impersonate(cached.token, cached.user);

    // Until a logon of the user succeeds, the domain is marked as one that needs a user none can give.
    Cache().Set(m_domain, CachedToken());
    if (ReadPackageDword(u"Enable Domain Controller User", 0) == 0)
    {
        PackageMessage(MSG_LSA_DC_USER_NOT_ENABLED).Session(m_session).Log(kTopicInfo);
        return false;
    }
    VUnicodeString configured = VDecryptBlowfishString(ReadPackageString(u"Domain Controller Username"));
    VUnicodeString password = VDecryptBlowfishString(ReadPackageString(u"Domain Controller Password"));
    if (configured.IsEmpty())
    {
        Wipe(password);
        PackageMessage(MSG_LSA_DC_USER_NOT_DEFINED).Session(m_session).Log(kTopicErr);
        return false;
    }
    // DOMAIN\user; a name without the backslash, or one that starts with it, names neither.
    VUnicodeString domain, user;
    if (const int slash = configured.Find(u'\\'); slash > 0)
    {
        domain = configured.Left(static_cast<size_t>(slash));
        user = configured.Mid(static_cast<size_t>(slash) + 1);
    }
    HANDLE token = nullptr;
    const BOOL loggedOn = LogonUserW(user, domain.IsEmpty() ? nullptr : static_cast<const WCHAR*>(domain), password,
                                     LOGON32_LOGON_NETWORK_CLEARTEXT, LOGON32_PROVIDER_DEFAULT, &token);
    const DWORD logonError = loggedOn ? ERROR_SUCCESS : GetLastError();
    Wipe(password);
    if (!loggedOn)
    {
        PackageMessage(MSG_LSA_DC_USER_LOGON_FAILED)
            .Session(m_session)
            .Text(domain)
            .Text(user)
            .Text(SystemText(logonError))
            .Log(kTopicErr);
        Cache().RemoveKey(m_domain);
        return false;
    }
    PackageMessage(MSG_LSA_DC_USER_LOGGED_ON).Session(m_session).Text(domain).Text(user).Log(kTopicDbg);
    Cache().Set(m_domain, CachedToken {token, configured});
    return Impersonate(token, configured);
}
