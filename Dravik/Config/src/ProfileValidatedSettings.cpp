#include "Config/ProfileValidatedSettings.h"

#include "ConfigSettingsMessages.h"
#include "StoresMessages.h"

#include "Core/VAcl.h"
#include "Core/VFileInfo.h"
#include "Core/VLsaLookup.h"
#include "Core/VUnicodeStringI.h"

const VSecurityRight g_accessControlRights[] = {
    {0x1, u"login"}, {0x2, u"shell"}, {0x4, u"sftp"},  {0x8, u"portforward"}, {0x10, u"remoteforward"},
    {0x20, u"exec"}, {0x40, u"scp"},  {0x80, u"ftps"}, {0x100, u"https"},     {0, nullptr}};

const VSecurityRight g_useRights[] = {{0x1, u"use"}, {0, nullptr}};

bool IsExistingFile(const WCHAR* path)
{
    const VFileInfo info(path);
    return info.Exists() && !info.IsDirectory();
}

bool IsExistingFolder(const WCHAR* path)
{
    const VFileInfo info(path);
    return info.Exists() && info.IsDirectory();
}

VUnicodeString CutAtVariables(const VUnicodeString& path)
{
    const int percent = path.Find(u'%');
    if (percent <= 0)
        return path;
    return path.Left(static_cast<size_t>(percent - 1));
}

void ReportInvalidPath(VReportMessageParams& report, const WCHAR* key, const WCHAR* path)
{
    report.Reset(MSG_CONFIG_BAD_PATH);
    report.AddString(key);
    report.AddString(path);
}

bool ProfileFilename::Validate(VReportMessageParams& report)
{
    if (m_value.IsEmpty() || IsExistingFile(m_value))
        return true;
    ReportInvalidPath(report, GetName(), m_value);
    return false;
}

bool ProfilePathname::Validate(VReportMessageParams& report)
{
    if (m_value.IsEmpty())
        return true;
    const VUnicodeString folder = CutAtVariables(m_value);
    if (IsExistingFolder(folder))
        return true;
    ReportInvalidPath(report, GetName(), folder);
    return false;
}

bool ProfileFilenameArray::Validate(VReportMessageParams& report)
{
    bool valid = true;
    for (size_t i = 0; i < m_value.GetCount(); ++i)
    {
        const VUnicodeString& path = m_value[i];
        if (path.IsEmpty() || IsExistingFile(path))
            continue;
        ReportInvalidPath(report, GetName(), path);
        valid = false;
    }
    return valid;
}

ProfileSecurityDescriptorData::ProfileSecurityDescriptorData(const VSecurityRight* rights)
    : m_rights(rights), m_resolver(nullptr)
{
}

bool ProfileSecurityDescriptorData::ReadKeyValue(VProfileKey* key, const WCHAR* name, VSecurityDescriptor& value)
{
    VSecurityDescriptor read(m_rights, m_resolver);
    if (key == nullptr || !key->GetSecurity(name, read))
        return false;
    value = read;
    return true;
}

bool ProfileSecurityDescriptorData::WriteKeyValue(VProfileKey* key, const WCHAR* name,
                                                  const VSecurityDescriptor& value)
{
    VSecurityDescriptor stored(m_rights, m_resolver);
    stored = value;
    if (key == nullptr || !key->SetSecurity(name, stored))
        return false;
    SetModified(false);
    return true;
}

ProfileSecurityDescriptor::ProfileSecurityDescriptor(const VSecurityRight* rights)
{
    m_rights = rights;
    m_value = VSecurityDescriptor(rights);
    m_saved = VSecurityDescriptor(rights);
}

ProfileSecurityDescriptor::ProfileSecurityDescriptor(const ProfileSecurityDescriptor& other) = default;

ProfileSecurityDescriptor& ProfileSecurityDescriptor::operator=(const ProfileSecurityDescriptor& other)
{
    if (this != &other)
    {
        m_value = other.m_value;
        SetName(other.GetName());
        m_rights = other.m_rights;
        m_resolver = other.m_resolver;
    }
    return *this;
}

void ProfileSecurityDescriptor::SetLookupEntity(ILookupEntity* resolver)
{
    m_resolver = resolver;
    m_value.SetNameResolver(resolver);
}

bool ProfileSecurityDescriptor::LoadOrDefault(VProfileKey* key, const WCHAR* name,
                                              const VSecurityDescriptor& defaultValue)
{
    SetName(name);
    if (!Load(key))
    {
        m_value = defaultValue;
        m_value.SetNameResolver(m_resolver);
        SetModified(true);
        m_saved = m_value;
    }
    return true;
}

bool ProfileSecurityDescriptor::Validate(VReportMessageParams& report)
{
    return CheckAccounts(m_value, m_resolver, report);
}

bool CheckAccounts(const VSecurityDescriptor& descriptor, ILookupEntity* resolver, VReportMessageParams& report)
{
    VAclIterator entries(descriptor.GetDacl());
    BYTE type = 0;
    PSID sid = nullptr;
    ACCESS_MASK mask = 0;
    while (entries.Next(type, sid, mask))
    {
        VLsaSidLookup lsa;
        VUnicodeString name;
        SID_NAME_USE use {};
        if (lsa.LookupSid(sid, name, use))
            continue;
        if (resolver != nullptr)
        {
            VUnicodeStringI resolved;
            if (resolver->LookupSid(sid, &resolved) != ILookupEntity::SidUnknown)
                continue;
            name = resolved;
        }
        report.Reset(MSG_INVALID_SECURITY_TEXT);
        report.AddString(name);
        return false;
    }
    return true;
}
