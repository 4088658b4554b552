/*
 * Supplies the class record of CSettingsStore, linked to that of CObject for IsKindOf; its null
 * creator makes CreateObject return null.
 */
#include "Mfc/CSettingsStore.h"

CRuntimeClass CSettingsStore::classCSettingsStore = {"CSettingsStore", sizeof(CSettingsStore), nullptr,
                                                     &CObject::GetThisClass};

CRuntimeClass* CSettingsStore::GetRuntimeClass() const
{
    return &classCSettingsStore;
}

CRuntimeClass* CSettingsStore::GetThisClass()
{
    return &classCSettingsStore;
}
