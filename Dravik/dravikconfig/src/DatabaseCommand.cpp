// The "database" commands: whether the server uses its internal user database, and the local account that the
// database's users run as, with that account's password, which is read from the console and never taken from a
// command line.

#include "ConfigTool.h"
#include "ConfigToolMessages.h"

#include "Config/CorvaneConfig.h"
#include "Config/UserDatabaseFile.h"
#include "Core/VLsaLookup.h"
#include "IO/VConsoleWrite.h"
#include "IO/VReportMessageRouter.h"
#include "Win32/Console.h"
#include "Win32/File.h"
#include "Win32/Text.h"

#include <iostream>
#include <string>

namespace
{
// The characters of a secret, overwritten where the compiler cannot leave it out.
template <typename Text>
void Wipe(Text& text)
{
    volatile auto* data = text.data();
    for (size_t i = 0; i < text.size(); ++i)
        data[i] = 0;
}

// One line of standard input: typed without echo when it is a terminal (behind a prompt), else the next line.
bool ReadPassword(const VUnicodeString& account, VUnicodeString& password)
{
    // Handles both a person at a console and redirected input; only the console case touches the
    // mode or writes a prompt, so scripted use gets no prompt in its output.
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode fails on a pipe or a file, which is how redirected input is told from a
    // terminal. On success, mode keeps the flags that are put back after the read.
    const bool terminal = GetConsoleMode(input, &mode) != FALSE;
    // Echo goes off before the prompt asks: nothing typed after the prompt shows.
    if (terminal)
    {
        // Only the echo bit is cleared. Line input stays as it was, so getline still waits for a
        // whole line.
        SetConsoleMode(input, mode & ~ENABLE_ECHO_INPUT);
        VConsoleWrite(u"Password for %1: ", static_cast<const WCHAR*>(account));
    }
    std::string bytes;
    // getline fails only when it could extract nothing, so a last line that lacks its newline
    // still counts as read.
    const bool read = static_cast<bool>(std::getline(std::cin, bytes));
    if (terminal)
    {
        // Runs after a failed read too, so the console does not stay without echo. The Enter key
        // was not echoed either, hence the line break written next.
        SetConsoleMode(input, mode);
        VConsoleWrite(u"\n");
    }
    // getline removes the LF alone; a CR left at the end would become part of the password.
    if (!bytes.empty() && bytes.back() == '\r')
        bytes.pop_back();
    std::u16string wide = Utf8ToUtf16(bytes);
    password = VUnicodeString(wide.c_str(), Str::Sensitive);
    Wipe(bytes);
    Wipe(wide);
    // An empty line counts as no password, the same as end of input.
    return read && !password.IsEmpty();
}

void Show(CorvaneConfig& config)
{
    // The pointer is borrowed, as the method's name says: no reference is taken, so none is
    // released here.
    IUserDatabase* database = config.m_userDatabaseFile.GetUserDatabaseNoAddRef();
    VConsoleWrite(u"Enable User Database: %1\n", config.m_enableUserDatabase.GetValue() ? u"on" : u"off");
    VConsoleWrite(u"User Database File: %1\n",
                  static_cast<const WCHAR*>(database != nullptr ? database->GetFilename()
                                                                : config.m_userDatabaseFile.GetValue()));
    VConsoleWrite(u"User Database Local User Name: %1\n",
                  static_cast<const WCHAR*>(config.m_userDatabaseLocalUserName.GetValue()));
    // Tells only whether a password is stored; its text is never printed.
    VConsoleWrite(u"User Database Local User Password: %1\n",
                  config.m_userDatabaseLocalUserPassword.GetValue().IsEmpty() ? u"not stored" : u"stored");
}

// The account must be a user's account of this machine or its domain, as the control panel requires.
bool NameAccount(CorvaneConfig& config, const VUnicodeString& account)
{
    VLsaNameLookup lookup;
    PSID sid = nullptr;
    SID_NAME_USE use = SidTypeUnknown;
    if (!lookup.LookupName(account, sid, use))
    {
        // Read straight after the failed lookup, before building a message can change it. An
        // unmapped name gets the tool's own text, and any other code is passed on as the reason.
        const DWORD code = GetLastError();
        VReportMessageParams reason(code == ERROR_NONE_MAPPED ? MSG_TOOL_ACCOUNT_NOT_FOUND : code);
        return ReportFailure(MSG_TOOL_DATABASE_ACCOUNT_INVALID, account, reason.GetTextOneLine());
    }
    // Names of groups and computers resolve as well, so a successful lookup alone is not enough.
    if (use != SidTypeUser)
    {
        VReportMessageParams reason(MSG_TOOL_DATABASE_ACCOUNT_NOT_USER);
        return ReportFailure(MSG_TOOL_DATABASE_ACCOUNT_INVALID, account, reason.GetTextOneLine());
    }
    // Asked for only once the name has passed both checks, so a mistyped account fails without a
    // prompt.
    VUnicodeString password;
    if (!ReadPassword(account, password))
        return ReportFailure(MSG_TOOL_DATABASE_NO_PASSWORD, account);
    // Name and password are set together and only after every check, so a refused command leaves
    // the former pair unchanged.
    config.m_userDatabaseLocalUserName.Set(account);
    config.m_userDatabaseLocalUserPassword.Set(password);
    return true;
}
}

// Reads the database without looking at whether the server uses it. No database, a successful read
// and a failure that carries no message all give true; only a failure with a message is reported
// and gives false.
bool ReadUserDatabaseAlways(CorvaneConfig& config)
{
    VReportMessageParams error;
    IUserDatabase* database = config.m_userDatabaseFile.GetUserDatabaseNoAddRef();
    if (database == nullptr || database->Read(error) || error.GetMessageId() == 0)
        return true;
    RouteReportMessage(kTopicError, &error);
    return false;
}

bool CheckUserDatabaseOn()
{
    return GetToolConfig()->m_enableUserDatabase.GetValue() || ReportFailure(MSG_TOOL_DATABASE_OFF);
}

// Warns when four things hold at once: the database is on, it exists, it has users, and the
// account name or its password is empty. It changes nothing and does not fail the command.
void WarnWithoutDatabaseAccount(CorvaneConfig& config)
{
    IUserDatabase* database = config.m_userDatabaseFile.GetUserDatabaseNoAddRef();
    if (config.m_enableUserDatabase.GetValue() && database != nullptr && database->HasUsers() &&
        (config.m_userDatabaseLocalUserName.GetValue().IsEmpty() ||
         config.m_userDatabaseLocalUserPassword.GetValue().IsEmpty()))
    {
        VReportMessageParams warning(MSG_TOOL_DATABASE_NO_ACCOUNT);
        RouteReportMessage(kTopicWarning, &warning);
    }
}

bool RunDatabaseCommand(const VArray<VUnicodeString>& words)
{
    // Must come first: words[1] is read right after it.
    if (!CheckSubcommand(words, u"database", u"show, enable, disable, account"))
        return false;
    CorvaneConfig& config = *GetToolConfig();
    const VUnicodeString& subcommand = words[1];
    const size_t count = words.GetCount();
    // The count includes "database" itself, so "account" with one name has 3 words. A known
    // subcommand with a wrong count matches none of the first four branches and ends in the usage
    // message instead of "unknown command".
    if (subcommand.CompareNoCase(u"show") == 0 && count == 2)
        Show(config);
    else if (subcommand.CompareNoCase(u"enable") == 0 && count == 2)
        config.m_enableUserDatabase.Set(true);
    else if (subcommand.CompareNoCase(u"disable") == 0 && count == 2)
        config.m_enableUserDatabase.Set(false);
    else if (subcommand.CompareNoCase(u"account") == 0 && count == 3)
        return NameAccount(config, NormalizeAccountName(words[2]));
    else if (subcommand.CompareNoCase(u"show") == 0 || subcommand.CompareNoCase(u"enable") == 0 ||
             subcommand.CompareNoCase(u"disable") == 0 || subcommand.CompareNoCase(u"account") == 0)
        return ReportFailure(MSG_TOOL_DATABASE_USAGE);
    else
    {
        VUnicodeString text(u"database ");
        text += subcommand;
        return ReportFailure(MSG_TOOL_UNKNOWN_COMMAND, text);
    }
    return true;
}
