#pragma once
// The plug-in libraries of the "plugins" folder beside the program: loaded and handed the process's router, the
// server's interfaces and the method registry at service start (or only asked for their versions), cleaned up
// newest first at stop. Libraries are never unloaded.

enum class PluginMode
{
    Service,
    Version,
};

void LoadPlugins(PluginMode mode);
void UnloadPlugins();
