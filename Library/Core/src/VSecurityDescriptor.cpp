/*
 * Holds a Windows security descriptor in absolute form together with private copies of its owner,
 * group and access lists. m_descriptor stores only pointers to those copies, so replacing or
 * freeing one must be followed by a new pointer or a fresh descriptor. Assign is the common way in
 * for copies, raw descriptors and file contents, while MakeSelfRelative is the way out to a flat
 * block. Access checks run against the held descriptor and record failures of the Windows calls in
 * m_lastError.
 */
#include "Core/VSecurityDescriptor.h"

#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Memory.h"
#include "Win32/Synch.h"

#include <cstring>
#include <vector>

namespace
{
BYTE* CopySidBytes(PSID sid)
{
    if (sid == nullptr)
        return nullptr;
    const DWORD length = GetLengthSid(sid);
    BYTE* copy = new BYTE[length];
    std::memcpy(copy, sid, length);
    return copy;
}

PACL CopyAcl(PACL acl)
{
    if (acl == nullptr)
        return nullptr;
    // AclSize covers the whole list, header and unused tail included. The block is allocated as
    // bytes, so it must go back through FreeAcl, not a delete of the ACL type.
    BYTE* copy = new BYTE[acl->AclSize];
    std::memcpy(copy, acl, acl->AclSize);
    return reinterpret_cast<PACL>(copy);
}

void FreeAcl(PACL acl)
{
    delete[] reinterpret_cast<BYTE*>(acl);
}

bool SameSid(PSID a, PSID b)
{
    if (a == nullptr || b == nullptr)
        return a == nullptr && b == nullptr;
    return EqualSid(a, b) != FALSE;
}

bool SameAcl(PACL a, PACL b)
{
    if (a == nullptr || b == nullptr)
        return a == nullptr && b == nullptr;
    ACL_SIZE_INFORMATION ia {};
    ACL_SIZE_INFORMATION ib {};
    if (!GetAclInformation(a, &ia, sizeof ia, AclSizeInformation) ||
        !GetAclInformation(b, &ib, sizeof ib, AclSizeInformation))
        return false;
    // This is a comparison of bytes, not of meaning: the same entries in another order are
    // unequal. Unused space after the entries is left out.
    return ia.AclBytesInUse == ib.AclBytesInUse && std::memcmp(a, b, ia.AclBytesInUse) == 0;
}
}

VSecurityDescriptor::VSecurityDescriptor() : VSecurityDescriptor(nullptr, nullptr)
{
}

VSecurityDescriptor::VSecurityDescriptor(const VSecurityRight* rights) : VSecurityDescriptor(rights, nullptr)
{
}

VSecurityDescriptor::VSecurityDescriptor(const VSecurityRight* rights, ILookupEntity* resolver)
    : m_resolver(resolver), m_owner(nullptr), m_group(nullptr), m_dacl(nullptr), m_sacl(nullptr), m_rights(rights)
{
    InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION);
}

VSecurityDescriptor::VSecurityDescriptor(const VSecurityDescriptor& other)
    : m_resolver(other.m_resolver), m_owner(nullptr), m_group(nullptr), m_dacl(nullptr), m_sacl(nullptr),
      m_rights(other.m_rights)
{
    InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION);
    Assign(const_cast<SECURITY_DESCRIPTOR*>(&other.m_descriptor));
}

VSecurityDescriptor& VSecurityDescriptor::operator=(const VSecurityDescriptor& other)
{
    if (this == &other)
        return *this;
    m_resolver = other.m_resolver;
    m_rights = other.m_rights;
    Assign(const_cast<SECURITY_DESCRIPTOR*>(&other.m_descriptor));
    return *this;
}

VSecurityDescriptor& VSecurityDescriptor::operator=(PSECURITY_DESCRIPTOR source)
{
    Assign(source);
    return *this;
}

VSecurityDescriptor::~VSecurityDescriptor()
{
    FreeParts();
}

void VSecurityDescriptor::FreeParts()
{
    delete[] m_owner;
    delete[] m_group;
    FreeAcl(m_dacl);
    FreeAcl(m_sacl);
    m_owner = m_group = nullptr;
    m_dacl = m_sacl = nullptr;
}

void VSecurityDescriptor::Record(DWORD error)
{
    m_lastError.Reset(error);
}

void VSecurityDescriptor::Assign(PSECURITY_DESCRIPTOR source)
{
    m_lastError.Reset(ERROR_SUCCESS);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!GetSecurityDescriptorControl(source, &control, &revision))
    {
        Record(::GetLastError());
        return;
    }
    // A self-relative source is one flat block with offsets, so Windows must unpack it. It cannot
    // be this object's own descriptor, which is absolute, so the old parts can be freed first.
    if ((control & SE_SELF_RELATIVE) != 0)
    {
        FreeParts();
        DWORD sizes[5] = {};
        // This call is expected to fail with ERROR_INSUFFICIENT_BUFFER: it only fills in the
        // sizes, in the order descriptor, DACL, SACL, owner, group. A size of 0 means that part is
        // absent and its pointer stays null.
        if (MakeAbsoluteSD(source, nullptr, &sizes[0], nullptr, &sizes[1], nullptr, &sizes[2], nullptr, &sizes[3],
                           nullptr, &sizes[4]) ||
            ::GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        {
            InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION);
            Record(::GetLastError());
            return;
        }
        m_dacl = sizes[1] != 0 ? reinterpret_cast<PACL>(new BYTE[sizes[1]]) : nullptr;
        m_sacl = sizes[2] != 0 ? reinterpret_cast<PACL>(new BYTE[sizes[2]]) : nullptr;
        m_owner = sizes[3] != 0 ? new BYTE[sizes[3]] : nullptr;
        m_group = sizes[4] != 0 ? new BYTE[sizes[4]] : nullptr;
        if (!MakeAbsoluteSD(source, &m_descriptor, &sizes[0], m_dacl, &sizes[1], m_sacl, &sizes[2], m_owner, &sizes[3],
                            m_group, &sizes[4]))
        {
            FreeParts();
            InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION);
            Record(::GetLastError());
        }
        return;
    }
    PSID owner = nullptr;
    PSID group = nullptr;
    BOOL ownerDefaulted = FALSE;
    BOOL groupDefaulted = FALSE;
    BOOL daclPresent = FALSE;
    BOOL daclDefaulted = FALSE;
    BOOL saclPresent = FALSE;
    BOOL saclDefaulted = FALSE;
    PACL dacl = nullptr;
    PACL sacl = nullptr;
    if (!GetSecurityDescriptorOwner(source, &owner, &ownerDefaulted) ||
        !GetSecurityDescriptorGroup(source, &group, &groupDefaulted) ||
        !GetSecurityDescriptorDacl(source, &daclPresent, &dacl, &daclDefaulted) ||
        !GetSecurityDescriptorSacl(source, &saclPresent, &sacl, &saclDefaulted))
    {
        Record(::GetLastError());
        return;
    }
    // Copies first: the source may be this descriptor itself.
    BYTE* newOwner = CopySidBytes(owner);
    BYTE* newGroup = CopySidBytes(group);
    // A present but null DACL lets everyone in, while an absent one is a different state. Both
    // give a null pointer here, so daclPresent is kept and passed on below to tell them apart.
    PACL newDacl = daclPresent ? CopyAcl(dacl) : nullptr;
    PACL newSacl = saclPresent ? CopyAcl(sacl) : nullptr;
    FreeParts();
    m_owner = newOwner;
    m_group = newGroup;
    m_dacl = newDacl;
    m_sacl = newSacl;
    InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION);
    if (!SetSecurityDescriptorOwner(&m_descriptor, m_owner, ownerDefaulted) ||
        !SetSecurityDescriptorGroup(&m_descriptor, m_group, groupDefaulted) ||
        !SetSecurityDescriptorDacl(&m_descriptor, daclPresent, m_dacl, daclDefaulted) ||
        !SetSecurityDescriptorSacl(&m_descriptor, saclPresent, m_sacl, saclDefaulted))
        Record(::GetLastError());
}

// The first call measures, the second fills a LocalAlloc block. The caller owns the result and
// releases it with LocalFree; null means failure.
PSECURITY_DESCRIPTOR VSecurityDescriptor::MakeSelfRelative()
{
    DWORD length = 0;
    if (MakeSelfRelativeSD(&m_descriptor, nullptr, &length) || ::GetLastError() != ERROR_INSUFFICIENT_BUFFER)
    {
        Record(::GetLastError());
        return nullptr;
    }
    PSECURITY_DESCRIPTOR block = LocalAlloc(0, length);
    if (block == nullptr)
    {
        Record(::GetLastError());
        return nullptr;
    }
    if (!MakeSelfRelativeSD(&m_descriptor, block, &length))
    {
        Record(::GetLastError());
        LocalFree(block);
        return nullptr;
    }
    return block;
}

void VSecurityDescriptor::SetOwner(PSID owner)
{
    if (owner == m_owner)
        return;
    // The Windows call stores the pointer, not the bytes, so the copy must stay alive as long as
    // m_descriptor refers to it. A null owner clears the field.
    BYTE* copy = CopySidBytes(owner);
    delete[] m_owner;
    m_owner = copy;
    if (!SetSecurityDescriptorOwner(&m_descriptor, m_owner, FALSE))
        Record(::GetLastError());
}

void VSecurityDescriptor::SetGroup(PSID group)
{
    if (group == m_group)
        return;
    BYTE* copy = CopySidBytes(group);
    delete[] m_group;
    m_group = copy;
    if (!SetSecurityDescriptorGroup(&m_descriptor, m_group, FALSE))
        Record(::GetLastError());
}

void VSecurityDescriptor::SetDacl(PACL dacl)
{
    // Null is let through even when m_dacl is null, since that may stand for a present null DACL;
    // the call below then marks the DACL as absent.
    if (dacl == m_dacl && dacl != nullptr)
        return;
    PACL copy = CopyAcl(dacl);
    FreeAcl(m_dacl);
    m_dacl = copy;
    if (!SetSecurityDescriptorDacl(&m_descriptor, m_dacl != nullptr, m_dacl, FALSE))
        Record(::GetLastError());
}

bool VSecurityDescriptor::operator==(const VSecurityDescriptor& other) const
{
    SECURITY_DESCRIPTOR_CONTROL mine = 0;
    SECURITY_DESCRIPTOR_CONTROL theirs = 0;
    DWORD revision = 0;
    auto* self = const_cast<SECURITY_DESCRIPTOR*>(&m_descriptor);
    auto* that = const_cast<SECURITY_DESCRIPTOR*>(&other.m_descriptor);
    if (!GetSecurityDescriptorControl(self, &mine, &revision) || !GetSecurityDescriptorControl(that, &theirs, &revision))
        return false;
    // The control flags are compared first, so afterwards one side's present bits speak for both.
    // Rights and resolver take no part.
    if (mine != theirs || !SameSid(m_owner, other.m_owner) || !SameSid(m_group, other.m_group))
        return false;
    if ((mine & SE_DACL_PRESENT) != 0 && !SameAcl(m_dacl, other.m_dacl))
        return false;
    if ((mine & SE_SACL_PRESENT) != 0 && !SameAcl(m_sacl, other.m_sacl))
        return false;
    return true;
}

bool VSecurityDescriptor::Check(HANDLE token, DWORD desired, DWORD& granted)
{
    // The mapping is all zero, so generic rights are not translated and desired must hold specific
    // or standard rights. A false result has two causes: the check itself failed, which is
    // recorded, or access was denied, which records nothing.
    GENERIC_MAPPING mapping {};
    BYTE privileges[1044];
    DWORD length = sizeof privileges;
    BOOL status = FALSE;
    if (!AccessCheck(&m_descriptor, token, desired, &mapping, reinterpret_cast<PPRIVILEGE_SET>(privileges), &length,
                     &granted, &status))
    {
        Record(::GetLastError());
        return false;
    }
    return status != FALSE;
}

bool VSecurityDescriptor::CheckThreadAccess(DWORD desired, DWORD& granted)
{
    HANDLE token = nullptr;
    // This works only while the thread impersonates, as a thread without a token of its own fails
    // here with ERROR_NO_TOKEN. TRUE opens the token under the process's identity, not the
    // impersonated client's.
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token))
    {
        Record(::GetLastError());
        return false;
    }
    const bool allowed = Check(token, desired, granted);
    CloseHandle(token);
    return allowed;
}

bool VSecurityDescriptor::CheckTokenAccess(HANDLE token, DWORD desired, DWORD& granted)
{
    m_lastError.Reset(ERROR_SUCCESS);
    return Check(token, desired, granted);
}

bool VSecurityDescriptor::LoadFromFile(const WCHAR* path)
{
    // The SACL is left out because reading it needs a special privilege.
    constexpr SECURITY_INFORMATION parts =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    SetLastError(ERROR_SUCCESS);
    // A file's descriptor usually fits the first buffer, so it is read once; a larger one is read again.
    std::vector<BYTE> buffer(1024);
    DWORD needed = 0;
    while (!GetFileSecurityW(path, parts, buffer.data(), static_cast<DWORD>(buffer.size()), &needed))
    {
        // A retry happens only if the needed size exceeds the buffer: 1500 bytes grow it from 1024
        // to 1500. Without that test an unchanged size would loop forever.
        if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed <= buffer.size())
            return false;
        buffer.resize(needed);
    }
    Assign(buffer.data());
    return true;
}
