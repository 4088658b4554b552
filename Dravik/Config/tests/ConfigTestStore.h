#pragma once
// A configuration key of its own for each test, in the test process's registry.

#include "Core/VProfileStore.h"

#include <memory>

class TestConfigurationKey
{
public:
    // Below HKEY_LOCAL_MACHINE\SOFTWARE\Felmora\Dravik, named after the running test.
    explicit TestConfigurationKey(bool readOnly = false);
    ~TestConfigurationKey();

    VProfileKey* Get()
    {
        return m_key.get();
    }
    // The same key opened again, as a later run of a program would find it.
    std::unique_ptr<VProfileKey> Reopen(bool readOnly = false) const;

private:
    std::unique_ptr<VProfileStore> m_store;
    std::unique_ptr<VProfileKey> m_key;
};
