#pragma once
// who's command line and its kill target.

#include "Core/VUnicodeString.h"

#include "Win32/Types.h"

struct KillTarget
{
    ULONG id = 0;
    // As typed ("SSH2", "ftps"); empty for a bare number.
    VUnicodeString type;
};

// "ssh2:<n>", "ftps:<n>" (either case), ":<n>" or "<n>"; false for anything else.
bool ParseKillTarget(const WCHAR* argument, KillTarget& target);

struct WhoOptions
{
    bool help = false;
    bool hostNames = false;
    bool kill = false;
    KillTarget target;
    // The argument of a bad kill target, for its message.
    VUnicodeString badTarget;
};

enum class WhoParse
{
    Run,
    Usage,
    BadTarget,
};

WhoParse ParseWhoCommandLine(int argc, WCHAR** argv, WhoOptions& options);
