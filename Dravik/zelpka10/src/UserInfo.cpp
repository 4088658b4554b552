/*
 * Gathers what a logon needs to know about one account. LookupName or SetSid must come first: they
 * fill in the name parts, the user SID and the domain SID. Load then reads the account record,
 * derives the primary group from it and opens the Authz context that reports the groups. A local
 * account is read on this machine, a domain account on a controller that is searched for again
 * when it fails, until the tries run out. The resource manager and the knowledge that DsGetDcNameW
 * is unsupported are shared by the whole process; everything else belongs to one object.
 */
#include "UserInfo.h"

#include "DomainControllerUser.h"
#include "PackageLog.h"

#include "zelpka10Messages.h"

#include "Core/VLsaLookup.h"

#include "Win32/Win32.h"
#include "Win32/Winsock.h"

#include <atomic>
#include <mutex>
#include <vector>

namespace
{
// The process-wide resource manager of the group contexts, made on first use and kept.
AUTHZ_RESOURCE_MANAGER_HANDLE g_resourceManager = nullptr;
// Set only inside the call_once in Load, which does not run again: if the manager could not be
// made, each later Load returns this same error.
DWORD g_resourceManagerError = ERROR_SUCCESS;
std::once_flag g_resourceManagerOnce;

VUnicodeString ComputerName()
{
    WCHAR name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    // The size passed in counts the terminating null. On failure the name stays empty, and so does
    // the logon server reported for a local account.
    return GetComputerNameW(name, &size) ? VUnicodeString(name) : VUnicodeString();
}

// The SID of a name as the account database resolves it; empty when nothing maps.
bool ResolveName(const VUnicodeString& name, VSid& sid, VUnicodeString* domainName, VSid* domainSid, DWORD& error)
{
    VLsaNameLookup lookup;
    PSID found = nullptr;
    SID_NAME_USE use = SidTypeUnknown;
    // Only user accounts are taken: a name that maps to a group or an alias is refused like an
    // unknown one.
    if (!lookup.LookupName(name, found, use) || found == nullptr || use != SidTypeUser)
    {
        error = GetLastError() != ERROR_SUCCESS ? GetLastError() : static_cast<DWORD>(ERROR_NONE_MAPPED);
        return false;
    }
    sid.Set(found);
    // A domain that cannot be read does not fail the lookup. The domain SID then stays null, which
    // LookupName turns into MSG_LSA_DOMAIN_NOT_FOUND.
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

// Either member may be null, since Load can stop before the record or between record and context.
// The resource manager is left alone because the contexts of other logons use it.
UserInfoImpl::~UserInfoImpl()
{
    if (m_record != nullptr)
        NetApiBufferFree(m_record);
    if (m_context != nullptr)
        AuthzFreeContext(m_context);
}

// The backslash is looked for first, so in DOM\a@b the user is a@b. For DRAVIKTEST\alice the slash
// is at 10: the domain is the first 10 characters and the user starts at 11. The flag records
// which form the domain has, for DsGetDcNameW and for GetAccountName. A plain name leaves m_domain
// untouched.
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
    // Tested as a bit, because FindDomainController may have added DS_FORCE_REDISCOVERY to the
    // same flags.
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
    // A plain name gets the domain it was resolved in, so alice becomes DRAVIKTEST\alice. A domain
    // the caller gave keeps its own form.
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
    // A SID has 8 bytes before its sub-authorities, so fewer cannot be examined. Its full length
    // is 8 plus 4 for each sub-authority, 28 for five of them; the submitted length must match
    // exactly, so trailing bytes are refused too.
    if (length < 8 || !IsValidSid(given) || GetLengthSid(given) != length)
        return MSG_LSA_USER_NOT_FOUND;
    m_userSid.Set(given);
    // The domain is the SID without its last sub-authority (the SID itself when it has only one).
    const BYTE count = *GetSidSubAuthorityCount(given);
    VSid domain;
    domain.Set(given);
    // Lowering the count shortens the SID in place: S-1-5-21-a-b-c-1104 goes from five
    // sub-authorities to four and reads as S-1-5-21-a-b-c.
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

namespace
{
// DsGetDcNameW is given up for the process once it says it is not supported.
std::atomic<bool> g_dsGetDcNameUsable {true};

// Errors of a controller that cannot be reached or stopped answering: another controller is looked for.
bool IsControllerFailure(DWORD error)
{
    // A code not listed here counts as an answer, such as a refusal, and another controller would
    // not help. 1722 is the 0x000006ba logged for a stopped controller.
    switch (error)
    {
    case 53:
    case 1231:
    case 1721:
    case 1722:
    case 1723:
    case 0x80010007:
    case 0x80010012:
    case 0x8001010A:
        return true;
    default:
        return false;
    }
}
}

// A null server name makes NetUserGetInfo read this machine's own accounts. Level 3 returns a
// USER_INFO_3 in a buffer that NetApiBufferFree must release.
NET_API_STATUS UserInfoImpl::ReadRecord(LPBYTE* record) const
{
    return NetUserGetInfo(m_controller.IsEmpty() ? nullptr : static_cast<const WCHAR*>(m_controller), m_user, 3, record);
}

DWORD UserInfoImpl::FindDomainController()
{
    const VUnicodeString account = GetAccountName();
    if (g_dsGetDcNameUsable)
    {
        // The first search and the first repeat run without a wait, since the flag is only set
        // further down. From the third call on, each one waits and uses up a try. With 10 tries
        // the eleventh failed controller ends the logon: the tenth wait brings the count to 0 and
        // no search follows.
        if (m_nameFlags & DS_FORCE_REDISCOVERY)
        {
            unsigned int random = 0;
            rand_s(&random);
            // Spreads the wait over 100 to 1000 ms so that logons failing together do not all
            // search again at once; a random value of half the range gives 550 ms.
            const auto wait = static_cast<DWORD>(static_cast<double>(random) / 4294967295.0 * 900.0 + 100.0);
            if (PackageDebugLevel() >= 2)
                PackageMessage(MSG_LSA_CONTROLLER_BACK_OFF)
                    .Session(m_session)
                    .User(m_user)
                    .Text(account)
                    .Number(u"%1!d!", wait)
                    .Log(kTopicDbg);
            Sleep(wait);
            --m_controllerTries;
        }
        if (m_controllerTries <= 0)
        {
            PackageMessage(MSG_LSA_NO_RESPONSIVE_CONTROLLER).Session(m_session).User(m_user).Text(m_domain).Log(kTopicErr);
            return MSG_LSA_NO_DOMAIN_CONTROLLER;
        }
        // A controller already stored means that it failed. Without this flag the search could
        // return the same one from its cache.
        if (!m_controller.IsEmpty())
            m_nameFlags |= DS_FORCE_REDISCOVERY;
        PDOMAIN_CONTROLLER_INFOW info = nullptr;
        const DWORD error = DsGetDcNameW(nullptr, m_domain, nullptr, nullptr, m_nameFlags, &info);
        if (error == ERROR_SUCCESS)
        {
            m_controller = VUnicodeString(info->DomainControllerName);
            NetApiBufferFree(info);
            return 0;
        }
        // Only ERROR_NOT_SUPPORTED goes on to NetGetDCName; any other error ends the search.
        if (error != ERROR_NOT_SUPPORTED)
        {
            PackageMessage(MSG_LSA_DSGETDCNAME_FAILED)
                .Session(m_session)
                .User(m_user)
                .Text(m_domain)
                .Number(u"%1!d!", error)
                .Log(kTopicErr);
            return error;
        }
        g_dsGetDcNameUsable = false;
        PackageMessage(MSG_LSA_DSGETDCNAME_UNSUPPORTED).Log(kTopicWarn);
    }
    // This search cannot ask for another controller than the one it gave: the tries are counted here too, so that a
    // domain whose one controller keeps failing ends the logon.
    if (!m_controller.IsEmpty() && --m_controllerTries <= 0)
    {
        PackageMessage(MSG_LSA_NO_RESPONSIVE_CONTROLLER).Session(m_session).User(m_user).Text(m_domain).Log(kTopicErr);
        return MSG_LSA_NO_DOMAIN_CONTROLLER;
    }
    LPBYTE name = nullptr;
    if (const NET_API_STATUS error = NetGetDCName(nullptr, m_domain, &name); error != NERR_Success)
    {
        PackageMessage(MSG_LSA_NETGETDCNAME_FAILED)
            .Session(m_session)
            .User(m_user)
            .Text(m_domain)
            .Text(SystemText(error))
            .Log(kTopicErr);
        return error;
    }
    m_controller = VUnicodeString(reinterpret_cast<const WCHAR*>(name));
    NetApiBufferFree(name);
    return 0;
}

bool UserInfoImpl::UseDomainController()
{
    if (FindDomainController() != 0)
        return false;
    PackageMessage(MSG_LSA_USING_CONTROLLER)
        .Session(m_session)
        .User(m_user)
        .Text(m_controller)
        .Text(GetAccountName())
        .Log(kTopicDbg);
    return true;
}

// The order matters: the controller must be known before the record is read, and the record before
// the primary group. A second call is refused once a record is held, even if the context then
// failed, because it would overwrite the buffer the destructor frees.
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

    // Reverts at every return below.
    DomainControllerUser controllerUser(m_domain, m_session);
    if (controllerUser.NoneAvailable())
    {
        PackageMessage(MSG_LSA_DC_USER_REQUIRED).Session(m_session).User(m_user).Text(m_domain).Log(kTopicErr);
        return MSG_LSA_USER_INFO_FAILED;
    }

    std::call_once(g_resourceManagerOnce, [] {
        if (!AuthzInitializeResourceManager(AUTHZ_RM_FLAG_NO_AUDIT, nullptr, nullptr, nullptr, nullptr,
                                            &g_resourceManager))
            g_resourceManagerError = GetLastError();
    });
    if (g_resourceManager == nullptr)
        return g_resourceManagerError;

    bool local = false;
    // The return value says whether the question could be answered, and local holds the answer. An
    // undecided account is refused rather than read in the wrong place.
    if (!VIsSidInAccountDomain(m_userSid, local))
    {
        const DWORD error = GetLastError();
        PackageMessage(MSG_LSA_DOMAIN_UNDECIDED)
            .Session(m_session)
            .User(m_user)
            .Text(account)
            .Number(u"%1!d!", error)
            .Text(SystemText(error))
            .Log(kTopicErr);
        return MSG_LSA_DOMAIN_UNCLASSIFIED;
    }
    if (local)
        PackageMessage(MSG_LSA_USING_LOCAL_MACHINE).Session(m_session).User(m_user).Text(account).Log(kTopicDbg);
    else if (!UseDomainController())
        return MSG_LSA_NO_DOMAIN_CONTROLLER;

    LPBYTE record = nullptr;
    NET_API_STATUS error = ReadRecord(&record);
    // Reads m_controller at each call. It is empty for a local account, so a local error never
    // starts a search for a controller.
    auto controllerFailure = [this](DWORD code) { return !m_controller.IsEmpty() && IsControllerFailure(code); };
    // Each failure is first offered to the controller user. If that is accepted, the same server
    // is read again under the new identity, and the error of that second read decides what
    // follows. A controller failure moves on to another controller; anything else ends the logon.
    // The tries counted in FindDomainController bound the loop.
    while (error != NERR_Success)
    {
        if (!controllerFailure(error))
            PackageMessage(MSG_LSA_USER_READ_FAILED)
                .Session(m_session)
                .User(m_user)
                .Text(account)
                .Text(SystemText(error))
                .Log(kTopicErr);
        if (controllerUser.Offer(error))
        {
            error = ReadRecord(&record);
            if (error == NERR_Success)
                break;
        }
        if (!controllerFailure(error))
            return MSG_LSA_USER_INFO_FAILED;
        PackageMessage(MSG_LSA_CONTROLLER_FAILED)
            .Session(m_session)
            .User(m_user)
            .Text(m_controller)
            .Text(account)
            .Log(kTopicWarn);
        if (PackageDebugLevel() >= 2)
            PackageMessage(MSG_LSA_CONTROLLER_ERROR)
                .Session(m_session)
                .User(m_user)
                .Text(m_controller)
                .Number(u"0x%1!08x!", error)
                .Log(kTopicWarn);
        if (!UseDomainController())
            return MSG_LSA_NO_DOMAIN_CONTROLLER;
        error = ReadRecord(&record);
    }
    m_record = reinterpret_cast<USER_INFO_3*>(record);
    // The record holds only the group's relative ID, which is completed with the account's domain
    // SID: 513 gives S-1-5-21-a-b-c-513.
    m_primaryGroupSid.SetDomainRid(m_domainSid, m_record->usri3_primary_group_id);
    PackageMessage(MSG_LSA_USER_READ).Session(m_session).User(m_user).Text(account).Log(kTopicDbg);

    bool made = AuthzInitializeContextFromSid(0, m_userSid, g_resourceManager, nullptr, LUID {}, nullptr, &m_context);
    // The context may need the controller user even where the record did not, so its error is
    // offered as well and the call is made once more.
    if (!made && controllerUser.Offer(GetLastError()))
        made = AuthzInitializeContextFromSid(0, m_userSid, g_resourceManager, nullptr, LUID {}, nullptr, &m_context);
    if (!made)
    {
        // Keeps the destructor from freeing a handle that was never opened. The record stays, and
        // the getters still answer from it.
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
