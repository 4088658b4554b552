#pragma once
// The control panel's frame: a tree of categories on the left, the selected category's page on the right under
// a caption bar. The dialog asks the page being left and the page being entered whether the change may happen,
// and ends with OK only when the current page accepts its data.

#include "PanelKit/VPropertyTreePage.h"

#define IDC_PROPERTY_TREE 5012
#define IDC_PROPERTY_PAGE_FRAME 5013
#define IDC_PROPERTY_CAPTION 5014
#define IDC_PROPERTY_APPLY 5015
#define IDC_PROPERTY_HELP 57670

class IPropertyTreeDialog
{
public:
    virtual ~IPropertyTreeDialog() = default;
    virtual void AddPage(VPropertyTreePage* page) = 0;
    virtual void RemovePage(VPropertyTreePage* page) = 0;
    virtual void ShowPage(VPropertyTreePage* page) = 0;
    virtual void HidePage(VPropertyTreePage* page) = 0;
    virtual void SetModified(bool modified) = 0;
    virtual void SetClearSelected(bool clear) = 0;
    virtual VPropertyPageStateMap* GetPageStateMap() = 0;
};

class VPropertyTreeDialog : public VDialog, public IPropertyTreeDialog
{
public:
    // layout 0: OK and Cancel; 1: also Apply and Help; 2: OK, Cancel and Help.
    VPropertyTreeDialog(const WCHAR* title, int layout, VPropertyPageStateMap* stateMap, CWnd* parent = nullptr);

    void AddPage(VPropertyTreePage* page) override;
    void RemovePage(VPropertyTreePage* page) override;
    void ShowPage(VPropertyTreePage* page) override;
    void HidePage(VPropertyTreePage* page) override;
    void SetModified(bool) override {}
    void SetClearSelected(bool clear) override { m_clearSelected = clear; }
    void SetNewSession(bool newSession) { m_newSession = newSession; }
    VPropertyPageStateMap* GetPageStateMap() override { return m_stateMap; }

    bool FindPage(VPropertyTreePage* page, HTREEITEM& parent, HTREEITEM& insertAfter);
    bool HasCurrentPage(VPropertyTreePage* page);
    int OnCurrentPageKillActive();
    CWnd* GetApplyButton();
    void DisableOkButton();
    void SetCaption(const WCHAR* caption) { m_title = caption; }
    VPropertyTreePage* GetCurrentPage() const { return m_currentPage; }
    CTreeCtrl& GetTree() { return m_tree; }

    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL PreTranslateMessage(MSG* message) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    // The Apply button; empty here.
    virtual void OnApply() {}

private:
    LRESULT OnTreeSelectionChanging(const NMTREEVIEWW& notification);
    void OnTreeSelectionChanged(const NMTREEVIEWW& notification);
    void OnItemExpandingTree(const NMTREEVIEWW& notification);
    void SelectNeighbour(bool forward);

    CTreeCtrl m_tree;
    CStringW m_title;
    bool m_newSession = false;
    bool m_clearSelected = false;
    bool m_suppressKillActive = false;
    VPropertyTreePage* m_currentPage = nullptr;
    VPropertyPageStateMap* m_stateMap;
    VArray<VPropertyTreePage*> m_pages;
};
