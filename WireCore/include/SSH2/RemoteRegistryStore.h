#pragma once
// The configuration store of another machine: a store factory whose keys live in the registry of a server reached
// over SSH, through its "registry@dravik.felmora.com" subsystem (SSH2/RemoteRegistryProtocol.h). The factory
// connects at Start; every store, key and iterator it makes then shares that one channel, so a program edits the
// remote configuration exactly as it edits its own. The server opens its configuration to its administrators only.
//
// Host keys are checked as OpenSSH's client checks them, against the account's ~/.ssh/known_hosts and the machine's
// /etc/ssh/ssh_known_hosts: an unknown or changed key is refused with its fingerprint (nothing is recorded, nobody
// is asked). The account logs on with the keys of its agent (SSH_AUTH_SOCK), then with the identity files
// OpenSSH's client offers by default (~/.ssh/id_rsa, id_ecdsa, id_ed25519, id_dsa) that the agent does not hold
// and that open without a pass phrase.
//
// Writes between a key's BeginBatch and EndBatch travel to the server unanswered and are applied there together at
// the end, under the server's configuration write lock and its rights, which decide (a key that did not open for
// writing outside the batch is written inside it all the same); a connection lost before then leaves the server's
// configuration as it was. Any failure of the connection fails the operation: its key's error record then holds the
// reason and the thread's last error is ERROR_CONNECTION_ABORTED. A lost connection is made again (host key checked,
// keys offered as at Start) by the next BeginBatch; until then, and when that fails, every operation fails at once.

#include "Core/VProfileStore.h"
#include "IO/IReportMessageParams.h"

#include "Win32/Types.h"

#include <memory>
#include <string>

namespace SSH2
{
class RemoteRegistryConnection;

class RemoteRegistryStoreFactory : public VProfileStoreFactory
{
public:
    // The configuration root as the server names it, "HKLM\Software\Felmora\Dravik".
    explicit RemoteRegistryStoreFactory(const WCHAR* root);
    ~RemoteRegistryStoreFactory() override;

    // "host", "host:port", "[address]:port" or an IPv6 address alone, port 22 when none is given; "account@" in
    // front logs on as that account instead of the calling one.
    void SetServer(const WCHAR* server);
    // Connects, checks the host key, logs on and opens the store's channel. False with the reason in the message.
    bool Start(IReportMessageParams* message);

    // After Start returned true: a store of the remote configuration.
    VProfilePrivateStore* CreateStore() const override;

    // The parts of a server text; false when it names no host or its port is not 1 to 65535.
    static bool ParseServer(const std::u16string& server, std::string& account, std::string& host,
                            std::uint16_t& port);

private:
    std::u16string m_root;
    std::u16string m_server;
    std::shared_ptr<RemoteRegistryConnection> m_connection;
};
}
