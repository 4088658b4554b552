/*
 * Turns setting text into usable values: a server address into host and port, and a path into its
 * canonical form. Both functions fall back instead of failing: the port stays at its default, and
 * a path that cannot be resolved is returned as it was given.
 */
#include "Core/VSettingText.h"

#include "Core/VPath.h"
#include "Core/VStringToNumber.h"
#include "Core/VTokenize.h"

#include "IO/VFullPath.h"

#include "Win32/Errors.h"

void VParseSyslogServerAddress(const WCHAR* text, VUnicodeString& host, std::uint16_t& port)
{
    host.Empty();
    port = 514;
    VUnicodeString rest(text != nullptr ? text : u"");
    // An IPv6 host stands in brackets, as in a listen address: its colons are its own.
    const int close = rest.GetLength() != 0 && rest[0] == u'[' ? rest.Find(u']') : -1;
    // For "[::1]:1514" the bracket closes at 4, so the host is the 3 characters "::1" and ":1514"
    // is left. Its first part is empty and its second is the port.
    if (close > 0)
    {
        host = rest.Mid(1, static_cast<size_t>(close - 1));
        rest = rest.Mid(static_cast<size_t>(close + 1));
    }
    VStringArray parts;
    VSplitString(rest, parts, u':');
    if (parts.GetCount() == 0)
        return;
    // An opening bracket without a closing one also ends up here and is split at its colons.
    if (close <= 0)
        host = parts[0];
    if (parts.GetCount() < 2)
        return;
    std::uint16_t number = 0;
    size_t used = 0;
    // Text after the number is ignored.
    if (VStringToNumber(parts[1], number, used))
        port = number;
}

// Climbs from the path to the nearest folder that exists and puts the missing tail back on its
// canonical form. With only C:\a present, C:\a\new\x.txt collects "x.txt", then "new\x.txt". The
// result is both stored in path and returned.
VUnicodeString VMakeLongPathName(VUnicodeString& path)
{
    VReportMessageParams report;
    VUnicodeString canonical;
    if (VGetCanonicalPath(path, canonical, report))
    {
        path = canonical;
        return canonical;
    }
    auto missing = [&report] {
        return report.GetMessageId() == ERROR_FILE_NOT_FOUND || report.GetMessageId() == ERROR_PATH_NOT_FOUND;
    };
    // Only a missing file or folder justifies climbing; any other error leaves the path alone.
    if (!missing())
        return path;
    VUnicodeString rest;
    VUnicodeString current = path;
    // The parts that do not exist yet are joined back in the path's own manner.
    const WCHAR separator = path.GetLength() != 0 && path[0] == u'/' ? u'/' : u'\\';
    for (;;)
    {
        VUnicodeString folder;
        VUnicodeString name;
        VUnicodeString extension;
        VSplitPath(current, folder, name, extension);
        const VUnicodeString last = name + extension;
        // Stops at the root, where splitting gives nothing shorter and the loop would not end.
        if (folder.IsEmpty() || last.IsEmpty() || folder == current)
            return path;
        rest = rest.IsEmpty() ? last : last + VUnicodeString(&separator, 1) + rest;
        current = folder;
        if (VGetCanonicalPath(current, canonical, report))
        {
            if (separator == u'/')
                path = canonical + VUnicodeString(canonical == VUnicodeString(u"/") ? u"" : u"/") + rest;
            else
                path = VJoinPath(canonical, rest);
            return path;
        }
        if (!missing())
            return path;
    }
}
