// The system's terminal database, asked whether a client's terminal draws ANSI sequences.
#include "Win32/TerminalType.h"

#include <fcntl.h>
#include <mutex>
#include <string>
#include <unistd.h>

#include <term.h>

namespace Platform
{
namespace
{
// A capability's text without its padding ("$<5>"), which only slow terminals of old needed.
std::string WithoutPadding(const char* capability)
{
    std::string text;
    if (capability == nullptr || capability == reinterpret_cast<const char*>(-1))
        return text;
    for (const char* c = capability; *c != 0; ++c)
    {
        if (c[0] == '$' && c[1] == '<')
        {
            while (*c != 0 && *c != '>')
                ++c;
            if (*c == 0)
                break;
            continue;
        }
        text += *c;
    }
    return text;
}
}
}

BOOL IsAnsiTerminalType(const char* type)
{
    // The database is read into one global terminal of the library: one look-up at a time, the terminal freed
    // after it. The descriptor only stands in for the terminal the library would ask for its size.
    static std::mutex lock;
    std::lock_guard<std::mutex> guard(lock);
    const int quiet = open("/dev/null", O_RDWR | O_CLOEXEC);
    if (quiet < 0)
        return FALSE;
    TERMINAL* const previous = cur_term;
    int error = 0;
    const bool found = setupterm(type, quiet, &error) == 0;
    bool ansi = false;
    if (found)
    {
        const std::string move = Platform::WithoutPadding(tigetstr(const_cast<char*>("cup")));
        const std::string clear = Platform::WithoutPadding(tigetstr(const_cast<char*>("clear")));
        ansi = move == "\033[%i%p1%d;%p2%dH" && (clear == "\033[H\033[J" || clear == "\033[H\033[2J");
        del_curterm(cur_term);
    }
    set_curterm(previous);
    close(quiet);
    return ansi ? TRUE : FALSE;
}
