#include "SSH2/FileReceipt.h"

#include "Core/VTextFile.h"
#include "IO/IPacket.h"
#include "SSH2/PrivateKey.h"
#include "SSH2/PublicKey.h"
#include "SSH2/SSHPacket.h"
#include "SSH2/WireReader.h"
#include "WireCoreMessage.h"
#include "Win32/Text.h"
#include "Win32/Winsock.h"

#include <ctime>
#include <memory>
#include <openssl/evp.h>

namespace SSH2
{
namespace
{
constexpr char kRecordName[] = "file-receipt";

std::u16string Hex(const std::string& bytes)
{
    static const char kDigits[] = "0123456789abcdef";
    std::u16string text;
    for (unsigned char byte : bytes)
    {
        text.push_back(static_cast<char16_t>(kDigits[byte >> 4]));
        text.push_back(static_cast<char16_t>(kDigits[byte & 15]));
    }
    return text;
}

std::u16string Base64(const std::string& bytes)
{
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                       reinterpret_cast<const unsigned char*>(bytes.data()),
                                       static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return Utf8ToUtf16(text);
}

std::u16string UtcText(ULONGLONG seconds)
{
    const std::time_t value = static_cast<std::time_t>(seconds);
    std::tm parts {};
    gmtime_r(&value, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return Utf8ToUtf16(text);
}

void PutString(IPacket* out, std::string_view bytes)
{
    out->PutBytes(bytes.data(), static_cast<DWORD>(bytes.size()), PacketLength32);
}

// The signature algorithm for a key: RSA keys sign with SHA-256, the others with their own.
std::string SignatureAlgorithm(const std::string& keyType)
{
    return keyType == "ssh-rsa" ? "rsa-sha2-256" : keyType;
}
}

SSHBuffer FileReceipt::SignedBytes() const
{
    SSHBuffer bytes;
    bytes.AppendString(std::string_view(kRecordName));
    bytes.AppendUint64(time);
    bytes.AppendBoolean(upload);
    bytes.AppendString(std::string_view(hashAlgorithm));
    bytes.AppendString(std::string_view(hash));
    bytes.AppendString(std::string_view(Utf16ToUtf8(fileName)));
    bytes.AppendString(std::string_view(Utf16ToUtf8(owner)));
    bytes.AppendUint64(fileTime);
    bytes.AppendString(std::string_view(Utf16ToUtf8(holder.SmartGet())));
    bytes.AppendString(std::string_view(Utf16ToUtf8(m_issuer)));
    bytes.AppendBoolean(isSigned);
    return bytes;
}

bool FileReceipt::SetupIssuer(IReportMessageParams*)
{
    WCHAR name[256];
    DWORD length = 256;
    m_issuer = GetComputerNameW(name, &length) ? std::u16string(name, length) : u"localhost";
    return true;
}

bool FileReceipt::Sign(const PrivateKey* key, IReportMessageParams* error)
{
    if (key == nullptr || !key->HasKey())
    {
        SetWireCoreMessage(error, 0xE1100082, {"missing"});
        return false;
    }
    isSigned = true;
    const SSHBuffer bytes = SignedBytes();
    SSHBuffer signature;
    if (!key->Sign(SignatureAlgorithm(key->GetKeyType()), bytes.View(), signature))
    {
        isSigned = false;
        SetWireCoreMessage(error, 0xE1100082, {key->GetKeyType()});
        return false;
    }
    m_keyBlob.assign(reinterpret_cast<const char*>(key->GetBlob().GetDataPointer()), key->GetBlob().GetDataLength());
    m_signature.assign(reinterpret_cast<const char*>(signature.GetDataPointer()), signature.GetDataLength());
    return true;
}

PublicKey* FileReceipt::CreatePublicKey(IReportMessageParams* error) const
{
    std::string algorithm;
    WireReader signature(reinterpret_cast<const std::uint8_t*>(m_signature.data()), m_signature.size());
    std::unique_ptr<PublicKey> key;
    if (isSigned && signature.GetString(algorithm))
        key.reset(PublicKey::Create(algorithm));
    if (!key || !key->LoadBlob({reinterpret_cast<const std::uint8_t*>(m_keyBlob.data()), m_keyBlob.size()}) ||
        !key->Verify(SignedBytes().View(),
                     {reinterpret_cast<const std::uint8_t*>(m_signature.data()), m_signature.size()}))
    {
        SetWireCoreMessage(error, 0xE1100081);
        return nullptr;
    }
    return key.release();
}

bool FileReceipt::Verify(const std::string& fileHash, IReportMessageParams* error) const
{
    if (!hash.empty() && fileHash == hash)
        return true;
    SetWireCoreMessage(error, 0xE1100080, {hashAlgorithm});
    return false;
}

bool FileReceipt::Write(VTextFile& file, IReportMessageParams* error) const
{
    const std::u16string lines[] = {
        u"Receipt: " + std::u16string(upload ? u"upload" : u"download"),
        u"Time: " + UtcText(time),
        u"File: " + fileName,
        u"Owner: " + owner,
        u"File Time: " + UtcText(fileTime),
        u"Holder: " + holder.SmartGet(),
        u"Issuer: " + m_issuer,
        u"Hash: " + Utf8ToUtf16(hashAlgorithm) + u" " + Hex(hash),
    };
    bool written = file.Seek(0, FILE_END);
    for (const std::u16string& line : lines)
        written = written && file.WriteLine(line.c_str());
    if (isSigned)
    {
        written = written && file.WriteLine((u"Key: " + Base64(m_keyBlob)).c_str()) &&
                  file.WriteLine((u"Signature: " + Base64(m_signature)).c_str());
    }
    written = written && file.WriteLine(u"");
    if (!written)
        SetWireCoreMessage(error, 0xE1100083);
    return written;
}

void FileReceipt::Put(IPacket* out, bool withSignature) const
{
    const SSHBuffer bytes = SignedBytes();
    out->PutBytes(bytes.GetDataPointer(), static_cast<DWORD>(bytes.GetDataLength()), PacketRaw);
    if (withSignature && isSigned)
    {
        PutString(out, m_keyBlob);
        PutString(out, m_signature);
    }
}

bool FileReceipt::Get(SSHPacket* packet)
{
    PacketExceptionController controller(packet);
    std::string name;
    std::string fileNameBytes;
    std::string ownerBytes;
    std::string holderBytes;
    std::string issuerBytes;
    if (!packet->Get_string(name) || name != kRecordName || !packet->Get_uint64(time) ||
        !packet->Get_boolean(upload) || !packet->Get_string(hashAlgorithm) || !packet->Get_string(hash) ||
        !packet->Get_string(fileNameBytes) || !packet->Get_string(ownerBytes) || !packet->Get_uint64(fileTime) ||
        !packet->Get_string(holderBytes) || !packet->Get_string(issuerBytes) || !packet->Get_boolean(isSigned))
        return false;
    fileName = Utf8ToUtf16(fileNameBytes);
    owner = Utf8ToUtf16(ownerBytes);
    holder.SetName(Utf8ToUtf16(holderBytes));
    m_issuer = Utf8ToUtf16(issuerBytes);
    m_keyBlob.clear();
    m_signature.clear();
    if (isSigned && packet->GetRemaining() > 0)
        return packet->Get_string(m_keyBlob) && packet->Get_string(m_signature);
    return true;
}
}
