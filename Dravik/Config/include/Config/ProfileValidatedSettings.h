#pragma once
// Settings that can check their value before the configuration is saved or used: a file that must exist, a folder
// that must exist, a list of files, and a security descriptor whose entries must name known accounts.

#include "Config/VProfile.h"

#include "Core/ILookupEntity.h"
#include "Core/VSecurityDescriptor.h"
#include "IO/VReportMessageParams.h"

class IProfileDataValidator
{
public:
    virtual ~IProfileDataValidator() = default;
    // True when the value is acceptable; otherwise the report holds the reason.
    virtual bool Validate(VReportMessageParams& report) = 0;
};

// The path of a file; empty, or an existing file that is not a folder.
class ProfileFilename : public VProfile2<VUnicodeString, VProfileSz>, public IProfileDataValidator
{
public:
    bool Validate(VReportMessageParams& report) override;
};

// The path of a folder, which may continue with %-variables: the part before the first '%' must be a folder.
class ProfilePathname : public VProfile2<VUnicodeString, VProfileSz>, public IProfileDataValidator
{
public:
    bool Validate(VReportMessageParams& report) override;
};

// Every entry that is not empty must name an existing file; the report names the last that does not.
class ProfileFilenameArray : public VProfile2<VStringArray, VProfileMultiSz>, public IProfileDataValidator
{
public:
    bool Validate(VReportMessageParams& report) override;
};

// True when the path exists and is not a folder.
bool IsExistingFile(const WCHAR* path);
// The folder part of a path that may hold %-variables: cut before the character preceding the first '%' (a path
// that starts with '%' stays whole).
VUnicodeString CutAtVariables(const VUnicodeString& path);
// True when the path exists and is a folder.
bool IsExistingFolder(const WCHAR* path);
// 0xA129008C "Invalid path specified for key '%1': '%2'".
void ReportInvalidPath(VReportMessageParams& report, const WCHAR* key, const WCHAR* path);

// The storage of a descriptor setting: the access-right names of its text form and the account resolver.
class ProfileSecurityDescriptorData : public VProfileData
{
public:
    explicit ProfileSecurityDescriptorData(const VSecurityRight* rights = nullptr);

    const VSecurityRight* GetRights() const
    {
        return m_rights;
    }
    ILookupEntity* GetLookupEntity() const
    {
        return m_resolver;
    }

    // A descriptor stored under the name (binary, or the text lines of the rights table) into value; false, with
    // value unchanged, when absent or unreadable.
    bool ReadKeyValue(VProfileKey* key, const WCHAR* name, VSecurityDescriptor& value);
    // Writes the descriptor as a self-relative binary value; the setting counts as saved whatever the store says.
    bool WriteKeyValue(VProfileKey* key, const WCHAR* name, const VSecurityDescriptor& value);

protected:
    const VSecurityRight* m_rights;
    ILookupEntity* m_resolver;
};

class ProfileSecurityDescriptor : public VProfile2<VSecurityDescriptor, ProfileSecurityDescriptorData>,
                                  public IProfileDataValidator
{
public:
    explicit ProfileSecurityDescriptor(const VSecurityRight* rights = nullptr);
    ProfileSecurityDescriptor(const ProfileSecurityDescriptor& other);
    // The current descriptor, the value name, the rights and the resolver; not the saved copy.
    ProfileSecurityDescriptor& operator=(const ProfileSecurityDescriptor& other);

    // The setting's and its current descriptor's resolver.
    void SetLookupEntity(ILookupEntity* resolver);
    // Load, or else the default as a modified value; always true.
    bool LoadOrDefault(VProfileKey* key, const WCHAR* name, const VSecurityDescriptor& defaultValue);
    bool Validate(VReportMessageParams& report) override;
};

// Every entry of the descriptor's DACL must name an account that LSA or, failing that, the resolver knows; else
// 0xA1040057 with the name text the lookups produced. An absent or empty DACL passes.
bool CheckAccounts(const VSecurityDescriptor& descriptor, ILookupEntity* resolver, VReportMessageParams& report);

// The rights of "Access Control": login, shell, sftp, portforward, remoteforward, exec, scp, ftps, https.
extern const VSecurityRight g_accessControlRights[];
// The single right "use" (0x1) of run-as entries, user subconfigurations and trigger conditions.
extern const VSecurityRight g_useRights[];
