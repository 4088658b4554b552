/*
 * Offers VString's text through set, append and copy calls for narrow and UTF-16 input. Each Set
 * first clears the string with ResetFor and then uses the matching Append, so conversion stays in
 * VString.
 */
#include "Core/VStringI.h"

#include <cstring>
#include <string>

bool VStringI::IsEmpty() const
{
    return VString::IsEmpty();
}

// The old text goes first, so the argument must not point into this object.
void VStringI::Set(const WCHAR* text, size_t count, Str::SensitiveState sensitivity)
{
    ResetFor(sensitivity);
    Append(text, count);
}

void VStringI::Set(const char* text, size_t count, Str::SensitiveState sensitivity)
{
    ResetFor(sensitivity);
    Append(text, count);
}

void VStringI::Set(const WCHAR* text, Str::SensitiveState sensitivity)
{
    ResetFor(sensitivity);
    Append(text);
}

void VStringI::Set(const char* text, Str::SensitiveState sensitivity)
{
    ResetFor(sensitivity);
    Append(text);
}

// The target receives the sensitive mark along with the text.
void VStringI::CopyTo(IString* target) const
{
    target->Set(static_cast<const char*>(*this), GetLength(), IsSensitive() ? Str::Sensitive : Str::NotSensitive);
}

void VStringI::Append(const char* text, size_t count)
{
    AppendBytes(text, count);
}

void VStringI::Append(const WCHAR* text, size_t count)
{
    AppendWide(text, count);
}

// Null adds nothing, so Set with a null pointer and no count leaves an empty string.
void VStringI::Append(const char* text)
{
    if (text != nullptr)
        AppendBytes(text, std::strlen(text));
}

void VStringI::Append(const WCHAR* text)
{
    if (text != nullptr)
        AppendWide(text, std::char_traits<WCHAR>::length(text));
}
