#pragma once
// The token information of an accepted logon: the user's SID, the primary group and the user's groups as the
// group context reports them, minus those the authority adds to every token itself, plus the logon SID. Every
// part is a block of the authority's heap, freed here when the logon fails or when its session ends.

#include "UserInfo.h"

#include "Win32/LsaPackage.h"

// The groups the authority adds to every token by itself are left out of the record: Everyone, the primary
// group, BUILTIN groups, groups of this machine's account domain, NT AUTHORITY groups of one sub-authority and
// mandatory labels. The message id that tells why a group is dropped, or 0 when it is kept.
DWORD GroupDiscardRule(PSID sid, PSID primaryGroup);

class TokenInformationBuilder
{
public:
    // ownsRecord: a builder made for a logon frees the record too; one made around a kept copy frees its parts.
    TokenInformationBuilder(PLSA_ALLOCATE_LSA_HEAP allocate, PLSA_FREE_LSA_HEAP free, bool ownsRecord = true,
                            LSA_TOKEN_INFORMATION_V2* record = nullptr);
    ~TokenInformationBuilder() { Release(); }
    TokenInformationBuilder(const TokenInformationBuilder&) = delete;
    TokenInformationBuilder& operator=(const TokenInformationBuilder&) = delete;

    // 0, STATUS_INSUFFICIENT_RESOURCES, or the error that kept the group list from being read. What was built
    // before a failure stays for Release.
    DWORD Build(const IUserInfo& user, DWORD logonIdLow, LONG logonIdHigh);
    LSA_TOKEN_INFORMATION_V2* Detach();
    void Release();

private:
    PVOID Allocate(size_t length);
    PSID CopySidToHeap(PSID sid);
    DWORD OutOfMemory(const IUserInfo& user, const WCHAR* what);

    PLSA_ALLOCATE_LSA_HEAP m_allocate;
    PLSA_FREE_LSA_HEAP m_free;
    bool m_ownsRecord;
    LSA_TOKEN_INFORMATION_V2* m_record;
};
