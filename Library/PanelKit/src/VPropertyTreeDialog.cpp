/*
 * Runs a settings dialog in which a tree selects the page shown beside it. A change of selection
 * first asks the current and the next page for consent, then swaps the visible page and records it
 * in m_currentPage. Keyboard moves and the hiding of pages also go through the tree's selection,
 * so they take the same path. Each tree item carries its page pointer as item data.
 */
#include "PanelKit/VPropertyTreeDialog.h"

#include "Mfc/Ddx.h"
#include "PanelKit/PanelKit.h"

#include <QApplication>
#include <QGridLayout>
#include <QPointer>
#include <QTimer>

namespace
{
const UINT kLayoutTemplates[] = {5011, 5017, 5018};

// A layout outside 0 to 2 falls back to the first template: 1 gives 5017, while 3 or -1 gives
// 5011.
UINT TemplateOfLayout(int layout)
{
    return layout >= 0 && layout < 3 ? kLayoutTemplates[layout] : kLayoutTemplates[0];
}

VPropertyTreePage* PageOf(const TVITEMW& item)
{
    return reinterpret_cast<VPropertyTreePage*>(item.lParam);
}

// Removes one entry at most and returns at once, since the later indexes have shifted.
void RemoveFirst(VArray<VPropertyTreePage*>& pages, VPropertyTreePage* page)
{
    for (size_t i = 0; i < pages.GetCount(); ++i)
        if (pages[i] == page)
        {
            pages.RemoveAt(i);
            return;
        }
}

// Searches the page and all its descendants depth first; a page counts as being below itself.
bool IsBelow(VPropertyTreePage* page, VPropertyTreePage* sought)
{
    if (page == sought)
        return true;
    const VArray<VPropertyTreePage*>& children = page->GetChildren();
    for (size_t i = 0; i < children.GetCount(); ++i)
        if (IsBelow(children[i], sought))
            return true;
    return false;
}
}

VPropertyTreeDialog::VPropertyTreeDialog(const WCHAR* title, int layout, VPropertyPageStateMap* stateMap, CWnd* parent)
    : VDialog(TemplateOfLayout(layout), GetPanelKitDll(), parent), m_title(title), m_stateMap(stateMap), m_pages(0)
{
}

// Only the pointer is stored, and RemovePage only takes it out of the list; neither creates or
// deletes the page.
void VPropertyTreeDialog::AddPage(VPropertyTreePage* page)
{
    m_pages.Add(page);
}

void VPropertyTreeDialog::RemovePage(VPropertyTreePage* page)
{
    RemoveFirst(m_pages, page);
}

void VPropertyTreeDialog::DoDataExchange(CDataExchange* exchange)
{
    DDX_Control(exchange, IDC_PROPERTY_TREE, m_tree);
}

BOOL VPropertyTreeDialog::OnInitDialog()
{
    CDialog::OnInitDialog();
    SetWindowText(m_title);
    for (size_t i = 0; i < m_pages.GetCount(); ++i)
    {
        m_pages[i]->PreModal(this);
        m_pages[i]->Insert(&m_tree, TVI_ROOT, TVI_LAST, true);
    }
    // Inserting the pages may already have selected one. The first item is chosen if that did not
    // happen, or if this is a new session.
    if (m_tree.GetSelectedItem() == nullptr || m_newSession)
        m_tree.SelectItem(m_tree.GetRootItem());
    m_tree.SetFocus();
    // FALSE tells the framework that the focus has been set here and must not be moved to the
    // default control.
    return FALSE;
}

BOOL VPropertyTreeDialog::OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result)
{
    if (wParam != IDC_PROPERTY_TREE)
        return CWnd::OnNotify(wParam, lParam, result);
    const auto& notification = *reinterpret_cast<const NMTREEVIEWW*>(lParam);
    *result = 0;
    switch (notification.hdr.code)
    {
    case TVN_SELCHANGING: *result = OnTreeSelectionChanging(notification); break;
    case TVN_SELCHANGED: OnTreeSelectionChanged(notification); break;
    case TVN_ITEMEXPANDING: OnItemExpandingTree(notification); break;
    default: return CWnd::OnNotify(wParam, lParam, result);
    }
    return TRUE;
}

// Returns 0 to allow the change and 1 to refuse it. The next page is asked even if the current one
// has refused, and a missing page counts as consent.
LRESULT VPropertyTreeDialog::OnTreeSelectionChanging(const NMTREEVIEWW& notification)
{
    VPropertyTreePage* next = PageOf(notification.itemNew);
    int leave = TRUE;
    if (!m_suppressKillActive && m_currentPage != nullptr)
        leave = m_currentPage->OnKillActive();
    const int enter = next != nullptr ? next->OnSetActive() : TRUE;
    if (leave && enter)
        return 0;
    // The focus goes back where it was once the refused change is over.
    QPointer<QWidget> focus = QApplication::focusWidget();
    if (!focus && GetWidget() != nullptr)
        focus = GetWidget()->focusWidget();
    // Runs once control is back in the event loop. The guarded pointer turns null if the widget is
    // destroyed before then, and the timer is dropped along with the dialog's widget.
    QTimer::singleShot(0, GetWidget(), [focus] {
        if (focus)
            focus->setFocus(Qt::OtherFocusReason);
    });
    return 1;
}

void VPropertyTreeDialog::OnTreeSelectionChanged(const NMTREEVIEWW& notification)
{
    VPropertyTreePage* next = PageOf(notification.itemNew);
    // An item without a page leaves the current page showing.
    if (next == nullptr)
        return;
    if (m_currentPage != nullptr)
        m_currentPage->ShowWindow(SW_HIDE);
    if (CWnd* caption = GetDlgItem(IDC_PROPERTY_CAPTION))
        caption->SetWindowText(CStringW(u"  ") + VPropertyTreePage::CaptionOf(next->GetWindowText()));
    // The page area's layout is the page origin: the page keeps its place there once it has been shown.
    if (QWidget* frame = FindDlgItem(GetWidget(), IDC_PROPERTY_PAGE_FRAME))
        if (next->GetWidget()->parentWidget() != frame)
            static_cast<QGridLayout*>(frame->layout())->addWidget(next->GetWidget(), 0, 0);
    next->EnableWindow(TRUE);
    next->ShowWindow(SW_SHOW);
    // The old mark is cleared before the new one is set, so choosing the same page again still
    // leaves it marked.
    if (m_currentPage != nullptr)
        m_currentPage->SetSelected(false);
    next->SetSelected(true);
    m_currentPage = next;
    // Called last, when the page is visible and already recorded as the current one.
    next->OnShow();
}

void VPropertyTreeDialog::OnItemExpandingTree(const NMTREEVIEWW& notification)
{
    if (VPropertyTreePage* page = PageOf(notification.itemNew))
        page->SetExpanded(notification.action == TVE_EXPAND);
}

// Puts a page into the tree while the dialog is open; a page that already has an item is left
// alone.
void VPropertyTreeDialog::ShowPage(VPropertyTreePage* page)
{
    if (page->GetTreeItem() != nullptr)
        return;
    // These defaults place the page first at the top level if FindPage does not change them.
    HTREEITEM parent = TVI_ROOT;
    HTREEITEM insertAfter = TVI_FIRST;
    FindPage(page, parent, insertAfter);
    if (m_clearSelected || m_newSession)
        page->SetSelected(false);
    page->Insert(&m_tree, parent, insertAfter, false);
    // A tree item without children cannot be expanded, so a parent marked as expanded is opened
    // again once it has this child.
    if (parent != nullptr && parent != TVI_ROOT)
        if (auto* parentPage = reinterpret_cast<VPropertyTreePage*>(m_tree.GetItemData(parent)))
            if (parentPage->IsExpanded())
                m_tree.Expand(parent, TVE_EXPAND);
}

bool VPropertyTreeDialog::FindPage(VPropertyTreePage* page, HTREEITEM& parent, HTREEITEM& insertAfter)
{
    return VPropertyTreePage::FindPageAmong(m_pages, TVI_ROOT, page, parent, insertAfter);
}

void VPropertyTreeDialog::HidePage(VPropertyTreePage* page)
{
    // If the page shown is the hidden one or lies below it, the selection moves to the root item
    // before the items go. The flag skips OnKillActive, so the page being hidden cannot refuse.
    if (m_currentPage != nullptr && IsBelow(page, m_currentPage))
    {
        m_suppressKillActive = true;
        m_tree.SelectItem(m_tree.GetRootItem());
        m_suppressKillActive = false;
    }
    page->HidePage(&m_tree);
}

bool VPropertyTreeDialog::HasCurrentPage(VPropertyTreePage* page)
{
    return m_currentPage != nullptr && IsBelow(page, m_currentPage);
}

// Gives 1 only if there is a current page and it agrees to be left; no page at all gives 0.
int VPropertyTreeDialog::OnCurrentPageKillActive()
{
    if (m_currentPage == nullptr)
        return 0;
    return m_currentPage->OnKillActive() != 0 ? 1 : 0;
}

CWnd* VPropertyTreeDialog::GetApplyButton()
{
    return GetDlgItem(IDC_PROPERTY_APPLY);
}

void VPropertyTreeDialog::DisableOkButton()
{
    if (CWnd* ok = GetDlgItem(IDOK))
        ok->EnableWindow(FALSE);
}

// Ctrl+Tab and Ctrl+Page Down go to the next page, Ctrl+Shift+Tab and Ctrl+Page Up to the previous
// one. Shift makes a difference only with Tab.
BOOL VPropertyTreeDialog::PreTranslateMessage(MSG* message)
{
    if (CWnd::PreTranslateMessage(message))
        return TRUE;
    if (message->message != WM_KEYDOWN || (GetKeyState(VK_CONTROL) & 0x8000) == 0)
        return FALSE;
    const bool shift = (GetKeyState(VK_SHIFT) & 0x8000) != 0;
    if ((message->wParam == VK_TAB && !shift) || message->wParam == VK_NEXT)
        SelectNeighbour(true);
    else if ((message->wParam == VK_TAB && shift) || message->wParam == VK_PRIOR)
        SelectNeighbour(false);
    else
        return FALSE;
    return TRUE;
}

// Moves through the visible items and wraps at both ends. With A, B and C visible, forward from C
// finds no next item and takes the root, A; back from A walks down the list and stops at C.
void VPropertyTreeDialog::SelectNeighbour(bool forward)
{
    if (m_currentPage == nullptr || m_currentPage->GetTreeItem() == nullptr)
        return;
    const HTREEITEM item = m_currentPage->GetTreeItem();
    HTREEITEM target = forward ? m_tree.GetNextVisibleItem(item) : m_tree.GetPrevVisibleItem(item);
    if (target == nullptr && forward)
        target = m_tree.GetRootItem();
    else if (target == nullptr)
        for (HTREEITEM next = item; next != nullptr; next = m_tree.GetNextVisibleItem(next))
            target = next;
    m_tree.SelectItem(target);
}

void VPropertyTreeDialog::OnOK()
{
    if (m_currentPage == nullptr)
        return;
    // The dialog stays open if the current page refuses to be left, for example over its input.
    if (m_currentPage->OnKillActive())
        EndDialog(IDOK);
}

BOOL VPropertyTreeDialog::OnCommand(WPARAM wParam, LPARAM lParam)
{
    // Only a click on the Apply button is handled here; other commands go on to the base class.
    if (LOWORD(wParam) == IDC_PROPERTY_APPLY && HIWORD(wParam) == BN_CLICKED)
    {
        OnApply();
        return TRUE;
    }
    return VDialog::OnCommand(wParam, lParam);
}
