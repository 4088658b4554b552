// The process's preferred user-interface languages, kept by the layer.

#include "Win32/UiLanguage.h"

#include "Win32/Errors.h"
#include "Win32/Text.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace
{
// Keeps one process-wide list of user-interface language names, which one call replaces and
// another reads back as a double-null-terminated list. A new list is parsed and checked in full
// before the lock is taken, so a rejected one leaves the stored names as they were. Readers copy
// the names under the same lock and do the size checks and the copy to the caller's buffer after
// releasing it.
struct PreferredLanguages
{
    std::mutex lock;
    std::vector<std::u16string> names;
};

PreferredLanguages& Preferred()
{
    // Never deleted, so code that runs during process exit can still use the lock and the names.
    static auto* preferred = new PreferredLanguages;
    return *preferred;
}

bool IsLetter(WCHAR c)
{
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool IsLanguageName(const std::u16string& name)
{
    if (!IsLetter(name.front()) || name.back() == u'-')
        return false;
    for (size_t i = 0; i < name.size(); ++i)
    {
        const WCHAR c = name[i];
        // A hyphen may not follow another. The first character is known to be a letter, so i is at
        // least 1 whenever name[i - 1] is read.
        if (c == u'-' ? name[i - 1] == u'-' : !IsLetter(c) && !(c >= u'0' && c <= u'9'))
            return false;
    }
    return true;
}

}

BOOL SetProcessPreferredUILanguages(DWORD flags, LPCWSTR languages, PULONG count)
{
    if (flags != MUI_LANGUAGE_NAME)
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::u16string> names;
    // The list ends at an empty string, so text has at least one character and IsLanguageName may
    // call front() and back().
    for (const WCHAR* name = languages; name != nullptr && *name != 0;)
    {
        std::u16string text(name);
        name += text.size() + 1;
        if (!IsLanguageName(text))
        {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        const auto same = [&](const std::u16string& kept) { return Utf16CompareNoCase(kept, text) == 0; };
        // Duplicates are dropped without regard to case and the first spelling stays: "en-US",
        // "EN-us", "de" gives two names.
        if (std::none_of(names.begin(), names.end(), same))
            names.push_back(std::move(text));
    }
    if (count != nullptr)
        *count = static_cast<ULONG>(names.size());
    PreferredLanguages& preferred = Preferred();
    std::lock_guard<std::mutex> guard(preferred.lock);
    preferred.names = std::move(names);
    return TRUE;
}

BOOL GetProcessPreferredUILanguages(DWORD flags, PULONG count, LPWSTR buffer, PULONG size)
{
    if ((flags != 0 && flags != MUI_LANGUAGE_NAME) || count == nullptr || size == nullptr ||
        (buffer == nullptr && *size != 0))
    {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string list;
    ULONG languages = 0;
    {
        PreferredLanguages& preferred = Preferred();
        std::lock_guard<std::mutex> guard(preferred.lock);
        for (const std::u16string& name : preferred.names)
            list += name + u'\0';
        languages = static_cast<ULONG>(preferred.names.size());
    }
    list += u'\0';
    // With no names the list is still two nulls. "en-US" and "de" need 6 + 3 + 1 = 10 characters.
    if (list.size() == 1)
        list += u'\0';
    const ULONG needed = static_cast<ULONG>(list.size());
    if (buffer == nullptr)
    {
        *size = needed;
        *count = languages;
        return TRUE;
    }
    if (*size < needed)
    {
        *size = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::copy(list.begin(), list.end(), buffer);
    *size = needed;
    *count = languages;
    return TRUE;
}
