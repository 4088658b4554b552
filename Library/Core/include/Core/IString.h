#pragma once
// How a string crosses a module boundary: the callee fills or reads a string that the caller owns, through these
// operations only. Not reference counted; the caller owns the object.

#include "Core/Str.h"

#include "Win32/Types.h"

#include <cstddef>

class IString
{
public:
    virtual ~IString() = default;
    virtual bool IsEmpty() const = 0;
    virtual void Set(const WCHAR* text, size_t count, Str::SensitiveState sensitivity) = 0;
    // ANSI text of the thread's code page.
    virtual void Set(const char* text, size_t count, Str::SensitiveState sensitivity) = 0;
    virtual void Set(const WCHAR* text, Str::SensitiveState sensitivity) = 0;
    virtual void Set(const char* text, Str::SensitiveState sensitivity) = 0;
    // Sets the target to the same characters and the same sensitivity.
    virtual void CopyTo(IString* target) const = 0;
    virtual void Append(const char* text, size_t count) = 0;
    virtual void Append(const WCHAR* text, size_t count) = 0;
    virtual void Append(const char* text) = 0;
    virtual void Append(const WCHAR* text) = 0;
};
