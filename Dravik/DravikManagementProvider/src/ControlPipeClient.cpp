/*
 * Asks the servers on this machine for session data over their named pipes and decodes what comes
 * back. A request body is built first, then sent with a length word in front to one server or, in
 * turn, to each server named in the registry. Nothing is written until the process at the other
 * end of the pipe has been identified. One deadline, fixed before the pipe is opened, covers the
 * writes and reads that follow. Reply bodies come back without their length word, ready for a
 * reader that walks them front to back.
 */
#include "ControlPipeClient.h"

#include "IO/ProductInfo.h"
#include "IO/ServiceAccount.h"

#include "Core/VSid.h"

#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Memory.h"
#include "Win32/NamedPipe.h"
#include "Win32/Process.h"
#include "Win32/Registry.h"
#include "Win32/Security.h"
#include "Win32/Synch.h"

#include <vector>

namespace
{
// Whether the pipe's server is the machine's own: its process runs as the local system (a root process) or as the
// account the service of that name is installed to run as. Another account could have made a pipe of that name
// while the server was down, and would read what the caller asks and answer what it likes.
bool ServerIsTrusted(HANDLE pipe, const VUnicodeString& serviceName)
{
    ULONG pid = 0;
    // The answer comes from the process behind this very connection, not from the pipe's name.
    // Each failure on the way to its account counts as a no.
    if (!GetNamedPipeServerProcessId(pipe, &pid))
        return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
    if (process == nullptr)
        return false;
    HANDLE token = nullptr;
    const BOOL opened = OpenProcessToken(process, TOKEN_QUERY, &token);
    CloseHandle(process);
    if (!opened)
        return false;
    BYTE buffer[256];
    DWORD size = 0;
    const BOOL read = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
    CloseHandle(token);
    if (!read)
        return false;
    // The SID pointer leads into buffer itself, so buffer must stay in scope until both
    // comparisons are done.
    const PSID server = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    if (VSid(ntAuthority, 1, SECURITY_LOCAL_SYSTEM_RID).IsEqual(server))
        return true;
    // An account that cannot be resolved yields a null SID, which must never count as a match.
    const VSid serviceAccount = VGetServiceAccountSid(serviceName);
    return !serviceAccount.IsNull() && serviceAccount.IsEqual(server);
}

// The whole request shares one time limit: each step may wait only for what is left of it, so a server that
// answers a byte at a time cannot stretch one request into minutes. False, with ERROR_TIMEOUT, once it is over.
bool LimitStepToDeadline(HANDLE pipe, ULONGLONG deadline)
{
    // With a limit of 5000 ms, a step that starts 1200 ms into the request may wait 3800 ms. The
    // test for an expired deadline comes first because the unsigned subtraction would otherwise
    // wrap to a huge wait.
    const ULONGLONG now = GetTickCount64();
    if (now >= deadline)
    {
        SetLastError(ERROR_TIMEOUT);
        return false;
    }
    return SetNamedPipeClientTimeout(pipe, static_cast<DWORD>(deadline - now)) != FALSE;
}
}

bool IsValidServiceName(const VUnicodeString& serviceName)
{
    // The name is appended to a pipe path, so a separator in it could lead to another pipe: "a-1"
    // passes, "a\b" does not. The explicit ranges also turn away letters outside ASCII.
    const WCHAR* text = serviceName;
    if (text == nullptr || *text == 0 || serviceName == VUnicodeString(u".") || serviceName == VUnicodeString(u".."))
        return false;
    for (; *text != 0; ++text)
    {
        const WCHAR c = *text;
        if (!((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') || (c >= u'0' && c <= u'9') || c == u'.' ||
              c == u'_' || c == u'-'))
            return false;
    }
    return true;
}

std::string ControlPipeRequest(unsigned char opcode, unsigned long sessionId)
{
    // The number goes out high byte first: opcode 1 with session 258 gives the five bytes 01 00 00
    // 01 02. Other opcodes are sent as a single byte and the number is ignored.
    std::string body(1, static_cast<char>(opcode));
    if (opcode == kGetSession || opcode == kDisconnectSession)
        for (int shift = 24; shift >= 0; shift -= 8)
            body.push_back(static_cast<char>((sessionId >> shift) & 0xFF));
    return body;
}

bool SendControlPipeRequest(const VUnicodeString& serviceName, const std::string& request, std::string& reply)
{
    // Cleared before the first check, so a failed request leaves no earlier reply behind.
    reply.clear();
    if (!IsValidServiceName(serviceName))
        return false;
    const VUnicodeString pipeName = VUnicodeString(u"\\\\.\\pipe\\Felmora\\") + serviceName;
    const ULONGLONG deadline = GetTickCount64() + kControlPipeTimeoutMs;
    HANDLE pipe = CreateFileW(pipeName, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
        return false;
    bool complete = false;
    DWORD error = ERROR_SUCCESS;
    // The server is checked before the first byte is written, so a stranger's pipe never sees the
    // request. An account mismatch need not set an error, hence access denied when none is
    // recorded.
    if (!LimitStepToDeadline(pipe, deadline) || !ServerIsTrusted(pipe, serviceName))
        error = GetLastError() != ERROR_SUCCESS ? GetLastError() : ERROR_ACCESS_DENIED;
    else
    {
        // The length word counts the body alone, high byte first: a body of 5 bytes goes out as 00
        // 00 00 05 and then the body, 9 bytes in all.
        std::string frame(4, '\0');
        const size_t length = request.size();
        for (int i = 0; i < 4; ++i)
            frame[static_cast<size_t>(i)] = static_cast<char>((length >> (24 - 8 * i)) & 0xFF);
        frame += request;
        size_t written = 0;
        // A write may take only part of the frame, so the loop goes on from the first unsent byte
        // and renews the time limit each time.
        while (written < frame.size())
        {
            DWORD done = 0;
            if (!LimitStepToDeadline(pipe, deadline) ||
                !WriteFile(pipe, frame.data() + written, static_cast<DWORD>(frame.size() - written), &done, nullptr) ||
                done == 0)
            {
                error = GetLastError();
                break;
            }
            written += done;
        }
        std::string received;
        unsigned long long announced = 0;
        while (error == ERROR_SUCCESS)
        {
            // The length word may itself arrive in pieces, so it is decoded only once four bytes
            // are there, and again on each pass.
            if (received.size() >= 4)
            {
                announced = 0;
                for (int i = 0; i < 4; ++i)
                    announced = (announced << 8) | static_cast<unsigned char>(received[static_cast<size_t>(i)]);
                // A reply larger than any session list is no reply: it is not read.
                if (announced > kMaxControlPipeReply)
                    break;
                // An announced length of 3 needs 7 received bytes. Bytes beyond that are cut off
                // when the reply is copied out.
                if (received.size() >= 4 + announced)
                {
                    complete = true;
                    break;
                }
            }
            char buffer[1024];
            DWORD got = 0;
            if (!LimitStepToDeadline(pipe, deadline) || !ReadFile(pipe, buffer, sizeof buffer, &got, nullptr))
            {
                error = GetLastError();
                break;
            }
            // The server closed before the announced length was reached; the partial reply is
            // dropped.
            if (got == 0)
                break;
            received.append(buffer, got);
        }
        if (complete)
            reply = received.substr(4, static_cast<size_t>(announced));
    }
    // The error of the failing step outlives the close.
    CloseHandle(pipe);
    if (!complete)
        SetLastError(error);
    return complete;
}

bool QueryControlPipes(const std::string& request, std::vector<std::string>& replies)
{
    replies.clear();
    const VUnicodeString path = GetProductRegistryPath(u"Dravik") + VUnicodeString(u"\\ControlPipeServers");
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    for (DWORD index = 0;; ++index)
    {
        // The value names are the service names; their data is not read. The length is set anew on
        // each pass because the call overwrites it with the length of the name it returned.
        WCHAR name[256];
        DWORD length = 256;
        if (RegEnumValueW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        std::string reply;
        // Each server gets a time limit of its own, so several silent ones add up their waits.
        if (SendControlPipeRequest(VUnicodeString(name), request, reply))
            replies.push_back(std::move(reply));
    }
    RegCloseKey(key);
    return !replies.empty();
}

bool ReplyReader::Byte(unsigned char& value)
{
    // No read moves past the end, so m_at never exceeds the size and this subtraction cannot wrap.
    // The reader holds only a reference, so the body string must outlive it.
    if (m_body.size() - m_at < 1)
        return false;
    value = static_cast<unsigned char>(m_body[m_at++]);
    return true;
}

bool ReplyReader::UInt32(unsigned long& value)
{
    // The value is assembled apart and stored only after the length check, so a short body leaves
    // the caller's variable and the position alone.
    unsigned long long wide = 0;
    if (m_body.size() - m_at < 4)
        return false;
    for (int i = 0; i < 4; ++i)
        wide = (wide << 8) | static_cast<unsigned char>(m_body[m_at++]);
    value = static_cast<unsigned long>(wide);
    return true;
}

bool ReplyReader::UInt64(unsigned long long& value)
{
    if (m_body.size() - m_at < 8)
        return false;
    value = 0;
    for (int i = 0; i < 8; ++i)
        value = (value << 8) | static_cast<unsigned char>(m_body[m_at++]);
    return true;
}

bool ReplyReader::Bytes(std::string& value)
{
    unsigned long count = 0;
    // Comparing with what is left, instead of adding count to the position, keeps a huge count
    // from overflowing. When the bytes are missing, the count has already been consumed, so the
    // reader should not be used further.
    if (!UInt32(count) || m_body.size() - m_at < count)
        return false;
    value = m_body.substr(m_at, count);
    m_at += count;
    return true;
}
