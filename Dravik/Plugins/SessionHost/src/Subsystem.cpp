#include "SessionHost/Subsystem.h"

#include <string>
#include <unordered_map>

namespace
{
struct Factories
{
    SubsystemFactory subsystem = nullptr;
    ExecFactory exec = nullptr;
};

// Made at the first use, so that a plug-in registering from its own load-time code finds it whatever the order
// in which the libraries' static objects are built.
std::unordered_map<std::string, Factories>& Registry()
{
    static std::unordered_map<std::string, Factories> registry;
    return registry;
}

const Factories* Find(const char* name)
{
    const auto& registry = Registry();
    const auto found = registry.find(name);
    return found == registry.end() ? nullptr : &found->second;
}
}

void Subsystem::Register(const char* name, SubsystemFactory factory)
{
    Registry()[name].subsystem = factory;
}

void Subsystem::Register(const char* name, ExecFactory factory)
{
    Registry()[name].exec = factory;
}

SubsystemFactory Subsystem::Lookup(const char* name)
{
    const Factories* factories = Find(name);
    return factories == nullptr ? nullptr : factories->subsystem;
}

ExecFactory Subsystem::LookupExec(const char* name)
{
    const Factories* factories = Find(name);
    return factories == nullptr ? nullptr : factories->exec;
}
