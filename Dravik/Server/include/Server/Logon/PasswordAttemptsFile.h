#pragma once
// The count of a user's password-only logons: users who must log on with a public key but have none yet may
// log on by password alone up to "Maximum Password Only Attempts" times. The count lives in a folder of the
// service's own (one file per account SID), so the user cannot reset it by deleting a file of theirs.

#include "Core/VUnicodeString.h"

#include "Win32/Types.h"

struct IUser;

class PasswordAttemptsFile
{
public:
    // The user's key folder (whose keys end the waiver) and the session whose number goes into the log.
    PasswordAttemptsFile(const WCHAR* keyFolder, DWORD sessionId, IUser* user);
    ~PasswordAttemptsFile();
    PasswordAttemptsFile(const PasswordAttemptsFile&) = delete;
    PasswordAttemptsFile& operator=(const PasswordAttemptsFile&) = delete;

    // "Allow Password Only" is set, no key folder holds a key and the count is below the maximum.
    bool IsPasswordOnlyAllowed();
    bool IsExhausted();
    bool Increment();
    DWORD GetLastError() const { return m_lastError; }

    // The folder of the counters, created on first use.
    static VUnicodeString GetFolder();
    static const WCHAR* GetFileName();

private:
    HANDLE Open(bool readOnly);
    int ReadCount(HANDLE file);
    bool WriteCount(HANDLE file, int count);
    void CloseKeepingError(HANDLE file);

    VUnicodeString m_keyFolder;
    IUser* m_user;
    DWORD m_lastError = 0;
    DWORD m_sessionId;
};
