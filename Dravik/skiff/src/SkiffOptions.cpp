/*
 * Turns skiff's command words into an Options record, whether they come from argv or from a single
 * line of text. A line is first split by the Windows quoting rules into the same kind of word
 * list, so both ways share one parser. That parser stores options as it meets them, sets other
 * words aside, and finally takes exactly two of those as source and destination. Failures come
 * back as false with a message in error, and options may then be partly filled.
 */
#include "SkiffOptions.h"

#include "SSH2/Algorithms.h"

#include "Win32/Memory.h"
#include "Win32/Process.h"
#include "Win32/Text.h"

#include <cstdlib>


namespace Skiff
{
std::vector<std::string> SplitOptionLine(const std::string& line)
{
    std::vector<std::string> words;
    std::u16string wide = Utf8ToUtf16(line);
    int count = 0;
    // For an empty string this call returns the path of the running program as the only word,
    // which the loop below skips, so an empty line gives no words.
    LPWSTR* list = CommandLineToArgvW(wide.c_str(), &count);
    if (list == nullptr)
        return words;
    // Starts at 1 because the first word stands for the program, which makes the result match argv
    // + 1.
    for (int i = 1; i < count; ++i)
        words.push_back(Utf16ToUtf8(list[i]));
    // The array and its strings are one block, so a single LocalFree releases them all, after the
    // words have been copied.
    LocalFree(list);
    return words;
}

// In "a#b@host#2222:/in" the first '#' has no digits after it and is passed over; the second gives
// user "a#b", host "host", port 2222 and path "/in". The options are written only once every check
// has passed.
bool ParseDestination(const std::string& text, Options& options, std::string& error)
{
    // The port is the digits after a '#' that end the text or stand before the ':' of the path.
    for (std::size_t hash = text.find('#'); hash != std::string::npos; hash = text.find('#', hash + 1))
    {
        std::size_t end = hash + 1;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
        // At most five digits are accepted, so the conversion below cannot overflow.
        if (end == hash + 1 || end - hash - 1 > 5 || (end < text.size() && text[end] != ':'))
            continue;
        // Searching backwards from the '#' takes the last '@' before it, so a user name may itself
        // hold one: "me@corp@host#22" gives user "me@corp".
        std::size_t at = text.rfind('@', hash);
        unsigned long port = std::strtoul(text.substr(hash + 1, end - hash - 1).c_str(), nullptr, 10);
        // The first '#' shaped like a port decides. With an empty user or host, or a port outside
        // 1 to 65535, the text is refused without trying a later '#'.
        if (at == std::string::npos || at == 0 || at + 1 == hash || port == 0 || port > 65535)
            break;
        options.user = text.substr(0, at);
        options.host = text.substr(at + 1, hash - at - 1);
        options.port = static_cast<std::uint16_t>(port);
        options.remotePath = end < text.size() ? text.substr(end + 1) : std::string();
        return true;
    }
    error = "The destination \"" + text + "\" is not of the form user@host#port[:path]";
    return false;
}

bool ParseOptions(const std::vector<std::string>& words, Options& options, std::string& error)
{
    std::vector<std::string> positional;
    bool authGiven = false;
    for (std::size_t i = 0; i < words.size(); ++i)
    {
        const std::string& word = words[i];
        // Moves i on to the value, so the loop does not see that word again. The value is taken as
        // it is, even with a leading '-': "--pw -x" sets the password to "-x".
        auto value = [&](std::string& out) {
            if (i + 1 >= words.size())
            {
                error = "The option " + word + " needs a value";
                return false;
            }
            out = words[++i];
            return true;
        };
        if (word == "--noprompt")
            options.noPrompt = true;
        else if (word == "--accepthostkeys")
            options.acceptHostKeys = true;
        else if (word == "-v")
            options.verbose = true;
        else if (word == "--move")
            options.move = true;
        else if (std::string* text = word == "--log" ? &options.logFile
                                     : word == "--pw"  ? &options.password
                                     : word == "-i"    ? &options.keyFile
                                     : word == "-p"    ? &options.passphrase
                                                       : nullptr)
        {
            if (!value(*text))
                return false;
        }
        else if (word == "--auth")
        {
            std::string methods;
            if (!value(methods))
                return false;
            authGiven = true;
            // A repeated --auth replaces the earlier list, and the order given is kept.
            options.methods = SSH2::SplitNameList(methods);
            for (const std::string& method : options.methods)
                if (method != "password" && method != "publickey")
                {
                    error = "Unknown authentication method \"" + method + "\"";
                    return false;
                }
        }
        else if (word.size() > 1 && word[0] == '-')
        {
            error = "Unknown option " + word;
            return false;
        }
        else
            positional.push_back(word);
    }
    // Words that are not options may stand anywhere between them, and their order alone tells
    // source from destination. A lone "-" counts as such a word too.
    if (positional.size() != 2)
    {
        error = "Give one source file and one destination (user@host#port[:path])";
        return false;
    }
    // No list, or an empty one: every method the credentials allow, the key first.
    if (!authGiven || options.methods.empty())
        options.methods = {"publickey", "password"};
    options.source = positional[0];
    return ParseDestination(positional[1], options, error);
}
}
