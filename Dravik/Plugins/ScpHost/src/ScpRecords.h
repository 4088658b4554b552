#pragma once
// The text side of the scp protocol: the words of the command line and the control records a client sends.

#include "Win32/Types.h"

#include <string>
#include <string_view>
#include <vector>

// The command line cut into words at blanks and tabs, with double quotes and apostrophes grouping (the quote
// characters themselves are dropped; an unclosed quote runs to the end). Two separators in a row, or one at the
// end, give an empty word.
std::vector<std::string> SplitScpCommandLine(std::string_view text);

// A "C" (file) or "D" (directory) record: kind, octal mode, one or more blanks, decimal size, one blank, name.
struct ScpHeader
{
    char kind = 0;
    DWORD mode = 0;
    ULONGLONG size = 0;
    std::string name;
};

// False for a malformed record: another kind, a missing mode, a size past 64 bits, no blank behind the size, or a
// name that is not one plain component (empty, ".", "..", or holding "/", "\" or NUL), which could leave the target.
bool ParseScpHeader(std::string_view line, ScpHeader& header);

// A "T" record: modification time, its fraction, access time, its fraction. False unless all four are there.
bool ParseScpTimes(const std::string& line, DWORD& modifyTime, DWORD& accessTime);

// The part before the last "/" or "\" (empty when there is none), and the part after it.
std::string ScpDirectoryPart(const std::string& path);
std::string ScpLastComponent(const std::string& path);
