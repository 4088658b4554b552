// selfid: who the user running it is, as the access token of its own process says; with "-dump" the whole token
// (statistics, user, primary group, every group with its attributes, every privilege with its state).

#include "SelfidMessages.h"

#include "Core/VLsaLookup.h"
#include "Core/VPath.h"
#include "IO/CrashDump.h"
#include "IO/VReportMessageParams.h"

#include "Win32/Errors.h"
#include "Win32/Memory.h"
#include "Win32/Process.h"
#include "Win32/Security.h"
#include "Win32/Text.h"

#include <cstdio>
#include <string>
#include <vector>

namespace
{
// A null pointer becomes an empty string, because building a std::u16string from null is
// undefined. The result is UTF-8, which is what the narrow printf calls below write out.
std::string Narrow(const WCHAR* text)
{
    return Utf16ToUtf8(text != nullptr ? text : u"");
}

// Prints the system's text for the error and gives it back as the exit code.
int Fail(DWORD error)
{
    // The message text goes through "%s" and not in as the format itself, so a percent sign in it
    // is printed as it stands.
    VReportMessageParams message(error);
    printf("%s", Narrow(message.GetText()).c_str());
    return static_cast<int>(error);
}

// One token information class: a size query, then the read. False with the error of the failing step.
bool ReadToken(HANDLE token, TOKEN_INFORMATION_CLASS kind, std::vector<BYTE>& buffer, DWORD& error)
{
    // The size query passes no buffer, so failing with ERROR_INSUFFICIENT_BUFFER is its normal
    // outcome and leaves the needed byte count in size. Any other error ends the read here.
    DWORD size = 0;
    if (!GetTokenInformation(token, kind, nullptr, 0, &size) && GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    {
        error = GetLastError();
        return false;
    }
    // The vector is replaced on each call, so pointers into an earlier result held in the same
    // buffer must not be used after this.
    buffer.assign(size, 0);
    if (!GetTokenInformation(token, kind, buffer.data(), size, &size))
    {
        error = GetLastError();
        return false;
    }
    return true;
}

// Gives the SID in its S-1-... form, or an empty string when it cannot be converted; the report
// then shows a blank line in that place.
std::string SidText(PSID sid)
{
    LPWSTR text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text))
        return {};
    // ConvertSidToStringSidW allocates the text with LocalAlloc, so it is copied first and then
    // released with LocalFree.
    std::string converted = Narrow(text);
    LocalFree(text);
    return converted;
}

// The account's name as the security authority gives it; false with the last error when it cannot name it.
bool NameOf(PSID sid, std::string& name)
{
    VLsaSidLookup lookup;
    VUnicodeString found;
    SID_NAME_USE use;
    if (!lookup.LookupSid(sid, found, use))
        return false;
    name = Narrow(found);
    return true;
}

// Lets the report go on past a SID that has no resolvable name: the caller prints the SID text
// below it, so the entry can still be identified.
std::string NameOrUnknown(PSID sid)
{
    std::string name;
    return NameOf(sid, name) ? name : std::string("<Unknown>");
}

// Joins the words for the set bits with commas, in table order and not in bit order. For 0x7
// (mandatory, enabled by default, enabled) the result is "enabled,enabled by default,mandatory".
// Bits without a table entry are dropped, and 0 gives an empty string. The logonId result tells
// the caller to skip the name lookup.
std::string AttributeWords(DWORD attributes, bool& logonId)
{
    struct Word
    {
        DWORD bits;
        const char* text;
    };
    static const Word kWords[] = {
        {SE_GROUP_ENABLED, "enabled"}, {SE_GROUP_ENABLED_BY_DEFAULT, "enabled by default"},
        {SE_GROUP_LOGON_ID, "login id"}, {SE_GROUP_MANDATORY, "mandatory"}, {SE_GROUP_OWNER, "owner"},
        {0x20000000u, "resource"},     {SE_GROUP_USE_FOR_DENY_ONLY, "deny only"},
    };
    std::string words;
    logonId = false;
    for (const Word& word : kWords)
        if ((attributes & word.bits) != 0)
        {
            // This compares the table entry, not the attributes. SE_GROUP_LOGON_ID is a mask of
            // two bits, and the test above already accepts either of them.
            if (word.bits == SE_GROUP_LOGON_ID)
                logonId = true;
            if (!words.empty())
                words += ",";
            words += word.text;
        }
    return words;
}

// Each text takes two calls, one for the length and one for the characters. The display name is
// looked up by the system name, so it can only be found once the first lookup has worked; if it
// stays empty, the "Known as" line is left out.
void PrintPrivilege(const LUID_AND_ATTRIBUTES& privilege)
{
    // The lookup takes a pointer to a non-const LUID, so it gets a copy of the one in the const
    // record.
    LUID luid = privilege.Luid;
    std::string name;
    std::string displayName;
    DWORD length = 0;
    LookupPrivilegeNameW(nullptr, &luid, nullptr, &length);
    // When the query fails for another reason, such as a LUID unknown to this system, the
    // privilege is shown by its number as high-low, for example "0-35".
    if (GetLastError() == ERROR_INSUFFICIENT_BUFFER)
    {
        // The length from the size query counts the terminating null, so the string is that long
        // too. Reading it through c_str() below stops at the null and keeps it out of the output.
        std::u16string systemName(length, u'\0');
        if (LookupPrivilegeNameW(nullptr, &luid, systemName.data(), &length))
        {
            name = Narrow(systemName.c_str());
            DWORD displayLength = 0;
            DWORD language = 0;
            LookupPrivilegeDisplayNameW(nullptr, systemName.c_str(), nullptr, &displayLength, &language);
            if (GetLastError() == ERROR_INSUFFICIENT_BUFFER)
            {
                std::u16string display(displayLength, u'\0');
                if (LookupPrivilegeDisplayNameW(nullptr, systemName.c_str(), display.data(), &displayLength, &language))
                    displayName = Narrow(display.c_str());
            }
        }
    }
    else
        name = std::to_string(static_cast<unsigned long>(luid.HighPart)) + "-" + std::to_string(luid.LowPart);
    // The first word is always there and the others are added independently of it: attributes 0x3
    // give "enabled,default", while 0x1 gives "disabled,default", a privilege that starts enabled
    // but is now switched off.
    std::string state = (privilege.Attributes & SE_PRIVILEGE_ENABLED) != 0 ? "enabled" : "disabled";
    if ((privilege.Attributes & SE_PRIVILEGE_ENABLED_BY_DEFAULT) != 0)
        state += ",default";
    if ((privilege.Attributes & SE_PRIVILEGE_USED_FOR_ACCESS) != 0)
        state += ",used";
    printf("   %-50s -- %s\n", name.c_str(), state.c_str());
    if (!displayName.empty())
        printf("   Known as: %s\n\n", displayName.c_str());
}

// Unlike the report, this has nothing else to show, so an account that cannot be named is an error
// here and not "<Unknown>".
int PrintName(HANDLE token)
{
    std::vector<BYTE> buffer;
    DWORD error = 0;
    if (!ReadToken(token, TokenUser, buffer, error))
        return Fail(error);
    std::string name;
    if (!NameOf(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, name))
        return Fail(GetLastError());
    printf("%s\n", name.c_str());
    return 0;
}

// One buffer serves all four reads. The SID pointers taken from it point into that same memory, so
// each section has to be printed before the next ReadToken call. A failing read ends the report
// with its error code, after the sections already printed.
int PrintReport(HANDLE token)
{
    std::vector<BYTE> buffer;
    DWORD error = 0;
    if (!ReadToken(token, TokenStatistics, buffer, error))
        return Fail(error);
    const auto* statistics = reinterpret_cast<TOKEN_STATISTICS*>(buffer.data());
    printf("Token Authentication Id: %lu-%lu\n", static_cast<unsigned long>(statistics->AuthenticationId.HighPart),
           static_cast<unsigned long>(statistics->AuthenticationId.LowPart));
    printf("Token Id               : %lu-%lu\n\n", static_cast<unsigned long>(statistics->TokenId.HighPart),
           static_cast<unsigned long>(statistics->TokenId.LowPart));

    if (!ReadToken(token, TokenUser, buffer, error))
        return Fail(error);
    PSID user = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    printf("%-15s%s\n%-15s%s\n", "Username:", NameOrUnknown(user).c_str(), "", SidText(user).c_str());

    if (!ReadToken(token, TokenPrimaryGroup, buffer, error))
        return Fail(error);
    PSID group = reinterpret_cast<TOKEN_PRIMARY_GROUP*>(buffer.data())->PrimaryGroup;
    printf("%-15s%s\n%-15s%s\n", "Primary Group:", NameOrUnknown(group).c_str(), "", SidText(group).c_str());

    if (!ReadToken(token, TokenGroupsAndPrivileges, buffer, error))
        return Fail(error);
    // This one record carries both the groups and the privileges, so the buffer must stay
    // untouched until both loops are done.
    const auto* record = reinterpret_cast<TOKEN_GROUPS_AND_PRIVILEGES*>(buffer.data());
    for (DWORD i = 0; i < record->SidCount; ++i)
    {
        bool logonId = false;
        const std::string words = AttributeWords(record->Sids[i].Attributes, logonId);
        // A logon SID is made for a single logon session and names no account, so it gets a fixed
        // label without a lookup.
        const std::string name = logonId ? std::string("<Logon Id>") : NameOrUnknown(record->Sids[i].Sid);
        printf("    %-15s%s\n    %-15s%s\n    %-15s%s\n", "Group:", name.c_str(), "",
               SidText(record->Sids[i].Sid).c_str(), "", words.c_str());
    }
    printf("\nPrivileges:\n");
    for (DWORD i = 0; i < record->PrivilegeCount; ++i)
        PrintPrivilege(record->Privileges[i]);
    return 0;
}
}

int main(int argc, char** argv)
{
    // The crash dump arguments come before everything else: when the call returns true, this
    // process ends here with the message id as its exit code and never looks at the token.
    Utf16Arguments arguments(argc, argv);
    VReportMessageParams dumpResult;
    if (WriteCrashDumpFromArguments(argc, arguments.Get(), VGetModuleDirectory(), dumpResult))
    {
        if (dumpResult.GetMessageId() == 0x61040071)
            dumpResult.SetMessageId(MSG_SELFID_CRASHED);
        fprintf(stderr, "%s", Narrow(dumpResult.GetText()).c_str());
        return static_cast<int>(dumpResult.GetMessageId());
    }
    InstallCrashDumpHandler(u"selfid");

    HANDLE token = nullptr;
    // TOKEN_QUERY is enough, since the token is only read. GetCurrentProcess returns a pseudo
    // handle that needs no closing; the token handle does, and both print functions return to the
    // CloseHandle below even when they fail.
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return Fail(GetLastError());
    // Only the first argument is compared, and exactly. Anything else, including no argument,
    // prints just the account name.
    const bool dump = argc > 1 && std::string(argv[1]) == "-dump";
    const int exitCode = dump ? PrintReport(token) : PrintName(token);
    CloseHandle(token);
    return exitCode;
}
