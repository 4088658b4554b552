#pragma once
// A stored secret stands as "********" in its edit (or in an edit and its confirmation) while it stays in force:
// the focus entering one of the edits empties them, leaving them untouched puts the placeholder back, and only the
// user's typing replaces the stored secret. On a page the emptying counts as a change, as typing does.

#include "Core/VUnicodeString.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <initializer_list>
#include <vector>

class CWnd;
class VPropertyTreePage;

class SecretPlaceholder : public QObject
{
public:
    // stored: a secret is stored, so the edits start with the placeholder.
    explicit SecretPlaceholder(bool stored);

    // The window's edits that show the secret, once the window exists; they show the placeholder from then on while
    // the stored secret stays in force.
    void Watch(CWnd* window, std::initializer_list<int> ids);
    // The edits stand for another secret now (a dialog that shows one record after another): the placeholder
    // when one is stored, empty edits otherwise.
    void SetStored(bool stored);
    // The stored secret stays as it is: nothing was typed into the edits.
    bool IsUnchanged() const { return m_unchanged; }
    // The first text of a page's members for the edits: the placeholder while a secret is stored. Flagged to be
    // wiped, as whatever the user types over it will be.
    VUnicodeString InitialText() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ShowInEdits(const QString& text);

    VPropertyTreePage* m_page = nullptr;
    std::vector<QPointer<QWidget>> m_edits;
    bool m_unchanged;
};
