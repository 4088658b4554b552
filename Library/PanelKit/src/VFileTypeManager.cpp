/*
 * Keeps file type definitions in the order added and maps their keys to those positions, so a key
 * lookup yields an index for GetAt.
 */
#include "PanelKit/VFileTypeManager.h"

bool VFileTypeManager::Add(const WCHAR* key, const VFileTypeDefinition& definition)
{
    // GetCount is the position the definition is about to take. A duplicate key leaves both
    // containers unchanged, which keeps them in step.
    if (!m_indexByKey.emplace(VUnicodeString(key), GetCount()).second)
        return false;
    m_definitions.push_back(definition);
    return true;
}

VFileTypeDefinition* VFileTypeManager::GetAt(int index)
{
    return index >= 0 && index < GetCount() ? &m_definitions[static_cast<size_t>(index)] : nullptr;
}

int VFileTypeManager::GetSpecialTypeIndex() const
{
    return FindIndexByKey(kSpecialTypeKey);
}

int VFileTypeManager::FindIndexByKey(const WCHAR* key) const
{
    const auto found = m_indexByKey.find(VUnicodeString(key));
    return found == m_indexByKey.end() ? -1 : found->second;
}

void VFileTypeManager::SetImageIndex(int index, int imageIndex)
{
    if (VFileTypeDefinition* definition = GetAt(index))
        definition->imageIndex = imageIndex;
}
