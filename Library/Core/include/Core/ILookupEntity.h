#pragma once
// The resolver between names and SIDs of accounts that Windows cannot name (the internal user database's),
// handed to every descriptor that prints or parses account names.

#include "Core/IString.h"

#include "Win32/Security.h"

class ILookupEntity
{
public:
    enum SidResult
    {
        SidNamed = 0,   // the account's name was written into name
        SidUnknown = 1, // the SID is not known
        SidOmitted = 2, // the entry is to be left out of the text
    };

    // One of SidResult.
    virtual int LookupSid(PSID sid, IString* name) = 0;
    // 0 when *sid received a SID, owned by the caller and released with delete[] of BYTE; anything else when the
    // name is unknown.
    virtual int LookupName(const WCHAR* name, PSID* sid) = 0;

protected:
    ~ILookupEntity() = default;
};
