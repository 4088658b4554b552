#pragma once
// The version text from its parts.

#include "Core/VUnicodeString.h"

#include "Win32/Types.h"

void FormatVersionText(VUnicodeString& text, WORD major, WORD minor, DWORD release, const WCHAR* tag, DWORD build);
