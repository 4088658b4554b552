#include "ConfigTestStore.h"

#include "Core/VRegistryStore.h"

#include <gtest/gtest.h>

namespace
{
VRegistryStoreFactory& Factory()
{
    static VRegistryStoreFactory factory(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Felmora\\Dravik");
    return factory;
}

VUnicodeString TestKeyName()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
        if (c == '/')
            c = '.';
    return VUnicodeString(name.c_str());
}
} // namespace

VProfileStoreFactory* GetProfileStoreFactory()
{
    return &Factory();
}

TestConfigurationKey::TestConfigurationKey(bool readOnly)
    : m_store(std::make_unique<VProfileStore>(readOnly, &Factory())),
      m_key(std::make_unique<VProfileKey>(m_store->GetRootKey(), TestKeyName()))
{
}

TestConfigurationKey::~TestConfigurationKey() = default;

std::unique_ptr<VProfileKey> TestConfigurationKey::Reopen(bool readOnly) const
{
    VProfileStore store(readOnly, &Factory());
    return std::make_unique<VProfileKey>(store.GetRootKey(), TestKeyName());
}
