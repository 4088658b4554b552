// Expanding action texts: the code table without case, the file-name table with case, quoting, tie-breaks and
// words; and the option line of the transfer client.

#include "Triggers/ProcessProxy.h"
#include "Triggers/TriggerAction.h"
#include "Triggers/TriggerSubstitutions.h"

#include "Config/TriggerInfo.h"

#include "Win32/Process.h"
#include "Win32/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{
std::string Utf8(const VUnicodeString& text)
{
    return Utf16ToUtf8(std::u16string_view(static_cast<const WCHAR*>(text), text.GetLength()));
}

TriggerSubstitutions Codes()
{
    TriggerSubstitutions codes;
    codes.Set(u"%U", u"DOMAIN\\alice");
    codes.Set(u"%P", u"/srv/in/my file.txt");
    codes.Set(u"%T", u"12:34:56");
    codes.Set(u"%D", u"2026-12-14");
    codes.Set(u"%S", u"00007");
    codes.SetFileNameNumber(u"%Y", 2026, 4);
    codes.SetFileNameNumber(u"%M", 12, 2);
    codes.SetFileNameNumber(u"%D", 14, 2);
    codes.SetFileNameNumber(u"%t", 5, 3);
    return codes;
}

std::vector<std::string> Strings(const std::vector<VUnicodeString>& texts)
{
    std::vector<std::string> strings;
    for (const VUnicodeString& text : texts)
        strings.push_back(Utf8(text));
    return strings;
}
}

TEST(TriggerSubstitutions, CommandLinesExpandWordByWord)
{
    struct Case
    {
        const char16_t* text;
        bool fileNameCodes;
        const char* line;
        std::vector<std::string> arguments;
    } cases[] = {
        // A value with a blank is quoted, unless its word already holds a quote; the argument is the bare value.
        {u"notify.exe %P", false, "notify.exe \"/srv/in/my file.txt\"", {"notify.exe", "/srv/in/my file.txt"}},
        {u"notify.exe \"%P\"", false, "notify.exe \"/srv/in/my file.txt\"", {"notify.exe", "/srv/in/my file.txt"}},
        // The code table ignores case; %P is left as typed where no path was set.
        {u"run %u %U %x", false, "run DOMAIN\\alice DOMAIN\\alice %x", {"run", "DOMAIN\\alice", "DOMAIN\\alice", "%x"}},
        // In file names %D is the day and %d the date; elsewhere both give the date and %t the time.
        {u"%Y-%M-%D_%d_%t", true, "2026-12-14_2026-12-14_005", {"2026-12-14_2026-12-14_005"}},
        {u"%d_%t_%M", false, "2026-12-14_12:34:56_%M", {"2026-12-14_12:34:56_%M"}},
        // Runs of blanks and tabs count as one; trailing blanks and line ends go.
        {u"a \t  b\t%S  \r\n", false, "a b 00007", {"a", "b", "00007"}},
    };
    const TriggerSubstitutions codes = Codes();
    for (const Case& c : cases)
    {
        std::vector<VUnicodeString> arguments;
        const VUnicodeString line = codes.ExpandCommandLine(c.text, arguments, c.fileNameCodes, true);
        EXPECT_EQ(Utf8(line), c.line) << Utf8(c.text);
        EXPECT_EQ(Strings(arguments), c.arguments) << Utf8(c.text);
    }
}

TEST(TriggerSubstitutions, AValueIsNeverSearchedAgainAndTheLastSettingWins)
{
    TriggerSubstitutions codes;
    codes.Set(u"%U", u"%T");
    codes.Set(u"%T", u"noon");
    codes.Set(u"%S", u"00001");
    codes.Set(u"%S", u"00002");
    struct Case
    {
        const char16_t* text;
        const char* expanded;
    } cases[] = {
        {u"%U at %T", "%T at noon"},
        {u"%S %s", "00002 00002"},
        {u"%U%U", "%T%T"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utf8(codes.ExpandText(c.text, false)), c.expanded) << Utf8(c.text);
    // Texts of paths and mails keep their blanks and get no quotes.
    EXPECT_EQ(Utf8(Codes().ExpandText(u"Upload of %P by %U", false)),
              "Upload of /srv/in/my file.txt by DOMAIN\\alice");
}

TEST(TriggerSubstitutions, TheCommandLineGivesTheProcessExactlyTheArguments)
{
    const std::vector<VUnicodeString> arguments = {u"/opt/tools/run", u"with blank", u"quote\"inside", u"",
                                                   u"back\\slash\\", u"$(id);x"};
    const VUnicodeString line = MakeCommandLine(arguments);
    int count = 0;
    LPWSTR* split = CommandLineToArgvW(line, &count);
    ASSERT_EQ(count, static_cast<int>(arguments.size())) << Utf8(line);
    for (int i = 0; i < count; ++i)
        EXPECT_EQ(Utf16ToUtf8(split[i]), Utf8(arguments[static_cast<size_t>(i)]));
    free(split);
}

TEST(TriggerSubstitutions, TheTransferClientsOptionLine)
{
    ActionInfoTransfer transfer;
    transfer.m_hostname = u"files.example.org";
    transfer.m_port = 2222;
    transfer.m_transferUsername = u"bob";
    transfer.m_destinationFolder = u"/in";
    transfer.m_acceptHostKey = true;
    transfer.m_deleteSource = true;
    transfer.m_logToFile = true;
    transfer.m_logFileName = u"/var/log/skiff 1.log";
    transfer.m_transferPassword = u"pass word";
    transfer.m_authenticationMethods = u"";
    std::vector<VUnicodeString> options;
    ASSERT_TRUE(ProcessProxySkiff::MakeOptions(transfer, u"/srv/in/a b.txt", options));
    EXPECT_EQ(Strings(options),
              (std::vector<std::string> {"skiff", "--noprompt", "--accepthostkeys", "-v", "--log",
                                         "/var/log/skiff 1.log", "--move", "--pw", "pass word", "--auth", "",
                                         "/srv/in/a b.txt", "bob@files.example.org#2222:/in"}));
    EXPECT_EQ(Utf8(MakeCommandLine(options)),
              "skiff --noprompt --accepthostkeys -v --log \"/var/log/skiff 1.log\" --move --pw \"pass word\" --auth "
              "\"\" \"/srv/in/a b.txt\" bob@files.example.org#2222:/in");
    // A line break in a value could end the line or start an option of its own.
    std::vector<VUnicodeString> refused;
    EXPECT_FALSE(ProcessProxySkiff::MakeOptions(transfer, u"/srv/in/a\n--pw x", refused));
}
