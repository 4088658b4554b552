#pragma once
// A structure of settings: a profile value whose members are settings listed in a static value-name table, so
// that one call saves, compares, commits, reverts or validates all of them, always in table order.

#include "Core/VProfileData.h"
#include "IO/IReportMessageParams.h"

template <class T>
struct VProfileStructEntry
{
    // The member's setting; null ends the table.
    VProfileData& (*member)(T& structure);
    const WCHAR* name;
    // Brings the member's value into range; null when the member has no rule.
    bool (T::*validator)(IProfileTextReader* reader, int reserved);
    // Reads the member from a key with its own kind's load.
    void (*load)(T& structure, VProfileKey* key);
};

// T provides `static const VProfileStructEntry<T>* GetValueNameTable()`.
template <class T>
class VProfileStruct : public VProfileData
{
public:
    bool ParseTextValue(const VString&, IProfileTextReader*, IReportMessageParams*) override
    {
        return false;
    }

    // Every member saves, whatever an earlier one answered; true when all of them did.
    bool Save(VProfileKey* key, bool force) override
    {
        bool saved = true;
        for (const VProfileStructEntry<T>* entry = T::GetValueNameTable(); entry->member != nullptr; ++entry)
            if (!entry->member(Self()).Save(key, force))
                saved = false;
        return saved;
    }

    bool IsChanged() const override
    {
        T& self = const_cast<VProfileStruct*>(this)->Self();
        for (const VProfileStructEntry<T>* entry = T::GetValueNameTable(); entry->member != nullptr; ++entry)
            if (entry->member(self).IsChanged())
                return true;
        return false;
    }

    void Commit() override
    {
        for (const VProfileStructEntry<T>* entry = T::GetValueNameTable(); entry->member != nullptr; ++entry)
            entry->member(Self()).Commit();
    }

    void Revert() override
    {
        for (const VProfileStructEntry<T>* entry = T::GetValueNameTable(); entry->member != nullptr; ++entry)
            entry->member(Self()).Revert();
    }

    // Each member takes back its own save from the same member of before, a copy of the structure.
    void UndoSave(const VProfileData& before) override
    {
        VProfileData::UndoSave(before);
        // The table reaches members through a structure it may change; before is only read.
        T& earlier = const_cast<T&>(static_cast<const T&>(before));
        for (const VProfileStructEntry<T>* entry = T::GetValueNameTable(); entry->member != nullptr; ++entry)
            entry->member(Self()).UndoSave(entry->member(earlier));
    }

    // A structure is copied by its copy constructor.
    void CopyFrom(const VProfileData&) override
    {
    }

    VProfileData* GetValueObject(void*) override
    {
        return nullptr;
    }

    void SetNames()
    {
        for (const VProfileStructEntry<T>* entry = T::GetValueNameTable(); entry->member != nullptr; ++entry)
            entry->member(Self()).SetName(entry->name);
    }

    // Each member's own load, in table order: what the key holds replaces the value, the rest stays.
    void LoadMembers(VProfileKey* key)
    {
        for (const VProfileStructEntry<T>* entry = T::GetValueNameTable(); entry->member != nullptr; ++entry)
            entry->load(Self(), key);
    }

    // Every validator runs, whatever an earlier one answered; true when all of them did.
    bool Validate()
    {
        bool valid = true;
        for (const VProfileStructEntry<T>* entry = T::GetValueNameTable(); entry->member != nullptr; ++entry)
            if (entry->validator != nullptr && !(Self().*(entry->validator))(nullptr, 0))
                valid = false;
        return valid;
    }

private:
    T& Self()
    {
        return static_cast<T&>(*this);
    }
};
