#include "Config/ProfileTextValues.h"

#include "ConfigSettingsMessages.h"

#include <cstring>

namespace
{
struct NamedValue
{
    const char* name;
    int value;
};

// The first name equal to the whole text, ignoring case; the value is set without touching the saved copy.
template <class T, size_t N>
bool ParseNamedValue(VProfile<T>& setting, const NamedValue (&names)[N], const VString& text,
                     IProfileTextReader* reader, IReportMessageParams* error, DWORD messageId)
{
    for (const NamedValue& entry : names)
        if (text.GetLength() == std::strlen(entry.name) && text.CompareNoCase(entry.name) == 0)
        {
            setting.Set(static_cast<T>(entry.value));
            return true;
        }
    if (error != nullptr)
    {
        error->Reset(messageId);
        error->AddFormatted(u"%1!d!", static_cast<DWORD>(reader != nullptr ? reader->GetLineNumber() : 0));
    }
    return false;
}

const NamedValue kFacilities[] = {{"LOG_DAEMON", 24},  {"LOG_LOCAL0", 128}, {"LOG_LOCAL1", 136},
                                  {"LOG_LOCAL2", 144}, {"LOG_LOCAL3", 152}, {"LOG_LOCAL4", 160},
                                  {"LOG_LOCAL5", 168}, {"LOG_LOCAL6", 176}, {"LOG_LOCAL7", 184}};
const NamedValue kTransports[] = {{"udp", 1}, {"tcp", 2}};
const NamedValue kReceiptPolicies[] = {{"DISALLOW", DISALLOW},
                                       {"ALLOW_UNSIGNED", ALLOW_UNSIGNED},
                                       {"ALLOW_SIGNED", ALLOW_SIGNED},
                                       {"ALLOW_EITHER", ALLOW_EITHER},
                                       {"REQUIRE_UNSIGNED", REQUIRE_UNSIGNED},
                                       {"REQUIRE_SIGNED", REQUIRE_SIGNED},
                                       {"REQUIRE_EITHER", REQUIRE_EITHER}};
} // namespace

bool ProfileSyslog::ParseTextValue(const VString& text, IProfileTextReader* reader, IReportMessageParams* error)
{
    return ParseNamedValue(*this, kFacilities, text, reader, error, MSG_CONFIG_BAD_SYSLOG_FACILITY);
}

void ProfileSyslog::SetDaemonFacility()
{
    Set(24);
}

bool ProfileSyslogSetting::ParseTextValue(const VString& text, IProfileTextReader* reader,
                                          IReportMessageParams* error)
{
    return ParseNamedValue(*this, kTransports, text, reader, error, MSG_CONFIG_BAD_SYSLOG_SETTING);
}

bool ProfileReceiptConfig::ParseTextValue(const VString& text, IProfileTextReader* reader,
                                          IReportMessageParams* error)
{
    return ParseNamedValue(*this, kReceiptPolicies, text, reader, error, MSG_CONFIG_BAD_RECEIPT_CONFIG);
}

bool ProfileTimeDuration::ParseTextValue(const VString& text, IProfileTextReader* reader,
                                         IReportMessageParams* error)
{
    int seconds = 0;
    if (reader == nullptr || !reader->ReadDuration(seconds, text, error))
        return false;
    m_value = seconds;
    m_saved = seconds;
    SetModified(false);
    return true;
}
