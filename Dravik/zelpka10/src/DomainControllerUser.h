#pragma once
// The domain-controller user: a domain account, configured with the package's settings, whose logon token the
// package impersonates when a domain refuses its reads (the package itself runs as the local system account, which
// a domain takes as anonymous). Its tokens are kept per domain for the life of the process, beside a marker for a
// domain that needs the user while none is available; a change of the settings empties the cache.

#include "Core/VUnicodeString.h"

#include "Win32/Types.h"

class DomainControllerTokenCache
{
public:
    // Closes every cached token (a marker is no token) and empties the cache, under the DC lock.
    static void CloseTokens();
};

// One per account read, on its stack: impersonates the domain's cached token at once, offers the user for a
// refused read, and restores the thread's own identity (or the impersonation it had) at its end.
class DomainControllerUser
{
public:
    DomainControllerUser(const VUnicodeString& domain, DWORD session);
    ~DomainControllerUser();
    DomainControllerUser(const DomainControllerUser&) = delete;
    DomainControllerUser& operator=(const DomainControllerUser&) = delete;

    // The cache held the "none available" marker for the domain when the object was made.
    bool NoneAvailable() const { return m_noneAvailable; }
    // Offers a refused read's error: true when the thread now impersonates the domain-controller user, so that the
    // read is worth making once more. Only ERROR_ACCESS_DENIED and ERROR_OPEN_FAILED are taken.
    bool Offer(DWORD error);

private:
    bool Impersonate(HANDLE token, const VUnicodeString& configuredName);

    bool m_impersonating = false;
    bool m_noneAvailable = false;
    DWORD m_session;
    VUnicodeString m_domain;
    // The thread's impersonation before this object's, restored at its end (null: the thread's own identity).
    HANDLE m_prior = nullptr;
};
