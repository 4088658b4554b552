#pragma once
// The protection of the files that decide who may log on or connect (host keys, the user database, the deny-hosts
// file): only the local system, the Administrators, root's own account and the service's logon account may be
// granted access to them.

#include "Core/VSecurityDescriptor.h"

#include "Win32/Types.h"

// False when the file's access list grants any other account, or when it cannot be read, or has no access list.
bool IsServiceFileSecure(const WCHAR* path);
// Gives the file exactly the trusted accounts' full access, not inherited, and when asked everyone's read (a
// public key, which clients and tools read); the Windows error (0 on success).
DWORD SetServiceFileSecurity(const WCHAR* path, bool everyoneReads = false);
// The same access as a descriptor owned by the Administrators, for creating files and folders that way.
void BuildServiceFileSecurity(VSecurityDescriptor& descriptor);
// Grants access 1 to the Administrators only, owned by them: an access check against it asks whether the caller is
// an administrator.
void BuildAdministratorsOnlySecurity(VSecurityDescriptor& descriptor);
// The security with which new configuration keys are made, built once and kept for the process: Everyone reads,
// the Administrators and the local system have full control, in that order, each inherited by subkeys and values;
// the handle is not inheritable.
SECURITY_ATTRIBUTES* GetConfigurationKeySecurityAttributes();
