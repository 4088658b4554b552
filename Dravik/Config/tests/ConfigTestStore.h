#pragma once
// A configuration key of its own for each test, in the test process's registry.

#include "Core/VProfileStore.h"

#include "Win32/Registry.h"
#include "Win32/Types.h"

#include <memory>
#include <vector>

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
    // Stores a security on the key that gives everybody the rights and nothing more, the owner an account of
    // another machine: a reopened key (and every subkey) refuses what the rights leave out with ERROR_ACCESS_DENIED.
    // KEY_READ refuses every write; KEY_READ | KEY_WRITE refuses only a change of the key's own security.
    void Restrict(ACCESS_MASK rights) const;

private:
    std::unique_ptr<VProfileStore> m_store;
    std::unique_ptr<VProfileKey> m_key;
};

// What the settings logged while it lived: the message id and topic of each log event.
class LoggedEvents
{
public:
    struct Event
    {
        DWORD messageId;
        int topic;
        std::vector<std::u16string> inserts;
    };

    LoggedEvents();
    ~LoggedEvents();
    LoggedEvents(const LoggedEvents&) = delete;
    LoggedEvents& operator=(const LoggedEvents&) = delete;

    const std::vector<Event>& Get() const;
    // The events of that message id.
    std::vector<Event> Find(DWORD messageId) const;
};
