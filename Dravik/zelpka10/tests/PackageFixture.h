/*
 * Runs the package inside the test process and lets a test check what it leaves allocated. SetUp
 * hands g_table to InitializePackage, attaches m_log to the router and notes g_heapBlocks. Logon()
 * calls LogonUserEx and frees the returned names; the test then frees the profile with free and
 * the record with CountedFree, and calls LogonTerminated for the record's parts. After that
 * g_heapBlocks should equal m_blocksBefore again.
 */
#pragma once
// The package's entry points called directly, as the authority calls them: a dispatch table of the test's own that
// counts what the package leaves on the heap, the package's messages as its destinations see them, and a logon
// helper that frees what the authority frees.

#include "Package.h"
#include "PackageLog.h"
#include "TokenInformationBuilder.h"

#include "IO/ProductInfo.h"
#include "IO/VLogEvent.h"

#include "Win32/Win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// Blocks from CountedAllocate not yet passed to CountedFree. Client buffers are not counted, so a
// profile left behind does not show here.
inline std::atomic<int> g_heapBlocks {0};

inline PVOID CountedAllocate(ULONG length)
{
    ++g_heapBlocks;
    return malloc(length);
}

inline void CountedFree(PVOID block)
{
    // Null is not counted, so freeing an absent buffer keeps the balance.
    if (block != nullptr)
        --g_heapBlocks;
    free(block);
}

// Plain malloc serves as the client's memory, so a test must release such a buffer with free;
// CountedFree would take the counter one too low.
inline NTSTATUS AllocateClient(PLSA_CLIENT_REQUEST, ULONG length, PVOID* base)
{
    *base = malloc(length);
    return STATUS_SUCCESS;
}

inline NTSTATUS FreeClient(PLSA_CLIENT_REQUEST, PVOID base)
{
    free(base);
    return STATUS_SUCCESS;
}

inline NTSTATUS CopyToClient(PLSA_CLIENT_REQUEST, ULONG length, PVOID base, PVOID buffer)
{
    // The destination is base, the client's side, and both pointers lie in one address space here.
    std::memcpy(base, buffer, length);
    return STATUS_SUCCESS;
}

inline NTSTATUS Session(PLUID)
{
    return STATUS_SUCCESS;
}

// Session stands in for both creating and deleting a logon session. The null entries, for
// credentials and for copying from the client, would crash if called.
inline LSA_DISPATCH_TABLE g_table {Session,    Session,     nullptr,        nullptr,      nullptr, CountedAllocate,
                            CountedFree, AllocateClient, FreeClient, CopyToClient, nullptr};

// The package's messages as its log destinations see them.
class CapturedLog : public VReportMessageDestination
{
public:
    CapturedLog() : VReportMessageDestination(u"test")
    {
        for (int topic = 0; topic < 4; ++topic)
            AddTopic(topic, u"lsa ");
    }
    void ReportMessage(IReportMessageParams*) override {}
    void LogEvent(ILogEvent* event) override
    {
        IReportMessageParams* message = event->GetMessage();
        // The lock lets messages arrive on one thread while a test reads Count() or Text() on
        // another.
        std::lock_guard<std::mutex> hold(m_lock);
        m_lines.push_back({message->GetMessageId(), Utf16ToUtf8(message->GetTextOneLine())});
        message->Release();
    }
    // How many messages with the id came.
    int Count(DWORD id)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        int count = 0;
        for (const auto& line : m_lines)
            count += line.first == id ? 1 : 0;
        return count;
    }
    // The text of the last message with the id; empty when none came.
    std::string Text(DWORD id)
    {
        std::lock_guard<std::mutex> hold(m_lock);
        for (auto line = m_lines.rbegin(); line != m_lines.rend(); ++line)
            if (line->first == id)
                return line->second;
        return {};
    }

private:
    std::mutex m_lock;
    std::vector<std::pair<DWORD, std::string>> m_lines;
};

// Gives the SID cut to its real length, or an empty vector when the lookup fails, so a caller that
// needs the SID checks for that.
inline std::vector<BYTE> SidOf(const char16_t* name)
{
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD sidLength = sizeof sid, domainLength = 64;
    WCHAR domain[64];
    SID_NAME_USE use;
    if (!LookupAccountNameW(nullptr, name, sid, &sidLength, domain, &domainLength, &use))
        return {};
    return std::vector<BYTE>(sid, sid + GetLengthSid(sid));
}

// Builds a submit buffer: two zero bytes, the version, 42, then the name and the SID, each behind
// its length. Numbers are four bytes, highest first, so 42 becomes 00 00 00 2A. With the name
// "root" the buffer is 22 bytes plus the SID.
inline std::vector<BYTE> Record(uint32_t version, const std::string& name, const std::vector<BYTE>& sid)
{
    std::vector<BYTE> out {0, 0};
    auto put32 = [&out](size_t value) {
        for (int shift = 24; shift >= 0; shift -= 8)
            out.push_back(static_cast<BYTE>(value >> shift));
    };
    put32(version);
    put32(42);
    put32(name.size());
    out.insert(out.end(), name.begin(), name.end());
    put32(sid.size());
    out.insert(out.end(), sid.begin(), sid.end());
    return out;
}

inline std::string SidText(PSID sid)
{
    return Utf16ToUtf8(static_cast<const WCHAR*>(VSidToString(sid)));
}

// Both statuses start at -1, so one that was never written cannot pass for STATUS_SUCCESS. The
// profile and the record are the test's to free.
struct LogonResult
{
    NTSTATUS status = -1;
    NTSTATUS subStatus = -1;
    LUID logonId {};
    PVOID profile = nullptr;
    ULONG profileSize = 0;
    LSA_TOKEN_INFORMATION_V2* record = nullptr;
    std::string account;
};

class Package : public ::testing::Test
{
protected:
    void SetUp() override
    {
        PLSA_STRING name = nullptr;
        ASSERT_EQ(InitializePackage(1, &g_table, nullptr, nullptr, &name), STATUS_SUCCESS);
        CountedFree(name->Buffer);
        CountedFree(name);
        PackageRouter().AddDestination(&m_log);
        // Taken last, after the name's two blocks are freed, so what the package keeps from its
        // initialization is not held against a test.
        m_blocksBefore = g_heapBlocks;
    }
    // The router holds a pointer to a member of the fixture, which must be gone from it before the
    // fixture is destroyed.
    void TearDown() override { PackageRouter().RemoveDestination(&m_log); }

    // A logon as the authority makes it: what the package hands over is freed as the authority frees it, and
    // the record's parts stay until LogonTerminated.
    LogonResult Logon(std::vector<BYTE> submit)
    {
        LogonResult r;
        PVOID request = nullptr;
        LSA_TOKEN_INFORMATION_TYPE type = LsaTokenInformationNull;
        PVOID information = nullptr;
        PUNICODE_STRING account = nullptr, authority = nullptr, machine = nullptr;
        r.status = LogonUserEx(&request, Interactive, submit.data(), submit.data(), static_cast<ULONG>(submit.size()),
                               &r.profile, &r.profileSize, &r.logonId, &r.subStatus, &type, &information, &account,
                               &authority, &machine);
        r.record = static_cast<LSA_TOKEN_INFORMATION_V2*>(information);
        // Length counts bytes: "root" has 8, which gives 4 characters. The text is copied here
        // because the loop below frees it.
        if (account != nullptr)
            r.account = Utf16ToUtf8(std::u16string_view(account->Buffer, account->Length / 2));
        for (PUNICODE_STRING text : {account, authority, machine})
            if (text != nullptr)
            {
                CountedFree(text->Buffer);
                CountedFree(text);
            }
        return r;
    }

    CapturedLog m_log;
    int m_blocksBefore = 0;
};

// A value of the package's settings key.
inline void SetSetting(const char16_t* name, DWORD value)
{
    HKEY key = nullptr;
    const VUnicodeString path = GetProductRegistryPath(u"Dravik") + VUnicodeString(u"\\Server");
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value);
    RegCloseKey(key);
}

inline void SetSetting(const char16_t* name, const std::string& value)
{
    HKEY key = nullptr;
    const VUnicodeString path = GetProductRegistryPath(u"Dravik") + VUnicodeString(u"\\Server");
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::u16string wide = Utf8ToUtf16(value);
    // A REG_SZ size is in bytes and includes the terminating null, so a two-character value is
    // stored as 6 bytes.
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(wide.c_str()),
                   static_cast<DWORD>((wide.size() + 1) * 2));
    RegCloseKey(key);
}
