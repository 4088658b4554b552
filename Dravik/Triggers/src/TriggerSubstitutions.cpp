/*
 * Collects the values of the % codes for one event and puts them into action texts. There are two
 * tables: general codes, matched without regard to case, and file-name codes, matched with case.
 * The setters append to the tables and must run before a text is expanded; a code that was not set
 * stays in the text as typed. Where file-name codes apply, their table goes first, so %D becomes
 * the day before the general table could turn it into the date. ExpandText treats a text as a
 * whole, ExpandCommandLine word by word.
 */
#include "Triggers/TriggerSubstitutions.h"

#include "Server/IClientSession.h"
#include "Server/Logon/IUser.h"

#include "Config/CorvaneConfig.h"
#include "Core/VString.h"
#include "Core/VTextConversion.h"
#include "Triggers/VReplaceFirst.h"
#include "Core/VTime.h"

#include <cstring>

// Appends without looking for an earlier entry; Expand and FindIn both prefer the later of two
// equal codes.
void TriggerSubstitutions::Set(const WCHAR* key, const WCHAR* value)
{
    m_codes.emplace_back(VUnicodeString(key), VUnicodeString(value));
}

void TriggerSubstitutions::SetFileNameNumber(const WCHAR* key, int number, int width)
{
    VUnicodeString value;
    // Any width other than 3 or 4 gives two digits. The width is a minimum filled with zeros: 5
    // milliseconds become 005, minute 7 becomes 07.
    value.Format(width == 3 ? u"%1!03d!" : width == 4 ? u"%1!04d!" : u"%1!02d!", number);
    m_fileNameCodes.emplace_back(VUnicodeString(key), value);
}

void TriggerSubstitutions::SetDateTime()
{
    // Read once, so that all codes tell the same moment even if a second or a day ends meanwhile.
    const VTime now;
    Set(u"%T", now.Format(u"%H:%M:%S"));
    Set(u"%D", now.Format(u"%Y-%m-%d"));
    SetFileNameNumber(u"%Y", now.GetYear(), 4);
    SetFileNameNumber(u"%M", now.GetMonth(), 2);
    SetFileNameNumber(u"%D", now.GetDay(), 2);
    SetFileNameNumber(u"%h", now.GetHour(), 2);
    SetFileNameNumber(u"%m", now.GetMinute(), 2);
    SetFileNameNumber(u"%s", now.GetSecond(), 2);
    SetFileNameNumber(u"%t", now.GetMilliseconds(), 3);
}

void TriggerSubstitutions::SetClientAddress(IClientSession* session)
{
    VString address;
    session->GetRemoteAddressText(address);
    Set(u"%I", VUnicodeString(address));
}

// Without a user the code is still set, to an empty value, so %U disappears from the text instead
// of staying as typed. Without a configuration the account name is used.
void TriggerSubstitutions::SetUser(IUser* user, CorvaneConfig* config)
{
    VUnicodeString name;
    if (user != nullptr)
    {
        if (config != nullptr && config->m_useShortUsernameForTriggers.GetValue())
            user->GetUserName(name);
        else
            user->GetAccountName(name);
    }
    Set(u"%U", name);
}

void TriggerSubstitutions::SetSessionId(IClientSession* session)
{
    VUnicodeString value;
    // Five digits at least: 7 gives 00007, while 123456 keeps its six.
    value.Format(u"%1!05d!", session->GetSessionId());
    Set(u"%S", value);
}

void TriggerSubstitutions::SetSourcePort(IClientSession* session)
{
    USHORT port = 0;
    session->GetRemotePort(&port);
    VUnicodeString value;
    value.Format(u"%1!hu!", port);
    Set(u"%G", value);
}

void TriggerSubstitutions::SetProtocol(const WCHAR* protocol)
{
    Set(u"%R", protocol);
}

// The path is UTF-8 and must not be null, as its length is taken right away.
void TriggerSubstitutions::SetPath(const char* path)
{
    Set(u"%P", VConvertFromUTF8(path, std::strlen(path)));
}

void TriggerSubstitutions::SetOldPath(const char* path)
{
    // Events without an old path leave the code unset, so %O stays in the text.
    if (path != nullptr)
        Set(u"%O", VConvertFromUTF8(path, std::strlen(path)));
}

void TriggerSubstitutions::SetErrorCode(int code)
{
    VUnicodeString value;
    value.Format(u"%1!d!", code);
    Set(u"%C", value);
}

void TriggerSubstitutions::SetByteCount(ULONG64 bytes)
{
    VUnicodeString value;
    // Formatted as 64 bits, so counts of 4 GiB and more come out whole.
    value.Format(u"%1!I64u!", bytes);
    Set(u"%B", value);
}

void TriggerSubstitutions::SetEndOfFile(bool endOfFile)
{
    Set(u"%E", endOfFile ? u"1" : u"0");
}

namespace
{
// Returns a negative number if the key does not occur. Without case, the place found in the
// upper-case copy is used for the original text, which relies on MakeUpper keeping the length.
int FindKey(const VUnicodeString& text, const VUnicodeString& key, bool matchCase, int from)
{
    if (matchCase)
        return text.Find(key, static_cast<size_t>(from));
    VUnicodeString upperText(text);
    upperText.MakeUpper();
    VUnicodeString upperKey(key);
    upperKey.MakeUpper();
    return upperText.Find(upperKey, static_cast<size_t>(from));
}

bool HoldsBlank(const VUnicodeString& value)
{
    return value.Find(u" ") >= 0 || value.Find(u"\t") >= 0;
}
}

// Replaces from left to right and goes on behind each inserted value, so codes inside a value are
// not expanded within the same table. With %U set to "%T" and %T to "noon", "%U at %T" has places
// 0 and 6; the first replacement ends at 2, the search for %T resumes there and finds 6, and the
// result is "%T at noon".
void TriggerSubstitutions::Expand(std::vector<VUnicodeString>& texts, Table table, bool matchCase, bool quote) const
{
    const Pairs& pairs = table == Table::Codes ? m_codes : m_fileNameCodes;
    for (VUnicodeString& text : texts)
    {
        // Decided before anything is replaced, so quotes that come in with a value do not count.
        const bool quoteValues = quote && text.Find(u"\"") < 0;
        // The place of each pair's next occurrence, -1 when it is not looked for any more.
        std::vector<int> places(pairs.size(), -1);
        for (size_t i = 0; i < pairs.size(); ++i)
            places[i] = FindKey(text, pairs[i].first, matchCase, 0);
        // A tie goes to the pair set later; the loser is not looked for again.
        for (size_t i = 0; i < pairs.size(); ++i)
            for (size_t j = i + 1; j < pairs.size(); ++j)
                if (places[i] >= 0 && places[i] == places[j])
                    places[i] = -1;
        for (;;)
        {
            int chosen = -1;
            // The leftmost place wins, and on equal places the later pair does.
            for (size_t i = 0; i < pairs.size(); ++i)
                if (places[i] >= 0 && (chosen < 0 || places[i] < places[chosen] ||
                                       (places[i] == places[chosen])))
                    chosen = static_cast<int>(i);
            if (chosen < 0)
                break;
            VUnicodeString value(pairs[chosen].second);
            if (quoteValues && HoldsBlank(value))
            {
                VUnicodeString quoted(u"\"");
                quoted += value;
                quoted += u"\"";
                value = quoted;
            }
            const int past = VReplaceFirst(text, pairs[chosen].first, value, matchCase, places[chosen]);
            // Places behind the replacement have shifted, so they are sought again. If nothing was
            // replaced, all are dropped, which ends the loop.
            for (size_t i = 0; i < pairs.size(); ++i)
                if (places[i] >= 0)
                    places[i] = past < 0 ? -1 : FindKey(text, pairs[i].first, matchCase, past);
        }
    }
}

VUnicodeString TriggerSubstitutions::ExpandText(const VUnicodeString& text, bool fileNameCodes) const
{
    // Expand works in place on a list, so a list with one copy is used and the caller's text stays
    // unchanged.
    std::vector<VUnicodeString> texts {text};
    if (fileNameCodes)
        Expand(texts, Table::FileNameCodes, true, false);
    Expand(texts, Table::Codes, false, false);
    return texts.front();
}

// Splits into words before expanding, so a blank inside a value cannot create another argument.
// Returns the joined line and appends the words to the arguments without clearing them first.
VUnicodeString TriggerSubstitutions::ExpandCommandLine(const VUnicodeString& text,
                                                       std::vector<VUnicodeString>& arguments, bool fileNameCodes,
                                                       bool quote) const
{
    // Trailing blanks, tabs and line ends are no part of the line.
    size_t length = text.GetLength();
    while (length > 0 && (text[length - 1] == u' ' || text[length - 1] == u'\t' || text[length - 1] == u'\r' ||
                          text[length - 1] == u'\n'))
        --length;
    std::vector<VUnicodeString> tokens;
    VUnicodeString token;
    bool quoted = false;
    const WCHAR* p = text;
    for (size_t i = 0; i < length; ++i)
    {
        const WCHAR c = p[i];
        // The quote stays part of the word and only switches splitting off or on. If it is never
        // closed, the rest of the line is one word.
        if (c == u'"')
            quoted = !quoted;
        if (!quoted && (c == u' ' || c == u'\t'))
        {
            if (!token.IsEmpty())
                tokens.push_back(token);
            token = VUnicodeString();
            continue;
        }
        token += c;
    }
    if (!token.IsEmpty())
        tokens.push_back(token);
    if (fileNameCodes)
        Expand(tokens, Table::FileNameCodes, true, quote);
    Expand(tokens, Table::Codes, false, quote);
    VUnicodeString line;
    for (const VUnicodeString& expanded : tokens)
    {
        if (!line.IsEmpty())
            line += u" ";
        line += expanded;
        const size_t length = expanded.GetLength();
        // Quotes are removed only where they enclose the whole word. The length test keeps a
        // single quote from counting as both ends, and "" yields an empty argument.
        if (length >= 2 && expanded[0] == u'"' && expanded[length - 1] == u'"')
            arguments.push_back(expanded.Mid(1, length - 2));
        else
            arguments.push_back(expanded);
    }
    return line;
}

// Null means that the code was not set, unlike an empty value. The pointer leads into the table,
// so do not keep it across further Set calls.
const WCHAR* TriggerSubstitutions::Find(const WCHAR* key) const
{
    return FindIn(m_codes, key, false);
}

const WCHAR* TriggerSubstitutions::FindFileNameCode(const WCHAR* key) const
{
    return FindIn(m_fileNameCodes, key, true);
}

// A code set twice answers the value set last.
const WCHAR* TriggerSubstitutions::FindIn(const Pairs& table, const WCHAR* key, bool matchCase)
{
    for (auto it = table.rbegin(); it != table.rend(); ++it)
    {
        if (matchCase ? it->first == key : it->first.CompareNoCase(key) == 0)
            return it->second;
    }
    return nullptr;
}
