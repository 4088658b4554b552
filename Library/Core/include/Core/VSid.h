#pragma once
// An owned SID value, the machine's and the joined domain's identity, and the helpers that split, join and
// print account names and SIDs.

#include "Core/VUnicodeString.h"

#include "IO/VReportMessageParams.h"

#include "Win32/Security.h"

class VSid
{
public:
    VSid();
    // AllocateAndInitializeSid with count (at most 8) sub-authorities.
    VSid(SID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD sub0 = 0, DWORD sub1 = 0, DWORD sub2 = 0,
         DWORD sub3 = 0, DWORD sub4 = 0, DWORD sub5 = 0, DWORD sub6 = 0, DWORD sub7 = 0);
    VSid(const VSid& other);
    VSid& operator=(const VSid& other);
    ~VSid();

    // A copy of the SID (null empties); false when the copy failed (recorded).
    bool Set(PSID sid);
    // The user of the thread's token, or of the process token when the thread has none.
    bool SetCurrentUser();
    bool IsEqual(PSID sid) const;
    // The domain SID with one more sub-authority, the RID.
    bool SetDomainRid(PSID domain, DWORD rid);
    // The SID from its stored bytes written as hexadecimal digits, two a byte: revision, sub-authority count, the
    // six bytes of the identifier authority, then each sub-authority least significant byte first. The text must
    // hold exactly 16 + 8 x count digits, at least 24, and nothing else; false, with the SID empty, otherwise.
    bool SetFromHexText(const WCHAR* text, size_t length);
    void Clear();

    PSID Get() const { return m_sid; }
    operator PSID() const { return m_sid; }
    bool IsNull() const { return m_sid == nullptr; }
    // The failure of the last construction, copy or token query: message id = the Win32 error.
    VReportMessageParams& GetLastError() { return m_error; }
    const VReportMessageParams& GetLastError() const { return m_error; }

private:
    void Record(DWORD error);

    BYTE* m_sid;
    VReportMessageParams m_error;
};

// Name of this machine's account domain; empty with the last error set when it cannot be read.
VUnicodeString VGetAccountDomainName();
// NetBIOS name of the joined domain; empty with last error 1355 on a machine that is not joined.
VUnicodeString VGetPrimaryDomainName();
// Whether the SID is an account of this machine's account domain (its prefix is the domain's SID); false, with
// the last error set, when the account domain could not be read.
bool VIsSidInAccountDomain(PSID sid, bool& inDomain);
// The Administrator account: the joined domain's SID + 500, else the account domain's + 500.
VSid VGetAdministratorSid();
// The "S-1-..." form; empty on failure.
VUnicodeString VSidToString(PSID sid);
// VSidToString, or "Unknown User" when that is empty.
VUnicodeString VSidToDisplayString(PSID sid);
// A copy released with FreeSid; null on failure.
PSID VDuplicateSid(PSID sid);
// "domain\user" splits at the first backslash, else "user@domain" at the first "@"; else the domain is empty.
void VSplitAccountName(const VUnicodeString& name, VUnicodeString& domain, VUnicodeString& user);
// The user alone for an empty domain, user "@" domain for a domain holding a dot, else domain "\" user.
VUnicodeString VJoinAccountName(const VUnicodeString& domain, const VUnicodeString& user);
