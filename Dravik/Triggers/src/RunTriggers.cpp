#include "Triggers/RunTriggers.h"

#include "Config/TriggerInfo.h"

void RunTriggers(VArray<Trigger*>& triggers, ILogTriggerSink* sink, const TriggerSubstitutions& substitutions,
                 const VUnicodeString& path, IClientSession* session, const VUnicodeString& virtualRoot,
                 CorvaneConfig* config)
{
    for (size_t i = 0; i < triggers.GetCount(); ++i)
    {
        triggers[i]->Fire(sink, substitutions, path, session, virtualRoot, config);
        delete triggers[i];
        triggers[i] = nullptr;
    }
}
