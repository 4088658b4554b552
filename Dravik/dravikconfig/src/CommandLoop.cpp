// The command loop of the prompt and of command files: one line at a time, split into words, run against the one
// settings record, which only "save" writes back.

#include "ConfigTool.h"
#include "SftpCommand.h"
#include "ConfigToolMessages.h"

#include "Config/CorvaneConfig.h"
#include "Core/VProfileStore.h"
#include "Core/VTextFile.h"
#include "IO/VConsoleWrite.h"
#include "IO/VReportMessageRouter.h"
#include "Win32/Errors.h"
#include "Win32/Text.h"

#include <iostream>
#include <string>

namespace
{
// Writes the prompt and reads one whole line of standard input; false at its end.
bool ReadConsoleLine(VUnicodeString& line)
{
    VConsoleWrite(u"> ");
    std::string bytes;
    if (!std::getline(std::cin, bytes))
    {
        SetLastError(ERROR_HANDLE_EOF);
        return false;
    }
    if (!bytes.empty() && bytes.back() == '\r')
        bytes.pop_back();
    line = Utf8ToUtf16(bytes).c_str();
    return true;
}

// A message without inserts, under the error topic.
void RouteMessage(DWORD id)
{
    VReportMessageParams message(id);
    RouteReportMessage(kTopicError, &message);
}

bool IsQuote(WCHAR c)
{
    return c == u'"' || c == u'\'';
}

bool ReportNotWritable()
{
    VReportMessageParams error(MSG_TOOL_CONFIG_NOT_WRITABLE);
    error.AddString(GetConfigToolOptions().configurationName);
    return ReportAndSetLastError(error);
}
}

bool ReportAndSetLastError(IReportMessageParams& message)
{
    RouteReportMessage(kTopicError, &message);
    SetLastError(message.GetMessageId());
    return false;
}

bool ReportFailure(DWORD id, const WCHAR* insert, const WCHAR* insert2)
{
    VReportMessageParams message(id);
    if (insert != nullptr)
        message.AddString(insert);
    if (insert2 != nullptr)
        message.AddString(insert2);
    return ReportAndSetLastError(message);
}

bool CheckSubcommand(const VArray<VUnicodeString>& words, const WCHAR* family, const WCHAR* validList)
{
    if (words.GetCount() >= 2)
        return true;
    VReportMessageParams message(MSG_TOOL_SUBCOMMAND_REQUIRED);
    message.AddString(family);
    message.AddString(validList);
    return ReportAndSetLastError(message);
}

bool SplitCommandLine(const WCHAR* line, VArray<VUnicodeString>& words, VReportMessageParams& error)
{
    const std::u16string_view text(line);
    std::u16string word;
    WCHAR quote = 0;
    bool dropWhenEmpty = true;
    VArray<VUnicodeString> found;
    const auto endWord = [&] {
        if (!word.empty() || !dropWhenEmpty)
            found.Add(VUnicodeString(word.c_str(), word.size()));
        word.clear();
        dropWhenEmpty = true;
    };
    for (size_t i = 0; i < text.size(); ++i)
    {
        const WCHAR c = text[i];
        if (c == u'\\' && i + 1 < text.size() && IsQuote(text[i + 1]))
            word += text[++i];
        else if (quote != 0)
        {
            if (c == quote)
                quote = 0;
            else
                word += c;
        }
        else if (IsQuote(c))
        {
            quote = c;
            dropWhenEmpty = false;
        }
        else if (c == u' ' || c == u'\t' || c == u',')
            endWord();
        else
            word += c;
    }
    if (quote != 0)
    {
        error.Reset(MSG_TOOL_MISMATCHED_QUOTE);
        return false;
    }
    endWord();
    for (size_t i = 0; i < found.GetCount(); ++i)
        words.Add(found[i]);
    return true;
}

bool SaveConfiguration()
{
    CorvaneConfig* config = GetToolConfig();
    VProfileStore store;
    VProfileKey key(store.GetRootKey(), GetConfigToolOptions().configurationName);
    // What is not saved shows as changed again, so that the exit guard warns and the next save writes it.
    VReportMessageParams error;
    switch (SaveConfigWithUserDatabase(*config, &key, true, true, error))
    {
    case ConfigSaveResult::Saved:
        WarnWithoutDatabaseAccount(*config);
        return true;
    case ConfigSaveResult::SettingsNotWritten:
        return ReportNotWritable();
    case ConfigSaveResult::DatabaseNotWritten:
    {
        RouteReportMessage(kTopicError, &error);
        VReportMessageParams nothing(MSG_TOOL_NOTHING_SAVED);
        return ReportAndSetLastError(nothing);
    }
    case ConfigSaveResult::OnlyDatabaseWritten:
        break;
    }
    VReportMessageParams only(MSG_TOOL_ONLY_DATABASE_SAVED);
    only.AddString(config->m_userDatabaseFile.GetUserDatabaseNoAddRef()->GetFilename());
    only.AddString(GetConfigToolOptions().configurationName);
    return ReportAndSetLastError(only);
}

DWORD ConfigToolCommandLoop(VTextFile* file)
{
    CorvaneConfig* config = GetToolConfig();
    SFTPRootManipulator sftp(*config);
    bool exitWarned = false;
    for (;;)
    {
        VUnicodeString line;
        const bool read = file->IsOpen() ? file->ReadLine(line) : ReadConsoleLine(line);
        if (!read)
        {
            const DWORD code = GetLastError();
            if (code != ERROR_HANDLE_EOF)
            {
                RouteErrorMessage(code);
                return code;
            }
            if (config->IsChanged())
                RouteMessage(MSG_TOOL_UNSAVED_AT_END);
            return 0;
        }
        VArray<VUnicodeString> words;
        VReportMessageParams error;
        if (!SplitCommandLine(line, words, error))
        {
            RouteReportMessage(kTopicError, &error);
            continue;
        }
        if (words.GetCount() == 0)
            continue;
        const VUnicodeString& command = words[0];
        if (command.CompareNoCase(u"exit") == 0)
        {
            if (exitWarned || !config->IsChanged())
                return 0;
            RouteMessage(MSG_TOOL_UNSAVED_AT_EXIT);
            exitWarned = true;
            continue;
        }
        exitWarned = false;
        bool succeeded = true;
        if (command.CompareNoCase(u"help") == 0)
        {
            VReportMessageParams help = VersionMessage(MSG_TOOL_HELP);
            RouteReportMessage(kTopicInfo, &help);
        }
        else if (command.CompareNoCase(u"save") == 0)
            succeeded = SaveConfiguration();
        else if (command.CompareNoCase(u"acl") == 0)
            succeeded = RunAclCommand(words);
        else if (command.CompareNoCase(u"sftp") == 0)
            succeeded = sftp.Execute(words);
        else if (command.CompareNoCase(u"user") == 0 || command.CompareNoCase(u"group") == 0)
            succeeded = CheckUserDatabaseOn() && RunUserGroupCommand(words);
        else if (command.CompareNoCase(u"database") == 0)
            succeeded = RunDatabaseCommand(words);
        else
            RouteMessageWithString(kTopicError, MSG_TOOL_UNKNOWN_COMMAND, command);
        if (!succeeded && file->IsOpen())
            return GetLastError();
    }
}
