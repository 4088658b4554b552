// A plug-in with a message table of its own, for the tests of the message tables.
#include "PluginTestMessages.h"

extern "C" DWORD PluginOnlyMessageId()
{
    return MSG_PLUGIN_ONLY;
}

// The plug-in's own image, as its code finds it.
extern "C" HMODULE PluginOwnModule()
{
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&PluginOnlyMessageId), &module);
    return module;
}
