#include "Win32/Errors.h"
#include "Win32/EventLog.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <syslog.h>
#include <vector>

namespace
{
struct Written
{
    std::string ident;
    int priority;
    std::string text;
};

TEST(EventLog, TypesBecomePrioritiesAndInsertsCannotBreakTheLine)
{
    std::vector<Written> written;
    Platform::SetEventLogWriterForTesting(
        [&](const std::string& ident, int priority, const std::string& text) { written.push_back({ident, priority, text}); });
    HANDLE source = RegisterEventSourceW(nullptr, u"DravikSSH2");
    ASSERT_NE(source, nullptr);
    LPCWSTR strings[] = {u"C:\\logs\\a.log", u"line\r\nforged"};
    EXPECT_TRUE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, 0xE1040049, nullptr, 2, 0, strings, nullptr));
    EXPECT_TRUE(ReportEventW(source, EVENTLOG_WARNING_TYPE, 0, 0xA1040001, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_TRUE(ReportEventW(source, EVENTLOG_INFORMATION_TYPE, 0, 0x61040098, nullptr, 1, 0, strings, nullptr));
    EXPECT_TRUE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, ERROR_ACCESS_DENIED, nullptr, 0, 0, nullptr, nullptr));
    EXPECT_TRUE(DeregisterEventSource(source));
    Platform::SetEventLogWriterForTesting(nullptr);

    ASSERT_EQ(written.size(), 4u);
    EXPECT_EQ(written[0].ident, "DravikSSH2");
    EXPECT_EQ(written[0].priority, LOG_ERR);
    EXPECT_EQ(written[1].priority, LOG_WARNING);
    EXPECT_EQ(written[2].priority, LOG_INFO);
    EXPECT_NE(written[0].text.find("line%0D%0Aforged"), std::string::npos) << written[0].text;
    EXPECT_EQ(written[0].text.find('\n'), std::string::npos);
    // An id that a table holds is written as its text, on one line.
    EXPECT_EQ(written[3].text.find("Event"), std::string::npos) << written[3].text;
    EXPECT_FALSE(written[3].text.empty());
    EXPECT_EQ(written[3].text.find('\n'), std::string::npos);

    EXPECT_EQ(RegisterEventSourceW(u"\\\\other", u"x"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

TEST(EventLog, ALibraryThatLogsAsItselfHasItsEventsInItsOwnWords)
{
    void* plugin = dlopen(DRAVIK_MESSAGE_TEST_PLUGIN, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(plugin, nullptr) << dlerror();
    auto pluginOnly = reinterpret_cast<DWORD (*)()>(dlsym(plugin, "PluginOnlyMessageId"));
    ASSERT_NE(pluginOnly, nullptr);
    const DWORD id = pluginOnly();
    std::vector<std::string> texts;
    Platform::SetEventLogWriterForTesting(
        [&](const std::string&, int, const std::string& text) { texts.push_back(text); });
    LPCWSTR strings[] = {u"x"};
    for (const char16_t* name : {u"MessageTestPlugin", u"DravikSSH2"})
    {
        HANDLE source = RegisterEventSourceW(nullptr, name);
        ASSERT_NE(source, nullptr);
        EXPECT_TRUE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, id, nullptr, 1, 0, strings, nullptr));
        // The program's messages stay the program's.
        EXPECT_TRUE(ReportEventW(source, EVENTLOG_ERROR_TYPE, 0, ERROR_ACCESS_DENIED, nullptr, 0, 0, nullptr, nullptr));
        EXPECT_TRUE(DeregisterEventSource(source));
    }
    Platform::SetEventLogWriterForTesting(nullptr);
    ASSERT_EQ(dlclose(plugin), 0);
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], "Only the plug-in knows this message: x.");
    EXPECT_EQ(texts[1], "Access was denied.");
    char other[64];
    std::snprintf(other, sizeof other, "Event 0x%08X: x", static_cast<unsigned>(id));
    EXPECT_EQ(texts[2], other);
    EXPECT_EQ(texts[3], "Access was denied.");
}
}
