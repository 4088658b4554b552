#include "IO/CrashDump.h"

#include "CrashDumpMessages.h"

#include "Core/VFile.h"
#include "Core/VPath.h"
#include "Core/VPolicyValues.h"
#include "Core/VSid.h"

#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Process.h"
#include "Win32/Security.h"
#include "Win32/Synch.h"
#include "Win32/Text.h"

#include <csignal>
#include <mutex>

namespace
{
constexpr DWORD kUncaughtException = 0xE104003B; // QMX_E_UNCAUGHT_CPP_EXCEPTION
constexpr size_t kCommandLineSize = 4096;
constexpr DWORD kDumpProcessAccess = 0x100450; // SYNCHRONIZE, QUERY_INFORMATION, VM_READ, DUP_HANDLE
constexpr MINIDUMP_TYPE kDumpType =
    static_cast<MINIDUMP_TYPE>(MiniDumpWithFullMemory | MiniDumpWithHandleData | MiniDumpWithUnloadedModules |
                               MiniDumpWithProcessThreadData | MiniDumpWithFullMemoryInfo | MiniDumpWithThreadInfo |
                               MiniDumpWithTokenInformation);
constexpr WCHAR kThreadPlaceholder[] = u"XXXXXXXX";
constexpr WCHAR kPointersPlaceholder[] = u"XXXXXXXXXXXXXXXX";

// Set once by the installation, then only read (and the placeholders written in place, once, by a crash).
WCHAR g_programPath[MAX_PATH];
WCHAR g_commandLine[kCommandLineSize];
LPTOP_LEVEL_EXCEPTION_FILTER g_previousFilter = nullptr;

// Lower-case hexadecimal digits, zero-padded to the width; no allocation, so that a crash may use it.
void PutHex(WCHAR* at, ULONG_PTR value, int width)
{
    for (int i = width - 1; i >= 0; --i, value >>= 4)
        at[i] = u"0123456789abcdef"[value & 0xF];
}

WCHAR* Find(WCHAR* text, const WCHAR* pattern)
{
    for (; *text != 0; ++text)
    {
        int i = 0;
        while (pattern[i] != 0 && text[i] == pattern[i])
            ++i;
        if (pattern[i] == 0)
            return text;
    }
    return nullptr;
}

void Append(WCHAR*& at, const WCHAR* text)
{
    while (*text != 0)
        *at++ = *text++;
}

void RaiseOnAbort(int)
{
    RaiseException(kUncaughtException, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

bool ParseHex(const WCHAR* text, ULONG_PTR& value)
{
    value = 0;
    if (*text == 0)
        return false;
    for (; *text != 0; ++text)
    {
        const int digit = Utf16HexDigitValue(*text);
        if (digit < 0)
            return false;
        if (value >> (sizeof value * 8 - 4))
            return false;
        value = value * 16 + static_cast<ULONG_PTR>(digit);
    }
    return true;
}

// The dump file, created for the writing account alone: it holds the crashed process's memory.
class DumpFile : public VFile
{
public:
    bool Open(const WCHAR* path, DWORD access, DWORD disposition) override
    {
        VSid self;
        if (!self.SetCurrentUser())
        {
            SetLastError(self.GetLastError().GetMessageId());
            return false;
        }
        alignas(8) BYTE acl[256];
        SECURITY_DESCRIPTOR descriptor;
        InitializeAcl(reinterpret_cast<PACL>(acl), sizeof acl, ACL_REVISION);
        AddAccessAllowedAce(reinterpret_cast<PACL>(acl), ACL_REVISION, GENERIC_READ | GENERIC_WRITE, self);
        InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
        SetSecurityDescriptorOwner(&descriptor, self, FALSE);
        SetSecurityDescriptorDacl(&descriptor, TRUE, reinterpret_cast<PACL>(acl), FALSE);
        SECURITY_ATTRIBUTES attributes {sizeof attributes, &descriptor, FALSE};
        // A file left from an earlier crash may have been readable by others: it is replaced, not reused.
        DeleteFileW(path);
        m_handle = CreateFileW(path, access, 0, &attributes, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
        return m_handle != INVALID_HANDLE_VALUE;
    }
    HANDLE Handle() const { return m_handle; }
};

VUnicodeString SystemText(DWORD error)
{
    VReportMessageParams text(error);
    return VUnicodeString(text.GetTextOneLine());
}
}

void InstallCrashDumpHandler(const WCHAR* programName)
{
    static std::once_flag installed;
    std::call_once(installed, [programName] {
        if (GetPolicyValue(u"Create Dump File", programName, u"Global", 1) == 0)
            return;
        const DWORD length = GetModuleFileNameW(nullptr, g_programPath, MAX_PATH);
        if (length == 0 || length >= MAX_PATH)
            return;
        // "path" switch pid XXXXXXXXX XXXXXXXXXXXXXXXX: the thread id and the exception pointers come at crash time.
        WCHAR* at = g_commandLine;
        Append(at, u"\"");
        Append(at, g_programPath);
        Append(at, u"\" ");
        Append(at, kCrashDumpSwitch);
        Append(at, u" ");
        PutHex(at, GetCurrentProcessId(), 8);
        at += 8;
        Append(at, u" XXXXXXXXX ");
        Append(at, kPointersPlaceholder);
        *at = 0;
        // After a fault nothing may be allocated: the dump writer's start is prepared now, and the filter only
        // writes the placeholders in place.
        if (!PrepareFaultProcessW(g_programPath, g_commandLine))
            return;
        g_previousFilter = SetUnhandledExceptionFilter(CrashDumpFilter);
        signal(SIGABRT, RaiseOnAbort);
    });
}

LONG CrashDumpFilter(EXCEPTION_POINTERS* pointers)
{
    WCHAR* thread = Find(g_commandLine, kThreadPlaceholder);
    if (thread == nullptr)
        return EXCEPTION_CONTINUE_SEARCH;
    PutHex(thread, GetCurrentThreadId(), 8);
    thread[8] = u' ';
    WCHAR* address = Find(g_commandLine, kPointersPlaceholder);
    if (address == nullptr)
        return EXCEPTION_CONTINUE_SEARCH;
    PutHex(address, reinterpret_cast<ULONG_PTR>(pointers), 16);
    if (!RunFaultProcess())
        return g_previousFilter != nullptr ? g_previousFilter(pointers) : EXCEPTION_CONTINUE_SEARCH;
    return EXCEPTION_CONTINUE_SEARCH;
}

bool WriteCrashDumpFromArguments(int argc, WCHAR** argv, const WCHAR* dumpFolder, VReportMessageParams& result)
{
    if (argc < 2 || lstrcmpW(argv[1], kCrashDumpSwitch) != 0)
        return false;
    ULONG_PTR processId = 0;
    ULONG_PTR threadId = 0;
    ULONG_PTR pointers = 0;
    if (argc != 5 || !ParseHex(argv[2], processId) || !ParseHex(argv[3], threadId) || !ParseHex(argv[4], pointers) ||
        processId > 0xFFFFFFFF || threadId > 0xFFFFFFFF)
    {
        result.Reset(ERROR_INVALID_PARAMETER);
        return true;
    }
    const WCHAR* name = argv[0];
    for (const WCHAR* p = argv[0]; *p != 0; ++p)
        if (*p == u'\\' || *p == u'/')
            name = p + 1;
    WriteCrashDump(dumpFolder, name, static_cast<DWORD>(processId), static_cast<DWORD>(threadId), pointers, result);
    return true;
}

void WriteCrashDump(const WCHAR* dumpFolder, const WCHAR* programName, DWORD processId, DWORD threadId,
                    ULONG_PTR exceptionPointers, VReportMessageParams& result)
{
    VUnicodeString base(programName);
    if (base.GetLength() >= 4 && lstrcmpiW(static_cast<const WCHAR*>(base) + base.GetLength() - 4, u".exe") == 0)
        base = VUnicodeString(programName, base.GetLength() - 4);
    base += u".dmp";
    const VUnicodeString path = VJoinPathInForm(dumpFolder, base);

    HANDLE process = OpenProcess(kDumpProcessAccess, FALSE, processId);
    if (process == nullptr)
    {
        const VUnicodeString text = SystemText(GetLastError());
        result.Reset(QMX_E_CRASH_DUMP_NO_PROCESS);
        result.AddString(programName);
        result.AddString(text);
        return;
    }
    DumpFile file;
    if (!file.Open(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS))
    {
        const VUnicodeString text = SystemText(GetLastError());
        CloseHandle(process);
        result.Reset(QMX_E_CRASH_DUMP_WRITE_FAILED);
        result.AddString(programName);
        result.AddString(path);
        result.AddString(text);
        return;
    }
    MINIDUMP_EXCEPTION_INFORMATION exception {threadId, reinterpret_cast<PEXCEPTION_POINTERS>(exceptionPointers), TRUE};
    bool written = false;
    for (int attempt = 0; attempt < 3 && !written; ++attempt)
        written = MiniDumpWriteDump(process, processId, file.Handle(), kDumpType,
                                    exceptionPointers != 0 ? &exception : nullptr, nullptr, nullptr) != FALSE;
    const DWORD error = GetLastError();
    if (written)
    {
        result.Reset(QMX_I_CRASH_DUMP_WRITTEN);
        result.AddString(programName);
        result.AddString(path);
    }
    else
    {
        result.Reset(QMX_E_CRASH_DUMP_WRITE_FAILED);
        result.AddString(programName);
        result.AddString(path);
        result.AddString(SystemText(error & 0xFFFF));
    }
    file.Close();
    CloseHandle(process);
    SetLastError(error);
}
