#pragma once
// The factories of the built-in methods, registered by the server at start in the order "publickey",
// "password", "none".

#include "Server/Logon/IAuthenticator.h"

IAuthenticator* CreatePublicKeyAuthenticator(IAuthenticationService* service, const char* methodName);
IAuthenticator* CreatePasswordAuthenticator(IAuthenticationService* service, const char* methodName);
IAuthenticator* CreateNoneAuthenticator(IAuthenticationService* service, const char* methodName);
