#pragma once
// Persistence of the customisable bars in the system's configuration store, and the pieces that carry a user's
// menu and toolbar customisation over from earlier files.
//
// VSettingsStore keeps every value the bars write, under whatever key path, in one configuration key named after
// the application ("<name>MenuToolbarV2"), each value named "<last part of the key path>-<value name>"; with it
// the release versions of the menu bar and the toolbar, so a program can tell whether a stored customisation
// still fits its current menus. The key and the versions are shared by all store objects of the process.

#include "Core/VUnicodeString.h"
#include "Mfc/CSettingsStore.h"

class VProfileKey;

extern const WCHAR* const INI_FILE_POSTFIX;
extern const WCHAR* const INI_FILE_POSTFIX_DEPRECATED;
extern const WCHAR* const XML_FILENAME;

class VSettingsStore : public CSettingsStore
{
public:
    VSettingsStore() = default;

    static CObject* CreateObject();
    CRuntimeClass* GetRuntimeClass() const override;
    static CRuntimeClass* GetThisClass();
    static CRuntimeClass* _GetBaseClass();
    static CRuntimeClass classVSettingsStore;

    static void SetAppName(const WCHAR* name);
    static void SetAppConfigPath(const WCHAR* path);
    static void SetMenuBarVersion(DWORD version);
    static void SetToolBarVersion(DWORD version);
    static void StoreMenuBarVersion();
    static void StoreToolBarVersion();
    static bool IsToolBarCustomized();
    static void SetToolBarCustomized(bool customized);
    static bool MenuReleaseVersionGreaterThanLoadedVersion();
    static bool ToolBarReleaseVersionGreaterThanLoadedVersion();
    // Bit 2: the stored toolbar is current and may be loaded; bit 4: the stored menu bar is.
    static int FindToolBarsToLoad();
    static bool HasRecentCustomizeConfig();
    static bool HasDeprecatedCustomizeConfig();
    static bool HasXmlCustomizeConfig();
    static bool HasIncompatibleCustomizeConfig();
    static VUnicodeString GetIniFilename();
    static VUnicodeString GetDeprecatedIniFilename();
    static VUnicodeString GetOtherIniFilename();
    static VUnicodeString GetXmlFilePath();
    // Copies the whole key into parent's subkey of the key's name, or back from there.
    static bool Save(VProfileKey& parent);
    static bool Load(VProfileKey& parent);
    static void CleanUp();
    static bool IsCurrentToolbarCustomized() { return m_bIsCurrentToolbarCustomized; }

    // The key name is the path's last part; FALSE when this object already has one.
    BOOL CreateKey(LPCWSTR path) override;
    BOOL Open(LPCWSTR path) override;
    void Close() override;
    BOOL DeleteValue(LPCWSTR name) override;
    BOOL DeleteKey(LPCWSTR path, BOOL admin = FALSE) override;

    // Each answers TRUE whatever the store does.
    BOOL Write(LPCWSTR name, int value) override;
    BOOL Write(LPCWSTR name, DWORD value) override;
    BOOL Write(LPCWSTR name, LPCWSTR value) override;
    BOOL Write(LPCWSTR name, const CRect& rect) override;
    BOOL Write(LPCWSTR name, const BYTE* data, UINT bytes) override;
    BOOL Write(LPCWSTR name, CObject& object) override;
    BOOL Write(LPCWSTR name, CObject* object) override;

    BOOL Read(LPCWSTR name, int& value) override;
    BOOL Read(LPCWSTR name, DWORD& value) override;
    BOOL Read(LPCWSTR name, CStringW& value) override;
    BOOL Read(LPCWSTR name, CRect& rect) override;
    BOOL Read(LPCWSTR name, BYTE** data, UINT* bytes) override;
    BOOL Read(LPCWSTR name, CObject& object) override;
    BOOL Read(LPCWSTR name, CObject*& object) override;

private:
    VUnicodeString ValueName(LPCWSTR name) const;
    // Makes the shared key when it is missing; the caller holds the lock.
    static void EnsureKey();

    VUnicodeString m_keyName;

    static VUnicodeString m_szAppName;
    static VUnicodeString m_szAppConfigPath;
    static VProfileKey* m_pKey;
    static DWORD m_dwReleaseMenuBarVersion;
    static DWORD m_dwReleaseToolBarVersion;
    static DWORD m_dwLoadedMenuBarVersion;
    static DWORD m_dwLoadedToolBarVersion;
    static int m_iToolBarsToLoad;
    static bool m_bIsCurrentToolbarCustomized;
};
