#include "Triggers/TriggerSubstitutions.h"

#include "Server/IClientSession.h"
#include "Server/Logon/IUser.h"

#include "Config/CorvaneConfig.h"
#include "Core/VString.h"
#include "Core/VTime.h"

void TriggerSubstitutions::Set(const WCHAR* key, const WCHAR* value)
{
    m_codes.emplace_back(VUnicodeString(key), VUnicodeString(value));
}

void TriggerSubstitutions::SetFileNameNumber(const WCHAR* key, int number, int width)
{
    VUnicodeString value;
    value.Format(width == 3 ? u"%1!03d!" : width == 4 ? u"%1!04d!" : u"%1!02d!", number);
    m_fileNameCodes.emplace_back(VUnicodeString(key), value);
}

void TriggerSubstitutions::SetDateTime()
{
    const VTime now;
    Set(u"%T", now.Format(u"%H:%M:%S"));
    Set(u"%D", now.Format(u"%Y-%m-%d"));
    SetFileNameNumber(u"%Y", now.GetYear(), 4);
    SetFileNameNumber(u"%M", now.GetMonth(), 2);
    SetFileNameNumber(u"%D", now.GetDay(), 2);
    SetFileNameNumber(u"%h", now.GetHour(), 2);
    SetFileNameNumber(u"%m", now.GetMinute(), 2);
    SetFileNameNumber(u"%s", now.GetSecond(), 2);
    SetFileNameNumber(u"%t", now.GetMilliseconds(), 3);
}

void TriggerSubstitutions::SetClientAddress(IClientSession* session)
{
    VString address;
    session->GetRemoteAddressText(address);
    Set(u"%I", VUnicodeString(address));
}

void TriggerSubstitutions::SetUser(IUser* user, CorvaneConfig* config)
{
    VUnicodeString name;
    if (user != nullptr)
    {
        if (config != nullptr && config->m_useShortUsernameForTriggers.GetValue())
            user->GetClientUserName(name);
        else
            user->GetAccountName(name);
    }
    Set(u"%U", name);
}

void TriggerSubstitutions::SetSessionId(IClientSession* session)
{
    VUnicodeString value;
    value.Format(u"%1!05d!", session->GetSessionId());
    Set(u"%S", value);
}

void TriggerSubstitutions::SetSourcePort(IClientSession* session)
{
    USHORT port = 0;
    session->GetRemotePort(&port);
    VUnicodeString value;
    value.Format(u"%1!hu!", port);
    Set(u"%G", value);
}

const WCHAR* TriggerSubstitutions::Find(const WCHAR* key) const
{
    return FindIn(m_codes, key, false);
}

const WCHAR* TriggerSubstitutions::FindFileNameCode(const WCHAR* key) const
{
    return FindIn(m_fileNameCodes, key, true);
}

// A code set twice answers the value set last.
const WCHAR* TriggerSubstitutions::FindIn(const Table& table, const WCHAR* key, bool matchCase)
{
    for (auto it = table.rbegin(); it != table.rend(); ++it)
    {
        if (matchCase ? it->first == key : it->first.CompareNoCase(key) == 0)
            return it->second;
    }
    return nullptr;
}
