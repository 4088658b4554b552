#pragma once
// A string setting stored enciphered: plain text in memory (in wiped buffers), the enciphered form of the
// foundation's VBlowfishString in the store. Every password and secret of the configuration is one.

#include "Config/VProfile.h"

#include "Core/VBlowfishString.h"

class VProfileBlowfishString : public VProfile2<VBlowfishString, VProfileSz>
{
public:
    VProfileBlowfishString();
    VProfileBlowfishString(const VProfileBlowfishString& other) = default;

    // The plain text.
    void Set(const WCHAR* text);
    const VBlowfishString& GetValue() const
    {
        return m_value;
    }
    // The source of the random bytes of each encipherment, for the value and its saved copy.
    void SetRandomSource(IRandomSource* random);

    // Writes the enciphered form (an empty text as an empty string) when forced, marked, or changed; false when
    // it could not be enciphered or written.
    bool Save(VProfileKey* key, bool force) override;
    bool WriteTo(IProfileValueArchive* archive, IReportMessageParams* error) override;
    bool ReadFrom(IProfileValueArchive* archive, IReportMessageParams* error) override;

    // Deciphers the stored text into the plain text; false, with nothing changed, when none is stored.
    bool Load(VProfileKey* key);
    // Load, or else the default as a changed value; false when the default was taken.
    bool LoadOrDefault(VProfileKey* key, const WCHAR* defaultValue);
    bool LoadOrDefault(VProfileKey* key, const WCHAR* name, const WCHAR* defaultValue);
};
