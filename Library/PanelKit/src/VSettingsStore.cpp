/*
 * Stores toolbar and menu settings through the MFC settings-store interface, but in one profile
 * key shared by all instances. CreateKey gives an instance its name, and Read and Write put that
 * name before each value name. The CreateKey call that makes the shared key also compares the
 * stored bar versions with the release versions, which decides what is worth loading. The
 * application name and release versions must therefore be set before it. Save and Load copy the
 * whole key to and from another profile key, and CleanUp drops it.
 */
#include "PanelKit/VSettingsStore.h"

#include "Core/VArray.h"
#include "Core/VFileInfo.h"
#include "Core/VPath.h"
#include "Core/VProfileStore.h"
#include "Core/VSynchLock.h"
#include "Mfc/CArchive.h"
#include "PanelKit/PanelKit.h"
#include "PanelKit/PathHelpers.h"
#include "PanelKit/WindowHelpers.h"

#include <memory>

const WCHAR* const INI_FILE_POSTFIX = u"MenuToolbarV2";
const WCHAR* const INI_FILE_POSTFIX_DEPRECATED = u"MenuToolbar";
const WCHAR* const XML_FILENAME = u"MenuToolbar";

namespace
{
const WCHAR* const kMenuBarVersion = u"MenuBar-Version";
const WCHAR* const kToolBarVersion = u"ToolBar-Version";
const WCHAR* const kToolBarIsCustom = u"ToolBar-IsCustom";

// Guards the shared key's creation and every value read or written through it.
VCriticalSection& ModuleLock()
{
    static auto* lock = new VCriticalSection;
    return *lock;
}

std::unique_ptr<VProfileStore> OpenStore()
{
    const ProfileStoreFactoryGetter getter = GetPanelKitProfileStoreFactory();
    return std::make_unique<VProfileStore>(getter != nullptr ? getter() : nullptr);
}

bool FileExists(const VUnicodeString& path)
{
    return VFileInfo(static_cast<const WCHAR*>(path)).Exists();
}
}

VUnicodeString VSettingsStore::m_szAppName;
VUnicodeString VSettingsStore::m_szAppConfigPath;
VProfileKey* VSettingsStore::m_pKey = nullptr;
DWORD VSettingsStore::m_dwReleaseMenuBarVersion = 0;
DWORD VSettingsStore::m_dwReleaseToolBarVersion = 0;
DWORD VSettingsStore::m_dwLoadedMenuBarVersion = 0;
DWORD VSettingsStore::m_dwLoadedToolBarVersion = 0;
int VSettingsStore::m_iToolBarsToLoad = 0;
bool VSettingsStore::m_bIsCurrentToolbarCustomized = false;

// A hand-written runtime class record: CreateObject lets MFC make an instance by class, and
// _GetBaseClass links it to CSettingsStore for derivation checks.
CRuntimeClass VSettingsStore::classVSettingsStore = {"VSettingsStore", sizeof(VSettingsStore),
                                                     &VSettingsStore::CreateObject, &VSettingsStore::_GetBaseClass};

CObject* VSettingsStore::CreateObject()
{
    return new VSettingsStore;
}

CRuntimeClass* VSettingsStore::GetRuntimeClass() const
{
    return &classVSettingsStore;
}

CRuntimeClass* VSettingsStore::GetThisClass()
{
    return &classVSettingsStore;
}

CRuntimeClass* VSettingsStore::_GetBaseClass()
{
    return CSettingsStore::GetThisClass();
}

void VSettingsStore::SetAppName(const WCHAR* name)
{
    m_szAppName = name;
}

void VSettingsStore::SetAppConfigPath(const WCHAR* path)
{
    m_szAppConfigPath = path;
}

void VSettingsStore::SetMenuBarVersion(DWORD version)
{
    m_dwReleaseMenuBarVersion = version;
}

void VSettingsStore::SetToolBarVersion(DWORD version)
{
    m_dwReleaseToolBarVersion = version;
}

// The shared key must exist already, made by CreateKey, Load or Save. The loaded version is not
// updated, so the comparison with the release version keeps its result until the key is made anew.
void VSettingsStore::StoreMenuBarVersion()
{
    VSynchLock lock(&ModuleLock());
    m_pKey->SetDword(kMenuBarVersion, m_dwReleaseMenuBarVersion);
}

void VSettingsStore::StoreToolBarVersion()
{
    VSynchLock lock(&ModuleLock());
    m_pKey->SetDword(kToolBarVersion, m_dwReleaseToolBarVersion);
}

bool VSettingsStore::IsToolBarCustomized()
{
    VSynchLock lock(&ModuleLock());
    DWORD custom = 0;
    m_pKey->GetDword(kToolBarIsCustom, custom);
    return custom != 0;
}

void VSettingsStore::SetToolBarCustomized(bool customized)
{
    VSynchLock lock(&ModuleLock());
    m_pKey->SetDword(kToolBarIsCustom, customized ? 1 : 0);
}

bool VSettingsStore::MenuReleaseVersionGreaterThanLoadedVersion()
{
    return m_dwLoadedMenuBarVersion < m_dwReleaseMenuBarVersion;
}

bool VSettingsStore::ToolBarReleaseVersionGreaterThanLoadedVersion()
{
    return m_dwLoadedToolBarVersion < m_dwReleaseToolBarVersion;
}

// Returns the bits set by CreateKey: 2 for a customised toolbar of the release version, 4 for a
// menu bar of the release version, 6 for both.
int VSettingsStore::FindToolBarsToLoad()
{
    return m_iToolBarsToLoad;
}

bool VSettingsStore::HasRecentCustomizeConfig()
{
    return FileExists(VJoinPath(m_szAppConfigPath, GetIniFilename() + u".ini"));
}

bool VSettingsStore::HasDeprecatedCustomizeConfig()
{
    return FileExists(VJoinPath(m_szAppConfigPath, GetDeprecatedIniFilename() + u".ini"));
}

bool VSettingsStore::HasXmlCustomizeConfig()
{
    return FileExists(GetXmlFilePath());
}

// The flag comes from CreateKey, which sets it when a customised toolbar was stored under another
// version.
bool VSettingsStore::HasIncompatibleCustomizeConfig()
{
    return HasRecentCustomizeConfig() && m_bIsCurrentToolbarCustomized;
}

// The application name TLE gives TLEMenuToolbarV2, which serves both as the name of the shared key
// and, with .ini added, as the file looked for in the configuration path.
VUnicodeString VSettingsStore::GetIniFilename()
{
    return m_szAppName + INI_FILE_POSTFIX;
}

VUnicodeString VSettingsStore::GetDeprecatedIniFilename()
{
    return m_szAppName + INI_FILE_POSTFIX_DEPRECATED;
}

VUnicodeString VSettingsStore::GetOtherIniFilename()
{
    // The two sister programs carry each other's customisation over.
    return VUnicodeString(m_szAppName == u"TLMK" ? u"TLE" : u"TLMK") + INI_FILE_POSTFIX;
}

VUnicodeString VSettingsStore::GetXmlFilePath()
{
    return VJoinPath(m_szAppConfigPath, m_szAppName + XML_FILENAME + u".xml");
}

// Callers hold ModuleLock, otherwise two threads could both see a null key and each make one. The
// application name is used at this moment, so changing it later does not move an open key.
void VSettingsStore::EnsureKey()
{
    if (m_pKey != nullptr)
        return;
    std::unique_ptr<VProfileStore> store = OpenStore();
    m_pKey = new VProfileKey(store->GetRootKey(), GetIniFilename());
}

bool VSettingsStore::Save(VProfileKey& parent)
{
    VSynchLock lock(&ModuleLock());
    EnsureKey();
    VProfileKey destination(parent, GetIniFilename());
    return CopyProfileKeyTree(*m_pKey, destination);
}

// Copies from the parent into the shared key, the reverse of Save. The version fields are not read
// again here.
bool VSettingsStore::Load(VProfileKey& parent)
{
    VSynchLock lock(&ModuleLock());
    EnsureKey();
    const VProfileKey source(parent, GetIniFilename());
    return CopyProfileKeyTree(source, *m_pKey);
}

// Only the shared key goes; instances keep their names, so CreateKey still refuses one that was
// named before.
void VSettingsStore::CleanUp()
{
    VSynchLock lock(&ModuleLock());
    delete m_pKey;
    m_pKey = nullptr;
}

// Names the instance after the last part of the path: Software\App\Bars gives Bars, and a value
// Left is then stored as Bars-Left. Paths that end alike share their values. An instance can be
// named only once.
BOOL VSettingsStore::CreateKey(LPCWSTR path)
{
    if (!m_keyName.IsEmpty())
        return FALSE;
    VUnicodeString keyName(path);
    const WCHAR* lastSeparator = nullptr;
    for (const WCHAR* c = path; *c != u'\0'; ++c)
        if (*c == u'\\')
            lastSeparator = c;
    if (lastSeparator != nullptr)
        keyName = lastSeparator + 1;
    m_keyName = keyName;
    VSynchLock lock(&ModuleLock());
    // The versions are evaluated just once per shared key, by the call that makes it; later
    // instances only take their name.
    if (m_pKey != nullptr)
        return TRUE;
    EnsureKey();
    // Made anew after CleanUp, the key's state is read afresh.
    m_dwLoadedMenuBarVersion = 0;
    m_dwLoadedToolBarVersion = 0;
    m_iToolBarsToLoad = 0;
    m_bIsCurrentToolbarCustomized = false;
    m_pKey->GetDword(kMenuBarVersion, m_dwLoadedMenuBarVersion);
    m_pKey->GetDword(kToolBarVersion, m_dwLoadedToolBarVersion);
    DWORD custom = 0;
    m_pKey->GetDword(kToolBarIsCustom, custom);
    // The custom mark counts only if the versions are equal. With release 5 and stored 5 bit 2 is
    // set; with stored 4 the incompatible flag is set instead. Any difference counts, a higher
    // stored version too.
    if (m_dwLoadedToolBarVersion == m_dwReleaseToolBarVersion)
    {
        if (custom != 0)
            m_iToolBarsToLoad |= 2;
    }
    else if (custom != 0)
    {
        // A customisation of an older toolbar no longer fits; the program offers to start afresh.
        m_bIsCurrentToolbarCustomized = true;
        // Clearing the stored mark means that the next time the key is evaluated this
        // customisation is no longer reported.
        m_pKey->SetDword(kToolBarIsCustom, 0);
    }
    if (m_dwLoadedMenuBarVersion == m_dwReleaseMenuBarVersion)
        m_iToolBarsToLoad |= 4;
    return TRUE;
}

BOOL VSettingsStore::Open(LPCWSTR path)
{
    return CreateKey(path);
}

// The key belongs to all instances, so closing one must not release it; CleanUp does that.
void VSettingsStore::Close() {}

BOOL VSettingsStore::DeleteValue(LPCWSTR)
{
    return FALSE;
}

BOOL VSettingsStore::DeleteKey(LPCWSTR, BOOL)
{
    return FALSE;
}

VUnicodeString VSettingsStore::ValueName(LPCWSTR name) const
{
    return m_keyName + u"-" + name;
}

// The cast keeps the bit pattern, so -1 is stored as 0xFFFFFFFF and the matching Read turns it
// back into -1.
BOOL VSettingsStore::Write(LPCWSTR name, int value)
{
    return Write(name, static_cast<DWORD>(value));
}

BOOL VSettingsStore::Write(LPCWSTR name, DWORD value)
{
    VSynchLock lock(&ModuleLock());
    m_pKey->SetDword(ValueName(name), value);
    return TRUE;
}

BOOL VSettingsStore::Write(LPCWSTR name, LPCWSTR value)
{
    VSynchLock lock(&ModuleLock());
    m_pKey->SetString(ValueName(name), value);
    return TRUE;
}

BOOL VSettingsStore::Write(LPCWSTR name, const CRect& rect)
{
    // The cast picks the string overload, so a rectangle is stored as text and parsed again by the
    // matching Read.
    return Write(name, static_cast<const WCHAR*>(VRect(rect).ToString()));
}

BOOL VSettingsStore::Write(LPCWSTR name, const BYTE* data, UINT bytes)
{
    VSynchLock lock(&ModuleLock());
    m_pKey->SetBinary(ValueName(name), data, bytes);
    return TRUE;
}

BOOL VSettingsStore::Write(LPCWSTR name, CObject& object)
{
    CMemFile file;
    CArchive archive(&file, CArchive::store);
    object.Serialize(archive);
    return Write(name, file.GetData().data(), static_cast<UINT>(file.GetLength()));
}

// The pointer must not be null, as it is dereferenced at once.
BOOL VSettingsStore::Write(LPCWSTR name, CObject* object)
{
    return Write(name, *object);
}

BOOL VSettingsStore::Read(LPCWSTR name, int& value)
{
    DWORD read = 0;
    if (!Read(name, read))
        return FALSE;
    value = static_cast<int>(read);
    return TRUE;
}

BOOL VSettingsStore::Read(LPCWSTR name, DWORD& value)
{
    VSynchLock lock(&ModuleLock());
    return m_pKey->GetDword(ValueName(name), value) ? TRUE : FALSE;
}

BOOL VSettingsStore::Read(LPCWSTR name, CStringW& value)
{
    VSynchLock lock(&ModuleLock());
    VUnicodeString text;
    if (!m_pKey->GetString(ValueName(name), text))
        return FALSE;
    value = CStringW(static_cast<const WCHAR*>(text));
    return TRUE;
}

BOOL VSettingsStore::Read(LPCWSTR name, CRect& rect)
{
    CStringW text;
    if (!Read(name, text) || text.IsEmpty())
        return FALSE;
    try
    {
        rect = VRect(text.GetString()).ToCRect();
    }
    catch (const VArray<VUnicodeString>::OutOfRange&)
    {
        // Fewer than four numbers: a damaged value, which leaves the rectangle as it was.
        return FALSE;
    }
    return TRUE;
}

// On success the caller owns the block and must free it with delete[]. A missing or zero-length
// value returns FALSE and leaves both outputs untouched.
BOOL VSettingsStore::Read(LPCWSTR name, BYTE** data, UINT* bytes)
{
    VSynchLock lock(&ModuleLock());
    const VUnicodeString valueName = ValueName(name);
    size_t size = 0;
    // The first call asks for the size only and the second fills the block; one lock covers both,
    // so no other thread can change the value through this class in between.
    if (!m_pKey->GetBinary(valueName, nullptr, size) || size == 0)
        return FALSE;
    auto* block = new BYTE[size];
    if (!m_pKey->GetBinary(valueName, block, size))
    {
        delete[] block;
        return FALSE;
    }
    *data = block;
    *bytes = static_cast<UINT>(size);
    return TRUE;
}

BOOL VSettingsStore::Read(LPCWSTR name, CObject& object)
{
    BYTE* data = nullptr;
    UINT size = 0;
    if (!Read(name, &data, &size))
        return FALSE;
    // Declared before the file and the archive, so the bytes are freed only after both are gone,
    // also when Serialize throws.
    const std::unique_ptr<BYTE[]> owned(data);
    CMemFile file(data, size);
    CArchive archive(&file, CArchive::load);
    try
    {
        object.Serialize(archive);
    }
    catch (const CArchiveException&)
    {
        // A damaged or foreign value: the bar keeps its own state.
        return FALSE;
    }
    return TRUE;
}

// Reads into the object the pointer already refers to; a null pointer gives FALSE and no object is
// created.
BOOL VSettingsStore::Read(LPCWSTR name, CObject*& object)
{
    return object != nullptr && Read(name, *object);
}
