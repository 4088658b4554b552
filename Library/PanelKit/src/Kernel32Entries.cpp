/*
 * Sets the process's preferred interface language through two kernel32 functions looked up at run
 * time. VSetUiLanguage has LoadKernel32Entries fill a pair of function pointers by way of the
 * table loader, then hands them to SetUiLanguageThrough. That asks for a list of languages, reads
 * back what the process holds and accepts the result only when the two agree. Load failures travel
 * as message objects, where id 0 means success.
 */
#include "Kernel32Entries.h"

#include "Core/VUnicodeString.h"
#include "PanelKit/ShellHelpers.h"
#include "UiSupportMessages.h"
#include "Win32/Errors.h"
#include "Win32/Text.h"
#include "Win32/UiLanguage.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace
{
// The room the process's list is read back into.
constexpr ULONG kLanguageBufferSize = 850;

// The system's text of an error, at most 255 characters, as the library's load messages carry it.
VUnicodeString SystemText(DWORD error)
{
    VReportMessageParams text(error);
    const std::u16string_view whole(text.GetTextOneLine());
    // The view points into text, so the cut part is copied out before text is destroyed.
    return VUnicodeString(std::u16string(whole.substr(0, 255)).c_str());
}

VReportMessageParams LoadFailure(DWORD messageId, const WCHAR* library, DWORD error)
{
    VReportMessageParams failure(messageId);
    failure.AddString(library);
    failure.AddString(SystemText(error));
    return failure;
}

// Whether the texts' first five characters agree without regard to case (a text that ends sooner agrees only
// with one that ends there too).
bool SameFirstFive(const WCHAR* a, const WCHAR* b)
{
    return _wcsnicmp16(a, b, 5) == 0;
}
}

VReportMessageParams LoadLibraryEntries(const WCHAR* library, std::span<LibraryEntry> entries)
{
    HMODULE module = LoadLibraryW(library);
    if (module == nullptr)
    {
        const DWORD error = GetLastError();
        return LoadFailure(MSG_LIBRARY_LOAD_FAILED, library,
                           error == ERROR_BAD_EXE_FORMAT ? ERROR_EXE_MACHINE_TYPE_MISMATCH : error);
    }
    for (LibraryEntry& entry : entries)
    {
        entry.function = GetProcAddress(module, entry.name);
        if (entry.function == nullptr)
        {
            // Read before FreeLibrary, which could replace the thread's last error.
            const DWORD error = GetLastError();
            // Entries found before the missing one point into the module about to be released, so
            // all are cleared.
            for (LibraryEntry& found : entries)
                found.function = nullptr;
            FreeLibrary(module);
            return LoadFailure(MSG_LIBRARY_SYMBOL_LOAD_FAILED, library, error);
        }
    }
    return VReportMessageParams();
}

VReportMessageParams LoadKernel32Entries(Kernel32Entries& entries)
{
    std::array<LibraryEntry, 2> table {
        {{"SetProcessPreferredUILanguages"}, {"GetProcessPreferredUILanguages"}}};
    VReportMessageParams result = LoadLibraryEntries(u"kernel32.dll", table);
    // The indexes follow the order of the names in the table. After a failure both slots are null,
    // so neither pointer is left half set.
    entries.setProcessPreferredUILanguages =
        reinterpret_cast<SetProcessPreferredUILanguagesFunction>(table[0].function);
    entries.getProcessPreferredUILanguages =
        reinterpret_cast<GetProcessPreferredUILanguagesFunction>(table[1].function);
    return result;
}

bool SetUiLanguageThrough(const Kernel32Entries& entries, const char* locale, std::string& chosen)
{
    std::u16string list;
    if (locale != nullptr && std::strlen(locale) >= 2 && Utf16ToLower(locale[0]) == u'f' &&
        Utf16ToLower(locale[1]) == u'r')
        list += std::u16string(u"fr-CA") + u'\0';
    // Each name carries its own terminator and one more ends the list, so a French locale gives
    // "fr-CA\0en-US\0\0", 13 characters with the nulls counted.
    list += std::u16string(u"en-US") + u'\0';
    list += u'\0';

    ULONG count = 0;
    if (!entries.setProcessPreferredUILanguages(MUI_LANGUAGE_NAME, list.c_str(), &count))
        return false;
    std::array<WCHAR, kLanguageBufferSize> buffer {};
    ULONG size = kLanguageBufferSize;
    if (!entries.getProcessPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buffer.data(), &size))
    {
        // The list's size includes its inner nulls, so the copy does not stop after the first
        // name.
        const size_t copied = std::min<size_t>(list.size(), buffer.size());
        std::copy_n(list.begin(), copied, buffer.begin());
        buffer.back() = 0;
    }
    // Five characters are the full length of either name, so only the first language of each list
    // is compared.
    if (!SameFirstFive(buffer.data(), list.c_str()))
        return false;
    chosen = SameFirstFive(buffer.data(), u"fr-CA") ? "fr_CA" : "en_US";
    return true;
}

bool VSetUiLanguage(const char* locale, std::string& chosen)
{
    Kernel32Entries entries;
    if (LoadKernel32Entries(entries).GetMessageId() != 0)
        return false;
    return SetUiLanguageThrough(entries, locale, chosen);
}
