#pragma once
// "Connection Filter Table V2" and "Port Forward Filter Table V2": ordered rule texts kept as one multi-string,
// turned into the filter lists that the server evaluates.

#include "Config/ConnectionFilterList.h"
#include "Config/VProfile.h"

class ProfileFilterList : public VProfile2<VStringArray, VProfileMultiSz>
{
public:
    // withPort: the rules carry a port (the port-forward filters).
    explicit ProfileFilterList(bool withPort);
    ProfileFilterList(const ProfileFilterList& other) = default;
    ProfileFilterList& operator=(const VStringArray& rules);

    // Each rule of the reader's list converted from the keyword syntax; the first that fails ends the parse.
    bool ParseTextValue(const VString& text, IProfileTextReader* reader, IReportMessageParams* error) override;
    // A new list, owned by the caller, with an entry per valid rule in order; every other rule is logged as an
    // error with the message id and the rule.
    ConnectionFilterList* CreateFilterList(DWORD invalidRuleMessageId) const;

private:
    bool m_withPort;
};
