#pragma once
// The tests' "ssh-userauth" service: password "test" for any user; public keys when listed in the authorized
// keys file (RFC 4252 sections 7 and 8).

#include "SSH2/IPacketPump.h"
#include "SSH2/SSHPacket.h"
#include "SSH2/Service.h"

#include <string>

class TestUserauthService final : public SSH2::Service, private SSH2::IPacketSender
{
public:
    static SSH2::Service* Create(SSH2::IPacketPump* pump);
    static void SetAuthorizedKeysFile(const std::string& path);
    // The completion runs on a thread of its own this long after the success went out (0: in the send completion).
    static void SetCompletionDelay(int milliseconds);

    void Start() override {}
    void Stop() override { m_pump = nullptr; }
    bool ProcessPacket(SSH2::SSHPacket* packet) override;

private:
    explicit TestUserauthService(SSH2::IPacketPump* pump) : m_pump(pump) {}
    void OnSendComplete(SSH2::SSHPacket* packet, void* context) override;
    void Fail();
    void Succeed();
    bool IsAuthorized(const SSH2::ByteView blob) const;

    SSH2::IPacketPump* m_pump;
};
