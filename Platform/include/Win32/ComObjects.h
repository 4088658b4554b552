#pragma once
// COM objects in process: class ids and their text form, in-process servers found through their registration
// under HKEY_CLASSES_ROOT\CLSID, and the call security the management layer keeps. There is no out-of-process
// COM on this platform: every object lives in its caller's process and every "client" is that process itself.

#include "Win32/Security.h"
#include "Win32/Types.h"
#include "Win32/Unknown.h"

using OLECHAR = WCHAR;
using LPOLESTR = OLECHAR*;
using LPCOLESTR = const OLECHAR*;
using REFCLSID = const CLSID&;
using LPCLSID = CLSID*;

#define CLSCTX_INPROC_SERVER 0x1u

#define CLASS_E_NOAGGREGATION static_cast<HRESULT>(0x80040110)
#define CLASS_E_CLASSNOTAVAILABLE static_cast<HRESULT>(0x80040111)
#define REGDB_E_CLASSNOTREG static_cast<HRESULT>(0x80040154)
#define CO_E_CLASSSTRING static_cast<HRESULT>(0x800401F3)
#define RPC_E_CALL_COMPLETE static_cast<HRESULT>(0x80010117)

#define RPC_C_AUTHN_LEVEL_DEFAULT 0u
#define RPC_C_AUTHN_LEVEL_CALL 3u
#define RPC_C_IMP_LEVEL_DEFAULT 0u
#define RPC_C_IMP_LEVEL_ANONYMOUS 1u
#define RPC_C_IMP_LEVEL_IDENTIFY 2u
#define RPC_C_IMP_LEVEL_IMPERSONATE 3u
#define RPC_C_IMP_LEVEL_DELEGATE 4u
#define RPC_C_AUTHN_WINNT 10u
#define RPC_C_AUTHZ_NONE 0u
#define EOAC_NONE 0u

inline constexpr IID IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
inline constexpr IID IID_IClassFactory = {0x3b1e0c01, 0x5d7a, 0x4c2e, {0x9a, 0x61, 0x0e, 0x44, 0x2b, 0x71, 0x00, 0x01}};

struct IClassFactory : IUnknown
{
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID iid, void** object) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;

protected:
    ~IClassFactory() = default;
};

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case: its length with the terminator, or 0 when the buffer
// is too small.
int StringFromGUID2(REFGUID guid, LPOLESTR text, int length);
// The braced form, either case; CO_E_CLASSSTRING for anything else.
HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid);

// Creates an object of the class: the layer's own classes (the management locator and path parser), or an
// in-process server registered under HKEY_CLASSES_ROOT\CLSID\{clsid}\InprocServer32 (its default value names
// the library, which stays loaded; its DllGetClassObject gives the factory). REGDB_E_CLASSNOTREG for a class
// nobody registered; a library that does not load or has no DllGetClassObject gives HRESULT_FROM_WIN32 of the
// loader's error. context must include CLSCTX_INPROC_SERVER.
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);

// The process's default impersonation level for the calls it makes (RPC_C_IMP_LEVEL_IDENTIFY until set); the
// other arguments are accepted as Windows takes them and have no effect. Once per process: a second call gives
// RPC_E_TOO_LATE.
#define RPC_E_TOO_LATE static_cast<HRESULT>(0x80010119)
HRESULT CoInitializeSecurity(PSECURITY_DESCRIPTOR descriptor, LONG authenticationServices, void* services,
                             void* reserved1, DWORD authenticationLevel, DWORD impersonationLevel, void* authList,
                             DWORD capabilities, void* reserved3);
// Sets the impersonation level of the calls made through a proxy of the management layer (E_NOINTERFACE for any
// other object).
HRESULT CoSetProxyBlanket(IUnknown* proxy, DWORD authenticationService, DWORD authorisationService,
                          OLECHAR* principalName, DWORD authenticationLevel, DWORD impersonationLevel,
                          void* authInfo, DWORD capabilities);
// Inside a call that the management layer makes into a provider: the calling thread impersonates the caller,
// which is this process's own account, at the level the caller's proxy allows (TokenImpersonationLevel of the
// thread's token tells it). RPC_E_CALL_COMPLETE outside such a call.
HRESULT CoImpersonateClient();
HRESULT CoRevertToSelf();
