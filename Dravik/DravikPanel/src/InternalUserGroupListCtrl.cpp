/*
 * Keeps a list of database entities by storing each entity's pointer as its row's item data.
 * Texts, and the effect of a deletion on the database, come from the owner through its callbacks.
 * Sorting moves rows, so indexes are looked up again afterwards through the selection.
 */
#include "InternalUserGroupListCtrl.h"

#include "Config/UserDatabaseFile.h"
#include "Core/VFileInfo.h"

bool IsUserDatabaseFileAvailable(IUserDatabase* database)
{
    BY_HANDLE_FILE_INFORMATION information {};
    // The order matters: a null database ends the test before it is used, and the information is
    // asked for only if the file exists. A result of 0 counts as success.
    return database != nullptr && database->FileExists() &&
           VQueryFileInformation(database->GetFilename(), information) == 0;
}

InternalUserGroupListCtrl::InternalUserGroupListCtrl(IUserGroupListCtrlHelper* owner, bool showIcons)
    : VListCtrl(this), m_owner(owner), m_showIcons(showIcons)
{
    SetSortCompare(&InternalUserGroupListCtrl::CompareEntityNames);
    // The owner is stored as an IUserGroupListCtrlHelper pointer, and CompareEntityNames must cast
    // it back to exactly that type: in a dialog with two bases this part may lie at another
    // address than the dialog.
    SetSortParam(reinterpret_cast<LPARAM>(owner));
    SetSortColumn(0);
}

void InternalUserGroupListCtrl::InitColumns(const RelativeColumn* columns, int count)
{
    InsertRelativeColumns(columns, count, true);
}

void InternalUserGroupListCtrl::GetItemColumns(void* object, VArray<VUnicodeString>& texts)
{
    m_owner->GetItemColumns(static_cast<UserDatabaseEntity*>(object), texts);
}

int InternalUserGroupListCtrl::AddEntity(UserDatabaseEntity* entity)
{
    if (entity == nullptr)
        return -1;
    const int existing = FindEntity(entity);
    if (existing >= 0)
    {
        SelectItem(existing);
        return EnsureSelectionVisible();
    }
    // The index from AddItem may be out of date after sorting, so the returned index is that of
    // the selected row once sorted.
    SelectItem(AddItem(entity));
    return m_updateDepth == 0 ? EnsureSelectionVisible() : -1;
}

void InternalUserGroupListCtrl::BeginUpdate()
{
    ++m_updateDepth;
}

void InternalUserGroupListCtrl::EndUpdate()
{
    // Updates can be nested: going from 2 to 1 does nothing, going from 1 to 0 sorts.
    if (--m_updateDepth < 1)
        EnsureSelectionVisible();
}

int InternalUserGroupListCtrl::EnsureSelectionVisible()
{
    Sort();
    const int selected = GetNextItem(-1, LVNI_SELECTED);
    if (selected >= 0)
        EnsureVisible(selected, FALSE);
    return selected;
}

void InternalUserGroupListCtrl::RemoveAllItems()
{
    DeleteAllItems();
}

bool InternalUserGroupListCtrl::DeleteSelectedItems(UserDatabaseEntity* keep)
{
    int row = GetNextItem(-1, LVNI_SELECTED);
    if (row < 0)
        return false;
    const int firstSelected = row;
    while (row >= 0)
    {
        auto* entity = reinterpret_cast<UserDatabaseEntity*>(GetItemData(row));
        if (entity != keep)
        {
            m_owner->RemoveEntity(entity);
            DeleteItem(row);
            // The rows below have moved up, so the search steps back one. With B and C selected in
            // A, B, C, D, row 1 is deleted, the search resumes after row 0 and finds C at 1. D
            // then stands at row 1 and is selected. A kept row is not stepped back over, so the
            // loop moves past it.
            --row;
        }
        row = GetNextItem(row, LVNI_SELECTED);
    }
    const int count = GetItemCount();
    if (count > 0)
    {
        SetFocus();
        SelectItem(firstSelected < count ? firstSelected : count - 1);
    }
    return true;
}

UserDatabaseEntity* InternalUserGroupListCtrl::GetNextEntity(int& position, UINT flags)
{
    // -1 means both the start and the end, so a call made after the end begins again at the top.
    position = GetNextItem(position, flags);
    return position >= 0 ? reinterpret_cast<UserDatabaseEntity*>(GetItemData(position)) : nullptr;
}

UserDatabaseEntity* InternalUserGroupListCtrl::GetNextSelectedEntity(int& position)
{
    return GetNextEntity(position, LVNI_SELECTED);
}

int InternalUserGroupListCtrl::FindEntity(UserDatabaseEntity* entity)
{
    // The match is by pointer and not by name.
    LVFINDINFOW find {LVFI_PARAM, nullptr, reinterpret_cast<LPARAM>(entity)};
    return FindItem(&find, -1);
}

bool InternalUserGroupListCtrl::IsDeleteKey(const MSG* message) const
{
    return message->message == WM_KEYDOWN && message->wParam == VK_DELETE && message->hwnd == GetSafeHwnd();
}

BOOL InternalUserGroupListCtrl::PreTranslateMessage(MSG* message)
{
    if (message->message == WM_KEYDOWN && message->wParam == 'A' && (GetKeyState(VK_CONTROL) & 0x8000) != 0 &&
        (GetStyle() & LVS_SINGLESEL) == 0)
    {
        for (int row = 0; row < GetItemCount(); ++row)
            SetItemState(row, LVIS_SELECTED, LVIS_SELECTED);
        return TRUE;
    }
    return VListCtrl::PreTranslateMessage(message);
}

int InternalUserGroupListCtrl::CompareEntityNames(LPARAM first, LPARAM second, LPARAM context)
{
    const auto& sort = *reinterpret_cast<const SortContext*>(context);
    auto* owner = reinterpret_cast<IUserGroupListCtrlHelper*>(sort.param);
    VArray<VUnicodeString> firstTexts;
    VArray<VUnicodeString> secondTexts;
    owner->GetItemColumns(reinterpret_cast<UserDatabaseEntity*>(first), firstTexts);
    owner->GetItemColumns(reinterpret_cast<UserDatabaseEntity*>(second), secondTexts);
    const auto column = static_cast<size_t>(sort.column);
    // A column without a text makes the rows equal; a text missing only from the second row
    // compares as empty.
    if (column >= firstTexts.GetCount())
        return 0;
    const int order =
        firstTexts[column].CompareNoCase(column < secondTexts.GetCount() ? secondTexts[column] : VUnicodeString());
    return sort.descending == 1 ? -order : order;
}
