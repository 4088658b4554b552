#pragma once
// The seam between the "ssh-userauth" service and the authentication methods: each method is an authenticator made
// on demand by a factory registered under its SSH name. The built-in methods and the plug-ins (through the function
// handed to their InitializeAuthenticatorProvider export) register factories; the order of the operations below is
// part of the plug-in interface.

#include "Core/VString.h"

#include "Win32/Types.h"
#include "Win32/Unknown.h"

namespace SSH2
{
class IPacketPump;
class SSHPacket;
}
struct IClientSession;
struct IUser;

// One authenticator instance: the service calls Authenticate for each request of its method and ProcessMessage for
// any other userauth message while it is current. Every request or taken message ends with exactly one call of
// AuthenticationSucceeded, AuthenticationFailed or ResumeProcessing on the service, from any thread.
struct IAuthenticator : IUnknown
{
    // The packet is positioned just after the method name; the user already holds the name the client gave.
    virtual void Authenticate(SSH2::SSHPacket* request, IUser* user) = 0;
    // True when the authenticator took the message.
    virtual bool ProcessMessage(SSH2::SSHPacket* message) = 0;
    // Whether this instance may serve the next request of the same method.
    virtual bool IsReusable() = 0;
    virtual void Cancel() = 0;
    // Lives as long as the program.
    virtual const char* GetMethodName() = 0;

protected:
    virtual ~IAuthenticator() = default;
};

// The service as an authenticator sees it.
struct IAuthenticationService : IUnknown
{
    // The authenticator is done with the current request or message without ending the authentication.
    virtual void ResumeProcessing() = 0;
    // No reference is added: the service holds the session for its lifetime.
    virtual IClientSession* GetClientSession() = 0;
    // With a reference for the caller.
    virtual SSH2::IPacketPump* GetPacketPump() = 0;
    // The value is not used.
    virtual void AuthenticationSucceeded(DWORD value) = 0;
    // count: whether the attempt counts toward the retry limit.
    virtual void AuthenticationFailed(bool count) = 0;
    // The current user's password-only waiver.
    virtual bool IsPasswordOnlyAllowed() = 0;
    // The methods that can continue, comma-separated.
    virtual VString GetMethodsThatCanContinue() = 0;

protected:
    ~IAuthenticationService() = default;
};

extern "C"
{
// A new authenticator holding one reference for the caller, or null. It gets the name it was found under.
typedef IAuthenticator* (*AuthenticatorFactory)(IAuthenticationService* service, const char* methodName);
// Registers (or replaces in place) the factory of a method; answers the factory the name held before.
typedef AuthenticatorFactory (*RegisterAuthenticatorProviderFn)(const char* methodName, AuthenticatorFactory factory);

AuthenticatorFactory RegisterAuthenticatorProvider(const char* methodName, AuthenticatorFactory factory);
}

// The registry's entries, in registration order (the order methods are offered in).
int GetAuthenticatorProviderCount();
const char* GetAuthenticatorProviderName(int index);
// The index of the method (names compared byte for byte) and its factory; -1 and null when absent.
int FindAuthenticatorProvider(const char* methodName, AuthenticatorFactory* factory);
// The method is in the session's effective allowed list ("gssapi" also needs "Enable Deprecated Gssapi").
bool IsAuthenticationMethodAllowed(const char* methodName, IClientSession* session);
// The authenticator of a registered method that the service's session allows; null otherwise.
IAuthenticator* CreateAuthenticator(const char* methodName, IAuthenticationService* service);
