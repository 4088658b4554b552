#pragma once
// Firing the "Login", "Logout" and "Failed Authentication" triggers of a connection.

#include "Core/VArray.h"

class CorvaneConfig;
struct IClientSession;
struct IUser;
class Trigger;

// Fires each trigger with the substitutions of the session and the user, then deletes them and empties the list.
void FireAuthenticationTriggers(VArray<Trigger*>& triggers, CorvaneConfig* config, IClientSession* session, IUser* user);
