#pragma once
// The remote configuration store's protocol, spoken on the "registry@dravik.felmora.com" subsystem channel between
// the control panel of one machine and the server of another. Every message is framed by its uint32 length (as
// SFTP is); the client asks, the server answers each request in order, except the writes of a batch, which the
// server keeps unanswered until the batch's commit applies them all under the configuration write lock.
//
// Request: byte operation, uint32 id, then the operation's fields (below). Answer: byte operation, uint32 id,
// uint32 status (a Windows error code, 0 for success), string message (UTF-8, empty on success), then on success
// the operation's result. Text is UTF-8; key paths are relative to the configuration root, their names separated by
// '\'. Every length is bounded and a request must end exactly where its last field ends.

#include "SSH2/SSHBuffer.h"

#include "Core/VSecurityDescriptor.h"

#include "Win32/Types.h"

#include <cstdint>
#include <string>
#include <vector>

namespace SSH2::RemoteRegistry
{
constexpr char kSubsystemName[] = "registry@dravik.felmora.com";
constexpr std::uint32_t kVersion = 1;

// A request fits the subsystem channel's largest whole packet; an answer (a key's list of names) may be longer.
constexpr std::size_t kMaxRequest = 256 * 1024;
constexpr std::size_t kMaxAnswer = 16 * 1024 * 1024;
// The registry's own limits: a key's name, a value's name; and the depth of key paths the configuration needs.
constexpr std::size_t kMaxKeyNameUnits = 255;
constexpr std::size_t kMaxValueNameUnits = 16383;
constexpr std::size_t kMaxPathUnits = 2048;
constexpr std::size_t kMaxListEntries = 65536;
// What one batch may hold before its commit.
constexpr std::size_t kMaxBatchOperations = 100000;
constexpr std::size_t kMaxBatchBytes = 32 * 1024 * 1024;

enum class Operation : std::uint8_t
{
    Hello = 1,          // uint32 version, string root            -> uint32 version
    OpenKey = 2,        // path, boolean create, security         -> boolean writable
    GetValue = 3,       // path, string name, byte kind           -> value of the kind
    SetValue = 4,       // path, string name, byte kind, value    -> nothing
    DeleteValue = 5,    // path, string name                      -> nothing
    DeleteSubkey = 6,   // path, string key name                  -> nothing
    SubkeyExists = 7,   // path, string key name                  -> nothing (status 0: it exists)
    SetKeySecurity = 8, // path, security                         -> nothing
    Enumerate = 9,      // path, boolean values                   -> uint32 count, (string name, uint32 type) each
    Begin = 10,         // a batch starts: later writes wait for its commit
    Commit = 11,        // the batch's writes, applied in order under the write lock
    Abort = 12,         // the batch is dropped
};

// The value kinds of the profile store model, and a security descriptor (self-relative bytes) besides them.
enum class ValueKind : std::uint8_t
{
    Dword = 0,
    String = 1,
    Binary = 2,
    MultiString = 3,
    Security = 5,
};

// A security field: boolean present, then (when present) string of a self-relative descriptor.
struct Value
{
    ValueKind kind = ValueKind::Dword;
    std::uint32_t number = 0;
    std::u16string text;
    std::vector<std::uint8_t> bytes;
    std::vector<std::u16string> list;
};

struct Request
{
    Operation operation = Operation::Hello;
    std::uint32_t id = 0;
    std::uint32_t version = 0;
    std::u16string root;
    std::u16string path;
    std::u16string name;
    // OpenKey: create when missing; Enumerate: values, else subkeys; OpenKey, SetKeySecurity: a descriptor given.
    bool flag = false;
    bool hasSecurity = false;
    Value value;

    // Operations that change the registry, kept for the commit inside a batch.
    bool IsWrite() const;
};

struct EnumEntry
{
    std::u16string name;
    std::int32_t type = 0;
};

struct Answer
{
    Operation operation = Operation::Hello;
    std::uint32_t id = 0;
    std::uint32_t status = 0;
    std::string message;
    std::uint32_t version = 0;
    bool writable = false;
    Value value;
    std::vector<EnumEntry> entries;
};

// A key path is empty (the root) or names separated by '\', each 1 to 255 units long, neither "." nor "..", with
// no zero unit; the whole path at most kMaxPathUnits units.
bool IsValidKeyPath(std::u16string_view path);
bool IsValidKeyName(std::u16string_view name);
// The path of the named subkey below the path.
std::u16string JoinKeyPath(std::u16string_view path, std::u16string_view name);

// A descriptor as the self-relative bytes a security field carries, and those bytes as a descriptor; false when
// there is none (the bytes are not a valid self-relative descriptor of their length).
bool DescriptorToBytes(const VSecurityDescriptor& descriptor, std::vector<std::uint8_t>& bytes);
bool BytesToDescriptor(const std::vector<std::uint8_t>& bytes, VSecurityDescriptor& descriptor);

// The message's body without its uint32 length. False with the reason when anything is malformed or out of bounds.
bool DecodeRequest(ByteView body, Request& request, std::string& why);
// The answer to a request of the given operation and id; false when malformed.
bool DecodeAnswer(ByteView body, Answer& answer, std::string& why);
// Whole messages, the uint32 length first.
void EncodeRequest(const Request& request, SSHBuffer& out);
void EncodeAnswer(const Answer& answer, SSHBuffer& out);
}
