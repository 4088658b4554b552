// who: the live sessions of every running server, grouped by service, or the disconnection of one.

#include "WhoCommandLine.h"
#include "WhoMessages.h"
#include "WmiSessionMessages.h"
#include "WmiSessionQuery.h"

#include "Core/VPath.h"
#include "IO/CrashDump.h"
#include "IO/IInternetAddress.h"
#include "IO/VReportMessageParams.h"
#include "IO/WinsockStartup.h"

#include "Win32/Text.h"
#include "Win32/Winsock.h"

#include <cstdio>
#include <string>

namespace
{
// Each outcome has an exit code of its own (a shell sees only the low byte of a status, so an HRESULT or a message
// id is no exit code); "-help" lists them.
enum ExitCode
{
    // Success is zero, so a script can test the status alone; Run, Kill and PassFailed also use
    // zero to mean that nothing went wrong.
    ExitSuccess = 0,
    ExitNoSuchSession = 1,
    ExitDuplicateSessions = 2,
    ExitPermissionDenied = 3,
    ExitKillFailed = 4,
    ExitNoServerRunning = 5,
    ExitBadConnectTime = 6,
    ExitQueryFailed = 7,
    ExitCrashDumpWritten = 8,
    // Covers both a command line that doesn't parse and a kill target that ParseKillTarget
    // refuses.
    ExitBadCommandLine = 255,
};

// Null gives an empty string, so callers can print a text without checking it first.
std::string Narrow(const WCHAR* text)
{
    return Utf16ToUtf8(text != nullptr ? text : u"");
}

void PrintError(VReportMessageParams& message)
{
    // The message goes in as an argument, not as the format, so a percent sign in it is printed as
    // it stands.
    fprintf(stderr, "%s", Narrow(message.GetText()).c_str());
}

// Adds the inserts in the order given. A null one is left out, so a second without a first would
// become the message's first insert.
void PrintError(DWORD messageId, const WCHAR* insert = nullptr, const WCHAR* second = nullptr)
{
    VReportMessageParams message(messageId);
    if (insert != nullptr)
        message.AddString(insert);
    if (second != nullptr)
        message.AddString(second);
    PrintError(message);
}

// The address as "-h" shows it: the host's name, the parsed address when it has none, the text when it is
// no address.
std::string HostOf(const VUnicodeString& address)
{
    IInternetAddress* parsed = CreateInternetAddressFromText(static_cast<const WCHAR*>(address));
    if (parsed == nullptr)
        return Narrow(address);
    std::string shown;
    const void* bytes = nullptr;
    int length = 0;
    hostent* host = nullptr;
    if (parsed->GetAddressBytes(&bytes, &length))
        host = gethostbyaddr(static_cast<const char*>(bytes), length, parsed->GetFamily());
    // The hostent belongs to the socket library and a later lookup may overwrite it, so its name
    // is copied and nothing is freed. A failed lookup leaves host null and falls through to the
    // address text.
    if (host != nullptr && host->h_name != nullptr)
        shown = host->h_name;
    else
    {
        VUnicodeString text;
        parsed->GetText(&text, false);
        shown = Narrow(text);
    }
    parsed->Release();
    return shown;
}

// A failure of the query ends the pass: its kept error is printed. No server answering is an outcome of its own.
int PassFailed(WmiSessionQuery& query)
{
    VReportMessageParams error;
    // Next returns false both at the end of the rows and on an error, so callers ask here to tell
    // the two apart. S_OK means that the rows simply ran out.
    const HRESULT result = query.LastFailure(error);
    if (result == S_OK)
        return ExitSuccess;
    PrintError(error);
    return result == WBEM_E_NOT_FOUND ? ExitNoServerRunning : ExitQueryFailed;
}

// Prints rows as they arrive and starts a new heading whenever the service name differs from the
// row before. Rows A, A, B give two headings with an empty line between them; A, B, A would give
// three, so the grouping depends on the order of the query.
int List(WmiSessionQuery& query, bool hostNames)
{
    VUnicodeString lastService;
    bool printed = false;
    WmiSessionInfo session;
    while (query.Next(session))
    {
        // The printed flag gives the first row its heading even if its service name is empty and
        // so equals the initial lastService.
        if (!printed || !(session.ServiceName == lastService))
        {
            if (printed)
                printf("\n");
            printf("%s\n", Narrow(session.ServiceDisplayName).c_str());
            lastService = session.ServiceName;
            printed = true;
        }
        printf("  %-16s  ", Narrow(session.UserName).c_str());
        // Session 7 is shown as 00007. ParseKillTarget accepts leading zeros, so the number can be
        // typed back as shown.
        printf("%05d  ", static_cast<int>(session.ID));
        FILETIME connected {};
        if (!ParseCimDateTime(session.ConnectTime, connected))
        {
            // Half of the row is already in stdout's buffer. Flushing it keeps the error message
            // from appearing ahead of the rows that came before it.
            fflush(stdout);
            PrintError(MSG_WHO_BAD_CONNECT_TIME);
            return ExitBadConnectTime;
        }
        printf("%s", Narrow(FormatLocalTime(connected, "%b %d %H:%M  ")).c_str());
        printf("%s\n", hostNames ? HostOf(session.RemoteAddress).c_str() : Narrow(session.RemoteAddress).c_str());
    }
    return PassFailed(query);
}

// Reads the rows before it disconnects anything, because an id may occur under more than one
// service and only a single match may be acted on.
int Kill(IWbemServices* services, WmiSessionQuery& query, const KillTarget& target)
{
    const std::u16string number = Utf8ToUtf16(std::to_string(target.id));
    std::u16string type(static_cast<const WCHAR*>(target.type) != nullptr ? static_cast<const WCHAR*>(target.type) : u"");
    // Upper-cases ASCII letters only, here and for each service name below, so that "ftps" finds a
    // name that contains "FTPS".
    for (WCHAR& c : type)
        c = static_cast<WCHAR>(c >= u'a' && c <= u'z' ? c - 32 : c);
    VUnicodeString matched;
    bool found = false;
    bool duplicate = false;
    WmiSessionInfo session;
    while (query.Next(session))
    {
        std::u16string service(static_cast<const WCHAR*>(session.ServiceName));
        for (WCHAR& c : service)
            c = static_cast<WCHAR>(c >= u'a' && c <= u'z' ? c - 32 : c);
        // The type need only occur somewhere within the service name; an empty type leaves the id
        // as the sole test. The id is compared as unsigned because the target was parsed that way.
        if ((!type.empty() && service.find(type) == std::u16string::npos) || static_cast<ULONG>(session.ID) != target.id)
            continue;
        if (found)
        {
            duplicate = true;
            break;
        }
        found = true;
        matched = session.ServiceName;
    }
    // A second match breaks off the pass before its end, so there is no final result to ask for.
    // Otherwise a failed pass stops the kill even when a match was found, since the unread rows
    // might have held a duplicate.
    if (!duplicate)
        if (const int failed = PassFailed(query); failed != 0)
            return failed;
    if (!found)
    {
        PrintError(MSG_NO_SUCH_SESSION, number.c_str());
        return ExitNoSuchSession;
    }
    if (duplicate)
    {
        // A bare number can be narrowed by naming a type; when a type was given already, the
        // message names it with the number instead.
        if (type.empty())
            PrintError(MSG_WHO_SPECIFY_TYPE);
        else
            PrintError(MSG_WHO_DUPLICATE_SESSIONS, target.type, number.c_str());
        return ExitDuplicateSessions;
    }
    VReportMessageParams error;
    // Passes the service name of the row that matched, not the type as typed, which may be empty.
    const HRESULT result = DisconnectSession(services, static_cast<LONG>(target.id), matched, error);
    if (SUCCEEDED(result))
        return ExitSuccess;
    PrintError(error);
    if (result == WBEM_E_ACCESS_DENIED)
        return ExitPermissionDenied;
    // Here the code means that the session wasn't found, whereas in PassFailed the same code means
    // that no server answered.
    if (result == WBEM_E_NOT_FOUND)
        return ExitNoSuchSession;
    return ExitKillFailed;
}

int Run(int argc, WCHAR** argv)
{
    WhoOptions options;
    switch (ParseWhoCommandLine(argc, argv, options))
    {
    case WhoParse::Usage:
    {
        VReportMessageParams usage(MSG_WHO_USAGE);
        printf("%s", Narrow(usage.GetText()).c_str());
        // Both cases print the same text to stdout; only a request by "-help" counts as success.
        return options.help ? ExitSuccess : ExitBadCommandLine;
    }
    case WhoParse::BadTarget:
        PrintError(MSG_NO_SUCH_SESSION, options.badTarget);
        return ExitBadCommandLine;
    case WhoParse::Run:
        break;
    }
    VReportMessageParams winsockError;
    // A failure here is only a warning, and the listing or kill goes on. The flag is kept so that
    // StopWinsock runs only after a successful start.
    const bool winsock = StartWinsock(winsockError);
    if (!winsock)
    {
        VReportMessageParams warning(MSG_WHO_WINSOCK_FAILED);
        warning.AddString(winsockError.GetTextOneLine());
        printf("%s", Narrow(warning.GetText()).c_str());
    }
    IWbemServices* services = nullptr;
    VReportMessageParams error;
    HRESULT result = InitializeSessionCom(error);
    // Skipped when COM didn't start, so error holds the message of whichever step failed first.
    if (SUCCEEDED(result))
        result = ConnectToSessionNamespace(&services, error);
    int exitCode = ExitSuccess;
    if (FAILED(result))
    {
        PrintError(error);
        exitCode = ExitQueryFailed;
    }
    else
    {
        WmiSessionQuery query(services);
        if (!query.Execute())
            exitCode = PassFailed(query);
        else
            exitCode = options.kill ? Kill(services, query, options.target) : List(query, options.hostNames);
        services->Release();
    }
    if (winsock)
        StopWinsock();
    return exitCode;
}
}

int main(int argc, char** argv)
{
    Utf16Arguments arguments(argc, argv);
    VReportMessageParams dumpResult;
    // Comes before Run, whose parser would answer arguments it doesn't know with the usage text.
    if (WriteCrashDumpFromArguments(argc, arguments.Get(), VGetModuleDirectory(), dumpResult))
    {
        if (dumpResult.GetMessageId() == 0x61040071)
            dumpResult.SetMessageId(MSG_WHO_CRASHED);
        PrintError(dumpResult);
        return ExitCrashDumpWritten;
    }
    // who shares selfid's switch.
    InstallCrashDumpHandler(u"selfid");
    return Run(argc, arguments.Get());
}
