/*
 * Lets code that knows only IString write, through Set and Append, into text that its owner then
 * reads as an ordinary VString.
 */
#pragma once
// A VString that a callee fills through IString; UTF-16 input is converted to the thread's code page.

#include "Core/IString.h"
#include "Core/VString.h"

class VStringI : public VString, public IString
{
public:
    VStringI() = default;
    VStringI(const VStringI&) = default;
    VStringI& operator=(const VStringI&) = default;
    using VString::operator=;

    // Both bases declare IsEmpty; without this override a call on the object itself would be
    // ambiguous.
    bool IsEmpty() const override;
    void Set(const WCHAR* text, size_t count, Str::SensitiveState sensitivity) override;
    void Set(const char* text, size_t count, Str::SensitiveState sensitivity) override;
    void Set(const WCHAR* text, Str::SensitiveState sensitivity) override;
    void Set(const char* text, Str::SensitiveState sensitivity) override;
    void CopyTo(IString* target) const override;
    // Unlike Set, the appends take no sensitivity, so a caller can state it only through Set.
    void Append(const char* text, size_t count) override;
    void Append(const WCHAR* text, size_t count) override;
    void Append(const char* text) override;
    void Append(const WCHAR* text) override;
};
