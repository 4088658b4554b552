#pragma once
// The %-codes of one firing and their values: the code table (%T, %D, %I, %U, %S, %G...) and the file-name table
// (%Y, %M, %D, %h, %m, %s, %t), filled by the raiser of the event.

#include "Core/VString.h"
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
    void SetProtocol(const WCHAR* protocol);
    // A UTF-8 path.
    void SetPath(const char* path);
    // Nothing when there is no old path.
    void SetOldPath(const char* path);
    void SetErrorCode(int code);
    void SetByteCount(ULONG64 bytes);
    void SetEndOfFile(bool endOfFile);

    enum class Table
    {
        Codes,
        FileNameCodes,
    };
    // Expands each text in place. Each code is replaced at its occurrences in the text, never inside a value it
    // inserted; of two codes found at the same place the one set later wins. With quote, a value holding a blank
    // or tab is put in double quotes unless the text already holds one.
    void Expand(std::vector<VUnicodeString>& texts, Table table, bool matchCase, bool quote) const;
    // Splits the text into words at blanks and tabs outside double quotes, expands each word (the file-name codes
    // first when asked, with case; then the codes, without) and joins them with one blank. Each expanded word goes
    // to the arguments too, without the double quotes around it.
    // One text of a path, a subject or a body: the file-name codes first when asked, then the codes; nothing is
    // quoted and blanks stay as they are.
    VUnicodeString ExpandText(const VUnicodeString& text, bool fileNameCodes) const;
    VUnicodeString ExpandCommandLine(const VUnicodeString& text, std::vector<VUnicodeString>& arguments,
                                     bool fileNameCodes, bool quote) const;

    // The value of the code, null when the table has none. Codes are matched ignoring case, file-name codes with
    // case.
    const WCHAR* Find(const WCHAR* key) const;
    const WCHAR* FindFileNameCode(const WCHAR* key) const;

private:
    using Pairs = std::vector<std::pair<VUnicodeString, VUnicodeString>>;
    static const WCHAR* FindIn(const Pairs& table, const WCHAR* key, bool matchCase);

    Pairs m_codes;
    Pairs m_fileNameCodes;
};
