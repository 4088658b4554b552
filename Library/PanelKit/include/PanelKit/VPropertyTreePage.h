#pragma once
// The pages of the property-tree dialog: child dialogs from their own templates that form a tree, with the
// in-memory map that keeps which pages were expanded and selected from one opening of a dialog to the next.

#include "Core/VArray.h"
#include "Core/VMap.h"
#include "Core/VUnicodeString.h"
#include "Mfc/CTreeCtrl.h"
#include "PanelKit/VDialog.h"

class IPropertyTreeDialog;
class VPropertyTreeDialog;

struct VPropertyPageState
{
    bool expanded;
    bool selected;
};

// Keyed by a page's state-map name, with case; owns its states.
class VPropertyPageStateMap : public VMap<VUnicodeString, VPropertyPageState*>
{
public:
    explicit VPropertyPageStateMap(size_t tableSize = 25) : VMap(tableSize) {}
    VPropertyPageStateMap(const VPropertyPageStateMap&) = delete;
    VPropertyPageStateMap& operator=(const VPropertyPageStateMap&) = delete;
    ~VPropertyPageStateMap();
};

class VPropertyTreePageBase
{
public:
    virtual ~VPropertyTreePageBase() = default;

    virtual VPropertyTreeDialog* InternalGetParentDialog() = 0;
    virtual VUnicodeString GetStateMapName() = 0;

    bool IsExpanded() const { return m_expanded; }
    bool IsSelected() const { return m_selected; }
    void SetExpanded(bool expanded);
    void SetSelected(bool selected);
    IPropertyTreeDialog* GetParentDialog();
    // Takes the page's state from the dialog's map, or enters the page's state there when it has none.
    void SetPageState();
    // Copies the page's state into its existing entry of the map.
    void SavePageState();

protected:
    // The flags alone, without the map.
    void SetExpandedFlag(bool expanded) { m_expanded = expanded; }
    void SetSelectedFlag(bool selected) { m_selected = selected; }

private:
    VPropertyPageStateMap* Map();

    bool m_expanded = true;
    bool m_selected = false;
};

class VPropertyTreePage : public CDialog, public VPropertyTreePageBase
{
public:
    explicit VPropertyTreePage(UINT resourceId);

    void AddPage(VPropertyTreePage* child);
    UINT GetResourceID() const { return m_resourceId; }
    HTREEITEM GetTreeItem() const { return m_treeItem; }
    const VArray<VPropertyTreePage*>& GetChildren() const { return m_children; }

    BOOL OnInitDialog() override;
    void OnOK() override {}
    void OnCancel() override {}
    // Loads the controls; the dialog asks it when the page is about to be entered.
    virtual int OnSetActive();
    // Saves and checks the controls; FALSE keeps the user on the page.
    virtual int OnKillActive();
    virtual void OnShow() {}
    // Creates the page window, hidden and disabled, as a child of the dialog.
    virtual void PreModal(CDialog* parent);
    virtual void Refresh() {}
    // Tells the dialog that a setting changed.
    void OnChange();

    // Puts the page and its children into the tree; with createWindows their windows are made first.
    void Insert(CTreeCtrl* tree, HTREEITEM parent, HTREEITEM insertAfter, bool createWindows);
    void HidePage(CTreeCtrl* tree);
    bool FindPage(VPropertyTreePage* page, HTREEITEM& parent, HTREEITEM& insertAfter);
    // The search over a list of sibling pages under the tree item `pagesParent` (the dialog's: TVI_ROOT).
    static bool FindPageAmong(const VArray<VPropertyTreePage*>& pages, HTREEITEM pagesParent, VPropertyTreePage* page,
                              HTREEITEM& parent, HTREEITEM& insertAfter);

    VPropertyTreeDialog* InternalGetParentDialog() override;
    VUnicodeString GetStateMapName() override { return m_stateMapName; }

    // The tree label and the caption-bar text of the page: its window text before and after the first line feed
    // (the whole text for both when it has none).
    static CStringW LabelOf(const CStringW& text);
    static CStringW CaptionOf(const CStringW& text);

private:
    UINT m_resourceId;
    HTREEITEM m_treeItem = nullptr;
    VArray<VPropertyTreePage*> m_children;
    VUnicodeString m_stateMapName;
};

// A page whose template is in another module (a plug-in's): its window is made with that module as the
// framework's resource module, which is restored afterwards.
class VPluginPage : public VPropertyTreePage
{
public:
    VPluginPage(UINT resourceId, HINSTANCE module);

    BOOL Create(UINT templateId, CWnd* parent = nullptr) override;
    void PreModal(CDialog* parent) override;

private:
    HINSTANCE m_module;
};

class IUpdateData
{
public:
    virtual ~IUpdateData() = default;
    virtual bool SavePageData() = 0;
};

class IHostnameChanged;

// A plug-in's editor made modeless inside the host's dialog.
class VPluginDialog : public VDialog, public IUpdateData
{
public:
    VPluginDialog(UINT templateId, HINSTANCE module, CWnd* parent);

    virtual int OnSetActive() { return TRUE; }
    virtual int OnKillActive() { return TRUE; }
    void SetHostnameChangedSink(IHostnameChanged* sink) { m_hostnameChanged = sink; }
    bool SavePageData() override { return UpdateData(TRUE) != FALSE; }

protected:
    IHostnameChanged* m_hostnameChanged = nullptr;
};
