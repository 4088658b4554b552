#include "IO/VReportMessageParams.h"

#include "ReportMessageTestMessages.h"

#include "Win32/Message.h"
#include "Win32/Win32.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <iterator>
#include <string>
#include <vector>

namespace
{
std::u16string SystemText(DWORD code, DWORD flags = 0)
{
    WCHAR buffer[512];
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | flags, nullptr, code,
                                   0, buffer, 512, nullptr);
    return std::u16string(buffer, n);
}

std::u16string Text(const WCHAR* text)
{
    return text != nullptr ? std::u16string(text) : u"<null>";
}

// A report message of another class: Assign must not take it for one of ours.
class ForeignMessage : public VUnknown<IReportMessageParams>
{
public:
    void Reset(DWORD) override
    {
    }
    void Assign(const IReportMessageParams*) override
    {
    }
    DWORD GetMessageId() const override
    {
        return 0xE1FD0099;
    }
    void SetMessageId(DWORD) override
    {
    }
    int GetTopic() const override
    {
        return 7;
    }
    void SetTopic(int) override
    {
    }
    DWORD GetUserValue() const override
    {
        return 9;
    }
    void SetUserValue(DWORD) override
    {
    }
    void AddString(const WCHAR*) override
    {
    }
    void AddStringA(const char*) override
    {
    }
    void AddFormatted(const WCHAR*, DWORD) override
    {
    }
    HMODULE GetModule() const override
    {
        return GetModuleHandleW(u"NTDLL.DLL");
    }
    const WCHAR* GetText() override
    {
        return u"foreign";
    }
    const WCHAR* GetTextOneLine() override
    {
        return u"foreign";
    }
    const WCHAR* GetTextWithLocation(DWORD) override
    {
        return u"foreign";
    }
    size_t GetTextLength() const override
    {
        return 7;
    }
    const VStringArray& GetStrings() const override
    {
        return m_strings;
    }

private:
    VStringArray m_strings{1};
};
}

TEST(VReportMessageParams, SystemCodesFormatFromTheSystemTablesOnlyWithoutTheCustomerBit)
{
    VReportMessageParams success;
    EXPECT_EQ(Text(success.GetText()), SystemText(0));
    EXPECT_EQ(success.GetTextLength(), SystemText(0).size());

    VReportMessageParams denied(ERROR_ACCESS_DENIED, GetModuleHandleW(nullptr));
    EXPECT_EQ(Text(denied.GetText()), SystemText(ERROR_ACCESS_DENIED));

    VReportMessageParams status(static_cast<DWORD>(STATUS_ACCESS_DENIED));
    EXPECT_NE(Text(status.GetText()).find(u"access"), std::u16string::npos);
    EXPECT_EQ(Text(status.GetText()).find(u"Could not retrieve"), std::u16string::npos);

    // The same code with the customer bit is the module's message, and no table holds it.
    VReportMessageParams customer(MESSAGE_CUSTOMER_BIT | ERROR_ACCESS_DENIED);
    EXPECT_EQ(Text(customer.GetText()), u"Could not retrieve the error text for error code 0x20000005.\r\n");

    VReportMessageParams unknown(0xE104FFFF);
    EXPECT_EQ(Text(unknown.GetText()), u"Could not retrieve the error text for error code 0xe104ffff.\r\n");
}

TEST(VReportMessageParams, InsertsFillTheTemplateOrLeaveItAsWritten)
{
    VReportMessageParams full(MSG_REPORT_TWO_INSERTS);
    full.AddString(u"a.log");
    full.AddStringA("disk \xc3\xa9");
    EXPECT_EQ(Text(full.GetText()), u"Unable to open log file 'a.log' due to error 'disk \u00e9'.\r\n");

    VReportMessageParams missing(MSG_REPORT_TWO_INSERTS);
    missing.AddString(u"a.log");
    EXPECT_EQ(Text(missing.GetText()), u"Unable to open log file '%1' due to error '%2'.\r\n");

    VReportMessageParams formatted(MSG_REPORT_TWO_INSERTS);
    formatted.AddFormatted(u"%1!05d!", 7);
    formatted.AddFormatted64(u"%1!I64u!", 0x100000000ull);
    EXPECT_EQ(Text(formatted.GetText()), u"Unable to open log file '00007' due to error '4294967296'.\r\n");

    VReportMessageParams empty(MSG_REPORT_TWO_INSERTS);
    empty.AddString(nullptr);
    empty.AddStringA(nullptr);
    ASSERT_EQ(empty.GetStrings().GetCount(), 2u);
    EXPECT_EQ(Text(empty.GetText()), u"Unable to open log file '' due to error ''.\r\n");
}

// Numeric inserts read as the system's formatter writes them, for the forms written without it (decimal, padded or
// not) and for those it writes itself (hexadecimal, negative, other arguments).
TEST(VReportMessageParams, NumericInsertsReadAsTheFormatterWritesThem)
{
    struct Case
    {
        const WCHAR* format;
        ULONG64 value;
        bool wide;
    };
    const Case cases[] = {
        {u"%1!d!", 0, false},           {u"%1!d!", 42, false},          {u"%1!d!", 0x7FFFFFFF, false},
        {u"%1!d!", 0xFFFFFFFF, false},  {u"%1!05d!", 7, false},         {u"%1!05d!", 123456, false},
        {u"%1!05d!", 0xFFFFFFF9, false}, {u"%1!5d!", 7, false},          {u"%1!u!", 0xFFFFFFFF, false},
        {u"%1!05u!", 31, false},        {u"%1!08x!", 0xBEEF, false},     {u"0x%1!x!", 255, false},
        {u"%1!d!s", 3, false},          {u"%1!I64u!", 0, true},          {u"%1!I64u!", ~0ull, true},
        {u"%1!020I64u!", 12345, true},  {u"%1!u!", 77, true},
    };
    for (size_t index = 0; index < std::size(cases); ++index)
    {
        const Case& c = cases[index];
        VReportMessageParams message;
        VUnicodeString expected;
        if (c.wide)
        {
            message.AddFormatted64(c.format, c.value);
            expected.Format(c.format, c.value);
        }
        else
        {
            message.AddFormatted(c.format, static_cast<DWORD>(c.value));
            expected.Format(c.format, static_cast<DWORD>(c.value));
        }
        ASSERT_EQ(message.GetStrings().GetCount(), 1u);
        EXPECT_EQ(Text(message.GetStrings().GetAt(0)), Text(expected)) << "case " << index;
    }
}

TEST(VReportMessageParams, FirstFormattingFixesTheTextUntilReset)
{
    VReportMessageParams lines(MSG_REPORT_TWO_LINES);
    lines.AddString(u"x");
    const std::u16string multi = u"First line x\r\nsecond line.\r\n";
    EXPECT_EQ(Text(lines.GetText()), multi);
    EXPECT_EQ(Text(lines.GetTextOneLine()), multi);
    lines.AddString(u"ignored");
    lines.SetMessageId(ERROR_ACCESS_DENIED);
    EXPECT_EQ(Text(lines.GetText()), multi);

    VReportMessageParams oneLine(MSG_REPORT_TWO_LINES);
    oneLine.AddString(u"x");
    // The last line break, turned into a blank, is dropped with the line.
    EXPECT_EQ(Text(oneLine.GetTextOneLine()), u"First line x second line.");
    EXPECT_EQ(Text(oneLine.GetText()), u"First line x second line.");

    oneLine.SetTopic(3);
    oneLine.SetUserValue(5);
    oneLine.Reset(ERROR_ACCESS_DENIED);
    EXPECT_EQ(oneLine.GetTextLength(), 0u);
    EXPECT_EQ(oneLine.GetStrings().GetCount(), 0u);
    EXPECT_EQ(oneLine.GetUserValue(), 0u);
    EXPECT_EQ(oneLine.GetTopic(), 3);
    EXPECT_EQ(oneLine.GetModule(), GetModuleHandleW(nullptr));
    EXPECT_EQ(Text(oneLine.GetText()), SystemText(ERROR_ACCESS_DENIED));
}

TEST(VReportMessageParams, PluginMessagesFallBackToTheProgramTable)
{
    void* plugin = dlopen(DRAVIK_MESSAGE_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plugin, nullptr) << dlerror();
    const HMODULE module = GetModuleHandleW(u"MessageTestPlugin");
    ASSERT_NE(module, nullptr);
    auto pluginOnly = reinterpret_cast<DWORD (*)()>(dlsym(plugin, "PluginOnlyMessageId"));
    ASSERT_NE(pluginOnly, nullptr);

    VReportMessageParams own(pluginOnly(), module);
    own.AddString(u"x");
    EXPECT_EQ(Text(own.GetText()), u"Only the plug-in knows this message: x.\r\n");

    VReportMessageParams program(MSG_REPORT_TWO_INSERTS, module);
    program.AddString(u"a");
    program.AddString(u"b");
    EXPECT_EQ(Text(program.GetText()), u"Unable to open log file 'a' due to error 'b'.\r\n");
    dlclose(plugin);
}

TEST(VReportMessageParams, CopiesCarryEverythingButTheText)
{
    VReportMessageParams source(MSG_REPORT_TWO_INSERTS, GetModuleHandleW(nullptr));
    source.SetTopic(101);
    source.SetUserValue(42);
    source.AddString(u"a");
    source.AddString(u"b");
    source.SetSourceLocation("file.cpp", 12);
    source.GetText();

    VReportMessageParams copy(source);
    EXPECT_EQ(copy.GetTopic(), 101);
    EXPECT_EQ(copy.GetUserValue(), 42u);
    EXPECT_EQ(copy.GetTextLength(), 0u);
    EXPECT_EQ(Text(copy.GetText()), Text(source.GetText()));

    VReportMessageParams target(ERROR_ACCESS_DENIED);
    target.SetTopic(2);
    target.GetText();
    target = source;
    EXPECT_EQ(target.GetTopic(), 2);
    EXPECT_EQ(target.GetMessageId(), static_cast<DWORD>(MSG_REPORT_TWO_INSERTS));
    EXPECT_EQ(target.GetTextLength(), 0u);
    EXPECT_EQ(Text(target.GetTextWithLocation(MSG_REPORT_LOCATION)),
              u"Unable to open log file 'a' due to error 'b'.\r\n (at file.cpp, line 12)");
    const VReportMessageParams& self = target;
    target = self;
    EXPECT_EQ(target.GetStrings().GetCount(), 2u);

    IReportMessageParams* clone = CloneReportMessageParams(&source);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->GetTopic(), -1);
    EXPECT_EQ(clone->GetUserValue(), 42u);
    EXPECT_EQ(Text(clone->GetText()), Text(source.GetText()));
    EXPECT_EQ(clone->Release(), 0u);
}

TEST(VReportMessageParams, ForeignMessagesAreNotCopied)
{
    ForeignMessage foreign;
    VReportMessageParams target(MSG_REPORT_TWO_INSERTS);
    target.AddString(u"kept");
    target.Assign(&foreign);
    EXPECT_EQ(target.GetMessageId(), static_cast<DWORD>(MSG_REPORT_TWO_INSERTS));
    EXPECT_EQ(target.GetStrings().GetCount(), 1u);
    EXPECT_EQ(target.GetUserValue(), 0u);

    IReportMessageParams* clone = CloneReportMessageParams(&foreign);
    ASSERT_NE(clone, nullptr);
    EXPECT_EQ(clone->GetMessageId(), 0xE1FD0099u);
    EXPECT_EQ(clone->GetModule(), foreign.GetModule());
    EXPECT_EQ(clone->GetStrings().GetCount(), 0u);
    EXPECT_EQ(clone->GetUserValue(), 0u);
    EXPECT_EQ(clone->Release(), 0u);
}

TEST(VReportMessageParams, LocationTextOnlyWithASourceFile)
{
    VReportMessageParams plain(ERROR_ACCESS_DENIED);
    EXPECT_EQ(Text(plain.GetTextWithLocation(MSG_REPORT_LOCATION)), SystemText(ERROR_ACCESS_DENIED));
}

// A client's text is whole up to the longest name (a logged-on user's command up to the longest path), then its start
// (a command's first 4,096 characters) and its length; a NUL never ends it, and a surrogate pair is never split.
TEST(VReportMessageParams, ClientTextIsCutPastTheLongestNameAndKeepsWhatFollowsANul)
{
    const std::u16string pair = u"\U0001F600";
    struct Case
    {
        std::u16string text;
        std::u16string logged;
        size_t most = kClientTextCharacters;
    };
    const std::vector<Case> cases = {
        {std::u16string(256, u'a'), std::u16string(256, u'a')},
        {std::u16string(4096, u'a'), std::u16string(4096, u'a'), kUserCommandCharacters},
        {std::u16string(4097, u'a'), std::u16string(4096, u'a') + u"...(4097 characters)", kUserCommandCharacters},
        {std::u16string(4095, u'a') + pair + u"b", std::u16string(4095, u'a') + u"...(4098 characters)",
         kUserCommandCharacters},
        {std::u16string(257, u'a'), std::u16string(64, u'a') + u"...(257 characters)"},
        {std::u16string(u"a\0b\0", 4), u"a%00b%00"},
        {std::u16string(63, u'a') + pair + std::u16string(300, u'b'), std::u16string(63, u'a') + u"...(365 characters)"},
        {std::u16string(62, u'a') + pair + std::u16string(300, u'b'), std::u16string(62, u'a') + pair + u"...(364 characters)"},
    };
    for (const Case& c : cases)
    {
        VReportMessageParams message;
        message.AddClientText(c.text, c.most);
        EXPECT_EQ(Text(message.GetStrings().GetAt(0)), c.logged);
    }
    // Narrow text counts its characters, not its bytes.
    std::string twoByteCharacters;
    for (int i = 0; i < 200; ++i)
        twoByteCharacters += "\xc3\xa9";
    EXPECT_EQ(Text(ClientTextForLog(twoByteCharacters)), std::u16string(200, u'\u00e9'));
    EXPECT_EQ(Text(ClientTextForLog(std::string_view("x\0y", 3))), u"x%00y");
}
