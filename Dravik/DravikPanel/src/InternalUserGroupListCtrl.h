#pragma once
// The lists of the internal user database's users and groups. Each row points at an entity that the database
// owns, so the list never frees one; the list's owner gives the row texts and decides what deleting a row does to
// the database. Rows stay sorted by the owner's texts.

#include "VListCtrl.h"

struct IUserDatabase;
class UserDatabaseEntity;

class IUserGroupListCtrlHelper
{
public:
    virtual ~IUserGroupListCtrlHelper() = default;
    // The texts of the entity's row, column 0 first; the array is empty on entry.
    virtual void GetItemColumns(UserDatabaseEntity* entity, VArray<VUnicodeString>& texts) = 0;
    // The user deleted the entity's row: the owner removes it from the database or leaves the database alone.
    virtual void RemoveEntity(UserDatabaseEntity* entity) = 0;
};

// The database may be edited: its file opens for writing and its information can be read.
bool IsUserDatabaseFileAvailable(IUserDatabase* database);

class InternalUserGroupListCtrl : public VListCtrl, private IListCtrlHelper
{
public:
    InternalUserGroupListCtrl(IUserGroupListCtrlHelper* owner, bool showIcons);

    // The columns, less the vertical scroll bar's width.
    void InitColumns(const RelativeColumn* columns, int count);

    // Selects the entity's row, appending one when the list has none; the row's index once the list is sorted,
    // or -1 inside BeginUpdate/EndUpdate (which sorts at its end) and for a null entity.
    int AddEntity(UserDatabaseEntity* entity);
    void BeginUpdate();
    void EndUpdate();
    // Sorts, then scrolls the first selected row into view; its index, -1 when nothing is selected.
    int EnsureSelectionVisible();
    // Deletes every row; the entities stay with the database.
    void RemoveAllItems();
    // Hands every selected row's entity but `keep` to the owner's RemoveEntity and deletes the row, then selects
    // the row that took the first deleted one's place (the last row when none did). False when nothing was
    // selected.
    bool DeleteSelectedItems(UserDatabaseEntity* keep);
    // The entity of the next row after `position` (-1: from the start) with the LVNI_ flags' states, `position`
    // moved to it; null at the end.
    UserDatabaseEntity* GetNextEntity(int& position, UINT flags);
    UserDatabaseEntity* GetNextSelectedEntity(int& position);
    int FindEntity(UserDatabaseEntity* entity);

    // A press of the Delete key in this list, which its owner answers as its "&Delete" button.
    bool IsDeleteKey(const MSG* message) const;
    // Ctrl+A selects every row of a list that allows several.
    BOOL PreTranslateMessage(MSG* message) override;
    void OnDestroy() override { RemoveAllItems(); }

    // The owner's texts of the sort column, compared without regard to case; the context is a SortContext whose
    // parameter is the owner.
    static int CompareEntityNames(LPARAM first, LPARAM second, LPARAM context);

private:
    void GetItemColumns(void* object, VArray<VUnicodeString>& texts) override;
    void ReleaseItemData(void*) override {}

    IUserGroupListCtrlHelper* m_owner;
    int m_updateDepth = 0;
    bool m_showIcons;
};
