#pragma once
// A statement about one file (its name, owner, modification time and hash, who holds it and since when), which
// may be signed with a key. It travels as a record and is kept as text lines in the file's receipt file.

#include "SSH2/SSHBuffer.h"
#include "SSH2/SftpAttrib.h"
#include "Win32/Types.h"

#include <string>

struct IPacket;
struct IReportMessageParams;
class VTextFile;

namespace SSH2
{
class PrivateKey;
class PublicKey;
class SSHPacket;

class FileReceipt
{
public:
    ULONGLONG time = 0;        // seconds since 1970
    bool isSigned = false;
    std::string hashAlgorithm; // a check-file name ("sha256", ...)
    std::string hash;          // the digest bytes
    std::u16string fileName;   // the last component of the path
    std::u16string owner;
    ULONGLONG fileTime = 0;    // the file's modification time, seconds since 1970
    SftpSecurityIdentifier holder;
    bool upload = false;

    // The issuer is this machine, named as its host name.
    bool SetupIssuer(IReportMessageParams* error);
    const std::u16string& GetIssuer() const { return m_issuer; }
    // Signs everything above and the issuer; the receipt becomes signed and carries the key's public blob.
    bool Sign(const PrivateKey* key, IReportMessageParams* error);
    // The key of a signed receipt when its signature holds; null with WireCore's message otherwise. Owned by the
    // caller.
    PublicKey* CreatePublicKey(IReportMessageParams* error = nullptr) const;
    // The file's digest against the receipt's.
    bool Verify(const std::string& fileHash, IReportMessageParams* error) const;
    // Appends the text form: a block of "Name: value" lines and an empty line.
    bool Write(VTextFile& file, IReportMessageParams* error) const;
    // The record form, with the key and signature when withSignature is set and the receipt is signed.
    void Put(IPacket* out, bool withSignature) const;
    // Reads the record form; false when it is malformed.
    bool Get(SSHPacket* packet);

private:
    // The bytes the signature covers.
    SSHBuffer SignedBytes() const;

    std::u16string m_issuer;
    std::string m_keyBlob;
    std::string m_signature;
};
}
