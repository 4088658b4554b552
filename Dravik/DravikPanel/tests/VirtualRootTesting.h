#pragma once
// Virtual roots as the page and editor tests store them before the panel opens, and their access entries as the
// saved settings hold them.

#include "PanelTestDialog.h"

#include "Config/VirtualRoot.h"
#include "Core/VAcl.h"

#include <cstdio>
#include <string>
#include <vector>

struct RootEntry
{
    bool deny;
    VSid sid;
    ACCESS_MASK mask;
};

inline VirtualRoot MakeRoot(const WCHAR* alias, const WCHAR* path, const WCHAR* comment,
                            const std::vector<RootEntry>& entries = {})
{
    VirtualRoot root;
    root.m_alias = alias;
    root.m_path = path;
    root.m_comment = comment;
    VAcl acl;
    for (const RootEntry& entry : entries)
        if (entry.deny)
            acl.DenySid(entry.sid.Get(), entry.mask);
        else
            acl.GrantSid(entry.sid.Get(), entry.mask, 0);
    root.m_users.GetValue().SetDacl(acl.Get());
    return root;
}

// Replaces the stored roots and their sort order; the panel finds them sorted as loading sorts them.
inline void StoreRoots(PanelConfiguration& configuration, const std::vector<VirtualRoot>& roots,
                       std::uint32_t sortColumn = 0, std::uint32_t descending = 0)
{
    CorvaneConfigRef config(LoadPanelConfiguration(*configuration.Key()));
    VirtualRootArray array;
    array.insert(array.end(), roots.begin(), roots.end());
    config->m_virtualRoots.AssignRoots(array);
    config->m_virtualRoots.GetValue().m_sortColumn = sortColumn;
    config->m_virtualRoots.GetValue().m_descending = descending;
    ASSERT_TRUE(SaveConfigLocked(*config.Get(), configuration.Key(), false));
}

// An access entry as RootEntries gives it: "allow" or "deny", the account's SID and the mask in hex.
inline std::string EntryText(bool deny, PSID sid, ACCESS_MASK mask)
{
    char hex[16];
    std::snprintf(hex, sizeof hex, "%X", static_cast<unsigned>(mask));
    return std::string(deny ? "deny " : "allow ") + Utf8(VSidToString(sid)) + " " + hex;
}

// The entries of the root's access list in order.
inline std::vector<std::string> RootEntries(const VirtualRootArray& roots, const WCHAR* alias)
{
    std::vector<std::string> texts;
    size_t index = 0;
    if (!roots.Find(alias, index))
        return {"no root"};
    VAclIterator entries(roots[index].m_users.GetValue().GetDacl());
    BYTE type = 0;
    PSID sid = nullptr;
    ACCESS_MASK mask = 0;
    while (entries.Next(type, sid, mask))
        texts.push_back(EntryText(type == ACCESS_DENIED_ACE_TYPE, sid, mask));
    return texts;
}
