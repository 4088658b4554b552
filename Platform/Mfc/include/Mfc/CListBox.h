#pragma once
// The list box over a QListWidget, and the list box with a check box before each item. Rows keep a text and a
// caller's value (item data); neither list sorts. The user's selection change reaches the parent window's
// OnCommand as LBN_SELCHANGE, the user's change of a check box as CLBN_CHKCHANGE; changes the program makes
// send nothing.

#include "Mfc/CWnd.h"

#include <QObject>

class QListWidget;
class QListWidgetItem;

#define LB_ERR (-1)
#define LBN_SELCHANGE 1u
#define CLBN_CHKCHANGE 40u

#define BST_UNCHECKED 0
#define BST_CHECKED 1

class CListBox : public CWnd
{
public:
    QListWidget* List() const;

    int GetCount() const;
    // The new row's index, or LB_ERR.
    int AddString(LPCWSTR text);
    // Inserts before the index; -1 appends.
    int InsertString(int index, LPCWSTR text);
    // The rows left, or LB_ERR for an index out of range.
    int DeleteString(UINT index);
    CStringW GetText(int index) const;
    DWORD_PTR GetItemData(int index) const;
    int SetItemData(int index, DWORD_PTR data);
    // -1 when no row is selected.
    int GetCurSel() const;
    // -1 clears the selection; LB_ERR for an index out of range.
    int SetCurSel(int index);

protected:
    void OnAttached() override;
    void NotifyParent(UINT code);
    // A new row before it joins the list.
    virtual void PrepareItem(QListWidgetItem*) {}

    // The context of the list's signals: they stop reaching this object when it goes, before its list does.
    QObject m_connections;
};

class CCheckListBox : public CListBox
{
public:
    // BST_UNCHECKED or BST_CHECKED.
    void SetCheck(int index, int check);
    int GetCheck(int index) const;

protected:
    void OnAttached() override;
    void PrepareItem(QListWidgetItem* item) override;
};
