/*
 * Keeps the pages of a property dialog in a tree control, where a page is both a dialog window and
 * a tree item. Insert adds a page and its children and restores their expanded and selected flags
 * from a map supplied by the dialog; later changes go back to the same map entry. HidePage takes a
 * branch out, and FindPageAmong works out where a page belongs when it returns. A page's window
 * must exist before Insert, which takes the label and the map name from the window text.
 */
#include "PanelKit/VPropertyTreePage.h"

#include "PanelKit/VPropertyTreeDialog.h"

#include <QTreeWidget>

// The map owns the states that SetPageState allocates, so they are deleted before the entries go.
VPropertyPageStateMap::~VPropertyPageStateMap()
{
    Iterator it(*this);
    VUnicodeString name;
    VPropertyPageState* state = nullptr;
    while (it.Next(name, state))
        delete state;
    RemoveAll();
}

void VPropertyTreePageBase::SetExpanded(bool expanded)
{
    m_expanded = expanded;
    SavePageState();
}

void VPropertyTreePageBase::SetSelected(bool selected)
{
    m_selected = selected;
    SavePageState();
}

IPropertyTreeDialog* VPropertyTreePageBase::GetParentDialog()
{
    return InternalGetParentDialog();
}

VPropertyPageStateMap* VPropertyTreePageBase::Map()
{
    IPropertyTreeDialog* dialog = GetParentDialog();
    return dialog != nullptr ? dialog->GetPageStateMap() : nullptr;
}

// Copies the stored flags into the page if its name has an entry; otherwise it seeds a new entry
// from the page's current flags.
void VPropertyTreePageBase::SetPageState()
{
    VPropertyPageStateMap* map = Map();
    if (map == nullptr)
        return;
    const VUnicodeString name = GetStateMapName();
    VPropertyPageState* state = nullptr;
    if (map->Lookup(name, state))
    {
        m_expanded = state->expanded;
        m_selected = state->selected;
    }
    else
        map->Set(name, new VPropertyPageState {m_expanded, m_selected});
}

// Updates an existing entry only. Until SetPageState has made one, a change lives in the page
// alone.
void VPropertyTreePageBase::SavePageState()
{
    VPropertyPageStateMap* map = Map();
    VPropertyPageState* state = nullptr;
    if (map != nullptr && map->Lookup(GetStateMapName(), state))
        *state = VPropertyPageState {m_expanded, m_selected};
}

VPropertyTreePage::VPropertyTreePage(UINT resourceId) : CDialog(resourceId), m_resourceId(resourceId), m_children(0) {}

void VPropertyTreePage::AddPage(VPropertyTreePage* child)
{
    m_children.Add(child);
}

BOOL VPropertyTreePage::OnInitDialog()
{
    CDialog::OnInitDialog();
    // Only the style is removed; the window text stays, and Insert reads it.
    ModifyStyle(WS_CAPTION, 0);
    return TRUE;
}

int VPropertyTreePage::OnSetActive()
{
    UpdateData(FALSE);
    return TRUE;
}

int VPropertyTreePage::OnKillActive()
{
    return UpdateData(TRUE);
}

void VPropertyTreePage::PreModal(CDialog* parent)
{
    Create(m_resourceId, parent);
    ShowWindow(SW_HIDE);
    EnableWindow(FALSE);
}

void VPropertyTreePage::OnChange()
{
    if (IPropertyTreeDialog* dialog = GetParentDialog())
        dialog->SetModified(true);
}

// The first line feed splits the text: Fonts, line feed, Choose a font gives Fonts here and Choose
// a font from CaptionOf. Without a feed both return the whole text.
CStringW VPropertyTreePage::LabelOf(const CStringW& text)
{
    const int feed = text.Find(u'\n');
    return feed < 0 ? text : text.Left(feed);
}

CStringW VPropertyTreePage::CaptionOf(const CStringW& text)
{
    const int feed = text.Find(u'\n');
    return feed < 0 ? text : text.Mid(feed + 1);
}

void VPropertyTreePage::Insert(CTreeCtrl* tree, HTREEITEM parent, HTREEITEM insertAfter, bool createWindows)
{
    const CStringW label = LabelOf(GetWindowText());
    m_treeItem = tree->InsertItem(label, parent, insertAfter);
    tree->SetItemData(m_treeItem, reinterpret_cast<DWORD_PTR>(this));
    m_stateMapName = VUnicodeString(label.GetString());
    // TVI_ROOT is a marker, not an item, so it has no item data to read. Below a real parent the
    // names are chained: Fonts under View becomes View~Fonts, which keeps equal labels in
    // different branches apart.
    if (parent != nullptr && parent != TVI_ROOT)
        if (auto* parentPage = reinterpret_cast<VPropertyTreePage*>(tree->GetItemData(parent)))
        {
            m_stateMapName = parentPage->m_stateMapName;
            m_stateMapName += u'~';
            m_stateMapName += VUnicodeString(label.GetString());
        }
    for (size_t i = 0; i < m_children.GetCount(); ++i)
    {
        VPropertyTreePage* child = m_children[i];
        // The child window is parented to the dialog, not to this page, so InternalGetParentDialog
        // works at any depth.
        if (createWindows)
            child->PreModal(dynamic_cast<CDialog*>(GetParent()));
        child->Insert(tree, m_treeItem, insertAfter, createWindows);
    }
    // The flags are applied after the children are in, because an item without children cannot
    // expand.
    SetPageState();
    if (IsExpanded())
        tree->Expand(m_treeItem, TVE_EXPAND);
    if (IsSelected())
        tree->SelectItem(m_treeItem);
    if (QTreeWidget* widget = tree->Tree())
        widget->viewport()->update();
}

void VPropertyTreePage::HidePage(CTreeCtrl* tree)
{
    if (m_treeItem == nullptr)
        return;
    // The flag read here is used again when the page is shown without a map.
    SetExpandedFlag(tree->GetItemState(m_treeItem, TVIS_EXPANDED) != 0);
    // Each child removes its own item and clears its own handle; deleting just the parent item
    // would leave the children with stale handles.
    for (size_t i = 0; i < m_children.GetCount(); ++i)
        m_children[i]->HidePage(tree);
    if (IsSelected())
        tree->SetItemState(m_treeItem, 0, TVIS_SELECTED);
    tree->DeleteItem(m_treeItem);
    m_treeItem = nullptr;
    SetSelectedFlag(false);
}

bool VPropertyTreePage::FindPage(VPropertyTreePage* page, HTREEITEM& parent, HTREEITEM& insertAfter)
{
    return FindPageAmong(m_children, m_treeItem, page, parent, insertAfter);
}

// Searches depth first and sets the two outputs only on success. With siblings A, B and C and B
// hidden, looking for C gives A's item as insertAfter.
bool VPropertyTreePage::FindPageAmong(const VArray<VPropertyTreePage*>& pages, HTREEITEM pagesParent,
                                      VPropertyTreePage* page, HTREEITEM& parent, HTREEITEM& insertAfter)
{
    // A page goes back among its siblings: after the last of its earlier siblings still in the tree.
    HTREEITEM after = TVI_FIRST;
    for (size_t i = 0; i < pages.GetCount(); ++i)
    {
        VPropertyTreePage* candidate = pages[i];
        if (candidate == page)
        {
            parent = pagesParent;
            insertAfter = after;
            return true;
        }
        if (candidate->FindPage(page, parent, insertAfter))
            return true;
        if (candidate->GetTreeItem() != nullptr)
            after = candidate->GetTreeItem();
    }
    return false;
}

VPropertyTreeDialog* VPropertyTreePage::InternalGetParentDialog()
{
    return dynamic_cast<VPropertyTreeDialog*>(GetParent());
}

VPluginPage::VPluginPage(UINT resourceId, HINSTANCE module) : VPropertyTreePage(resourceId), m_module(module) {}

BOOL VPluginPage::Create(UINT templateId, CWnd* parent)
{
    const VModuleResourceHandle switched(m_module);
    return VPropertyTreePage::Create(templateId, parent);
}

void VPluginPage::PreModal(CDialog* parent)
{
    // The guard spans the whole base call, so the template is looked up while the plug-in's module
    // is selected.
    const VModuleResourceHandle switched(m_module);
    VPropertyTreePage::PreModal(parent);
}

VPluginDialog::VPluginDialog(UINT templateId, HINSTANCE module, CWnd* parent) : VDialog(templateId, module, parent) {}
