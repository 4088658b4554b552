#pragma once
// Firing the triggers an event's raiser was given for it.

#include "Core/VArray.h"
#include "Core/VUnicodeString.h"

class CorvaneConfig;
class Trigger;
class TriggerSubstitutions;
struct IClientSession;
struct ILogTriggerSink;

// Fires each trigger in order with the same arguments, then releases it and empties its place.
void RunTriggers(VArray<Trigger*>& triggers, ILogTriggerSink* sink, const TriggerSubstitutions& substitutions,
                 const VUnicodeString& path, IClientSession* session, const VUnicodeString& virtualRoot,
                 CorvaneConfig* config);
