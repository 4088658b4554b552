#pragma once
// The access entries of virtual roots as the editors see them: an account's rights on a root are encoded in its
// entry's access mask, which the file-transfer services read; the home flag marks the root that is the account's
// home folder, at most one per account.

#include "Config/VirtualRoot.h"
#include "Core/VSecurityDescriptor.h"
#include "Core/VUnicodeString.h"

#include <map>
#include <string>

struct VirtualRootRights
{
    bool read = false;
    bool write = false;
    bool deleteFile = false;
    bool list = false;
    bool create = false;
    bool deleteFolder = false;
    bool home = false;
};

inline constexpr ACCESS_MASK kVirtualRootHomeBit = 0x10000;

ACCESS_MASK EncodeVirtualRootAccessMask(const VirtualRootRights& rights);
VirtualRootRights DecodeVirtualRootAccessMask(ACCESS_MASK mask);
// The first entry of the SID in the descriptor's DACL, allowed or denied: its index, rights and kind.
bool FindAceBySid(const VSecurityDescriptor& descriptor, PSID sid, int& index, VirtualRootRights& rights, bool& denied);
// The entry at the index gets the encoded rights with bit 0x1 set.
void SetAceAccessMask(VSecurityDescriptor& descriptor, int index, const VirtualRootRights& rights);

// Asked before an account's home moves from one root to another.
class IVirtualRootHomesSink
{
public:
    virtual bool OnHomeConflict(PSID account, const WCHAR* oldRoot, const WCHAR* newRoot) = 0;

protected:
    ~IVirtualRootHomesSink() = default;
};

// Which root is each account's home, from the home flags of the roots' entries. Accounts are keyed by SID, so
// an account that no name lookup knows keeps its home all the same.
class VirtualRootHomeIndex
{
public:
    VirtualRootHomeIndex(IVirtualRootHomesSink& sink, VirtualRootArray& roots);
    void Rebuild();
    // Sets the home flag of the account's allowed entry on the root, or clears it when the root is its home
    // already; false when the account has no allowed entry there (or the sink refused the move).
    bool SetHome(PSID account, size_t rootIndex);
    bool ToggleHome(PSID account, const WCHAR* alias);
    // Forgets the account's home on the root with the alias and clears the flag there.
    bool MoveHome(PSID account, const WCHAR* alias);
    // The alias of the account's home root; empty when it has none.
    VUnicodeString GetHome(PSID account) const;

private:
    bool ClearHomeFlag(PSID account, size_t rootIndex);

    IVirtualRootHomesSink& m_sink;
    VirtualRootArray& m_roots;
    std::map<std::u16string, VUnicodeString> m_homes;
};
