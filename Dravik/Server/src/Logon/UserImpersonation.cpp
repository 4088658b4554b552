#include "Server/Logon/UserImpersonation.h"

#include "Win32/Errors.h"

UserImpersonation::UserImpersonation(IUser* user) : m_user(nullptr)
{
    if (!user->Impersonate())
        throw ImpersonationError(GetLastError());
    m_user = user;
    m_user->AddRef();
}

UserImpersonation::~UserImpersonation()
{
    if (m_user != nullptr)
    {
        m_user->RevertToSelf();
        m_user->Release();
    }
}
