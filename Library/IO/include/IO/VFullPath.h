#pragma once
// Full and canonical path names, with the system error in a report message when they cannot be formed.

#include "IO/VReportMessageParams.h"

#include "Core/VUnicodeString.h"

// GetFullPathNameW; on failure the report message holds the system error.
bool VGetFullPathName(const WCHAR* path, VUnicodeString& fullPath, VReportMessageParams& report);
// The full path in its long form, the drive letter in upper case.
bool VGetCanonicalPath(const WCHAR* path, VUnicodeString& canonicalPath, VReportMessageParams& report);
