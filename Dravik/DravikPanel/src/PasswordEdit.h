#pragma once
// Edits of stored secrets. A page that shows a placeholder in place of a stored password uses PasswordEdit: a
// click selects the whole placeholder, so typing replaces it. The dialogs that take a secret and its confirmation
// use SecretPlaceholderPair: while the stored secret stays in force both edits show "********"; entering either
// empties both, leaving them untouched shows the placeholder again, and only typing replaces the secret.

#include "PanelKit/Controls.h"

#include <QObject>

class QLineEdit;

class PasswordEdit : public VPasswordEdit
{
public:
    BOOL SubclassDlgItem(UINT id, CWnd* parent);

    void SetChanged(bool changed) { m_changed = changed; }
    bool IsChanged() const { return m_changed; }

private:
    bool m_changed = false;
};

class SecretPlaceholderPair : public QObject
{
public:
    static constexpr const WCHAR* kPlaceholder = u"********";

    // With a stored secret both edits show the placeholder, which then stands for it.
    SecretPlaceholderPair(QLineEdit* secret, QLineEdit* confirmation, bool stored);

    // True while the stored secret stays in force: nothing was typed into either edit.
    bool IsKept() const { return m_kept; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Show(const QString& text);

    QLineEdit* m_secret;
    QLineEdit* m_confirmation;
    bool m_kept;
};
