#pragma once
// What the management layer's proxies and its calls into providers share with the COM security calls.

#include "Win32/ComObjects.h"

namespace Platform
{
inline constexpr IID IID_IProxyBlanket = {0x3b1e0c01, 0x5d7a, 0x4c2e, {0x9a, 0x61, 0x0e, 0x44, 0x2b, 0x71, 0x00, 0x02}};

// A proxy whose calls carry an impersonation level (CoSetProxyBlanket).
struct IProxyBlanket : IUnknown
{
    virtual void SetImpersonationLevel(DWORD level) = 0;

protected:
    ~IProxyBlanket() = default;
};

DWORD DefaultImpersonationLevel();

// While it lasts, the thread is inside a call to a provider made with that level (RPC_C_IMP_LEVEL_DEFAULT: the
// process's default), which CoImpersonateClient gives the thread.
class ProviderCallScope
{
public:
    explicit ProviderCallScope(DWORD level);
    ~ProviderCallScope();
    ProviderCallScope(const ProviderCallScope&) = delete;
    ProviderCallScope& operator=(const ProviderCallScope&) = delete;

private:
    DWORD m_previous;
};

// The layer's own classes (locator, path parser); null for any other class id.
IUnknown* CreateLayerObject(REFCLSID clsid);
}
