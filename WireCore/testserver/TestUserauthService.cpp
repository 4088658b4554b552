#include "TestUserauthService.h"

#include "SSH2/ConnectionService.h"
#include "SSH2/KeyFile.h"
#include "IO/VReportMessageParams.h"
#include "SSH2/PublicKey.h"
#include "SSH2/WireCore.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace
{
std::mutex g_lock;
std::string g_authorizedKeys;
std::atomic<int> g_completionDelay{0};
}

void TestUserauthService::SetCompletionDelay(int milliseconds)
{
    g_completionDelay = milliseconds;
}

SSH2::Service* TestUserauthService::Create(SSH2::IPacketPump* pump)
{
    return new TestUserauthService(pump);
}

void TestUserauthService::SetAuthorizedKeysFile(const std::string& path)
{
    std::lock_guard guard(g_lock);
    g_authorizedKeys = path;
}

bool TestUserauthService::IsAuthorized(const SSH2::ByteView blob) const
{
    std::string path;
    {
        std::lock_guard guard(g_lock);
        path = g_authorizedKeys;
    }
    std::string text;
    std::vector<std::unique_ptr<SSH2::PublicKey>> keys;
    if (path.empty() || !SSH2::KeyFile::ReadFile(path, text) ||
        SSH2::KeyFile::ReadPublicKeys(text, keys) != SSH2::KeyFile::Result::Ok)
        return false;
    for (const auto& key : keys)
        if (key->GetBlob().GetDataLength() == blob.size() &&
            std::memcmp(key->GetBlob().GetDataPointer(), blob.data(), blob.size()) == 0)
            return true;
    return false;
}

void TestUserauthService::Fail()
{
    auto* reply = new SSH2::SSHPacket(128, false);
    reply->Put_packet_type(51);
    reply->Put_string("publickey,password");
    reply->Put_boolean(false);
    m_pump->SendPacket(reply);
}

void TestUserauthService::Succeed()
{
    SSH2::Service* connection = SSH2::CreateConnectionService(m_pump);
    m_pump->StartService(connection);
    connection->Release();
    auto* reply = new SSH2::SSHPacket(128, false);
    reply->Put_packet_type(52);
    reply->SetOnSendCompleteHandler(this, nullptr);
    AddRef();
    m_pump->SendPacket(reply);
}

void TestUserauthService::OnSendComplete(SSH2::SSHPacket*, void*)
{
    const int delay = g_completionDelay;
    if (m_pump != nullptr && delay > 0)
    {
        SSH2::IPacketPump* pump = m_pump;
        pump->AddRef();
        std::thread([pump, delay] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            pump->AuthenticationComplete();
            pump->Release();
        }).detach();
    }
    else if (m_pump != nullptr)
        m_pump->AuthenticationComplete();
    Release();
}

bool TestUserauthService::ProcessPacket(SSH2::SSHPacket* packet)
{
    BYTE type = 0;
    packet->Get_packet_type(type);
    if (type != 50 || m_pump == nullptr)
        return true;
    std::string user, service, method;
    packet->Get_string(user);
    packet->Get_string(service);
    packet->Get_string(method);
    if (service != "ssh-connection")
        return Fail(), true;
    if (user == "refused")
    {
        // As the server does for a refused account: a disconnect with a reason and WireCore's text.
        VReportMessageParams message(0xE1100037, SSH2::GetCoreDll());
        message.AddStringA("no such user");
        m_pump->Disconnect(14, &message, nullptr, false);
        return true;
    }
    if (method == "password")
    {
        bool change = false;
        std::string password;
        packet->Get_boolean(change);
        packet->Get_string(password);
        if (!change && password == "test")
            Succeed();
        else
            Fail();
        return true;
    }
    if (method == "publickey")
    {
        bool hasSignature = false;
        std::string algorithm;
        SSH2::ByteView blob;
        packet->Get_boolean(hasSignature);
        packet->Get_string(algorithm);
        packet->Get_string(blob);
        std::unique_ptr<SSH2::PublicKey> key(SSH2::PublicKey::Create(algorithm));
        if (!key || !key->LoadBlob(blob) || !IsAuthorized(blob))
            return Fail(), true;
        if (!hasSignature)
        {
            auto* reply = new SSH2::SSHPacket(0x2000, false);
            reply->Put_packet_type(60);
            reply->Put_string(algorithm);
            reply->Put_packet(key->GetBlob());
            m_pump->SendPacket(reply);
            return true;
        }
        std::size_t signedEnd = packet->GetReadPosition();
        SSH2::ByteView signature;
        packet->Get_string(signature);
        const SSH2::SSHBuffer& sessionId = m_pump->GetSessionIdentifier();
        key->BeginVerify();
        key->Update(static_cast<DWORD>(sessionId.GetDataLength()));
        key->UpdateBytes(sessionId.GetDataPointer(), sessionId.GetDataLength());
        key->UpdateBytes(packet->GetPayloadPointer(), signedEnd - SSH2::SSHPacket::kHeaderLength);
        if (key->VerifySignature(signature))
            Succeed();
        else
            Fail();
        return true;
    }
    Fail();
    return true;
}
