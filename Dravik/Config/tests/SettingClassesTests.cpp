#include "Config/ProfileFilterList.h"
#include "Config/ProfileTextValues.h"
#include "Config/ProfileUserDatabase.h"
#include "Config/ProfileValidatedSettings.h"
#include "Config/SubconfigurationMaps.h"
#include "ConfigSettingsMessages.h"
#include "ConfigTestStore.h"
#include "ConfigTestText.h"
#include "TestSystemRoot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace
{
// A text reader of one line of a configuration text; the keyword parsing of each kind is its own.
class LineReader : public IProfileTextReader
{
public:
    explicit LineReader(std::vector<VUnicodeString> list = {}) : m_list(std::move(list)), m_name(u"server.conf")
    {
    }
    bool ReadList(VStringArray& list, const VString&, IReportMessageParams*, bool) override
    {
        return Fill(list);
    }
    bool ReadString(VString& value, const VString& text, IReportMessageParams*, bool) override
    {
        value = text;
        return true;
    }
    bool ReadList(VStringArray& list, const VString&, IReportMessageParams*) override
    {
        return Fill(list);
    }
    bool ReadBool(BYTE& value, const VString& text, IReportMessageParams*) override
    {
        value = text == "yes" ? 1 : 0;
        return true;
    }
    bool ReadDuration(int& value, const VString& text, IReportMessageParams*) override
    {
        value = std::atoi(text) * 60;
        return true;
    }
    const VUnicodeString& GetFileName() override
    {
        return m_name;
    }
    int GetLineNumber() override
    {
        return 7;
    }

private:
    bool Fill(VStringArray& list)
    {
        list.RemoveAll();
        for (const VUnicodeString& item : m_list)
            list.Add(item);
        return true;
    }
    std::vector<VUnicodeString> m_list;
    VUnicodeString m_name;
};
} // namespace

TEST(TextValues, NamesOfFacilitiesTransportsAndReceiptPolicies)
{
    LineReader reader;
    VReportMessageParams error;
    ProfileSyslog facility;
    EXPECT_TRUE(facility.ParseTextValue("log_local3", &reader, &error));
    EXPECT_EQ(facility.GetValue(), 152);
    EXPECT_TRUE(facility.IsChanged());
    for (const char* refused : {"LOG_LOCAL8", "LOG_USER", "LOG_DAEMON "})
    {
        EXPECT_FALSE(facility.ParseTextValue(refused, &reader, &error)) << refused;
        EXPECT_EQ(error.GetMessageId(), MSG_CONFIG_BAD_SYSLOG_FACILITY);
        EXPECT_EQ(Utf8(error.GetStrings()[0]), "7");
    }
    EXPECT_EQ(facility.GetValue(), 152);

    ProfileSyslogSetting transport;
    EXPECT_TRUE(transport.ParseTextValue("TCP", &reader, &error));
    EXPECT_EQ(transport.GetValue(), 2);
    EXPECT_FALSE(transport.ParseTextValue("none", &reader, &error));
    EXPECT_EQ(error.GetMessageId(), MSG_CONFIG_BAD_SYSLOG_SETTING);

    ProfileReceiptConfig receipt;
    EXPECT_TRUE(receipt.ParseTextValue("require_either", &reader, &error));
    EXPECT_EQ(receipt.GetValue(), REQUIRE_EITHER);
    EXPECT_FALSE(receipt.ParseTextValue("REQUIRE", &reader, &error));
    EXPECT_EQ(error.GetMessageId(), MSG_CONFIG_BAD_RECEIPT_CONFIG);

    ProfileTimeDuration timeout;
    EXPECT_TRUE(timeout.ParseTextValue("2", &reader, &error));
    EXPECT_EQ(timeout.GetValue(), 120);
}

TEST(ValidatedSettings, FilesAndFoldersMustExist)
{
    const std::filesystem::path root = std::filesystem::path(TestSystemRoot()) / "validated";
    std::filesystem::create_directories(root / "Logs");
    std::ofstream(root / "key") << "x";
    const VUnicodeString folder((root / "Logs").string().c_str());
    const VUnicodeString file((root / "key").string().c_str());
    VReportMessageParams report;

    ProfilePathname logFolder;
    logFolder.SetName(u"Log Folder");
    logFolder.Set(folder + VUnicodeString(u"/%USERNAME%/x"));
    EXPECT_TRUE(logFolder.Validate(report));
    logFolder.Set(VUnicodeString(u"%TEMP%"));
    EXPECT_FALSE(logFolder.Validate(report));
    EXPECT_EQ(Utf8(report.GetStrings()[1]), "%TEMP%");

    ProfileFilename denyHosts;
    denyHosts.SetName(u"Deny Hosts File");
    denyHosts.Set(folder);
    EXPECT_FALSE(denyHosts.Validate(report));
    EXPECT_EQ(report.GetMessageId(), MSG_CONFIG_BAD_PATH);
    denyHosts.Set(file);
    EXPECT_TRUE(denyHosts.Validate(report));

    ProfileFilenameArray hostKeys;
    hostKeys.SetName(u"Host Key Filenames");
    VStringArray keys;
    for (const WCHAR* name : {u"/nowhere/one", u"", u"/nowhere/two"})
        keys.Add(VUnicodeString(name));
    keys.Add(file);
    hostKeys.Set(keys);
    EXPECT_FALSE(hostKeys.Validate(report));
    EXPECT_EQ(Utf8(report.GetStrings()[1]), "/nowhere/two");
}

TEST(FilterListSetting, TextRulesConvertAndInvalidStoredRulesAreLogged)
{
    ProfileFilterList forwards(true);
    LineReader reader({VUnicodeString(u"access allow, ip 10.1.2.3, port 22"), VUnicodeString(u"netmask ::/0")});
    VReportMessageParams error;
    ASSERT_TRUE(forwards.ParseTextValue("ignored", &reader, &error));
    ASSERT_EQ(forwards.GetValue().GetCount(), 2u);
    EXPECT_EQ(Utf8(forwards.GetValue()[0]), "I,allow,10.1.2.3,22");

    VStringArray rules;
    for (const WCHAR* rule : {u"I,allow,10.1.2.3,0", u"X,allow,1.2.3.4,0", u"N,allow,0.0.0.0/0.0.0.0:0,all"})
        rules.Add(VUnicodeString(rule));
    forwards = rules;
    LoggedEvents logged;
    const std::unique_ptr<ConnectionFilterList> list(forwards.CreateFilterList(MSG_CONFIG_BAD_PORT_FORWARD_FILTER));
    EXPECT_EQ(list->GetCount(), 2u);
    const auto invalid = logged.Find(MSG_CONFIG_BAD_PORT_FORWARD_FILTER);
    ASSERT_EQ(invalid.size(), 1u);
    EXPECT_EQ(invalid[0].topic, 0);
    EXPECT_EQ(invalid[0].inserts.at(0), u"X,allow,1.2.3.4,0");
}

TEST(UserDatabaseSetting, LoadsTheFileWhenEnabledAndCountsDatabaseEdits)
{
    TestConfigurationKey key;
    const std::filesystem::path path = std::filesystem::path(TestSystemRoot()) / "setting-userdb.txt";
    std::ofstream(path) << ":Version 2\r\nbob:abc:S-1-1146246731-1-2-3-4:u:::\r\n";
    key.Get()->SetString(u"User Database File", VUnicodeString(path.string().c_str()));

    ProfileUserDatabase disabled;
    disabled.SetName(u"User Database File");
    ASSERT_TRUE(disabled.Load(key.Get(), false));
    EXPECT_FALSE(disabled.GetUserDatabase()->UserExists(u"bob"));

    ProfileUserDatabase setting;
    setting.SetName(u"User Database File");
    ASSERT_TRUE(setting.Load(key.Get(), true));
    EXPECT_TRUE(setting.GetUserDatabase()->UserExists(u"bob"));
    EXPECT_FALSE(setting.IsChanged());
    VReportMessageParams report;
    EXPECT_TRUE(setting.Validate(report));

    auto* added = new UserDatabaseGroup;
    added->SetName(u"ops", nullptr);
    ASSERT_TRUE(setting.GetUserDatabase()->AddGroup(added));
    EXPECT_TRUE(setting.IsChanged());

    ProfileUserDatabase copy(setting);
    EXPECT_EQ(copy.GetUserDatabase(), setting.GetUserDatabase());

    key.Get()->SetString(u"User Database File", VUnicodeString(TestSystemRoot().c_str()));
    ASSERT_TRUE(setting.Load(key.Get(), true));
    EXPECT_FALSE(setting.Validate(report));
    EXPECT_EQ(report.GetMessageId(), MSG_CONFIG_BAD_PATH);
}

TEST(NetworkMapSetting, TextLinesParseAndTheFirstBadLineSaysWhere)
{
    ProfileNetmaskConfig map;
    map.SetName(u"Subconfiguration Network Map");
    LineReader good({VUnicodeString(u"N 10.0.0.0/255.0.0.0,C:\\lan.xml"), VUnicodeString(u"I,10.1.2.3,C:\\h.xml")});
    VReportMessageParams error;
    ASSERT_TRUE(map.ParseTextValue("", &good, &error));
    ASSERT_EQ(map.GetValue().GetCount(), 2u);
    EXPECT_EQ(Utf8(map.GetValue()[0].GetType()), "N");
    EXPECT_EQ(Utf8(map.GetValue()[0].GetSubconfiguration()), "C:\\lan.xml");

    LineReader bad({VUnicodeString(u"I 10.1.2.3,a,b")});
    EXPECT_FALSE(map.ParseTextValue("", &bad, &error));
    EXPECT_EQ(error.GetMessageId(), MSG_CONFIG_ERROR_ON_LINE);
    ASSERT_EQ(error.GetStrings().GetCount(), 3u);
    EXPECT_EQ(Utf8(error.GetStrings()[0]), "7");
    EXPECT_EQ(Utf8(error.GetStrings()[1]), "server.conf");
    EXPECT_EQ(Utf8(error.GetStrings()[2]), "The following location subconfiguration was invalid: 'I,10.1.2.3,a,b' ");
}
