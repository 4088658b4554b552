#pragma once
// Keyboard-interactive logons through RADIUS: the real service program with the KbdAuth plug-in, a RADIUS server
// started by the test on a loopback port (FreeRADIUS with a throwaway configuration, or the scripted server that
// misbehaves on purpose), and the clients (paramiko's auth_interactive, OpenSSH with SSH_ASKPASS answering by
// prompt).

#include "BackgroundCommand.h"
#include "LogonInteropFixture.h"

#include <string>
#include <sys/types.h>
#include <vector>

class RadiusInterop : public LogonInterop
{
protected:
    static constexpr const char* kSecret = "Radius-Shared-7";
    static constexpr const char* kRadiusPassword = "Radius-Pass-31";

    // The settings that turn the method on against a RADIUS server on the port: one-second waits, two sends.
    void ConfigureRadius(int port, unsigned order);
    // The secret as the configuration stores it (enciphered).
    static void SetRadiusSecret(const std::string& secret);

    // FreeRADIUS with the account's RADIUS password in its users file; with challenge, a request without State is
    // answered with a challenge ("Token code: ", State "token"), and one with that State is checked as usual.
    // The other accounts have the same RADIUS password.
    void StartFreeRadius(bool challenge = false, const std::vector<std::string>& otherAccounts = {});
    // The scripted server in the mode (see radius_scripted_server.py).
    void StartScriptedServer(const std::string& mode);
    std::string RadiusLog() const { return m_radius->Output(); }
    // The datagrams the scripted server received: Identifier and bytes in hex.
    std::vector<std::pair<int, std::string>> ScriptedRequests() const;
    // The source port and Identifier of each datagram the scripted server received.
    std::vector<std::pair<int, int>> ScriptedSenders() const;

    // paramiko's keyboard-interactive logon (kbdint_logon.py); answers keyed by part of the prompt.
    std::string Paramiko(const std::string& mode, const std::vector<std::string>& answers);
    // OpenSSH's keyboard-interactive logon running "id", SSH_ASKPASS answering by prompt: "asked ", the prompts
    // it was asked, one a line (without OpenSSH's "(account@host) "), and what the command wrote.
    std::string OpenSsh(const std::vector<std::pair<std::string, std::string>>& answers);
    // What "id" says of the account here.
    std::string LocalId();

    int m_radiusPort = 0;
    std::unique_ptr<BackgroundCommand> m_radius;
};
