#pragma once
// Client contexts of the authorization manager: the groups an account has, as a token of its own would carry
// them. A context is made from an account's SID alone, without a logon.

#include "Win32/Security.h"
#include "Win32/Types.h"

using AUTHZ_RESOURCE_MANAGER_HANDLE = struct AuthzResourceManager*;
using PAUTHZ_RESOURCE_MANAGER_HANDLE = AUTHZ_RESOURCE_MANAGER_HANDLE*;
using AUTHZ_CLIENT_CONTEXT_HANDLE = struct AuthzClientContext*;
using PAUTHZ_CLIENT_CONTEXT_HANDLE = AUTHZ_CLIENT_CONTEXT_HANDLE*;

#define AUTHZ_RM_FLAG_NO_AUDIT 0x1

enum AUTHZ_CONTEXT_INFORMATION_CLASS
{
    AuthzContextInfoUserSid = 1,
    AuthzContextInfoGroupsSids = 2,
};

// No callbacks are supported (ERROR_INVALID_PARAMETER when one is given); the name is ignored.
BOOL AuthzInitializeResourceManager(DWORD flags, PVOID accessCheck, PVOID computeDynamicGroups,
                                    PVOID freeDynamicGroups, LPCWSTR name, PAUTHZ_RESOURCE_MANAGER_HANDLE manager);
BOOL AuthzFreeResourceManager(AUTHZ_RESOURCE_MANAGER_HANDLE manager);

// The context of a machine account's SID: its groups are those of the account's token (primary group, the group
// database's groups, Everyone, Authenticated Users, Users, Administrators for an administrator), each enabled
// and mandatory. A SID that is no account of this machine: ERROR_NONE_MAPPED.
BOOL AuthzInitializeContextFromSid(DWORD flags, PSID userSid, AUTHZ_RESOURCE_MANAGER_HANDLE manager,
                                   LARGE_INTEGER* expirationTime, LUID identifier, PVOID dynamicGroupArgs,
                                   PAUTHZ_CLIENT_CONTEXT_HANDLE context);
// AuthzContextInfoUserSid gives a TOKEN_USER, AuthzContextInfoGroupsSids a TOKEN_GROUPS, each one block with the
// SIDs after the record. A buffer smaller than sizeRequired (set either way) fails with ERROR_INSUFFICIENT_BUFFER.
BOOL AuthzGetInformationFromContext(AUTHZ_CLIENT_CONTEXT_HANDLE context, AUTHZ_CONTEXT_INFORMATION_CLASS infoClass,
                                    DWORD bufferSize, PDWORD sizeRequired, PVOID buffer);
BOOL AuthzFreeContext(AUTHZ_CLIENT_CONTEXT_HANDLE context);
