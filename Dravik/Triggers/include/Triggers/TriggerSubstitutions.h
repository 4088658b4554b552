#pragma once
// The %-codes of one firing and their values: the code table (%T, %D, %I, %U, %S, %G...) and the file-name table
// (%Y, %M, %D, %h, %m, %s, %t), filled by the raiser of the event.

#include "Core/VUnicodeString.h"

#include "Win32/Types.h"

#include <utility>
#include <vector>

class CorvaneConfig;
struct IClientSession;
struct IUser;

class TriggerSubstitutions
{
public:
    void Set(const WCHAR* key, const WCHAR* value);
    void SetFileNameNumber(const WCHAR* key, int number, int width);
    void SetDateTime();
    void SetClientAddress(IClientSession* session);
    void SetUser(IUser* user, CorvaneConfig* config);
    void SetSessionId(IClientSession* session);
    void SetSourcePort(IClientSession* session);

    // The value of the code, null when the table has none. Codes are matched ignoring case, file-name codes with
    // case.
    const WCHAR* Find(const WCHAR* key) const;
    const WCHAR* FindFileNameCode(const WCHAR* key) const;

private:
    using Table = std::vector<std::pair<VUnicodeString, VUnicodeString>>;
    static const WCHAR* FindIn(const Table& table, const WCHAR* key, bool matchCase);

    Table m_codes;
    Table m_fileNameCodes;
};
