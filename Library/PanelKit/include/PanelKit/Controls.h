#pragma once
// The library's own controls: a list of text rows with columns of check boxes, a password edit box that takes
// control characters as input and wipes its text when it goes, and a static text that works as a hyperlink.

#include "Core/VArray.h"
#include "Mfc/CListCtrl.h"
#include "Mfc/CWnd.h"

#include <vector>

class QScrollBar;
class QWidget;

class VCheckListBox : public CWnd
{
public:
    using ChangeCallback = void (*)();

    // Replaces the parent's control `id` (a placeholder) by the check list, in its place and with its id. The
    // height becomes whole rows plus 4 pixels: n rows when they fit the placeholder so, else n - 1.
    BOOL Create(DWORD style, CWnd* parent, UINT id, ChangeCallback onChange);
    // In client x; columns come before rows.
    void AddCheckColumn(int x);
    int AddItem(const WCHAR* text);
    // Out of range rows or columns raise the array's range exception. In radio style a set state clears the
    // row's other columns.
    void SetCheckState(int row, int column, int state);
    int GetCheckState(int row, int column) const;
    int GetCheckWidth() const { return m_rowHeight - 2; }
    int GetCount() const { return static_cast<int>(m_rows.size()); }
    int GetCheckColumnCount() const { return static_cast<int>(m_columns.GetCount()); }
    void SetReadOnly(bool readOnly);
    void SetRadioStyle(bool radio) { m_radio = radio; }
    int HitTestItem(const QPoint& point) const;
    int HitTestColumn(int row, const QPoint& point) const;

    int GetRowHeight() const { return m_rowHeight; }
    int GetVisibleRows() const { return m_visibleRows; }
    int GetFirstVisibleRow() const { return m_firstVisible; }
    QScrollBar* GetScrollBar() const { return m_scrollBar; }
    // A click released at the point (client coordinates): toggles the check box there.
    void OnLButtonUp(const QPoint& point);
    // SB_LINEUP 0, SB_LINEDOWN 1, SB_PAGEUP 2, SB_PAGEDOWN 3, SB_THUMBPOSITION 4, SB_THUMBTRACK 5, SB_TOP 6,
    // SB_BOTTOM 7.
    void OnVScroll(UINT code, int position);
    void Paint(QWidget* surface);

private:
    struct Row
    {
        CStringW text;
        VArray<int>* states;
    };

    void ScrollTo(int first);
    // The row, or the array's range exception.
    const Row& RowAt(int row) const;

    ChangeCallback m_onChange = nullptr;
    std::vector<Row> m_rows;
    VArray<int> m_columns {0};
    int m_rowHeight = 16;
    int m_visibleRows = 0;
    int m_firstVisible = 0;
    bool m_readOnly = false;
    bool m_radio = true;
    QScrollBar* m_scrollBar = nullptr;

public:
    ~VCheckListBox() override;
};

// Attached to an edit box (SubclassDlgItem, DDX_Control).
class VPasswordEdit : public CWnd
{
public:
    // Overwrites the text before the window goes.
    void OnDestroy() override;

protected:
    void OnAttached() override;
};

// An edit box with a grey cue text, shown while it is empty (it is never its text), and a button that clears it.
class VLineEdit : public CWnd
{
public:
    // Makes the edit box in the parent, with the id.
    BOOL Create(CWnd* parent, UINT id);
    // Keeps the cue text and adds the clear button ("Clear (Esc)").
    void OnInitControl(const WCHAR* cueText);
    // The clear button: empties the text.
    void OnBrowse();
    const CStringW& GetCueText() const { return m_cueText; }

private:
    CStringW m_cueText;
};

// A list view used as a one-column list box without a header: its column is as wide as its widest text + 10.
class VListBox : public CListCtrl
{
public:
    // Single selection, shown also without the focus, no header, and the one column as wide as the window.
    void Init();
    int AddString(const WCHAR* text);
    BOOL DeleteString(int index);
    void SetColumnWidth(int width);
    int GetCount() const { return GetItemCount(); }
    CStringW GetText(int index) const { return GetItemText(index, 0); }
    // The selected row, or -1.
    int GetCurSel() const { return GetNextItem(-1, LVNI_SELECTED); }
    void SetCurSel(int index);
    // The first row after `start` (-1: from the first) whose text equals the text without regard to case, or -1.
    int FindStringExact(int start, const WCHAR* text) const;

private:
    int TextWidth(const CStringW& text) const;
    void FixColumnWidth();

    int m_widest = 0;
};

// Attached to a static text (SubclassDlgItem, DDX_Control): shown as a link under a hand cursor; a click opens the
// address, the context menu offers "&Open" and "Copy Shor&tcut".
class VStaticURL : public CWnd
{
public:
    explicit VStaticURL(const WCHAR* url) : m_url(url) {}

    const CStringW& GetURL() const { return m_url; }
    void OnClicked();
    // The context menu at the point (screen coordinates); returns when it closes.
    void OnContextMenu(const QPoint& point);
    void OnURLContextCopy();

protected:
    void OnAttached() override;

private:
    CStringW m_url;
};

// Puts the text on the clipboard; 0 for a null text, else 1.
BOOL CopyStringToClipboard(const WCHAR* text);
