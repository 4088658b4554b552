#include "Triggers/TriggerAction.h"

#include "Config/TriggerInfo.h"

#include <map>
#include <mutex>
#include <string>

namespace
{
struct Kinds
{
    std::mutex lock;
    std::map<std::u16string, TriggerActionCreator> creators;
};

Kinds& TheKinds()
{
    static Kinds kinds;
    return kinds;
}

std::u16string KeyOf(const WCHAR* type)
{
    VUnicodeString upper(type);
    upper.MakeUpper();
    return std::u16string(static_cast<const WCHAR*>(upper));
}
}

void RegisterTriggerActionKind(const WCHAR* type, TriggerActionCreator creator)
{
    Kinds& kinds = TheKinds();
    std::lock_guard<std::mutex> guard(kinds.lock);
    kinds.creators[KeyOf(type)] = creator;
}

TriggerAction* CreateTriggerAction(const ActionInfo& definition)
{
    TriggerActionCreator creator = nullptr;
    {
        Kinds& kinds = TheKinds();
        std::lock_guard<std::mutex> guard(kinds.lock);
        const auto it = kinds.creators.find(KeyOf(definition.m_type));
        if (it != kinds.creators.end())
            creator = it->second;
    }
    return creator != nullptr ? creator(definition) : nullptr;
}
