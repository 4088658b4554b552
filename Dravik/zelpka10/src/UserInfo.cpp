#include "UserInfo.h"

#include "PackageLog.h"

#include "zelpka10Messages.h"

#include "Core/VLsaLookup.h"

#include "Win32/Win32.h"
#include "Win32/Winsock.h"

#include <mutex>
#include <vector>

namespace
{
// The process-wide resource manager of the group contexts, made on first use and kept.
AUTHZ_RESOURCE_MANAGER_HANDLE g_resourceManager = nullptr;
DWORD g_resourceManagerError = ERROR_SUCCESS;
std::once_flag g_resourceManagerOnce;

VUnicodeString ComputerName()
{
    WCHAR name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    return GetComputerNameW(name, &size) ? VUnicodeString(name) : VUnicodeString();
}

// The SID of a name as the account database resolves it; empty when nothing maps.
bool ResolveName(const VUnicodeString& name, VSid& sid, VUnicodeString* domainName, VSid* domainSid, DWORD& error)
{
    VLsaNameLookup lookup;
    PSID found = nullptr;
    SID_NAME_USE use = SidTypeUnknown;
    if (!lookup.LookupName(name, found, use) || found == nullptr || use != SidTypeUser)
    {
        error = GetLastError() != ERROR_SUCCESS ? GetLastError() : static_cast<DWORD>(ERROR_NONE_MAPPED);
        return false;
    }
    sid.Set(found);
    if (domainName != nullptr && domainSid != nullptr)
    {
        PSID domain = nullptr;
        if (lookup.GetDomain(*domainName, domain) && domain != nullptr)
            domainSid->Set(domain);
    }
    return true;
}
}

UserInfoImpl::UserInfoImpl() : m_computerName(ComputerName())
{
}

UserInfoImpl::~UserInfoImpl()
{
    if (m_record != nullptr)
        NetApiBufferFree(m_record);
    if (m_context != nullptr)
        AuthzFreeContext(m_context);
}

void UserInfoImpl::SplitAccountName(const VUnicodeString& name)
{
    if (const int slash = name.Find(u'\\'); slash >= 0)
    {
        m_domain = name.Left(static_cast<size_t>(slash));
        m_user = name.Mid(static_cast<size_t>(slash) + 1);
        m_nameFlags = DS_IS_FLAT_NAME;
    }
    else if (const int at = name.Find(u'@'); at >= 0)
    {
        m_user = name.Left(static_cast<size_t>(at));
        m_domain = name.Mid(static_cast<size_t>(at) + 1);
        m_nameFlags = DS_IS_DNS_NAME;
    }
    else
    {
        m_user = name;
        m_nameFlags = DS_IS_FLAT_NAME;
    }
}

VUnicodeString UserInfoImpl::GetAccountName() const
{
    if (m_domain.IsEmpty())
        return m_user;
    if (m_nameFlags & DS_IS_DNS_NAME)
        return m_user + VUnicodeString(u"@") + m_domain;
    return m_domain + VUnicodeString(u"\\") + m_user;
}

DWORD UserInfoImpl::LookupName(const VUnicodeString& name)
{
    DWORD error = ERROR_SUCCESS;
    VUnicodeString domainName;
    VSid domainSid;
    if (!ResolveName(name, m_userSid, &domainName, &domainSid, error))
    {
        PackageMessage(MSG_LSA_LOOKUP_FAILED)
            .Session(m_session)
            .User(name)
            .Text(name)
            .Number(u"%1!d!", error)
            .Text(SystemText(error))
            .Log(kTopicDbg);
        return MSG_LSA_USER_NOT_FOUND;
    }
    const bool hadDomain = name.Find(u'\\') >= 0 || name.Find(u'@') >= 0;
    SplitAccountName(name);
    if (domainSid.IsNull())
        return MSG_LSA_DOMAIN_NOT_FOUND;
    m_domainSid.Set(domainSid);
    if (!hadDomain)
    {
        m_domain = domainName;
        m_nameFlags = DS_IS_FLAT_NAME;
    }
    return 0;
}

DWORD UserInfoImpl::SetSid(const VUnicodeString& name, const BYTE* sid, DWORD length)
{
    SplitAccountName(name);
    // The SID lies anywhere in the submitted bytes: it is read from an aligned copy.
    std::vector<BYTE> copy(sid, sid + length);
    BYTE* given = copy.data();
    if (length < 8 || !IsValidSid(given) || GetLengthSid(given) != length)
        return MSG_LSA_USER_NOT_FOUND;
    m_userSid.Set(given);
    // The domain is the SID without its last sub-authority (the SID itself when it has only one).
    const BYTE count = *GetSidSubAuthorityCount(given);
    VSid domain;
    domain.Set(given);
    if (count > 1)
        --*GetSidSubAuthorityCount(domain.Get());
    m_domainSid.Set(domain);
    // The record's name and SID must name one account: a SID is never taken on the name's word.
    VSid named;
    DWORD error = ERROR_SUCCESS;
    if (!ResolveName(name, named, nullptr, nullptr, error) || !EqualSid(named, given))
        return MSG_LSA_USER_NOT_FOUND;
    return 0;
}

DWORD UserInfoImpl::Load()
{
    if (m_record != nullptr)
        return static_cast<DWORD>(STATUS_UNSUCCESSFUL);
    const VUnicodeString account = GetAccountName();
    PackageMessage(MSG_LSA_USER_FOUND).Session(m_session).User(m_user).Text(account).Text(m_domain).Log(kTopicDbg);
    if (PackageDebugLevel() >= 2)
        PackageMessage(MSG_LSA_USER_SID)
            .Session(m_session)
            .User(m_user)
            .Text(account)
            .Text(VSidToString(m_userSid))
            .Log(kTopicDbg);

    std::call_once(g_resourceManagerOnce, [] {
        if (!AuthzInitializeResourceManager(AUTHZ_RM_FLAG_NO_AUDIT, nullptr, nullptr, nullptr, nullptr,
                                            &g_resourceManager))
            g_resourceManagerError = GetLastError();
    });
    if (g_resourceManager == nullptr)
        return g_resourceManagerError;

    LPBYTE record = nullptr;
    if (const NET_API_STATUS error = NetUserGetInfo(nullptr, m_user, 3, &record); error != NERR_Success)
    {
        PackageMessage(MSG_LSA_USER_READ_FAILED)
            .Session(m_session)
            .User(m_user)
            .Text(account)
            .Text(SystemText(error))
            .Log(kTopicErr);
        return MSG_LSA_USER_INFO_FAILED;
    }
    m_record = reinterpret_cast<USER_INFO_3*>(record);
    m_primaryGroupSid.SetDomainRid(m_domainSid, m_record->usri3_primary_group_id);
    PackageMessage(MSG_LSA_USER_READ).Session(m_session).User(m_user).Text(account).Log(kTopicDbg);

    if (!AuthzInitializeContextFromSid(0, m_userSid, g_resourceManager, nullptr, LUID {}, nullptr, &m_context))
    {
        m_context = nullptr;
        PackageMessage(MSG_LSA_AUTHZ_CONTEXT_FAILED)
            .Session(m_session)
            .User(m_user)
            .Text(account)
            .Text(SystemText(GetLastError()))
            .Log(kTopicErr);
        return MSG_LSA_NO_AUTHZ_CONTEXT;
    }
    return 0;
}
