#pragma once
// Customisable toolbars over Qt's: an ordered list of buttons (command id, image index, text) and separators,
// shown by a Qt toolbar once the bar is created.

#include "Mfc/CWnd.h"

#include <memory>
#include <vector>

class CMFCToolBarButton
{
public:
    CMFCToolBarButton() = default;
    // An image index of -1 means none; the text is shown where there is no image.
    CMFCToolBarButton(UINT id, int image, LPCWSTR text = nullptr) : m_nID(id), m_iImage(image), m_strText(text) {}
    virtual ~CMFCToolBarButton() = default;

    int GetImage() const { return m_iImage; }
    bool IsSeparator() const { return m_bSeparator; }

    UINT m_nID = 0;
    int m_iImage = -1;
    CStringW m_strText;
    bool m_bSeparator = false;
};

class CMFCToolBar : public CWnd
{
public:
    CMFCToolBar() = default;

    // Makes the Qt toolbar inside the parent.
    BOOL Create(CWnd* parent);
    void RemoveAllButtons();
    // At the index, or at the end for -1 (or an index past the end); the new button's index.
    int InsertButton(const CMFCToolBarButton& button, int index = -1);
    int InsertSeparator(int index = -1);
    int GetCount() const { return static_cast<int>(m_buttons.size()); }
    CMFCToolBarButton* GetButton(int index) const;
    // Keys the bar handles itself; TRUE when handled. A plain toolbar handles none.
    virtual BOOL TranslateChar(UINT key);

protected:
    void Rebuild();

    std::vector<std::unique_ptr<CMFCToolBarButton>> m_buttons;
};
