#pragma once
// Batch translations between SIDs and account names through the Local Security Authority.

#include "Core/VArray.h"
#include "Core/VUnicodeString.h"

#include "Win32/Security.h"

class VLsaSidLookup
{
public:
    VLsaSidLookup();
    ~VLsaSidLookup();
    VLsaSidLookup(const VLsaSidLookup&) = delete;
    VLsaSidLookup& operator=(const VLsaSidLookup&) = delete;

    // The SIDs are the caller's and must stay valid until the results are read.
    VArray<PSID>& Sids() { return m_sids; }
    // Translates every queued SID; false (with the last error set) when none could be mapped or LSA failed.
    bool Lookup();
    // The next result in queue order: its display name, SID and use; false after the last.
    bool GetNext(VUnicodeString& name, PSID& sid, SID_NAME_USE& use);
    // Of the result GetNext gave last: the account's own name without its domain (empty for a domain's SID);
    // false, with the SID's text, for an invalid, deleted or unknown SID and when there are no results.
    bool GetAccountName(VUnicodeString& name) const;
    // Of the result GetNext gave last: its domain's name and SID (owned by the lookup); false for a well-known
    // group, an invalid, deleted or unknown SID and when there are no results.
    bool GetDomain(VUnicodeString& name, PSID& sid) const;
    bool LookupSid(PSID sid, VUnicodeString& name, SID_NAME_USE& use);
    void Clear();
    DWORD GetError() const { return m_error; }

private:
    void FreeResults();
    // The translation of the result GetNext gave last; null without one, or when it names no account.
    const LSA_TRANSLATED_NAME* LastNamed() const;

    VArray<PSID> m_sids;
    PLSA_REFERENCED_DOMAIN_LIST m_domains;
    PLSA_TRANSLATED_NAME m_names;
    size_t m_cursor;
    DWORD m_error;
};

class VLsaNameLookup
{
public:
    VLsaNameLookup();
    ~VLsaNameLookup();
    VLsaNameLookup(const VLsaNameLookup&) = delete;
    VLsaNameLookup& operator=(const VLsaNameLookup&) = delete;

    void AddName(const WCHAR* name);
    bool Lookup();
    // The SID stays owned by the lookup; null for a name that did not translate.
    bool GetNext(VUnicodeString& name, PSID& sid, SID_NAME_USE& use);
    // The referenced domain of the result GetNext returned last; the SID stays owned by the lookup.
    bool GetDomain(VUnicodeString& name, PSID& sid);
    bool LookupName(const WCHAR* name, PSID& sid, SID_NAME_USE& use);
    void Clear();

private:
    void FreeResults();

    VArray<VUnicodeString> m_names;
    VArray<PSID> m_sids;
    PLSA_REFERENCED_DOMAIN_LIST m_domains;
    PLSA_TRANSLATED_SID2 m_translated;
    size_t m_cursor;
};

// Closes a policy handle and keeps an earlier last error: when one is set it is restored after the close,
// otherwise the close status becomes the last error.
void VCloseLsaPolicy(LSA_HANDLE policy);
