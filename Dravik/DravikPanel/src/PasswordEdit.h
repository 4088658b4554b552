#pragma once
// The edit of a stored password on a page that shows a placeholder in its place: until the page marks the field
// changed, a click selects the whole placeholder, so typing replaces it.

#include "PanelKit/Controls.h"

class PasswordEdit : public VPasswordEdit
{
public:
    BOOL SubclassDlgItem(UINT id, CWnd* parent);

    void SetChanged(bool changed) { m_changed = changed; }
    bool IsChanged() const { return m_changed; }

private:
    bool m_changed = false;
};
