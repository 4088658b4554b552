#pragma once
// Number settings with a text form of their own: the syslog facility, the syslog transport, the receipt policy of
// file transfers, and the durations of the time-outs.

#include "Config/VProfile.h"

// "Syslog Facility": the facility code times 8, ready to be added to a severity. LOG_DAEMON 24, LOG_LOCAL0 to
// LOG_LOCAL7 128 to 184.
class ProfileSyslog : public VProfile<int>
{
public:
    bool ParseTextValue(const VString& text, IProfileTextReader* reader, IReportMessageParams* error) override;
    void SetDaemonFacility();
};

// "Syslog Setting": 0 no syslog, 1 UDP ("udp"), 2 TCP ("tcp").
class ProfileSyslogSetting : public VProfile<int>
{
public:
    bool ParseTextValue(const VString& text, IProfileTextReader* reader, IReportMessageParams* error) override;
};

class ProfileReceiptConfig : public VProfile<ReceiptConfig>
{
public:
    bool ParseTextValue(const VString& text, IProfileTextReader* reader, IReportMessageParams* error) override;
};

// A number of seconds whose text form is the text reader's duration.
class ProfileTimeDuration : public VProfile<int>
{
public:
    bool ParseTextValue(const VString& text, IProfileTextReader* reader, IReportMessageParams* error) override;
};

// A numeric setting set to 0, without marking it.
template <class T>
void SetProfileValueZero(VProfile<T>& setting)
{
    setting.Set(static_cast<T>(0));
}
