#pragma once
// Choosing the accounts of the access lists, and how the lists name and mark them. The lists store accounts as
// SIDs; an account of the internal user database is told from a system account only by asking the database.
//
// The picker is a dialog over the machine's users and groups (and the well-known groups an access list may
// name) and, on a machine joined to a domain, the domain's users and groups as a controller lists them (its starting
// location). Like a directory picker it hands back each choice as a name and a directory path that carries the SID:
// "LDAP://<SID=" followed by the SID's stored bytes in hexadecimal and ">". A name typed instead of a chosen row is
// handed back without a path, once it resolves to an account; in the domain's location a bare name is handed back
// qualified with the domain.

#include "Core/VSid.h"
#include "Core/VUnicodeString.h"

#include <vector>

class CWnd;
class CorvaneConfig;
class VLsaSidLookup;

struct ObjectPickerSelection
{
    VUnicodeString name;
    VUnicodeString path;
};

// The SID of a selection: read from its path, or looked up by its name when the path is empty; empty for a path
// of any other form or a SID text that does not hold exactly its sub-authorities.
VSid SidFromSelection(const ObjectPickerSelection& selection);
// The path of a SID as the picker hands it back.
VUnicodeString SelectionPathOf(PSID sid);

class WindowsObjectPicker
{
public:
    enum Result
    {
        Chosen = 1,
        Cancelled = 2,
        Failed = 3
    };

    WindowsObjectPicker(CWnd* parent, bool usersOnly);

    // Runs the picker modally over the parent; Failed when the machine's accounts cannot be listed. A directory that
    // refuses the panel's account is read as an account of the domain that the user is asked for, once in the
    // panel's run.
    int Show();
    // The SID of the (only) chosen object; empty when nothing usable was chosen.
    void GetSelectedAccounts(VSid& sid) const;

private:
    CWnd* m_parent;
    bool m_usersOnly;
    std::vector<ObjectPickerSelection> m_selections;
};

// One row of an account list: the name shown, the account, its icon and whether the user database holds it.
class AccountEntry
{
public:
    enum Kind
    {
        Group = 0,
        User = 1,
        DisabledUser = 2
    };

    // The system's account of the lookup's next result; the user database names it first when it has the SID.
    AccountEntry(CorvaneConfig& config, VLsaSidLookup& lookup);
    // An account of the internal user database.
    AccountEntry(CorvaneConfig& config, PSID databaseSid);
    virtual ~AccountEntry() = default;

    // Of the lookup's result GetNext gave last: a system user whose account is disabled (on this machine, or on
    // a controller of its domain when one can be found).
    static bool IsAccountDisabled(const VLsaSidLookup& lookup, PSID sid);

    VUnicodeString m_name;
    VSid m_sid;
    int m_kind = User;
    bool m_database = false;
};
