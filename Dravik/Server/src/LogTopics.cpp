#include "LogTopics.h"

#include "LogonMessages.h"
#include "ServerMessages.h"

#include "Server/IDravik.h"

#include "Config/CorvaneConfig.h"
#include "IO/VEmulatorDestination.h"
#include "IO/VEventLogDestination.h"
#include "IO/VReportMessageRouter.h"
#include "IO/VW3CFileDestination.h"

#include <utility>
#include <vector>

void ApplyServerLogTopics()
{
    IDravik* server = GetDravik();
    VReportMessageRouter* router = GetReportMessageRouter();
    if (server == nullptr || router == nullptr)
        return;
    CorvaneConfigRef config(server->GetConfiguration());
    for (int i = 0;; ++i)
    {
        VReportMessageDestination* destination = router->GetDestination(i);
        if (destination == nullptr)
            break;
        // The table is built whole and then replaces the old one, so that the lines other threads log meanwhile
        // find each topic that stays on.
        std::vector<std::pair<int, const WCHAR*>> enabled;
        const bool eventLog = typeid(*destination) == typeid(VEventLogDestination);
        if (auto* file = dynamic_cast<VW3CFileDestination*>(destination))
            file->SetDaysToKeep(config->m_logFilesMaintained.GetValue());
        if (auto* console = dynamic_cast<VEmulatorDestination*>(destination))
        {
            enabled.emplace_back(4, u"emul");
            // The errors, the warnings and the authentication topic: a console that falls behind keeps them and
            // drops other lines first, but a connection's repeats of a line are other lines. Each connection's first
            // refusal comes before them, and accepted logons and the ends of connections an administrator asked for
            // before the refusals.
            console->SetUrgentLines({0, 1, 101}, {},
                                    u"errors, warnings, logons and refusals, disconnects by an administrator");
            console->SetKeptLines(
                {MSG_LOGON_METHOD_ACCEPTED, MSG_LOGON_METHOD_PARTIAL, MSG_SERVER_CLOSED_BY_ADMINISTRATOR},
                {MSG_LOGON_METHOD_REJECTED, MSG_LOGON_METHOD_UNAVAILABLE, MSG_LOGON_ACCESS_DENIED});
        }
        const struct
        {
            int id;
            const WCHAR* name;
            const VProfile<bool>& eventLogSetting;
            const VProfile<bool>& fileSetting;
        } topics[] = {
            {0, u"err ", config->m_eventLogTopicError, config->m_logTopicError},
            {1, u"warn", config->m_eventLogTopicWarning, config->m_logTopicWarning},
            {2, u"info", config->m_eventLogTopicInfo, config->m_logTopicInfo},
            {3, u"dbg ", config->m_eventLogTopicDebug, config->m_logTopicDebug},
            {100, u"conn", config->m_eventLogTopicConnection, config->m_logTopicConnection},
            {101, u"auth", config->m_eventLogTopicAuthentication, config->m_logTopicAuthentication},
            {102, u"sftp", config->m_eventLogTopicSftp, config->m_logTopicSftp},
            {103, u"fwd ", config->m_eventLogTopicForward, config->m_logTopicForward},
        };
        for (const auto& topic : topics)
            if ((eventLog ? topic.eventLogSetting : topic.fileSetting).GetValue())
                enabled.emplace_back(topic.id, topic.name);
        destination->SetTopics(enabled);
    }
}
