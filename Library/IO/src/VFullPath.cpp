/*
 * Turns a path into its absolute form, or into a canonical one with long names and an upper-case
 * drive letter. Failures leave the output untouched and put the system error in the report.
 */
#include "IO/VFullPath.h"

#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Text.h"

#include <vector>

namespace
{
// Runs a path function of the Windows buffer contract: a first call for the size, the second for the text.
template <typename Call>
bool SizedCall(Call call, VUnicodeString& out, VReportMessageParams& report)
{
    const DWORD needed = call(nullptr, 0);
    if (needed == 0)
    {
        report.Reset(GetLastError());
        return false;
    }
    std::vector<WCHAR> buffer(needed);
    const DWORD length = call(buffer.data(), needed);
    // The first call counts the terminator, the second does not: "C:\a" needs 5 and returns 4. A
    // length of needed or more means the path grew between the calls.
    if (length == 0 || length >= needed)
    {
        report.Reset(length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER);
        return false;
    }
    out = VUnicodeString(buffer.data(), length);
    return true;
}
}

bool VGetFullPathName(const WCHAR* path, VUnicodeString& fullPath, VReportMessageParams& report)
{
    return SizedCall([path](LPWSTR buffer, DWORD size) { return GetFullPathNameW(path, size, buffer, nullptr); },
                     fullPath, report);
}

bool VGetCanonicalPath(const WCHAR* path, VUnicodeString& canonicalPath, VReportMessageParams& report)
{
    VUnicodeString full;
    if (!VGetFullPathName(path, full, report))
        return false;
    VUnicodeString longPath;
    // GetLongPathNameW looks the path up on disk, so a path that does not exist fails here.
    if (!SizedCall([&full](LPWSTR buffer, DWORD size) { return GetLongPathNameW(full, buffer, size); }, longPath,
                   report))
        return false;
    if (longPath.GetLength() >= 2 && longPath[1] == u':')
        longPath[0] = Utf16ToUpper(longPath[0]);
    canonicalPath = longPath;
    return true;
}
