#pragma once
// The file types a host program knows, as the icon manager reads them: each type's name, the file and index of
// its icon, and the index of its image in the manager's lists. The host fills it; the type registered under the
// key "system" is the special type, whose icon is the library's own.

#include "Core/VUnicodeString.h"

#include <map>
#include <vector>

struct VFileTypeDefinition
{
    VUnicodeString name;
    // From the type's DefaultIcon value: the file holding its icon and the icon's index there.
    VUnicodeString iconFile;
    int iconIndex = 0;
    // The index of the type's image in the icon manager's lists; -1 while it has none.
    int imageIndex = -1;
};

class VFileTypeManager
{
public:
    static constexpr const WCHAR* kSpecialTypeKey = u"system";

    // Adds the definition under its key text; false when a key equal to it without regard to case is there.
    bool Add(const WCHAR* key, const VFileTypeDefinition& definition);
    int GetCount() const { return static_cast<int>(m_definitions.size()); }
    // Null outside the range.
    VFileTypeDefinition* GetAt(int index);
    // -1 when no type is registered under kSpecialTypeKey.
    int GetSpecialTypeIndex() const;
    // The index of the definition whose key equals the text without regard to case; -1 for none.
    int FindIndexByKey(const WCHAR* key) const;
    void SetImageIndex(int index, int imageIndex);

private:
    struct NoCaseLess
    {
        bool operator()(const VUnicodeString& a, const VUnicodeString& b) const { return a.CompareNoCase(b) < 0; }
    };

    std::vector<VFileTypeDefinition> m_definitions;
    std::map<VUnicodeString, int, NoCaseLess> m_indexByKey;
};
