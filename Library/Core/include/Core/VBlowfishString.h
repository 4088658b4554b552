#pragma once
// A string kept as plain text and in its enciphered stored form: the form of every password and secret in the
// configuration. The stored form is "u" and the hexadecimal bytes of two Blowfish layers over the UTF-16 text.
//
// The two keys and chaining values are a setting of the layer: REG_BINARY values "Key 1", "Key 2" (32 bytes; the
// first 16 serve the 16-byte modes), "Chaining Value 1" and "Chaining Value 2" (8 bytes) under
// HKEY_LOCAL_MACHINE\SYSTEM\Dravik\Protected Strings, a key for administrators and SYSTEM only. Where they are
// absent the program's own values apply, the same in every deliverable.

#include "Core/IRandomSource.h"
#include "Core/VUnicodeString.h"

class VBlowfishString : public VUnicodeString
{
public:
    VBlowfishString();
    VBlowfishString(const VBlowfishString& other);
    VBlowfishString& operator=(const VBlowfishString& other);
    VBlowfishString& operator=(const WCHAR* text);
    virtual ~VBlowfishString();

    // The plain text.
    virtual void Set(const WCHAR* text);
    // Keeps a counted reference to the source; the strings use the process-wide source when given none.
    virtual void SetRandomSource(IRandomSource* source);
    // 1: little-endian words, no chaining, 32-byte keys; 2: little-endian words, chaining, 16-byte keys; any
    // other: big-endian words, chaining, 16-byte keys.
    virtual void SetMode(int mode);
    int GetMode() const { return m_mode; }

    // The enciphered text of the plain text; empty when no random bytes could be had.
    VUnicodeString Encrypt();
    // The plain text of an enciphered text; empty for a text of the wrong length.
    VUnicodeString Decrypt(const WCHAR* text) const;
    void SetEncrypted(const WCHAR* text);
    const VUnicodeString& GetEncrypted() const { return m_encrypted; }
    void SetEncryptedMember(const VUnicodeString& text) { m_encrypted = text; }

private:
    VUnicodeString m_encrypted;
    int m_mode;
    IRandomSource* m_randomSource;
};

// The plain text of an enciphered text, through a temporary string of mode 0.
VUnicodeString VDecryptBlowfishString(const WCHAR* text);
