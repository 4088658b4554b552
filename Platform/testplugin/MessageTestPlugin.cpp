// A plug-in with a message table of its own, for the tests of the message tables.
#include "PluginTestMessages.h"

extern "C" DWORD PluginOnlyMessageId()
{
    return MSG_PLUGIN_ONLY;
}
