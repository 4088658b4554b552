/*
 * Builds a command line word by word, quoting each so that the usual Windows argument parsing
 * returns it unchanged. The first word is the program name, which follows simpler rules.
 */
#include "Core/VCommandLine.h"

namespace
{
bool NeedsQuotes(const VUnicodeString& word, bool program)
{
    if (word.IsEmpty())
        return true;
    for (size_t i = 0; i < word.GetLength(); ++i)
    {
        const WCHAR c = word[i];
        if (c == u' ' || c == u'\t' || (!program && c == u'"'))
            return true;
    }
    return false;
}
}

VUnicodeString VQuoteCommandLineWord(const VUnicodeString& word, bool program)
{
    if (!NeedsQuotes(word, program))
        return word;
    VUnicodeString quoted(u"\"");
    // Backslashes in the program name are not escape characters, so it is only wrapped in quotes.
    if (program)
    {
        quoted += word;
        quoted += u'"';
        return quoted;
    }
    size_t backslashes = 0;
    for (size_t i = 0; i < word.GetLength(); ++i)
    {
        const WCHAR c = word[i];
        if (c == u'\\')
        {
            ++backslashes;
            quoted += c;
            continue;
        }
        if (c == u'"')
        {
            // The backslashes just written stand for themselves only when doubled; one more escapes the quote.
            for (size_t b = 0; b <= backslashes; ++b)
                quoted += u'\\';
        }
        backslashes = 0;
        quoted += c;
    }
    for (size_t b = 0; b < backslashes; ++b)
        quoted += u'\\';
    quoted += u'"';
    return quoted;
}

void VAppendCommandLineWord(VUnicodeString& commandLine, const VUnicodeString& word)
{
    // An empty command line means this word is the program.
    const bool program = commandLine.IsEmpty();
    if (!program)
        commandLine += u' ';
    commandLine += VQuoteCommandLineWord(word, program);
}
