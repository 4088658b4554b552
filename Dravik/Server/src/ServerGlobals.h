#pragma once
// The process's one server object registers its main face here while it is built, and clears it when it goes
// (its Windows face: Server/IServerWin32.h).

struct IDravik;

void SetDravik(IDravik* server);
