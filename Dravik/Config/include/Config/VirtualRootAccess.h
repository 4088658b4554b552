#pragma once
// The access entries of virtual roots as the editors see them: an account's rights on a root are encoded in its
// entry's access mask, which the file-transfer services read; the home flag marks the root that is the account's
// home folder, at most one per account.

#include "Config/VirtualRoot.h"
#include "Core/VSecurityDescriptor.h"
#include "Core/VSid.h"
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
// A copy of the SID of the DACL's entry at the index; empty when there is no such entry.
VSid GetAceSid(const VSecurityDescriptor& descriptor, int index);
// The rights and kind of the DACL's entry at the index; false when there is no such entry.
bool GetAceAccessMask(const VSecurityDescriptor& descriptor, int index, VirtualRootRights& rights, bool& denied);
// The entry at the index gets the encoded rights with bit 0x1 set; false when there is no such entry.
bool SetAceAccessMask(VSecurityDescriptor& descriptor, int index, const VirtualRootRights& rights);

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
//
// The operations that take a root's alias and a descriptor serve an editor that works on its own copy of one
// root's access list: the alias must name a root of the array (a root not yet in it is nobody's home), and the
// flag is written into the given descriptor.
class VirtualRootHomeIndex
{
public:
    VirtualRootHomeIndex(IVirtualRootHomesSink& sink, VirtualRootArray& roots);
    void Rebuild();
    // The array takes a copy of the roots, then the index is rebuilt from them.
    void Reset(const VirtualRootArray& roots);
    // Sets the home flag of the account's allowed entry on the root, moving the home from another root when the
    // sink agrees, or clears it when the root is its home already; false when the account has no allowed entry
    // there (or the sink refused the move).
    bool SetHome(PSID account, const WCHAR* alias, VSecurityDescriptor& descriptor);
    // The same on the array's own root.
    bool SetHome(PSID account, size_t rootIndex);
    bool ToggleHome(PSID account, const WCHAR* alias);
    // Forgets the account's home on the root with the alias and clears the flag there.
    bool MoveHome(PSID account, const WCHAR* alias);
    // When the index has the root of the alias as the account's home: forgets it and clears the flag in the
    // descriptor. False, with nothing changed, otherwise.
    bool ClearHome(PSID account, const WCHAR* alias, VSecurityDescriptor& descriptor);
    // Writes the home flag of the account's entry in the descriptor (setting it records the root as the account's
    // home); false when the alias names no root of the array, the account has no entry, or the entry to be made
    // home is a denied one.
    bool SetHomeFlag(PSID account, const WCHAR* alias, VSecurityDescriptor& descriptor, bool set);
    // The alias of the account's home root (empty when it has none, and for the unrestricted root); true when it
    // has one.
    bool HasHome(PSID account, VUnicodeString& alias) const;
    // The alias of the account's home root; empty when it has none.
    VUnicodeString GetHome(PSID account) const;

private:
    // The root of an alias; the empty alias names the unrestricted root.
    bool FindRoot(const WCHAR* alias, size_t& index) const;

    IVirtualRootHomesSink& m_sink;
    VirtualRootArray& m_roots;
    std::map<std::u16string, VUnicodeString> m_homes;
};
