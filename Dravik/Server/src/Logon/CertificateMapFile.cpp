#include "Server/Logon/CertificateMapFile.h"

#include "LogonMessages.h"

#include "Core/VFile.h"
#include "SSH2/ICertificate.h"
#include "SSH2/PublicKey.h"

#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Text.h"

#include <cstring>
#include <string>
#include <vector>

namespace
{
// Pairs of hexadecimal digits, one byte each; anything else may stand between pairs ("0a:1b 2c"), but a digit
// without its partner spoils the whole thumbprint.
VString DecodeThumbprint(const std::string& text)
{
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i)
    {
        const int high = Utf16HexDigitValue(text[i]);
        if (high < 0)
            continue;
        const int low = i + 1 < text.size() ? Utf16HexDigitValue(text[i + 1]) : -1;
        if (low < 0)
            return VString();
        bytes += static_cast<char>(high << 4 | low);
        ++i;
    }
    return VString(bytes.data(), bytes.size());
}

// Blank- or tab-separated fields; double quotes hold blanks and tabs and are removed, and "" is a field.
std::vector<std::string> SplitFields(const std::string& line)
{
    std::vector<std::string> fields;
    std::string field;
    bool inField = false;
    bool quoted = false;
    for (char c : line)
    {
        if (c == '"')
        {
            quoted = !quoted;
            inField = true;
        }
        else if (!quoted && (c == ' ' || c == '\t'))
        {
            if (inField)
                fields.push_back(field);
            field.clear();
            inField = false;
        }
        else
        {
            field += c;
            inField = true;
        }
    }
    if (inField)
        fields.push_back(field);
    return fields;
}
}

CertificateMapFile::CertificateMapFile() = default;
CertificateMapFile::~CertificateMapFile() = default;

bool CertificateMapFile::ParseLine(const VString& line, Entry& entry, bool& skipped)
{
    std::string text(static_cast<const char*>(line), line.GetLength());
    const size_t semicolon = text.rfind(';');
    const size_t hash = text.rfind('#');
    if (semicolon != std::string::npos)
        text.erase(semicolon);
    else if (hash != std::string::npos)
        text.erase(hash);
    const std::vector<std::string> fields = SplitFields(text);
    skipped = fields.empty();
    if (skipped)
        return true;
    if (fields.size() != 4 || VString(fields[0].c_str()).CompareNoCase("username") != 0 ||
        VString(fields[2].c_str()).CompareNoCase("thumbprint") != 0 || fields[1].empty() || fields[3].empty())
        return false;
    entry.userName = VUnicodeString(fields[1].c_str());
    entry.thumbprint = DecodeThumbprint(fields[3]);
    return true;
}

void CertificateMapFile::Load(const WCHAR* path)
{
    m_errors.clear();
    m_path = path;
    VFile file;
    if (!file.Open(path, GENERIC_READ, OPEN_EXISTING))
    {
        m_lastError.Reset(::GetLastError());
        m_errors.push_back(m_lastError);
        return;
    }
    m_lastError.Reset(0);
    VString line;
    for (DWORD number = 1; file.ReadLine(line); ++number)
    {
        Entry entry;
        bool skipped = false;
        if (!ParseLine(line, entry, skipped))
        {
            m_lastError.Reset(MSG_LOGON_CERTMAP_LINE_INVALID);
            m_lastError.AddFormatted(u"%1!d!", number);
            m_lastError.AddString(VUnicodeString(line));
            m_errors.push_back(m_lastError);
        }
        else if (!skipped)
            m_entries.push_back(entry);
    }
}

bool CertificateMapFile::FindUser(const SSH2::PublicKey& key, DWORD sessionId, const WCHAR* userName)
{
    m_lastError.Reset(MSG_LOGON_CERTMAP_NO_ENTRY);
    m_lastError.AddFormatted(u"%1!05d!", sessionId);
    m_lastError.AddString(m_path);
    m_lastError.AddString(userName);
    const auto* certificate = dynamic_cast<const SSH2::ICertificate*>(&key);
    if (certificate == nullptr)
        return false;
    DWORD length = 0;
    certificate->GetThumbprint(nullptr, &length);
    std::vector<BYTE> thumbprint(length);
    if (length == 0 || !certificate->GetThumbprint(thumbprint.data(), &length))
        return false;
    const VUnicodeString wanted(userName);
    for (const Entry& entry : m_entries)
    {
        if (entry.thumbprint.GetLength() != length ||
            std::memcmp(static_cast<const char*>(entry.thumbprint), thumbprint.data(), length) != 0)
            continue;
        if (entry.userName.GetLength() == wanted.GetLength() && entry.userName.CompareNoCase(wanted) == 0)
        {
            m_lastError.Reset(0);
            return true;
        }
        m_lastError.Reset(MSG_LOGON_CERTMAP_OTHER_USER);
        m_lastError.AddFormatted(u"%1!05d!", sessionId);
        m_lastError.AddString(userName);
        m_lastError.AddString(m_path);
        m_lastError.AddString(entry.userName);
    }
    return false;
}
