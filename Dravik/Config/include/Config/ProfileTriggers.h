#pragma once
// "Triggers": the trigger definitions of the ten events, stored below the subkey "Triggers" as "<event> Trigger
// [n]" subkeys, each with its "Action [n]" and "Condition [n]" subkeys.

#include "Config/TriggerInfo.h"
#include "Config/VProfile.h"

class ProfileTriggerData : public VProfileData
{
public:
    ProfileTriggerData();
    ProfileTriggerData(const ProfileTriggerData& other);
    ~ProfileTriggerData() override;

    void SetRandomSource(IRandomSource* random);
    void SetCredentials(bool credentials)
    {
        m_credentials = credentials ? 1 : 0;
    }

    // A definition that cannot be read is reported and skipped; the others of its event still load, and its
    // subkey is kept at the next save.
    bool ReadKeyValue(VProfileKey* key, const WCHAR* name, TriggerInfoArray& triggers);
    bool WriteKeyValue(VProfileKey* key, const WCHAR* name, TriggerInfoArray& triggers);

protected:
    static TriggerInfo* ReadDefinition(VProfileKey& key, const VUnicodeString& subkeyName, ILookupEntity* resolver,
                                       bool credentials);
    bool WriteDefinition(VProfileKey& key, TriggerInfo& definition) const;

    BYTE m_credentials;
    IRandomSource* m_random;
    ILookupEntity* m_resolver;
    // The subkeys of the last load that held no readable definition.
    VStringArray m_unreadable;
};

class ProfileTriggers : public VProfile2<TriggerInfoArray, ProfileTriggerData>
{
public:
    // The resolver of the definitions' user lists, now and for definitions read later.
    void SetLookupEntity(ILookupEntity* resolver);
    // The definitions in force, not a copy: run-time triggers point into them.
    const TriggerInfoArray& GetDefinitions() const
    {
        return m_value;
    }
};
