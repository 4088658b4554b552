#pragma once
// The directory domain this machine is a member of, as a machine joined with sssd or winbind has it: the domain's
// names and SID, where its controllers are found (DNS SRV records), and its accounts read over LDAPS. Domain
// accounts are Linux accounts through NSS, with ids mapped from their RIDs (id = "ID Base" + RID).
//
// The membership is kept under HKLM\SYSTEM\Dravik\Domain: "Name" (the flat name), "DNS Name", "SID",
// "Name Servers" (addresses, space-separated, asked for the domain's records; empty: the resolver's own),
// "Certificate Authorities" (a file of the authorities the controllers' certificates must chain to; empty: the
// system's) and "ID Base" (default 2000000). Without "DNS Name" and "SID" the machine is in no domain. The key is
// written by administrators and read by every account (it holds no secret); what it says is kept by each process
// until the key changes.

#include "Accounts.h"

#include "Win32/NetApi.h"

#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// The error of a controller that cannot be reached or stops answering.
#define RPC_S_SERVER_UNAVAILABLE 1722L
// The error of a controller that gives a part of a list for the whole.
#define ERROR_DS_SIZELIMIT_EXCEEDED 8227L

namespace Platform::Directory
{
struct Membership
{
    std::u16string flatName;
    std::u16string dnsName;
    SidBytes sid;
    std::vector<std::string> nameServers;
    std::string certificateAuthorities;
    uid_t idBase = 2000000;
};

// The membership, read afresh; false when the machine is in no domain.
bool Joined(Membership& membership);
// Whether name is the joined domain's flat or DNS name (case-insensitive).
bool IsDomainName(const Membership& membership, std::u16string_view name);

// The ids of the domain's accounts: "ID Base" + RID, for RIDs below a million.
constexpr DWORD kRidRange = 1000000;
// The domain's SID for an id of its range; false when the id is outside it (or the machine in no domain).
bool SidOfId(DWORD id, SidBytes& sid);
// The id of a SID of the joined domain.
bool IdOfSid(PSID sid, DWORD& id);

// What a logon to the domain leaves in its token: the account's principal and password, used for the directory
// reads made while a thread impersonates it. The password is wiped with the object.
struct Credential
{
    std::string principal;
    std::string password;
    ~Credential();
};

// The calling thread's credential: the one its impersonation token carries, or null (the service's own reads,
// which a domain takes as anonymous).
std::shared_ptr<const Credential> CallerCredential();

// A domain logon checked by a simple bind on a controller of the domain: ERROR_SUCCESS with the account's SID and
// its credential, or the error the controller gave (ERROR_LOGON_FAILURE, ERROR_ACCOUNT_DISABLED,
// ERROR_ACCOUNT_EXPIRED, ERROR_INVALID_LOGON_HOURS, ERROR_INVALID_WORKSTATION, ERROR_ACCOUNT_LOCKED_OUT,
// ERROR_PASSWORD_EXPIRED, ERROR_PASSWORD_MUST_CHANGE), ERROR_NO_SUCH_DOMAIN or ERROR_NO_LOGON_SERVERS.
DWORD LogonUser(std::u16string_view user, std::u16string_view password, SidBytes& sid,
                std::shared_ptr<const Credential>& credential);

// NetUserGetInfo on a controller (serverName with or without its leading backslashes), read over LDAPS as the
// caller (the credential of the thread's impersonation token; without one the read is anonymous, which a domain
// refuses with ERROR_ACCESS_DENIED): the account's attributes as the record's fields (userAccountControl as flags
// with the computed lockout, accountExpires, logonHours (all hours when unset), userWorkstations, profilePath,
// homeDirectory, homeDrive, scriptPath, primaryGroupID, the objectSid's RID, logonCount, badPwdCount, lastLogon).
// A controller that cannot be reached, does not prove its name or stops answering gives RPC_S_SERVER_UNAVAILABLE,
// a name that cannot be resolved ERROR_BAD_NETPATH, no domain joined ERROR_NO_SUCH_DOMAIN.
NET_API_STATUS UserInfo(std::u16string_view serverName, std::u16string_view userName, DWORD level, LPBYTE* buffer);

// NetQueryDisplayInformation on a controller (NetApi.h): the domain's users (level 1) or groups (level 3) from
// index on, read as the caller, in one block; returned is their count. The list is read whole, in as many pages as
// the controller gives it in; a controller that cuts it short gives ERROR_DS_SIZELIMIT_EXCEEDED.
NET_API_STATUS DisplayInformation(std::u16string_view serverName, DWORD level, DWORD index, DWORD& returned,
                                  PVOID* buffer);

// The SIDs of the account's groups (its tokenGroups) read on a controller of the joined domain, as the caller.
DWORD TokenGroups(PSID userSid, std::vector<SidBytes>& groups);
}
