#pragma once
// Roots for the file-system tests with access lists as the configuration tools write them: owned by the
// Administrators group, each grant an allowed entry for one SID.

#include "VfsTestSupport.h"

#include <utility>

inline VSid EveryoneSid()
{
    return VSid(SID_IDENTIFIER_AUTHORITY SECURITY_WORLD_SID_AUTHORITY, 1, SECURITY_WORLD_RID);
}

inline VSecurityDescriptor RootAccess(std::initializer_list<std::pair<PSID, DWORD>> grants)
{
    const VSid administrators(SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID,
                              DOMAIN_ALIAS_RID_ADMINS);
    VSecurityDescriptor descriptor;
    descriptor.SetOwner(administrators.Get());
    descriptor.SetGroup(administrators.Get());
    VAcl acl;
    for (const auto& [sid, rights] : grants)
        acl.GrantSid(sid, rights, 0);
    descriptor.SetDacl(acl.Get());
    return descriptor;
}

// Appends a root (its path as the configuration holds it) to the server's settings.
inline void AddConfiguredRoot(CorvaneConfig& config, const WCHAR* alias, const std::string& path,
                              const VSecurityDescriptor& access)
{
    VirtualRoot root;
    root.m_alias = alias;
    root.m_path = VUnicodeString(Utf8ToUtf16(path).c_str());
    root.m_users.Set(access);
    config.m_virtualRoots.GetValue().push_back(root);
}

// The test's roots only: the defaults hold an unrestricted one.
class RootTest : public VfsTest
{
protected:
    void SetUp() override
    {
        VfsTest::SetUp();
        m_server.Config().m_virtualRoots.GetValue().clear();
    }

    // A root over a folder of drive C: granting Everyone the rights.
    void AddEveryoneRoot(const WCHAR* alias, const std::string& relative, DWORD rights)
    {
        const VSid everyone = EveryoneSid();
        AddConfiguredRoot(m_server.Config(), alias, DrivePath(relative), RootAccess({{everyone.Get(), rights}}));
    }
};
