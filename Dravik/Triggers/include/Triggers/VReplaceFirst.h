#pragma once

#include "Core/VUnicodeString.h"

// Replaces the first occurrence of sought at or after start (upper-cased copies compared when caseSensitive is
// false) and answers the index just after the inserted replacement, or -1 when there is none. One call replaces
// one occurrence.
int VReplaceFirst(VUnicodeString& text, const WCHAR* sought, const WCHAR* replacement, bool caseSensitive, int start);
