#pragma once
// The product's registry path and its version text.

#include "Core/VUnicodeString.h"

// The registry path of a product's key below a root key (without the root): the current "SOFTWARE\Felmora\<product>",
// or the older "SOFTWARE\Felmora Technologies\<product>" where only that one exists. Callers open the path under the
// root they need.
VUnicodeString GetProductRegistryPath(const WCHAR* product);

// The version text of this build, such as "2.3.1 (build 45)".
void FormatProductVersion(VUnicodeString& text);
