#include "SSH2/KeyFile.h"

#include "BcryptPbkdf.h"
#include "KeyCodec.h"
#include "SSH2/WireReader.h"
#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Paths.h"
#include "Win32/Text.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <sstream>

namespace SSH2::KeyFile
{
namespace
{
constexpr std::string_view kOpenSshBegin = "-----BEGIN OPENSSH PRIVATE KEY-----";
constexpr std::string_view kOpenSshEnd = "-----END OPENSSH PRIVATE KEY-----";
constexpr std::string_view kRfc4716Begin = "---- BEGIN SSH2 PUBLIC KEY ----";
constexpr std::string_view kRfc4716End = "---- END SSH2 PUBLIC KEY ----";
constexpr char kMagic[] = "openssh-key-v1";
constexpr unsigned kWriteRounds = 16;

struct KeyCipher
{
    const char* name;
    const char* evpName;
    std::size_t keyLength;
    std::size_t ivLength;
    std::size_t blockSize;
};

constexpr KeyCipher kKeyCiphers[] = {
    {"aes256-ctr", "AES-256-CTR", 32, 16, 16}, {"aes192-ctr", "AES-192-CTR", 24, 16, 16},
    {"aes128-ctr", "AES-128-CTR", 16, 16, 16}, {"aes256-cbc", "AES-256-CBC", 32, 16, 16},
    {"aes192-cbc", "AES-192-CBC", 24, 16, 16}, {"aes128-cbc", "AES-128-CBC", 16, 16, 16},
};

const KeyCipher* FindKeyCipher(std::string_view name)
{
    for (const KeyCipher& cipher : kKeyCiphers)
        if (name == cipher.name)
            return &cipher;
    return nullptr;
}

// Encrypts or decrypts the private section with the key and IV that bcrypt_pbkdf derives from the pass phrase.
bool CryptSection(const KeyCipher& cipher, std::string_view passphrase, ByteView salt, unsigned rounds,
                  const std::uint8_t* in, std::size_t length, std::uint8_t* out, bool encrypt)
{
    if (length % cipher.blockSize != 0)
        return false;
    std::uint8_t material[64];
    std::size_t materialLength = cipher.keyLength + cipher.ivLength;
    bool ok = BcryptPbkdf(passphrase, salt.data(), salt.size(), rounds, material, materialLength);
    EVP_CIPHER* evp = ok ? EVP_CIPHER_fetch(nullptr, cipher.evpName, nullptr) : nullptr;
    EVP_CIPHER_CTX* ctx = evp != nullptr ? EVP_CIPHER_CTX_new() : nullptr;
    int written = 0;
    ok = ctx != nullptr && EVP_CipherInit_ex2(ctx, evp, material, material + cipher.keyLength, encrypt ? 1 : 0,
                                              nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
         EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(length)) == 1;
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(evp);
    OPENSSL_cleanse(material, sizeof material);
    return ok;
}

std::string Wrap(const std::string& text, std::size_t width)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); i += width)
        out += text.substr(i, width) + "\n";
    return out;
}

// The base64 body between a begin and an end line.
bool Armored(std::string_view text, std::string_view begin, std::string_view end, std::string_view& body)
{
    std::size_t start = text.find(begin);
    if (start == std::string_view::npos)
        return false;
    start += begin.size();
    std::size_t stop = text.find(end, start);
    if (stop == std::string_view::npos)
        return false;
    body = text.substr(start, stop - start);
    return true;
}

struct OpenSshContainer
{
    SSHBuffer bytes;
    std::string cipher;
    std::string kdf;
    ByteView kdfOptions;
    std::vector<ByteView> publicBlobs;
    ByteView privateSection;
};

Result ParseContainer(std::string_view text, OpenSshContainer& container)
{
    std::string_view body;
    if (!Armored(text, kOpenSshBegin, kOpenSshEnd, body))
        return Result::NotAKeyFile;
    container.bytes.SetSensitive(true);
    if (!Base64Decode(body, container.bytes) || container.bytes.GetDataLength() < sizeof kMagic ||
        std::string_view(reinterpret_cast<const char*>(container.bytes.GetDataPointer()), sizeof kMagic) !=
            std::string_view(kMagic, sizeof kMagic))
        return Result::Malformed;
    WireReader reader(container.bytes.View());
    reader.SetPosition(sizeof kMagic);
    std::uint32_t count = 0;
    if (!reader.GetString(container.cipher) || !reader.GetString(container.kdf) ||
        !reader.GetString(container.kdfOptions) ||
        !reader.GetUint32(count) || count > 1024)
        return Result::Malformed;
    for (std::uint32_t i = 0; i < count; ++i)
    {
        ByteView blob;
        if (!reader.GetString(blob))
            return Result::Malformed;
        container.publicBlobs.push_back(blob);
    }
    if (!reader.GetString(container.privateSection) || !reader.AtEnd())
        return Result::Malformed;
    return Result::Ok;
}

Result ReadOpenSshPrivate(std::string_view text, std::vector<std::unique_ptr<PrivateKey>>& keys,
                          std::string_view passphrase)
{
    OpenSshContainer container;
    Result result = ParseContainer(text, container);
    if (result != Result::Ok)
        return result;
    SSHBuffer plain;
    plain.SetSensitive(true);
    ByteView section = container.privateSection;
    bool encrypted = container.cipher != "none" || container.kdf != "none";
    if (encrypted)
    {
        const KeyCipher* cipher = FindKeyCipher(container.cipher);
        WireReader options(container.kdfOptions);
        ByteView salt;
        std::uint32_t rounds = 0;
        if (cipher == nullptr || container.kdf != "bcrypt")
            return Result::Unsupported;
        if (!options.GetString(salt) || !options.GetUint32(rounds) || rounds == 0 || rounds > 1024)
            return Result::Malformed;
        if (passphrase.empty())
            return Result::NeedsPassphrase;
        if (!CryptSection(*cipher, passphrase, salt, rounds, section.data(), section.size(),
                          plain.Extend(section.size()), false))
            return Result::Malformed;
        section = plain.View();
    }
    WireReader reader(section);
    std::uint32_t check1 = 0, check2 = 0;
    if (!reader.GetUint32(check1) || !reader.GetUint32(check2))
        return Result::Malformed;
    if (check1 != check2)
        return encrypted ? Result::WrongPassphrase : Result::Malformed;
    for (ByteView publicBlob : container.publicBlobs)
    {
        std::string type, comment;
        if (!reader.GetString(type))
            return Result::Malformed;
        Pkey key = KeyCodec::ReadPrivateFields(type, reader);
        if (!key || !reader.GetString(comment))
            return Result::Malformed;
        auto privateKey = std::unique_ptr<PrivateKey>(PrivateKey::Create(type));
        if (!privateKey || !privateKey->Adopt(key.get()))
            return Result::Unsupported;
        key.release();
        const SSHBuffer& blob = privateKey->GetBlob();
        if (blob.GetDataLength() != publicBlob.size() ||
            CRYPTO_memcmp(blob.GetDataPointer(), publicBlob.data(), publicBlob.size()) != 0)
            return Result::Malformed;
        if (!comment.empty())
            privateKey->SetAttribute("Comment", comment.c_str());
        keys.push_back(std::move(privateKey));
    }
    return Result::Ok;
}

int NoPassphrase(char*, int, int, void*)
{
    return -1;
}

Result ReadPemPrivate(std::string_view text, std::vector<std::unique_ptr<PrivateKey>>& keys)
{
    if (text.find("-----BEGIN ") == std::string_view::npos || text.find(" PRIVATE KEY-----") == std::string_view::npos)
        return Result::NotAKeyFile;
    if (text.find("ENCRYPTED") != std::string_view::npos)
        return Result::NeedsPassphrase;
    BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
    EVP_PKEY* key = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, NoPassphrase, nullptr) : nullptr;
    BIO_free(bio);
    if (key == nullptr)
        return Result::Malformed;
    std::string type = KeyCodec::BlobTypeOf(key);
    auto privateKey = std::unique_ptr<PrivateKey>(PrivateKey::Create(type));
    if (!privateKey || !privateKey->Adopt(key))
    {
        EVP_PKEY_free(key);
        return Result::Unsupported;
    }
    keys.push_back(std::move(privateKey));
    return Result::Ok;
}

// An SSH key blob, or a DER X.509 certificate (the blob of the "x509v3-sign-*" keys).
std::unique_ptr<PublicKey> PublicFromBlob(ByteView blob)
{
    std::string type;
    Pkey material = KeyCodec::ReadPublicBlob(blob, &type);
    if (!material)
    {
        for (const char* algorithm : {"x509v3-sign-rsa", "x509v3-sign-dss"})
        {
            auto certificate = std::unique_ptr<PublicKey>(PublicKey::Create(algorithm));
            if (certificate->LoadBlob(blob))
                return certificate;
        }
        return nullptr;
    }
    auto key = std::unique_ptr<PublicKey>(PublicKey::Create(type));
    if (!key || !key->Adopt(material.get()))
        return nullptr;
    material.release();
    return key;
}

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\r'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// A header value has no line break of its own: inside quotes a backslash, a carriage return and a line feed are
// written as "\\", "\r" and "\n". Any other backslash stands for itself, as other writers mean it.
std::string EscapeHeaderValue(std::string_view value)
{
    std::string escaped;
    for (char c : value)
    {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '\n')
            escaped += "\\n";
        else if (c == '\r')
            escaped += "\\r";
        else
            escaped += c;
    }
    return escaped;
}

std::string UnescapeHeaderValue(std::string_view value)
{
    std::string plain;
    for (std::size_t i = 0; i < value.size(); ++i)
    {
        const char next = i + 1 < value.size() ? value[i + 1] : 0;
        if (value[i] == '\\' && (next == '\\' || next == 'n' || next == 'r'))
        {
            plain += next == 'n' ? '\n' : next == 'r' ? '\r' : '\\';
            ++i;
        }
        else
            plain += value[i];
    }
    return plain;
}

// RFC 4716 section 3.3: header lines "Tag: value", continued by a trailing backslash, then the base64 body. A
// continuation line is taken as it stands: blanks at a fold belong to the value.
Result ReadRfc4716(std::string_view block, std::vector<std::unique_ptr<PublicKey>>& keys)
{
    std::istringstream lines{std::string(block)};
    std::string line, pending, body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool inHeaders = true;
    bool continued = false;
    while (std::getline(lines, line))
    {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::string_view trimmed = continued ? std::string_view(line) : Trim(line);
        if (trimmed.empty() && !continued)
            continue;
        if (inHeaders && (continued || trimmed.find(':') != std::string_view::npos))
        {
            pending += trimmed;
            continued = !pending.empty() && pending.back() == '\\';
            if (continued)
            {
                pending.pop_back();
                continue;
            }
            std::size_t colon = pending.find(':');
            if (colon == std::string::npos)
                return Result::Malformed;
            std::string value(Trim(std::string_view(pending).substr(colon + 1)));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = UnescapeHeaderValue(std::string_view(value).substr(1, value.size() - 2));
            headers.emplace_back(pending.substr(0, colon), value);
            pending.clear();
            continue;
        }
        inHeaders = false;
        body += trimmed;
    }
    SSHBuffer blob;
    if (!Base64Decode(body, blob))
        return Result::Malformed;
    std::unique_ptr<PublicKey> key = PublicFromBlob(blob.View());
    if (!key)
        return Result::Malformed;
    for (const auto& [name, value] : headers)
        key->SetAttribute(name, value.c_str());
    keys.push_back(std::move(key));
    return Result::Ok;
}

Result ReadOneLine(std::string_view line, std::vector<std::unique_ptr<PublicKey>>& keys)
{
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos)
        return Result::Malformed;
    std::string_view rest = Trim(line.substr(space + 1));
    std::size_t end = rest.find(' ');
    std::string_view data = rest.substr(0, end);
    std::string_view comment = end == std::string_view::npos ? std::string_view() : Trim(rest.substr(end + 1));
    SSHBuffer blob;
    if (!Base64Decode(data, blob))
        return Result::Malformed;
    std::unique_ptr<PublicKey> key = PublicFromBlob(blob.View());
    if (!key || (key->GetKeyType() != line.substr(0, space) && key->GetAlgorithmName() != line.substr(0, space)))
        return Result::Malformed;
    if (!comment.empty())
        key->SetAttribute("Comment", std::string(comment).c_str());
    keys.push_back(std::move(key));
    return Result::Ok;
}
}

bool Base64Decode(std::string_view text, SSHBuffer& out)
{
    std::string clean;
    for (char c : text)
        if (c != '\r' && c != '\n' && c != ' ' && c != '\t')
            clean += c;
    if (clean.size() % 4 != 0)
        return false;
    std::uint8_t* at = out.Extend(clean.size() / 4 * 3);
    int length = EVP_DecodeBlock(at, reinterpret_cast<const unsigned char*>(clean.data()),
                                 static_cast<int>(clean.size()));
    if (length < 0)
        return false;
    std::size_t padding = 0;
    if (!clean.empty() && clean.back() == '=')
        padding = clean[clean.size() - 2] == '=' ? 2 : 1;
    out.Resize(out.GetDataLength() - clean.size() / 4 * 3 + static_cast<std::size_t>(length) - padding);
    return true;
}

std::string Base64Encode(ByteView bytes)
{
    std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                 static_cast<int>(bytes.size()));
    text.resize(static_cast<std::size_t>(length));
    return text;
}

Result ReadPrivateKeys(std::string_view text, std::vector<std::unique_ptr<PrivateKey>>& keys,
                       std::string_view passphrase)
{
    Result result = ReadOpenSshPrivate(text, keys, passphrase);
    if (result != Result::NotAKeyFile)
        return result;
    return ReadPemPrivate(text, keys);
}

Result ReadPrivateFilePublicKeys(std::string_view text, std::vector<std::unique_ptr<PublicKey>>& keys)
{
    OpenSshContainer container;
    Result result = ParseContainer(text, container);
    if (result == Result::NotAKeyFile)
    {
        std::vector<std::unique_ptr<PrivateKey>> privateKeys;
        result = ReadPemPrivate(text, privateKeys);
        for (auto& key : privateKeys)
            keys.emplace_back(key->GetPublicKey());
        return result;
    }
    if (result != Result::Ok)
        return result;
    for (ByteView blob : container.publicBlobs)
    {
        std::unique_ptr<PublicKey> key = PublicFromBlob(blob);
        if (!key)
            return Result::Unsupported;
        keys.push_back(std::move(key));
    }
    return Result::Ok;
}

std::string WritePrivateKey(const PrivateKey& key, std::string_view passphrase)
{
    SSHBuffer section;
    section.SetSensitive(true);
    std::uint32_t check = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&check), sizeof check);
    section.AppendUint32(check);
    section.AppendUint32(check);
    section.AppendString(key.GetKeyType());
    if (!KeyCodec::WritePrivateFields(key.GetKey(), section))
        return {};
    section.AppendString(key.GetAttribute("Comment").value_or(""));
    const KeyCipher* cipher = passphrase.empty() ? nullptr : FindKeyCipher("aes256-ctr");
    std::size_t block = cipher != nullptr ? cipher->blockSize : 8;
    for (std::uint8_t pad = 1; section.GetDataLength() % block != 0; ++pad)
        section.AppendByte(pad);

    SSHBuffer file;
    file.SetSensitive(true);
    file.AppendBytes(kMagic, sizeof kMagic);
    file.AppendString(std::string_view(cipher != nullptr ? cipher->name : "none"));
    file.AppendString(std::string_view(cipher != nullptr ? "bcrypt" : "none"));
    std::uint8_t salt[16];
    if (cipher != nullptr)
    {
        RAND_bytes(salt, sizeof salt);
        SSHBuffer options;
        options.AppendString(salt, sizeof salt);
        options.AppendUint32(kWriteRounds);
        file.AppendString(options.View());
    }
    else
        file.AppendString(std::string_view());
    file.AppendUint32(1);
    file.AppendString(key.GetBlob().View());
    if (cipher != nullptr)
    {
        file.AppendUint32(static_cast<std::uint32_t>(section.GetDataLength()));
        std::uint8_t* at = file.Extend(section.GetDataLength());
        if (!CryptSection(*cipher, passphrase, ByteView(salt, sizeof salt), kWriteRounds, section.GetDataPointer(),
                          section.GetDataLength(), at, true))
            return {};
    }
    else
        file.AppendString(section.View());
    std::string text = std::string(kOpenSshBegin) + "\n" + Wrap(Base64Encode(file.View()), 70) +
                       std::string(kOpenSshEnd) + "\n";
    return text;
}

Result ReadPublicKeys(std::string_view text, std::vector<std::unique_ptr<PublicKey>>& keys)
{
    Result result = Result::NotAKeyFile;
    while (!text.empty())
    {
        std::size_t begin = text.find(kRfc4716Begin);
        std::size_t lineEnd = text.find('\n');
        if (begin != std::string_view::npos && (lineEnd == std::string_view::npos || begin < lineEnd))
        {
            std::size_t end = text.find(kRfc4716End, begin);
            if (end == std::string_view::npos)
                return Result::Malformed;
            result = ReadRfc4716(text.substr(begin + kRfc4716Begin.size(), end - begin - kRfc4716Begin.size()), keys);
            if (result != Result::Ok)
                return result;
            text.remove_prefix(end + kRfc4716End.size());
            continue;
        }
        std::string_view line = Trim(text.substr(0, lineEnd));
        text.remove_prefix(lineEnd == std::string_view::npos ? text.size() : lineEnd + 1);
        if (line.empty() || line.front() == '#')
            continue;
        result = ReadOneLine(line, keys);
        if (result != Result::Ok)
            return result;
    }
    return keys.empty() ? Result::NotAKeyFile : result;
}

std::string WriteRfc4716(const PublicKey& key)
{
    std::string text = std::string(kRfc4716Begin) + "\n";
    for (const auto& [name, value] : key.GetAttributes())
    {
        std::string line = name + ": ";
        const bool quoted = name == "Comment" || value.find_first_of("\\\r\n\"") != std::string::npos;
        line += quoted ? "\"" + EscapeHeaderValue(value) + "\"" : value;
        // Header lines stay within 72 bytes; longer ones continue with a backslash, never inside a character.
        while (line.size() > 72)
        {
            std::size_t cut = 71;
            while (cut > 1 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
                --cut;
            text += line.substr(0, cut) + "\\\n";
            line = line.substr(cut);
        }
        text += line + "\n";
    }
    text += Wrap(Base64Encode(key.GetBlob().View()), 70);
    text += std::string(kRfc4716End) + "\n";
    return text;
}

std::string WriteOneLine(const KeyBase& key)
{
    std::string line = key.GetKeyType() + " " + Base64Encode(key.GetBlob().View());
    if (auto comment = key.GetAttribute("Comment"); comment && !comment->empty())
        line += " " + *comment;
    return line + "\n";
}

std::string PathOf(const WCHAR* path)
{
    if (path == nullptr)
        return {};
    std::string linuxPath;
    return Platform::ToLinuxPath(path, linuxPath) == 0 ? linuxPath : Utf16ToUtf8(path);
}

FileRead ReadKeyFile(const std::string& path, std::string& text, bool followLinks)
{
    text.clear();
    const HANDLE file = CreateFileW(Utf8ToUtf16(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return !followLinks && GetLastError() == ERROR_CANT_RESOLVE_FILENAME ? FileRead::Link : FileRead::Unreadable;
    FileRead result = FileRead::Ok;
    LARGE_INTEGER size {};
    if (GetFileType(file) != FILE_TYPE_DISK)
        result = FileRead::NotARegularFile;
    else if (!GetFileSizeEx(file, &size))
        result = FileRead::Unreadable;
    else if (static_cast<ULONGLONG>(size.QuadPart) > kMaxFileSize)
        result = FileRead::TooLarge;
    // The size said is not trusted: a file that grows, or a device that says 0, stops at the limit all the same.
    char buffer[16384];
    while (result == FileRead::Ok)
    {
        DWORD read = 0;
        if (!::ReadFile(file, buffer, sizeof buffer, &read, nullptr))
            result = FileRead::Unreadable;
        else if (read == 0)
            break;
        else if (text.size() + read > kMaxFileSize)
            result = FileRead::TooLarge;
        else
            text.append(buffer, read);
    }
    OPENSSL_cleanse(buffer, sizeof buffer);
    CloseHandle(file);
    if (result != FileRead::Ok)
    {
        OPENSSL_cleanse(text.data(), text.size());
        text.clear();
    }
    return result;
}

std::string FileReadText(FileRead failure)
{
    switch (failure)
    {
    case FileRead::Ok:
        return "it was read";
    case FileRead::NotARegularFile:
        return "it is not a regular file";
    case FileRead::Link:
        return "it is a link";
    case FileRead::TooLarge:
        return "it is larger than " + std::to_string(kMaxFileSize) + " bytes";
    case FileRead::Unreadable:
        break;
    }
    return "it could not be read";
}

bool ReadFile(const std::string& path, std::string& text)
{
    return ReadKeyFile(path, text, true) == FileRead::Ok;
}
}
