#pragma once
// Access control lists built entry by entry, with the merge rules of grants and denials, and a cursor over
// their entries.

#include "Win32/Security.h"

class VAcl
{
public:
    // An empty ACL of revision ACL_REVISION.
    VAcl();
    // A copy of the ACL's bytes in use and its free bytes.
    explicit VAcl(PACL acl);
    ~VAcl();
    VAcl(const VAcl&) = delete;
    VAcl& operator=(const VAcl&) = delete;

    // Looks the account name up and grants with entry flags 0; false when the name does not resolve.
    bool Grant(const WCHAR* account, ACCESS_MASK mask);
    // Merges an allowed entry: bits go into an allowed entry of the SID and flags, and leave its denied entries
    // (an emptied one is removed); a new allowed entry is appended when none took them.
    bool GrantSid(PSID sid, ACCESS_MASK mask, BYTE flags);
    bool Deny(const WCHAR* account, ACCESS_MASK mask);
    // The mirror image with flags 0; a new denied entry goes after the leading run of denied entries.
    bool DenySid(PSID sid, ACCESS_MASK mask);
    // Room for bytes more.
    void Reserve(DWORD bytes);
    // Valid until the next change.
    PACL Get() const { return m_acl; }

private:
    PACL m_acl;
};

class VAclIterator
{
public:
    explicit VAclIterator(VAcl& acl);
    // A read-only cursor over a foreign ACL (may be null).
    explicit VAclIterator(PACL acl);

    DWORD GetCount() const;
    bool Next(BYTE& type, PSID& sid, ACCESS_MASK& mask);
    bool NextMutable(BYTE& type, PSID& sid, ACCESS_MASK*& mask);
    BYTE* GetAceFlags() const;
    void Reset() { m_index = -1; }
    void DeleteCurrent();
    // Inserts at the current index (the count appends) and returns that index.
    int Insert(BYTE type, PSID sid, ACCESS_MASK mask, BYTE flags);
    void SeekFirstAllowed();
    int GetIndex() const { return m_index; }
    void SetIndex(int index) { m_index = index; }

private:
    PACL Acl() const { return m_owner != nullptr ? m_owner->Get() : m_acl; }
    ACCESS_ALLOWED_ACE* Current() const;

    PACL m_acl;
    VAcl* m_owner;
    int m_index;
};
