#pragma once
// A certificate map file as read for one authentication request: lines of "username <name> thumbprint <hex>",
// blank- or tab-separated, fields optionally in double quotes, comments from the last ';' (else the last '#').
// Each request reads the file anew, so an administrator's edit counts at once.

#include "IO/VReportMessageParams.h"

#include "Core/VString.h"
#include "Core/VUnicodeString.h"

#include "Win32/Types.h"

#include <vector>

namespace SSH2
{
class PublicKey;
}

class CertificateMapFile
{
public:
    struct Entry
    {
        VUnicodeString userName;
        // The raw bytes; empty when the hexadecimal text was malformed (the entry then matches nothing).
        VString thumbprint;
    };

    CertificateMapFile();
    ~CertificateMapFile();
    CertificateMapFile(const CertificateMapFile&) = delete;
    CertificateMapFile& operator=(const CertificateMapFile&) = delete;

    // Reads the file: its entries are added, the error list replaced. A file that cannot be opened leaves its
    // system error as the last error and the only listed error.
    void Load(const WCHAR* path);

    size_t GetErrorCount() const { return m_errors.size(); }
    const VReportMessageParams& GetError(size_t index) const { return m_errors[index]; }
    size_t GetEntryCount() const { return m_entries.size(); }
    const Entry& GetEntry(size_t index) const { return m_entries[index]; }
    const VReportMessageParams& GetLastError() const { return m_lastError; }

    // True when an entry with the certificate's thumbprint names the user (letter case aside); otherwise false,
    // with the last reason in the last error. A key that is no certificate matches nothing.
    bool FindUser(const SSH2::PublicKey& key, DWORD sessionId, const WCHAR* userName);

    // One line of the file parsed: false when it is not an entry (the entry is then unchanged). An empty line,
    // or one that holds only a comment, is skipped: true with skipped set.
    static bool ParseLine(const VString& line, Entry& entry, bool& skipped);

private:
    std::vector<Entry> m_entries;
    VReportMessageParams m_lastError;
    std::vector<VReportMessageParams> m_errors;
    VUnicodeString m_path;
};
