/*
 * Puts an interface for setting, appending and copying text over VUnicodeString. Each Set calls
 * ResetFor first, so the old text is gone and the given sensitivity applies before Append copies
 * anything in. Append adds to what is there, and its zero-terminated forms ignore null.
 */
#include "Core/VUnicodeStringI.h"

#include <cstring>
#include <string>

bool VUnicodeStringI::IsEmpty() const
{
    return VUnicodeString::IsEmpty();
}

void VUnicodeStringI::Set(const WCHAR* text, size_t count, Str::SensitiveState sensitivity)
{
    ResetFor(sensitivity);
    Append(text, count);
}

void VUnicodeStringI::Set(const char* text, size_t count, Str::SensitiveState sensitivity)
{
    ResetFor(sensitivity);
    Append(text, count);
}

void VUnicodeStringI::Set(const WCHAR* text, Str::SensitiveState sensitivity)
{
    ResetFor(sensitivity);
    Append(text);
}

void VUnicodeStringI::Set(const char* text, Str::SensitiveState sensitivity)
{
    ResetFor(sensitivity);
    Append(text);
}

void VUnicodeStringI::CopyTo(IString* target) const
{
    // The sensitivity goes along with the text, so a secret is still marked as one when the target
    // is another implementation of the interface.
    target->Set(static_cast<const WCHAR*>(*this), GetLength(), IsSensitive() ? Str::Sensitive : Str::NotSensitive);
}

void VUnicodeStringI::Append(const char* text, size_t count)
{
    AppendAnsi(text, count);
}

void VUnicodeStringI::Append(const WCHAR* text, size_t count)
{
    AppendWide(text, count);
}

void VUnicodeStringI::Append(const char* text)
{
    if (text != nullptr)
        AppendAnsi(text, std::strlen(text));
}

void VUnicodeStringI::Append(const WCHAR* text)
{
    if (text != nullptr)
        AppendWide(text, std::char_traits<WCHAR>::length(text));
}
