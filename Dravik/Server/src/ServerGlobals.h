#pragma once
// The process's one server object registers its two faces here while it is built, and clears them when it goes.

struct IDravik;
struct IServerWin32;

void SetDravik(IDravik* server);
void SetServerWin32(IServerWin32* server);
