// Starting the user's program: access rights, run-as entries, command words, command-shell wrapping, the search
// for the program file, the scraper's command line and the process creation.
#include "SessionHost/SessionHostWin32.h"

#include "SessionHostMessages.h"
#include "SessionHostPlugin.h"
#include "SessionHostText.h"

#include "Config/CorvaneConfig.h"
#include "Core/VStringArray.h"
#include "Core/VTokenize.h"
#include "IO/VProcessLauncher.h"
#include "Server/IClientSession.h"
#include "Server/IDravik.h"

#include "Win32/File.h"
#include "Win32/FileStat.h"
#include "Win32/Paths.h"
#include "Win32/Process.h"
#include "Win32/Text.h"
#include "Win32/UserProfile.h"

#include <cstdlib>

namespace
{
// Where the first word of a command ends: at the first blank or tab outside a quoted span.
size_t FirstWordEnd(std::u16string_view command)
{
    // Holds the quote character of the open span, or 0 outside one, so an apostrophe inside double
    // quotes closes nothing. For "C:\My Tools\sh" -l the blank at index 6 is passed over and the
    // result is 16, just past the closing quote.
    char16_t quote = 0;
    for (size_t i = 0; i < command.size(); ++i)
    {
        const char16_t c = command[i];
        if (quote != 0)
        {
            if (c == quote)
                quote = 0;
        }
        else if (c == u'"' || c == u'\'')
            quote = c;
        else if (c == u' ' || c == u'\t')
            return i;
    }
    // Without a blank outside quotes, or with a quote left open, the whole text counts as the
    // first word and callers get an empty rest.
    return command.size();
}

// Whether a file can be started (a regular file with an execute bit): 0 when it can, ERROR_FILE_NOT_FOUND when it
// is no program, or the error that kept the server from looking, such as too many open files.
DWORD CheckProgramFile(const WCHAR* path)
{
    // An access mask of 0 asks for the file's metadata only, so the file need not be readable.
    // FILE_FLAG_BACKUP_SEMANTICS lets a folder open as well; the type test below is what turns it
    // down.
    HANDLE file = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE)
    {
        // Only a shortage of handles or memory is passed on. Other errors, a denied access among
        // them, count as not found, so that the search goes on to the next folder.
        const DWORD error = GetLastError();
        return error == ERROR_TOO_MANY_OPEN_FILES || error == ERROR_NOT_ENOUGH_MEMORY ? error
                                                                                       : ERROR_FILE_NOT_FOUND;
    }
    FILE_STAT_INFORMATION information {};
    // One execute bit of the three is enough: mode 0755 passes, while 0644 leaves 0 after the mask
    // and fails.
    const bool program = GetFileStatByHandle(file, &information) && information.Type == FILE_STAT_TYPE_REGULAR &&
                         (information.Mode & 0111) != 0;
    CloseHandle(file);
    return program ? 0 : ERROR_FILE_NOT_FOUND;
}

// The program file of a word in one folder; empty when the folder has none, or when the server could not look
// (error then holds why).
VUnicodeString FindProgramIn(const VUnicodeString& folder, const VUnicodeString& word, DWORD& error)
{
    WCHAR found[MAX_PATH + 1] = {};
    // SearchPathW returns the length without the terminator, or the size it needs when the buffer
    // is too small, so a result of MAX_PATH or more means that found holds no usable path.
    const DWORD length = SearchPathW(folder, word, nullptr, MAX_PATH, found, nullptr);
    if (length == 0 || length >= MAX_PATH)
        return VUnicodeString();
    if (const DWORD checked = CheckProgramFile(found); checked != 0)
    {
        // A plain miss leaves error as it was, which lets SearchProgram tell "try the next folder"
        // from "stop and report".
        if (checked != ERROR_FILE_NOT_FOUND)
            error = checked;
        return VUnicodeString();
    }
    return VUnicodeString(found, length);
}
}

// Reads the SHELL entry from a fresh environment block made for the user's token and falls back to
// /bin/sh when the user is null, the block cannot be made or the entry is missing or empty.
VUnicodeString SessionHostWin32::GetLoginShell(IUser* user)
{
    VUnicodeString shell;
    LPVOID block = nullptr;
    if (user != nullptr && CreateEnvironmentBlock(&block, user->GetToken(), FALSE))
    {
        // The block is a run of null-terminated strings closed by an empty one, so each step skips
        // the text and its terminator. The value is copied into shell before the block is
        // destroyed.
        for (const WCHAR* entry = static_cast<const WCHAR*>(block); *entry != 0; entry += lstrlenW(entry) + 1)
            if (std::u16string_view(entry).substr(0, 6) == u"SHELL=")
                shell = entry + 6;
        DestroyEnvironmentBlock(block);
    }
    return shell.IsEmpty() ? VUnicodeString(u"/bin/sh") : shell;
}

// First half of a program start: checks the right, settles which user and command line apply,
// makes the pipes and asks for the user's environment. It then returns Deferred, and StartProcess
// does the rest once the load result is there. m_commandWords must already hold at least one word.
RequestOutcome SessionHostWin32::StartProgram(bool wantReply, DWORD accessRight, bool allowCommandShell)
{
    const VString motd = ReadMotd();
    CorvaneConfigRef config(GetPluginDravik()->GetConfiguration());
    IUser* sessionUser = nullptr;
    // This reference is owned here. It is released when access is denied or a run-as entry takes
    // over, and otherwise passes to m_user.
    m_session->GetUser(&sessionUser);
    if (!sessionUser->IsAccessAllowed(config->m_accessControl.GetValue(), accessRight))
    {
        sessionUser->Release();
        VReportMessageParams message = MakeMessage((accessRight & AccessRightRemoteExecution) != 0
                                                       ? MSG_SESSION_EXEC_DISABLED
                                                       : MSG_SESSION_SHELL_DISABLED);
        SendMessageToClient(message);
        LogEvent(SessionTopicConnection, message);
        return RequestOutcome::Failure;
    }
    m_givenCommand = VUnicodeString();
    const RunAsCommandArray& entries = config->m_runAsEntries.GetValue();
    RunAsCommand* runAs = nullptr;
    for (std::uint32_t i = 0; i < entries.GetCount() && runAs == nullptr; ++i)
    {
        // The first entry whose alias equals the command's first word and whose list admits the
        // session's user wins. An entry that refuses the user is passed over, so a later one with
        // the same alias can still match.
        RunAsCommand* entry = entries.GetAt(i);
        if (View(entry->m_alias) == View(m_commandWords[0]) && sessionUser->IsAccessAllowed(entry->m_acl, 1))
            runAs = entry;
    }
    if (m_user != nullptr)
        m_user->Release();
    if (runAs == nullptr)
        m_user = sessionUser;
    else
    {
        sessionUser->Release();
        // Cleared before the logon, so that a failed logon does not leave m_user pointing at a
        // user already released.
        m_user = nullptr;
        m_givenCommand = m_command;
        // With both flags off, BuildScraperCommand adds neither -i nor /LOGIN, and StartProcess
        // keeps the program's own name.
        m_interactiveShell = false;
        m_loginShell = false;
        // The alias gives way to the entry's path and arguments, and the client's further words
        // follow them. With path C:\b.exe and arguments -q, the command save /data becomes
        // "C:\b.exe" -q /data.
        ReplaceProgram(runAs->m_commandPath, runAs->m_commandArguments);
        VReportMessageParams logonError;
        VReportMessageParams resolved(MSG_SESSION_RUNAS_RESOLVED, GetPluginModule());
        IUser* runAsUser =
            m_session->LogonUser(runAs->m_username, runAs->m_password, false, "RunAs", &logonError, &resolved);
        if (runAsUser == nullptr)
            return RequestOutcome::Failure;
        m_user = runAsUser;
        if (m_agentListener != nullptr)
            UpdateAgentPipeSecurity(m_user);
    }
    m_user->SetEndProcessesAtLogoff(m_endSessionProcesses);
    if (!CreateSessionPipes())
        return RequestOutcome::Failure;
    if (m_inputTranslator != nullptr && !motd.IsEmpty())
    {
        VReportMessageParams message(MSG_SESSION_MOTD, GetPluginModule());
        message.AddStringA(motd);
        WriteTextRecord(message);
    }
    // A run-as command is never wrapped: its words go to the entry's program as arguments and to no shell.
    if (allowCommandShell && runAs == nullptr && config->m_launchRemoteExecUsingCommandShell.GetValue())
    {
        // A shell set in the configuration comes before the user's own.
        VUnicodeString shell = config->m_userShell.GetValue();
        if (shell.IsEmpty())
            shell = GetLoginShell(m_user);
        // Kept before the wrapping, so that GetProgramText can still show the client the command
        // it sent.
        m_givenCommand = m_command;
        const std::u16string quoted = QuoteCommandLineArgument(View(m_givenCommand));
        // The client's command is quoted as a whole, because the shell takes only the one argument
        // after -c as its script. The shell path has quotes of its own in case it contains blanks.
        m_command = VUnicodeString(u"\"") + shell + u"\" -c " + VUnicodeString(quoted.c_str(), quoted.size());
        SplitCommand();
    }
    // Both members are set before the load is asked for, so that StartProcess finds them however
    // soon the result arrives.
    m_startPending = true;
    m_startRequestNumber = m_replyNumber;
    m_user->LoadUserEnvironment(this, wantReply);
    return RequestOutcome::Deferred;
}

// Second half of the start, run with the outcome of the environment load. It resolves the program,
// adds the scraper, creates the process and only then replies and starts reading; a failure on the
// way answers the request through FailRequest.
void SessionHostWin32::StartProcess(IReportMessageParams& loadResult, bool wantReply)
{
    if (m_closing)
        return;
    m_startPending = false;
    // Other requests may have changed m_replyNumber during the load, so the number of the request
    // that asked for this program is put back before a reply goes out.
    m_replyNumber = m_startRequestNumber;
    // A message id of 0 means that the environment was loaded.
    if (loadResult.GetMessageId() != 0)
    {
        FailRequest(loadResult, wantReply);
        return;
    }
    if (const DWORD error = ResolveProgramPath(); error != 0)
    {
        VReportMessageParams reason(error);
        FailProgramStart(reason, wantReply);
        return;
    }
    VReportMessageParams starting =
        MakeMessage(m_inputTranslator != nullptr ? MSG_SESSION_START_PROGRAM_SCRAPER : MSG_SESSION_START_PROGRAM);
    starting.AddClientText(View(m_command), kUserCommandCharacters);
    LogEvent(SessionTopicDebug, starting);
    // Comes after the path search and the log entry, since it puts Scraper in front as the new
    // first word: the search must see the user's program, and the log shows the command without
    // the prefix.
    BuildScraperCommand();

    VProcessLauncher launcher(m_command);
    // A login shell that the scraper does not start is started here with the name it takes for itself.
    if (m_loginShell && m_inputTranslator == nullptr)
    {
        // Only the first word is exchanged for the login name; the rest keeps its leading blank,
        // which separates the arguments from the closing quote.
        const std::u16string_view rest = View(m_command).substr(FirstWordEnd(View(m_command)));
        const VUnicodeString line = VUnicodeString(u"\"") + VProcessLauncher::LoginShellName(m_commandWords[0]) +
                                    u"\"" + VUnicodeString(rest.data(), rest.size());
        const WCHAR* text = line;
        // The extra 1 copies the terminating null into the buffer too. As the command line no
        // longer names the file, ApplicationName has to carry the resolved path.
        launcher.CommandLine.assign(text, text + line.GetLength() + 1);
        launcher.ApplicationName = m_commandWords[0];
    }
    launcher.StartupInfo.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    launcher.StartupInfo.wShowWindow = SW_HIDE;
    // Turns the marker for an unused pipe end into the null that the startup information takes for
    // "no handle".
    const auto standard = [this](int index) {
        return m_childHandles[index] == INVALID_HANDLE_VALUE ? nullptr : m_childHandles[index];
    };
    launcher.StartupInfo.hStdInput = standard(0);
    launcher.StartupInfo.hStdOutput = standard(1);
    launcher.StartupInfo.hStdError = standard(2);
    launcher.InheritHandles = true;
    // CREATE_UNICODE_ENVIRONMENT is required because the block built below is UTF-16; without the
    // flag it would be read as ANSI text.
    launcher.CreationFlags = CREATE_NEW_CONSOLE | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT;
    if (m_environment != nullptr)
        m_environment->GetHomeDirectory(launcher.CurrentFolder);
    VStringArray variables;
    for (const VUnicodeString& variable : m_variables)
        variables.Add(variable);
    // This method owns the array. It has to last until the launch is over and is deleted right
    // after it.
    WCHAR* block = variables.ToMultiSz();
    launcher.Environment = block;

    bool started = false;
    DWORD error = 0;
    if (m_user->Impersonate())
    {
        started = launcher.StartAsUser(m_user->GetToken());
        // Read before RevertToSelf, which could overwrite the thread's last error.
        error = GetLastError();
        m_user->RevertToSelf();
    }
    else
        error = GetLastError();
    m_process = launcher.ProcessInformation.hProcess;
    m_thread = launcher.ProcessInformation.hThread;
    m_processId = launcher.ProcessInformation.dwProcessId;
    m_threadId = launcher.ProcessInformation.dwThreadId;
    // The handles now belong to the session; emptying the launcher's copy keeps them from having
    // two owners.
    launcher.ProcessInformation = PROCESS_INFORMATION {};
    delete[] block;
    // The program has its own inherited copies by now. If the server kept its ends open, its reads
    // would not see the end of the output when the program exits.
    CloseChildHandles();

    if (!started)
    {
        VReportMessageParams reason(error == ERROR_BAD_TOKEN_TYPE ? MSG_SESSION_NO_CREATE_PROCESS_RIGHT : error,
                                    GetPluginModule());
        FailProgramStart(reason, wantReply);
        return;
    }
    VReportMessageParams message = MakeMessage(MSG_SESSION_PROCESS_STARTED);
    message.AddFormatted(u"%1!d!", m_processId);
    LogEvent(SessionTopicDebug, message);
    ReplyToRequest(wantReply, true);
    if (m_thread != nullptr)
    {
        CloseHandle(m_thread);
        m_thread = nullptr;
    }
    ConsumeWindow(0);
    ApplyMouseMode();
    StartReading();
}

// Reports one failure twice: the log gets m_command as it stands, limited to
// kUserCommandCharacters, while the client is told the text from GetProgramText. FailRequest then
// closes the request.
void SessionHostWin32::FailProgramStart(IReportMessageParams& reason, bool wantReply)
{
    VReportMessageParams logged = MakeMessage(MSG_SESSION_COULD_NOT_START_PROGRAM);
    logged.AddClientText(View(m_command), kUserCommandCharacters);
    logged.AddString(reason.GetTextOneLine());
    LogEvent(SessionTopicConnection, logged);
    VReportMessageParams told = MakeMessage(MSG_SESSION_COULD_NOT_START_PROGRAM);
    told.AddString(GetProgramText());
    told.AddString(reason.GetTextOneLine());
    FailRequest(told, wantReply);
}

// Makes the first word name a program file, returning 0 or a Windows error. A drive path such as
// C:\x stays as it is, a word without a backslash is searched for, and a relative path is taken
// from the home folder.
DWORD SessionHostWin32::ResolveProgramPath()
{
    // A reference into m_commandWords, which ReplaceProgram rebuilds, so it must not be used after
    // that call.
    const VUnicodeString& word = m_commandWords[0];
    if (word.GetLength() >= 2 && word[1] == u':')
        return 0;
    if (word.Find(u'\\') < 0)
        return SearchProgram();
    VUnicodeString home;
    if (m_environment != nullptr)
        m_environment->GetHomeDirectory(home);
    if (home.IsEmpty())
        return ERROR_PATH_NOT_FOUND;
    if (word[0] == u'\\')
        return 0;
    VUnicodeString path = home;
    if (path[path.GetLength() - 1] != u'\\')
        path += u'\\';
    path += word;
    ReplaceProgram(path, VUnicodeString());
    return 0;
}

// Looks in the home folder, then the system folder, then along PATH, and stops at the first
// program found or the first error that kept it from looking. On success the full path replaces
// the first word.
DWORD SessionHostWin32::SearchProgram()
{
    const VUnicodeString word = m_commandWords[0];
    VUnicodeString home;
    if (m_environment != nullptr)
        m_environment->GetHomeDirectory(home);
    WCHAR system[520] = {};
    GetSystemDirectoryW(system, 520);
    // A search the server could not make says why, not that there is no such program.
    DWORD error = 0;
    VUnicodeString found;
    if (!home.IsEmpty())
        found = FindProgramIn(home, word, error);
    if (found.IsEmpty() && error == 0)
        found = FindProgramIn(VUnicodeString(system), word, error);
    // The user's own PATH, as Linux separates it; the client's "env" values do not count.
    const WCHAR* path = m_environment != nullptr ? m_environment->FindEnvironmentVariable(u"PATH") : nullptr;
    for (std::u16string_view rest = path != nullptr ? path : u""; found.IsEmpty() && error == 0 && !rest.empty();)
    {
        // For /bin:/usr/bin the first pass takes 4 characters and drops 5 with the colon. The
        // second finds no colon, takes all 8, and the limit on the drop leaves rest empty, which
        // ends the loop.
        const size_t end = std::min(rest.find(u':'), rest.size());
        const std::u16string_view element = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        // Empty elements and a lone dot, which stand for the current folder, are skipped, so that
        // folder is not searched on their account.
        if (!element.empty() && element.size() < MAX_PATH && element != u".")
            found = FindProgramIn(VUnicodeString(element.data(), element.size()), word, error);
    }
    if (found.IsEmpty())
        return error != 0 ? error : static_cast<DWORD>(ERROR_FILE_NOT_FOUND);
    ReplaceProgram(found, VUnicodeString());
    return 0;
}

// Puts the scraper in front when there is an input translator; otherwise the command stays
// untouched. An interactive shell sh in tty mode at 80 by 24 becomes Scraper /X 80 /Y 24 /NOSCRAPE
// sh -i.
void SessionHostWin32::BuildScraperCommand()
{
    if (m_inputTranslator == nullptr)
        return;
    VUnicodeString prefix;
    prefix.Format(u"%1 /X %2!u! /Y %3!u! ", u"Scraper", m_columns, m_rows);
    if (IsTtyMode())
    {
        prefix += u"/NOSCRAPE ";
        // In tty mode the shell's output is a pipe, so it would take itself for a script: no prompt, and Ctrl+C
        // would end it with the command it runs. A shell known to take -i is told that a user types at it; a
        // program or arguments the administrator chose run as they were given.
        if (m_interactiveShell)
            m_command += u" -i";
    }
    if (m_loginShell)
        prefix += u"/LOGIN ";
    CorvaneConfigRef config(GetPluginDravik()->GetConfiguration());
    if (config->m_forceScreenScrapeMode.GetValue())
        prefix += u"/FORCESCREENSCRAPE ";
    m_command = prefix + m_command;
    SplitCommand();
}

// Rebuilds m_commandWords from m_command, with blanks and tabs as separators and both kinds of
// quotes. Code that changes m_command has to call it, or the first word read elsewhere is that of
// the old command.
void SessionHostWin32::SplitCommand()
{
    VStringArray separators;
    separators.Add(VUnicodeString(u" "));
    separators.Add(VUnicodeString(u"\t"));
    VStringArray quotes;
    quotes.Add(VUnicodeString(u"\"\""));
    quotes.Add(VUnicodeString(u"''"));
    VStringArray words;
    VTokenizeString(m_command, words, separators, quotes, false, true);
    m_commandWords.clear();
    for (size_t i = 0; i < words.GetCount(); ++i)
        m_commandWords.push_back(words.GetAt(i));
}

// Swaps the first word for a quoted path and the given arguments, and keeps whatever followed it.
// Quoting lets FirstWordEnd and SplitCommand treat a path with blanks as one word.
void SessionHostWin32::ReplaceProgram(const VUnicodeString& path, const VUnicodeString& arguments)
{
    const std::u16string_view command = View(m_command);
    const std::u16string_view rest = command.substr(FirstWordEnd(command));
    VUnicodeString replaced = VUnicodeString(u"\"") + path + u"\" " + arguments;
    replaced += VUnicodeString(rest.data(), rest.size());
    m_command = replaced;
    SplitCommand();
}

// m_givenCommand is filled only when a run-as entry or the shell wrapping rewrote the command, so
// an empty one means that m_command serves.
VUnicodeString SessionHostWin32::GetProgramText() const
{
    return m_givenCommand.IsEmpty() ? m_command : m_givenCommand;
}
