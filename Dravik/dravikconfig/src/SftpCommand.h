#pragma once
// The "sftp" commands' handler: made when the command loop starts, with the index of the accounts' home roots as
// the roots were then.

#include "Config/VirtualRootAccess.h"
#include "Core/VArray.h"
#include "Core/VUnicodeString.h"

class CorvaneConfig;

class SFTPRootManipulator : public IVirtualRootHomesSink
{
public:
    explicit SFTPRootManipulator(CorvaneConfig& config);
    SFTPRootManipulator(const SFTPRootManipulator&) = delete;
    SFTPRootManipulator& operator=(const SFTPRootManipulator&) = delete;

    // A home moves from root to root without asking.
    bool OnHomeConflict(PSID account, const WCHAR* oldRoot, const WCHAR* newRoot) override;
    // The "sftp" command line; false (reported, the message id as the last error) when it failed.
    bool Execute(const VArray<VUnicodeString>& words);

private:
    bool RequireRoot(const WCHAR* name, size_t& index);
    VSecurityDescriptor& Users(size_t index);
    bool List(const VArray<VUnicodeString>& words);
    // One line per entry of the root's access list: the indent, "allow" or "deny", the alias text, the account.
    void WriteAccess(const VirtualRoot& root, const WCHAR* indent, const WCHAR* alias);
    bool Add(const VArray<VUnicodeString>& words);
    // Clears every allowed right of every account on the unrestricted root of the list; its denials stay.
    bool ClearUnrestrictedRoot(VirtualRootArray& roots);
    bool Remove(const VArray<VUnicodeString>& words);
    bool AllowOrDeny(const VArray<VUnicodeString>& words, bool deny);
    bool Permissions(const VArray<VUnicodeString>& words);
    bool ParsePermissionLists(const VArray<VUnicodeString>& words, const VUnicodeString& account,
                              VirtualRootRights& rights);
    bool ToggleHome(const VArray<VUnicodeString>& words);

    CorvaneConfig& m_config;
    VirtualRootArray& m_roots;
    VirtualRootHomeIndex m_homes;
};
