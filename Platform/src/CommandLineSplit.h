#pragma once
// The Windows rules for cutting a command line into arguments, shared by CommandLineToArgvW, process creation
// and the crash path (which must not allocate): the splitter only walks the text and tells a sink what it finds.

#include "Win32/Types.h"

namespace Platform
{
// Sink: Begin() starts an argument, Put(WCHAR) adds a code unit, End() closes it.
// The first word is the program: a quoted one runs to the next quote, an unquoted one to the next blank, and
// backslashes mean nothing in it. In the other words 2n backslashes before a quote give n backslashes and the
// quote opens or closes a quoted part; 2n+1 give n backslashes and a literal quote; backslashes before anything
// else stand as they are; inside a quoted part two quotes give one literal quote. A line that starts with a
// blank has an empty program word.
template <typename Sink>
void SplitCommandLine(const WCHAR* line, Sink& sink)
{
    auto blank = [](WCHAR c) { return c == u' ' || c == u'\t'; };
    const WCHAR* p = line;
    sink.Begin();
    if (*p == u'"')
    {
        ++p;
        while (*p != 0 && *p != u'"')
            sink.Put(*p++);
        if (*p == u'"')
            ++p;
    }
    else
        while (*p != 0 && !blank(*p))
            sink.Put(*p++);
    sink.End();

    for (;;)
    {
        while (blank(*p))
            ++p;
        if (*p == 0)
            return;
        sink.Begin();
        bool quoted = false;
        while (*p != 0 && (quoted || !blank(*p)))
        {
            if (*p == u'\\')
            {
                unsigned backslashes = 0;
                while (*p == u'\\')
                {
                    ++backslashes;
                    ++p;
                }
                if (*p == u'"')
                {
                    for (unsigned i = 0; i < backslashes / 2; ++i)
                        sink.Put(u'\\');
                    if (backslashes % 2 != 0)
                    {
                        sink.Put(u'"');
                        ++p;
                    }
                }
                else
                    for (unsigned i = 0; i < backslashes; ++i)
                        sink.Put(u'\\');
                continue;
            }
            if (*p == u'"')
            {
                if (quoted && p[1] == u'"')
                {
                    sink.Put(u'"');
                    p += 2;
                }
                else
                {
                    quoted = !quoted;
                    ++p;
                }
                continue;
            }
            sink.Put(*p++);
        }
        sink.End();
    }
}
}
