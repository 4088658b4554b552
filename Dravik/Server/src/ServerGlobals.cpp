#include "Server/IDravik.h"
#include "Server/IServerWin32.h"

#include "ServerGlobals.h"

namespace
{
IDravik* g_dravik = nullptr;
IServerWin32* g_serverWin32 = nullptr;
}

IDravik* GetDravik()
{
    return g_dravik;
}

IServerWin32* GetServerWin32()
{
    return g_serverWin32;
}

void SetDravik(IDravik* server)
{
    g_dravik = server;
}

void SetServerWin32(IServerWin32* server)
{
    g_serverWin32 = server;
}
