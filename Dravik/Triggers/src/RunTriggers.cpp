/*
 * Fires the triggers in array order and drops the array's reference to each one, leaving null
 * slots so that no released pointer stays behind.
 */
#include "Triggers/RunTriggers.h"

#include "Triggers/Trigger.h"

void RunTriggers(VArray<Trigger*>& triggers, ILogTriggerSink* sink, const TriggerSubstitutions& substitutions,
                 const VUnicodeString& path, IClientSession* session, const VUnicodeString& virtualRoot,
                 CorvaneConfig* config)
{
    for (size_t i = 0; i < triggers.GetCount(); ++i)
    {
        triggers[i]->Fire(sink, substitutions, path, session, virtualRoot, config);
        triggers[i]->Release();
        triggers[i] = nullptr;
    }
}
