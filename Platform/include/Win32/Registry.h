#pragma once
// The registry: one SQLite database per hive under the system root's "registry" folder (WAL mode, so several
// processes work on it at once), with keys and typed values as Windows has them.
//
// - HKEY_LOCAL_MACHINE is "registry/machine.db", readable and writable by its owner only, since it holds
//   protected secrets; but what every account's programs must read lives in "registry/public.db", which every
//   account reads and only its owner writes: SOFTWARE\Classes (HKEY_CLASSES_ROOT), SYSTEM\Dravik\Accounts,
//   SYSTEM\Dravik\Wbem and each product's SOFTWARE\Felmora\<product>\ControlPipeServers, with everything below
//   them. Those paths reach the public hive from HKEY_LOCAL_MACHINE or from any key of the machine hive; an
//   enumeration of their parents in the machine hive does not list them.
// - HKEY_CURRENT_USER is "registry/user-<uid>.db" of the process's effective uid, in the system root's registry
//   folder when the account may write it, else in the account's ~/.local/share/dravik/registry.
// - Key and value names are case-insensitive and keep the case they were created with. Subkeys enumerate in
//   the order of their upper-cased names, values in the order they were first set.
// - Every key keeps its security descriptor. A key created without one inherits the inheritable entries of its
//   parent. Opening a key checks the desired access against the caller's token (the thread's impersonation
//   token, else the process token); each operation then needs its right in the granted access.
// - REG_OPTION_VOLATILE keys belong to the machine's boot that made them (its kernel boot id): the first process
//   that opens the hive after a restart removes them. Below a volatile key only volatile keys can be created.
// - RegNotifyChangeKeyValue sees changes made by any process: every write transaction records what it
//   changed, and a watcher thread follows the database files with inotify.
// - Remote registries are not supported (RegConnectRegistryW does not exist here).

#include "Win32/Types.h"
#include "Win32/Security.h"
#include "Win32/Synch.h"

#define HKEY_CLASSES_ROOT (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000000u)))
#define HKEY_CURRENT_USER (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000001u)))
#define HKEY_LOCAL_MACHINE (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000002u)))
#define HKEY_USERS (reinterpret_cast<HKEY>(static_cast<ULONG_PTR>(0x80000003u)))

using REGSAM = ACCESS_MASK;
using PFILETIME = FILETIME*;
using LSTATUS = LONG;

#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_NOTIFY 0x0010u
#define KEY_CREATE_LINK 0x0020u
#define KEY_WOW64_64KEY 0x0100u
#define KEY_WOW64_32KEY 0x0200u
#define KEY_READ 0x00020019u
#define KEY_WRITE 0x00020006u
#define KEY_EXECUTE KEY_READ
#define KEY_ALL_ACCESS 0x000F003Fu

#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u
#define REG_DWORD_LITTLE_ENDIAN 4u
#define REG_DWORD_BIG_ENDIAN 5u
#define REG_LINK 6u
#define REG_MULTI_SZ 7u
#define REG_QWORD 11u

#define REG_OPTION_NON_VOLATILE 0x00000000u
#define REG_OPTION_VOLATILE 0x00000001u

#define REG_CREATED_NEW_KEY 0x00000001u
#define REG_OPENED_EXISTING_KEY 0x00000002u

#define REG_NOTIFY_CHANGE_NAME 0x00000001u
#define REG_NOTIFY_CHANGE_ATTRIBUTES 0x00000002u
#define REG_NOTIFY_CHANGE_LAST_SET 0x00000004u
#define REG_NOTIFY_CHANGE_SECURITY 0x00000008u

LSTATUS RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR className, DWORD options, REGSAM desired,
                        const SECURITY_ATTRIBUTES* attributes, PHKEY result, LPDWORD disposition);
LSTATUS RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM desired, PHKEY result);
// Opens with the maximum access the caller is allowed, as Windows does; creates no key.
LSTATUS RegOpenKeyW(HKEY key, LPCWSTR subKey, PHKEY result);
LSTATUS RegCloseKey(HKEY key);

// A null data pointer asks for the size only; a short buffer gives ERROR_MORE_DATA with the size needed.
LSTATUS RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved, LPDWORD type, LPBYTE data, LPDWORD length);
LSTATUS RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type, const BYTE* data, DWORD length);
LSTATUS RegDeleteValueW(HKEY key, LPCWSTR valueName);
// Deletes a key without subkeys (ERROR_ACCESS_DENIED when it has some), with its values; needs DELETE on it.
LSTATUS RegDeleteKeyW(HKEY key, LPCWSTR subKey);

LSTATUS RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameLength, LPDWORD reserved,
                      LPDWORD type, LPBYTE data, LPDWORD dataLength);
LSTATUS RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD reserved, LPWSTR className,
                      LPDWORD classLength, PFILETIME lastWriteTime);
LSTATUS RegQueryInfoKeyW(HKEY key, LPWSTR className, LPDWORD classLength, LPDWORD reserved, LPDWORD subKeys,
                         LPDWORD maxSubKeyLength, LPDWORD maxClassLength, LPDWORD values,
                         LPDWORD maxValueNameLength, LPDWORD maxValueLength, LPDWORD securityDescriptorLength,
                         PFILETIME lastWriteTime);

// The descriptor comes back self-relative; setting one replaces only the parts named by the information bits.
LSTATUS RegGetKeySecurity(HKEY key, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor,
                          LPDWORD length);
LSTATUS RegSetKeySecurity(HKEY key, SECURITY_INFORMATION information, PSECURITY_DESCRIPTOR descriptor);

// Asynchronous: the event is signalled once at the next matching change (by any process), or when the key is
// closed. Synchronous (no event): waits for that change.
LSTATUS RegNotifyChangeKeyValue(HKEY key, BOOL watchSubtree, DWORD notifyFilter, HANDLE event, BOOL asynchronous);

// %NAME% is replaced by the variable's value (names compared without regard to case when no exact match
// exists); an undefined variable stays as written. Returns the characters needed including the terminator.
DWORD ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);
