#pragma once
// A VUnicodeString that a callee fills through IString; the owner then reads it as a VUnicodeString.

#include "Core/IString.h"
#include "Core/VUnicodeString.h"

class VUnicodeStringI : public VUnicodeString, public IString
{
public:
    VUnicodeStringI() = default;
    VUnicodeStringI(const VUnicodeStringI&) = default;
    VUnicodeStringI& operator=(const VUnicodeStringI&) = default;
    using VUnicodeString::operator=;

    bool IsEmpty() const override;
    void Set(const WCHAR* text, size_t count, Str::SensitiveState sensitivity) override;
    void Set(const char* text, size_t count, Str::SensitiveState sensitivity) override;
    void Set(const WCHAR* text, Str::SensitiveState sensitivity) override;
    void Set(const char* text, Str::SensitiveState sensitivity) override;
    void CopyTo(IString* target) const override;
    void Append(const char* text, size_t count) override;
    void Append(const WCHAR* text, size_t count) override;
    void Append(const char* text) override;
    void Append(const WCHAR* text) override;
};
