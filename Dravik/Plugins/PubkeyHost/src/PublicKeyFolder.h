#pragma once
// The user's key folder as the publickey subsystem changes it: one file per key, named after the key's
// fingerprint, in the folder where public-key logons look. Every operation runs while the caller impersonates the
// user; the errors say what the client is told and what the log is told.

#include "IO/VReportMessageParams.h"
#include "Core/VUnicodeString.h"

#include "Win32/Security.h"
#include "Win32/Types.h"

namespace SSH2
{
class PublicKey;
}
struct IUser;
class PublicKeyFolderScanner;

class PublicKeyFolder
{
public:
    // account: the user whose folder it is (only his and the administrator's files are read).
    PublicKeyFolder(const VUnicodeString& folder, DWORD sessionId, PSID account);

    bool Add(const SSH2::PublicKey& key);
    bool Remove(const SSH2::PublicKey& key);

    const VUnicodeString& GetPath() const { return m_folder; }
    VReportMessageParams& GetLogError() { return m_logError; }
    VReportMessageParams& GetClientError() { return m_clientError; }

    // Both errors: the client's "could not open or create" with the reason, the log's with the folder as well.
    void SetFolderError(const WCHAR* reason);

private:
    // False (errors set) when the scanner could not list the folder.
    bool IsListed(PublicKeyFolderScanner& scanner);
    void SetBothErrors(DWORD messageId, const WCHAR* insert);

    VUnicodeString m_folder;
    DWORD m_sessionId;
    PSID m_account;
    VReportMessageParams m_logError;
    VReportMessageParams m_clientError;
};
