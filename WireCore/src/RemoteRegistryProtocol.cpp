#include "SSH2/RemoteRegistryProtocol.h"

#include "SSH2/WireReader.h"

#include "Win32/Memory.h"
#include "Win32/Security.h"
#include "Win32/Text.h"

namespace SSH2::RemoteRegistry
{
namespace
{
// Strict UTF-8: a malformed sequence fails the read rather than turning into replacement characters.
bool GetText(WireReader& reader, std::u16string& text, std::size_t maxUnits)
{
    ByteView bytes;
    if (!reader.GetString(bytes))
        return false;
    text.clear();
    if (bytes.empty())
        return true;
    // A UTF-8 text has at least as many bytes as UTF-16 units.
    if (bytes.size() > maxUnits * 3)
        return false;
    const auto* source = reinterpret_cast<LPCSTR>(bytes.data());
    const int sourceLength = static_cast<int>(bytes.size());
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, source, sourceLength, nullptr, 0);
    if (length <= 0 || static_cast<std::size_t>(length) > maxUnits)
        return false;
    text.resize(static_cast<std::size_t>(length));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, source, sourceLength, text.data(), length);
    return true;
}

void PutText(SSHBuffer& out, std::u16string_view text)
{
    out.AppendString(Utf16ToUtf8(text));
}

bool HasZeroUnit(std::u16string_view text)
{
    return text.find(u'\0') != std::u16string_view::npos;
}

bool GetValueName(WireReader& reader, std::u16string& name)
{
    return GetText(reader, name, kMaxValueNameUnits) && !HasZeroUnit(name);
}

bool GetKeyPath(WireReader& reader, std::u16string& path)
{
    return GetText(reader, path, kMaxPathUnits) && IsValidKeyPath(path);
}

bool GetKeyName(WireReader& reader, std::u16string& name)
{
    return GetText(reader, name, kMaxKeyNameUnits) && IsValidKeyName(name);
}

bool GetBytes(WireReader& reader, std::vector<std::uint8_t>& bytes)
{
    ByteView view;
    if (!reader.GetString(view))
        return false;
    bytes.assign(view.begin(), view.end());
    return true;
}

bool GetSecurity(WireReader& reader, bool& present, std::vector<std::uint8_t>& bytes)
{
    if (!reader.GetBoolean(present))
        return false;
    bytes.clear();
    return !present || GetBytes(reader, bytes);
}

void PutSecurity(SSHBuffer& out, bool present, const std::vector<std::uint8_t>& bytes)
{
    out.AppendBoolean(present);
    if (present)
        out.AppendString(bytes.data(), bytes.size());
}

bool GetKind(WireReader& reader, ValueKind& kind)
{
    std::uint8_t byte = 0;
    if (!reader.GetByte(byte))
        return false;
    switch (static_cast<ValueKind>(byte))
    {
    case ValueKind::Dword:
    case ValueKind::String:
    case ValueKind::Binary:
    case ValueKind::MultiString:
    case ValueKind::Security:
        kind = static_cast<ValueKind>(byte);
        return true;
    }
    return false;
}

// The data of a value of its kind (the kind already read).
bool GetValueData(WireReader& reader, Value& value, std::size_t maxEntries)
{
    switch (value.kind)
    {
    case ValueKind::Dword:
        return reader.GetUint32(value.number);
    case ValueKind::String:
        // A registry string ends at its first zero unit: one inside it would be cut off silently.
        return GetText(reader, value.text, kMaxAnswer) && !HasZeroUnit(value.text);
    case ValueKind::Binary:
    case ValueKind::Security:
        return GetBytes(reader, value.bytes);
    case ValueKind::MultiString:
    {
        std::uint32_t count = 0;
        if (!reader.GetUint32(count) || count > maxEntries || count > reader.Remaining() / 4)
            return false;
        value.list.clear();
        value.list.reserve(count);
        for (std::uint32_t i = 0; i < count; ++i)
        {
            std::u16string entry;
            if (!GetText(reader, entry, kMaxAnswer) || HasZeroUnit(entry))
                return false;
            value.list.push_back(std::move(entry));
        }
        return true;
    }
    }
    return false;
}

void PutValueData(SSHBuffer& out, const Value& value)
{
    switch (value.kind)
    {
    case ValueKind::Dword:
        out.AppendUint32(value.number);
        break;
    case ValueKind::String:
        PutText(out, value.text);
        break;
    case ValueKind::Binary:
    case ValueKind::Security:
        out.AppendString(value.bytes.data(), value.bytes.size());
        break;
    case ValueKind::MultiString:
        out.AppendUint32(static_cast<std::uint32_t>(value.list.size()));
        for (const std::u16string& entry : value.list)
            PutText(out, entry);
        break;
    }
}

bool Malformed(std::string& why, const char* what)
{
    why = what;
    return false;
}

// The uint32 length in front of what was appended after start.
void FinishFrame(SSHBuffer& out, std::size_t start)
{
    const std::size_t length = out.GetDataLength() - start - 4;
    std::uint8_t* at = out.GetWritablePointer() + start;
    at[0] = static_cast<std::uint8_t>(length >> 24);
    at[1] = static_cast<std::uint8_t>(length >> 16);
    at[2] = static_cast<std::uint8_t>(length >> 8);
    at[3] = static_cast<std::uint8_t>(length);
}
}

bool Request::IsWrite() const
{
    switch (operation)
    {
    case Operation::OpenKey:
        return flag;
    case Operation::SetValue:
    case Operation::DeleteValue:
    case Operation::DeleteSubkey:
    case Operation::SetKeySecurity:
        return true;
    default:
        return false;
    }
}

bool DescriptorToBytes(const VSecurityDescriptor& descriptor, std::vector<std::uint8_t>& bytes)
{
    VSecurityDescriptor copy(descriptor);
    PSECURITY_DESCRIPTOR relative = copy.MakeSelfRelative();
    if (relative == nullptr)
        return false;
    const auto* data = static_cast<const std::uint8_t*>(relative);
    bytes.assign(data, data + GetSecurityDescriptorLength(relative));
    LocalFree(relative);
    return true;
}

bool BytesToDescriptor(const std::vector<std::uint8_t>& bytes, VSecurityDescriptor& descriptor)
{
    std::vector<std::uint8_t> copy(bytes);
    if (copy.empty() || !RtlValidRelativeSecurityDescriptor(copy.data(), static_cast<DWORD>(copy.size()), 0) ||
        !IsValidSecurityDescriptor(copy.data()))
        return false;
    descriptor.Assign(copy.data());
    return true;
}

bool IsValidKeyName(std::u16string_view name)
{
    return !name.empty() && name.size() <= kMaxKeyNameUnits && name != u"." && name != u".." &&
           name.find(u'\\') == std::u16string_view::npos && !HasZeroUnit(name);
}

bool IsValidKeyPath(std::u16string_view path)
{
    if (path.size() > kMaxPathUnits)
        return false;
    if (path.empty())
        return true;
    std::size_t start = 0;
    for (;;)
    {
        const std::size_t end = path.find(u'\\', start);
        if (!IsValidKeyName(path.substr(start, end == std::u16string_view::npos ? end : end - start)))
            return false;
        if (end == std::u16string_view::npos)
            return true;
        start = end + 1;
    }
}

std::u16string JoinKeyPath(std::u16string_view path, std::u16string_view name)
{
    std::u16string joined(path);
    if (!joined.empty())
        joined += u'\\';
    joined += name;
    return joined;
}

bool DecodeRequest(ByteView body, Request& request, std::string& why)
{
    if (body.size() > kMaxRequest)
        return Malformed(why, "the request is too long");
    WireReader reader(body);
    std::uint8_t operation = 0;
    if (!reader.GetByte(operation) || !reader.GetUint32(request.id))
        return Malformed(why, "the request has no operation");
    request.operation = static_cast<Operation>(operation);
    bool read = false;
    switch (request.operation)
    {
    case Operation::Hello:
        read = reader.GetUint32(request.version) && GetText(reader, request.root, kMaxPathUnits);
        break;
    case Operation::OpenKey:
        read = GetKeyPath(reader, request.path) && reader.GetBoolean(request.flag) &&
               GetSecurity(reader, request.hasSecurity, request.value.bytes);
        break;
    case Operation::GetValue:
        read = GetKeyPath(reader, request.path) && GetValueName(reader, request.name) &&
               GetKind(reader, request.value.kind);
        break;
    case Operation::SetValue:
        read = GetKeyPath(reader, request.path) && GetValueName(reader, request.name) &&
               GetKind(reader, request.value.kind) && GetValueData(reader, request.value, kMaxListEntries);
        break;
    case Operation::DeleteValue:
        read = GetKeyPath(reader, request.path) && GetValueName(reader, request.name);
        break;
    case Operation::DeleteSubkey:
    case Operation::SubkeyExists:
        read = GetKeyPath(reader, request.path) && GetKeyName(reader, request.name);
        break;
    case Operation::SetKeySecurity:
        read = GetKeyPath(reader, request.path) && GetSecurity(reader, request.hasSecurity, request.value.bytes);
        break;
    case Operation::Enumerate:
        read = GetKeyPath(reader, request.path) && reader.GetBoolean(request.flag);
        break;
    case Operation::Begin:
    case Operation::Commit:
    case Operation::Abort:
        read = true;
        break;
    default:
        return Malformed(why, "the operation is unknown");
    }
    if (!read)
        return Malformed(why, "a field of the request is malformed or out of bounds");
    if (!reader.AtEnd())
        return Malformed(why, "the request goes on after its last field");
    return true;
}

void EncodeRequest(const Request& request, SSHBuffer& out)
{
    const std::size_t start = out.GetDataLength();
    out.AppendUint32(0);
    out.AppendByte(static_cast<std::uint8_t>(request.operation));
    out.AppendUint32(request.id);
    switch (request.operation)
    {
    case Operation::Hello:
        out.AppendUint32(request.version);
        PutText(out, request.root);
        break;
    case Operation::OpenKey:
        PutText(out, request.path);
        out.AppendBoolean(request.flag);
        PutSecurity(out, request.hasSecurity, request.value.bytes);
        break;
    case Operation::GetValue:
        PutText(out, request.path);
        PutText(out, request.name);
        out.AppendByte(static_cast<std::uint8_t>(request.value.kind));
        break;
    case Operation::SetValue:
        PutText(out, request.path);
        PutText(out, request.name);
        out.AppendByte(static_cast<std::uint8_t>(request.value.kind));
        PutValueData(out, request.value);
        break;
    case Operation::DeleteValue:
    case Operation::DeleteSubkey:
    case Operation::SubkeyExists:
        PutText(out, request.path);
        PutText(out, request.name);
        break;
    case Operation::SetKeySecurity:
        PutText(out, request.path);
        PutSecurity(out, request.hasSecurity, request.value.bytes);
        break;
    case Operation::Enumerate:
        PutText(out, request.path);
        out.AppendBoolean(request.flag);
        break;
    case Operation::Begin:
    case Operation::Commit:
    case Operation::Abort:
        break;
    }
    FinishFrame(out, start);
}

bool DecodeAnswer(ByteView body, Answer& answer, std::string& why)
{
    if (body.size() > kMaxAnswer)
        return Malformed(why, "the answer is too long");
    WireReader reader(body);
    std::uint8_t operation = 0;
    if (!reader.GetByte(operation) || !reader.GetUint32(answer.id) || !reader.GetUint32(answer.status) ||
        !reader.GetString(answer.message))
        return Malformed(why, "the answer has no status");
    answer.operation = static_cast<Operation>(operation);
    bool read = true;
    if (answer.status == 0)
    {
        switch (answer.operation)
        {
        case Operation::Hello:
            read = reader.GetUint32(answer.version);
            break;
        case Operation::OpenKey:
            read = reader.GetBoolean(answer.writable);
            break;
        case Operation::GetValue:
            read = GetKind(reader, answer.value.kind) && GetValueData(reader, answer.value, kMaxAnswer);
            break;
        case Operation::Enumerate:
        {
            std::uint32_t count = 0;
            read = reader.GetUint32(count) && count <= reader.Remaining() / 8;
            answer.entries.clear();
            for (std::uint32_t i = 0; read && i < count; ++i)
            {
                EnumEntry entry;
                std::uint32_t type = 0;
                read = GetText(reader, entry.name, kMaxValueNameUnits) && reader.GetUint32(type);
                entry.type = static_cast<std::int32_t>(type);
                answer.entries.push_back(std::move(entry));
            }
            break;
        }
        default:
            break;
        }
    }
    if (!read)
        return Malformed(why, "a field of the answer is malformed");
    if (!reader.AtEnd())
        return Malformed(why, "the answer goes on after its last field");
    return true;
}

void EncodeAnswer(const Answer& answer, SSHBuffer& out)
{
    const std::size_t start = out.GetDataLength();
    out.AppendUint32(0);
    out.AppendByte(static_cast<std::uint8_t>(answer.operation));
    out.AppendUint32(answer.id);
    out.AppendUint32(answer.status);
    out.AppendString(answer.message);
    if (answer.status == 0)
    {
        switch (answer.operation)
        {
        case Operation::Hello:
            out.AppendUint32(answer.version);
            break;
        case Operation::OpenKey:
            out.AppendBoolean(answer.writable);
            break;
        case Operation::GetValue:
            out.AppendByte(static_cast<std::uint8_t>(answer.value.kind));
            PutValueData(out, answer.value);
            break;
        case Operation::Enumerate:
            out.AppendUint32(static_cast<std::uint32_t>(answer.entries.size()));
            for (const EnumEntry& entry : answer.entries)
            {
                PutText(out, entry.name);
                out.AppendUint32(static_cast<std::uint32_t>(entry.type));
            }
            break;
        default:
            break;
        }
    }
    FinishFrame(out, start);
}
}
