#pragma once
// Scoped impersonation of a user on the calling thread: throws the system error when it cannot impersonate and
// reverts exactly once when it ends.

#include "Server/Logon/IUser.h"

#include <stdexcept>

class ImpersonationError : public std::runtime_error
{
public:
    explicit ImpersonationError(DWORD error) : std::runtime_error("impersonation failed"), m_error(error) {}
    DWORD GetError() const { return m_error; }

private:
    DWORD m_error;
};

class UserImpersonation
{
public:
    explicit UserImpersonation(IUser* user);
    ~UserImpersonation();
    UserImpersonation(const UserImpersonation&) = delete;
    UserImpersonation& operator=(const UserImpersonation&) = delete;

private:
    IUser* m_user;
};
