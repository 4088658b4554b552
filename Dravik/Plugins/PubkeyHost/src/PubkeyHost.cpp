/*
 * Serves the SSH publickey subsystem, through which a client adds, removes and lists the keys in
 * its user's key folder. The constructor announces the server's version; after that OnPacket takes
 * one request at a time under m_lock and finds its handler in kRequests. Add, remove and list need
 * the client's version first, kept in m_version, and then work in the folder under the user's
 * identity through UserImpersonation. Malformed packets close the channel, while an unsupported
 * request or key type is answered with a status. Replies go through Send, which drops them once
 * the channel is gone.
 */
#include "PubkeyHost.h"

#include "PubkeyHostMessages.h"
#include "PubkeyHostPlugin.h"
#include "PublicKeyFolder.h"

#include "Config/CorvaneConfig.h"
#include "Core/VFileInfo.h"
#include "Core/VSynchLock.h"
#include "IO/IInternetAddress.h"
#include "IO/VPacket.h"
#include "SSH2/IPacketPump.h"
#include "SSH2/ITransportSink.h"
#include "SSH2/KeyBase.h"
#include "SSH2/PublicKey.h"
#include "SSH2/SSHPacket.h"
#include "Server/IClientSession.h"
#include "Server/IDravik.h"
#include "Server/Logon/IUser.h"
#include "Server/Logon/PublicKeyFolders.h"
#include "Server/Logon/UserImpersonation.h"

#include "LogonMessages.h"

#include "Win32/Errors.h"
#include "Win32/Text.h"

#include <cstring>
#include <memory>

namespace
{
constexpr char kCommentAttribute[] = "Comment";
// Comments go out at this many characters at most.
constexpr size_t kMaxCommentLength = 1024;
constexpr char kLanguage[] = "en";

enum StatusCode : DWORD
{
    StatusSuccess = 0,
    StatusAccessDenied = 1,
    StatusRequestNotSupported = 3,
    StatusKeyNotFound = 4,
    StatusKeyNotSupported = 5,
    StatusGeneralFailure = 6,
};

VUnicodeString FromUtf8(const std::string& text)
{
    return VUnicodeString(text.c_str(), static_cast<int>(text.size()));
}

// Lets unique_ptr give back a reference instead of deleting, so a handler's user is released on
// each return and when an exception leaves it.
struct UserRelease
{
    void operator()(IUser* user) const { user->Release(); }
};
using UserPtr = std::unique_ptr<IUser, UserRelease>;
}

// Searched from the top by exact name; the null entry ends the loop and has to stay last.
const PubkeyHost::RequestHandlerEntry PubkeyHost::kRequests[] = {
    {"version", &PubkeyHost::HandleVersion},
    {"add", &PubkeyHost::HandleAdd},
    {"remove", &PubkeyHost::HandleRemove},
    {"list", &PubkeyHost::HandleList},
    {"listattributes", &PubkeyHost::HandleListAttributes},
    {nullptr, nullptr},
};

// Only comment is stored with the key. The other names go to CheckOtherAttribute, which accepts
// them as long as the client did not mark them critical. The null entry ends the search in
// ParseAttributes.
const PubkeyHost::AttributeHandlerEntry PubkeyHost::kAttributes[] = {
    {"comment", &PubkeyHost::SetCommentAttribute},
    {"comment-language", &PubkeyHost::CheckOtherAttribute},
    {"command-override", &PubkeyHost::CheckOtherAttribute},
    {"subsystem", &PubkeyHost::CheckOtherAttribute},
    {"x11", &PubkeyHost::CheckOtherAttribute},
    {"shell", &PubkeyHost::CheckOtherAttribute},
    {"exec", &PubkeyHost::CheckOtherAttribute},
    {"agent", &PubkeyHost::CheckOtherAttribute},
    {"env", &PubkeyHost::CheckOtherAttribute},
    {"from", &PubkeyHost::CheckOtherAttribute},
    {"port-forward", &PubkeyHost::CheckOtherAttribute},
    {"reverse-forward", &PubkeyHost::CheckOtherAttribute},
    {nullptr, nullptr},
};

SSH2::IChannelSink* PubkeyHost::Create(SSH2::IPacketPump* pump, SSH2::IChannel* channel, bool wantReply)
{
    if (!HasSession(pump))
        return nullptr;
    return static_cast<SSH2::IChannelSink*>(new PubkeyHost(pump, channel, wantReply));
}

PubkeyHost::PubkeyHost(SSH2::IPacketPump* pump, SSH2::IChannel* channel, bool wantReply)
    : PacketSubsystem(pump, channel, wantReply, GetPubkeyHostModule())
{
    Log(MSG_PUBKEY_OPENED);
    // The server speaks first: its version goes out before the client has said anything.
    SendVersion();
}

// --- Channel events -----------------------------------------------------------------------------------------

void PubkeyHost::OnExtendedData(DWORD, const BYTE*, DWORD)
{
    // The same lock as in OnPacket, so a channel is not closed from here by another thread in the
    // middle of a request.
    VSynchLock lock(m_lock);
    Log(MSG_PUBKEY_EXTENDED_DATA);
    ClosePacketChannel();
}

const char* PubkeyHost::GetName()
{
    return "publickey-subsystem";
}

std::string PubkeyHost::GetChannelType()
{
    return "publickey";
}

// --- Requests -----------------------------------------------------------------------------------------------

void PubkeyHost::OnPacket(SSH2::SSHPacket* packet)
{
    VSynchLock lock(m_lock);
    // A packet may still come in after the channel was closed; it is emptied and gets no answer.
    if (m_packetChannel == nullptr)
    {
        packet->ConsumeAll();
        return;
    }
    SSH2::PacketExceptionController controller(packet);
    DWORD length = 0;
    std::string name;
    if (!packet->Get_uint32(length) || !packet->Get_string(name))
    {
        Log(MSG_PUBKEY_INVALID_DATA);
        ClosePacketChannel();
        return;
    }
    const RequestHandlerEntry* entry = kRequests;
    while (entry->name != nullptr && name != entry->name)
        ++entry;
    if (entry->name == nullptr)
    {
        Log(MSG_PUBKEY_INVALID_REQUEST, {ClientTextForLog(name)});
        SendStatus(StatusRequestNotSupported, u"", "");
        return;
    }
    // Handlers throw ERROR_NO_TOKEN when the session has no user; that ends here as a log entry
    // and a closed channel, without a status to the client.
    try
    {
        (this->*entry->handler)(packet);
    }
    catch (const ImpersonationError& error)
    {
        Log(MSG_PUBKEY_IMPERSONATION_FAILED, {VReportMessageParams(error.GetError()).GetTextOneLine()});
        ClosePacketChannel();
    }
}

void PubkeyHost::HandleVersion(SSH2::SSHPacket* packet)
{
    DWORD version = 0;
    if (!packet->Get_uint32(version))
    {
        Log(MSG_PUBKEY_VERSION_PARSE);
        ClosePacketChannel();
        return;
    }
    // 0 is also m_version's mark for no version received, so storing it would make
    // RefuseWithoutVersion act as if none had come.
    if (version == 0)
    {
        Log(MSG_PUBKEY_VERSION_UNSUPPORTED);
        ClosePacketChannel();
        return;
    }
    m_version = version;
}

// Returns true when the request was refused; the caller then has to return at once, as the status
// has been sent and the channel closed. The status goes first because Send drops packets once the
// channel is gone.
bool PubkeyHost::RefuseWithoutVersion()
{
    if (m_version != 0)
        return false;
    VReportMessageParams message(MSG_PUBKEY_NO_VERSION, GetPubkeyHostModule());
    SendStatus(StatusGeneralFailure, message);
    LogReport(message);
    ClosePacketChannel();
    return true;
}

// Works out the user's key folder and gets it ready. On false the status and the log entry are
// already out, so callers just return. The PublicKeyFolder made on failure serves only to word the
// error for client and log.
bool PubkeyHost::PrepareFolder(IUser* user, VUnicodeString& folder)
{
    {
        CorvaneConfigRef config(GetPubkeyHostDravik()->GetConfiguration());
        folder = ExpandPublicKeyFolder(config->m_publicKeyFolder.GetValue(), user);
    }
    VReportMessageParams reason;
    if (PrepareUserKeyFolder(user, folder, reason))
        return true;
    PublicKeyFolder failed(folder, m_session->GetSessionId(), user->GetSid());
    failed.SetFolderError(reason.GetTextOneLine());
    SendStatus(StatusGeneralFailure, failed.GetClientError());
    LogReport(failed.GetLogError());
    return false;
}

void PubkeyHost::HandleAdd(SSH2::SSHPacket* packet)
{
    if (RefuseWithoutVersion())
        return;
    UserPtr user(SessionUser());
    if (!user)
        throw ImpersonationError(ERROR_NO_TOKEN);
    const DWORD version = EffectiveVersion();
    // Version 1 puts the comment before the key and has no attributes; later versions put
    // attributes after it. So 1 gives (true, false) and 2 gives (false, true).
    std::unique_ptr<SSH2::PublicKey> key(ParseKey(packet, version == 1, version > 1));
    VUnicodeString folderPath;
    // ParseKey and PrepareFolder have already answered or closed the channel when they fail. The
    // key is tested first, so a bad one never causes the folder to be prepared.
    if (!key || !PrepareFolder(user.get(), folderPath))
        return;
    // Starts after PrepareFolder, which therefore runs before the switch of identity, and lasts to
    // the end of the method, so the key is added as the user.
    UserImpersonation impersonation(user.get());
    PublicKeyFolder folder(folderPath, m_session->GetSessionId(), user->GetSid());
    if (folder.Add(*key))
    {
        SendStatus(StatusSuccess, u"", "");
        return;
    }
    SendStatus(StatusGeneralFailure, folder.GetClientError());
    LogReport(folder.GetLogError());
}

void PubkeyHost::HandleRemove(SSH2::SSHPacket* packet)
{
    if (RefuseWithoutVersion())
        return;
    UserPtr user(SessionUser());
    if (!user)
        throw ImpersonationError(ERROR_NO_TOKEN);
    // A remove request names the key by algorithm and blob alone, whatever the version, hence no
    // comment and no attributes.
    std::unique_ptr<SSH2::PublicKey> key(ParseKey(packet, false, false));
    if (!key)
        return;
    VUnicodeString folderPath;
    {
        CorvaneConfigRef config(GetPubkeyHostDravik()->GetConfiguration());
        folderPath = ExpandPublicKeyFolder(config->m_publicKeyFolder.GetValue(), user.get());
    }
    PublicKeyFolder folder(folderPath, m_session->GetSessionId(), user->GetSid());
    // A folder that others can change is used for nothing; a missing one is left missing.
    if (VFileInfo(static_cast<const WCHAR*>(folderPath)).Exists() && !IsKeyPathSecure(folderPath, user->GetSid()))
    {
        VReportMessageParams reason(MSG_LOGON_KEY_PATH_INSECURE);
        reason.AddString(folderPath);
        folder.SetFolderError(reason.GetTextOneLine());
        SendStatus(StatusGeneralFailure, folder.GetClientError());
        LogReport(folder.GetLogError());
        return;
    }
    UserImpersonation impersonation(user.get());
    if (folder.Remove(*key))
    {
        SendStatus(StatusSuccess, u"", "");
        return;
    }
    // The message id tells a key that is not in the folder from other failures, so the client gets
    // a separate code for it.
    const bool notFound = folder.GetClientError().GetMessageId() == MSG_PUBKEY_NOT_FOUND;
    SendStatus(notFound ? StatusKeyNotFound : StatusGeneralFailure, folder.GetClientError());
    LogReport(folder.GetLogError());
}

void PubkeyHost::HandleList(SSH2::SSHPacket*)
{
    if (RefuseWithoutVersion())
        return;
    UserPtr user(SessionUser());
    if (!user)
        throw ImpersonationError(ERROR_NO_TOKEN);
    VUnicodeString folder;
    if (!PrepareFolder(user.get(), folder))
        return;
    UserImpersonation impersonation(user.get());
    PublicKeyFolderScanner scanner(m_session->GetSessionId(), folder, user->GetSid());
    if (const DWORD error = scanner.GetLastError().GetMessageId(); error != 0)
    {
        PublicKeyFolder failed(folder, m_session->GetSessionId(), user->GetSid());
        failed.SetFolderError(scanner.GetLastError().GetTextOneLine());
        SendStatus(error == ERROR_ACCESS_DENIED ? StatusAccessDenied : StatusGeneralFailure,
                   scanner.GetLastError());
        LogReport(failed.GetLogError());
        return;
    }
    const bool version1 = EffectiveVersion() == 1;
    SSH2::PublicKey* next = nullptr;
    while (scanner.Next(next))
    {
        // The loop owns what Next hands out, so each key is freed at the end of its round.
        std::unique_ptr<SSH2::PublicKey> key(next);
        // An entry that gives no key or an error is passed over, and the list goes on with the
        // rest.
        if (!key || scanner.GetLastError().GetMessageId() != 0)
            continue;
        VUnicodeString comment = FromUtf8(key->GetAttribute(kCommentAttribute).value_or(""));
        if (comment.GetLength() > kMaxCommentLength)
        {
            // A pair of UTF-16 units stays whole.
            const bool splitsPair = comment[kMaxCommentLength - 1] >= 0xD800 && comment[kMaxCommentLength - 1] < 0xDC00;
            // Units count from 0: if unit 1023 is 0xD83D, the first half of a pair, 1023 units are
            // kept; otherwise 1024.
            comment = comment.Left(splitsPair ? kMaxCommentLength - 1 : kMaxCommentLength);
        }
        const std::string type = key->GetKeyType();
        const SSH2::SSHBuffer& blob = key->GetBlob();
        auto* reply = new VPacket;
        reply->PutUInt32(0);
        reply->PutStringA("publickey", 0);
        // Version 1 sends comment, type and blob; later ones send type, blob, then a count of 1
        // and the comment as a named attribute.
        if (version1)
            reply->PutVString(comment, 0);
        reply->PutStringA(type.c_str(), 0);
        reply->PutBytes(blob.View().data(), static_cast<DWORD>(blob.View().size()), 0);
        if (!version1)
        {
            reply->PutUInt32(1);
            reply->PutStringA("comment", 0);
            reply->PutVString(comment, 0);
        }
        Send(reply);
    }
    // Marks the end of the list; it is sent when no key was found too.
    SendStatus(StatusSuccess, u"", "");
}

void PubkeyHost::HandleListAttributes(SSH2::SSHPacket*)
{
    auto* reply = new VPacket;
    reply->PutUInt32(0);
    reply->PutStringA("attribute", 0);
    reply->PutStringA("comment", 0);
    // The boolean after the name says whether the attribute is compulsory; 0 means it is not.
    reply->PutByte(static_cast<BYTE>(0));
    Send(reply);
    SendStatus(StatusSuccess, u"", "");
}

// --- Keys and attributes ------------------------------------------------------------------------------------

SSH2::PublicKey* PubkeyHost::ParseKey(SSH2::SSHPacket* packet, bool commentFirst, bool attributes)
{
    std::u16string comment;
    if (commentFirst && !packet->Get_UTF8(comment))
    {
        Log(MSG_PUBKEY_COMMENT_PARSE);
        ClosePacketChannel();
        return nullptr;
    }
    std::string algorithm;
    SSH2::SSHPacket* blob = nullptr;
    // Get_temporary_packet hands out a reference that has to be given back, which happens below on
    // both the unsupported and the normal path.
    if (!packet->Get_string(algorithm) || (blob = packet->Get_temporary_packet()) == nullptr)
    {
        Log(MSG_PUBKEY_KEY_PARSE);
        ClosePacketChannel();
        return nullptr;
    }
    std::unique_ptr<SSH2::PublicKey> key(SSH2::PublicKey::Create(algorithm));
    if (!key)
    {
        blob->Release();
        Log(MSG_PUBKEY_UNSUPPORTED_TYPE, {ClientTextForLog(algorithm)});
        SendStatus(StatusKeyNotSupported, u"", "");
        return nullptr;
    }
    const bool loaded = key->LoadBlob(blob->View());
    blob->Release();
    if (!loaded)
    {
        VReportMessageParams error(key->GetLastError());
        Log(MSG_PUBKEY_TEXT, {error.GetTextOneLine()});
        SendStatus(StatusGeneralFailure, error);
        return nullptr;
    }
    if (attributes && !ParseAttributes(packet, *key))
    {
        Log(MSG_PUBKEY_KEY_PARSE);
        ClosePacketChannel();
        return nullptr;
    }
    if (commentFirst)
        key->SetAttribute(kCommentAttribute, Utf16ToUtf8(comment).c_str());
    return key.release();
}

bool PubkeyHost::ParseAttributes(SSH2::SSHPacket* packet, SSH2::PublicKey& key)
{
    bool overwrite = false;
    DWORD count = 0;
    // The count is the client's claim. If it says 5 and only 2 attributes follow, the third read
    // of a name fails and the whole key is refused.
    if (!packet->Get_boolean(overwrite) || !packet->Get_uint32(count))
        return false;
    // Every attribute is read whole, so the ones after it stay in step; one that is not known here may be passed
    // over unless the client marked it critical.
    for (DWORD i = 0; i < count; ++i)
    {
        std::string name;
        if (!packet->Get_string(name))
            return false;
        const AttributeHandlerEntry* entry = kAttributes;
        while (entry->name != nullptr && name != entry->name)
            ++entry;
        if (entry->name != nullptr)
        {
            if (!(this->*entry->handler)(packet, key))
                return false;
            continue;
        }
        std::string value;
        bool critical = false;
        if (!packet->Get_string(value) || !packet->Get_boolean(critical) || critical)
            return false;
    }
    return true;
}

// Critical or not makes no difference here, since the comment is supported and kept.
bool PubkeyHost::SetCommentAttribute(SSH2::SSHPacket* packet, SSH2::PublicKey& key)
{
    std::u16string value;
    bool critical = false;
    if (!packet->Get_UTF8(value) || !packet->Get_boolean(critical))
        return false;
    key.SetAttribute(kCommentAttribute, Utf16ToUtf8(value).c_str());
    return true;
}

// Reads value and flag, then drops the value. A critical one returns false, which makes ParseKey
// close the channel.
bool PubkeyHost::CheckOtherAttribute(SSH2::SSHPacket* packet, SSH2::PublicKey&)
{
    std::string value;
    bool critical = false;
    return packet->Get_string(value) && packet->Get_boolean(critical) && !critical;
}

// --- Replies ------------------------------------------------------------------------------------------------

void PubkeyHost::Send(VPacket* packet)
{
    // Send takes over the caller's reference: the packet is released whether or not it was sent,
    // so callers must not use it afterwards.
    if (m_packetChannel != nullptr)
        m_packetChannel->SendPacket(packet, 0);
    packet->Release();
}

void PubkeyHost::SendVersion()
{
    auto* reply = new VPacket;
    reply->PutUInt32(0);
    reply->PutStringA("version", 0);
    reply->PutUInt32(2);
    Send(reply);
}

void PubkeyHost::SendStatus(DWORD code, const WCHAR* message, const char* language)
{
    auto* reply = new VPacket;
    reply->PutUInt32(0);
    reply->PutStringA("status", 0);
    reply->PutUInt32(code);
    reply->PutStringZ(message, 0);
    reply->PutStringA(language, 0);
    Send(reply);
}

void PubkeyHost::SendStatus(DWORD code, VReportMessageParams& message)
{
    SendStatus(code, message.GetTextOneLine(), kLanguage);
}
