/*
 * Stops a dialog from saving an unusable name, field or password. Each check returns quietly when
 * the exchange is loading or the value is acceptable; otherwise it ends in DDV_FailWithMessage,
 * which does not return. Later code can therefore rely on every check before it having passed.
 */
#include "Validators.h"

#include "DravikPanelMessages.h"

#include "Config/UserDatabaseFile.h"
#include "Core/VTrim.h"
#include "IO/VReportMessageParams.h"
#include "PanelKit/VMessageBox.h"

namespace
{
// For messages that take no inserted text.
[[noreturn]] void FailWith(CDataExchange* exchange, DWORD messageId, int id)
{
    VReportMessageParams message(messageId);
    DDV_FailWithMessage(exchange, &message, id);
}
} // namespace

void DDV_FailWithMessage(CDataExchange* exchange, IReportMessageParams* message, int id)
{
    VMessageBox(message, MB_OK);
    // The edit must be prepared before Fail, because Fail leaves the exchange and nothing after it
    // runs.
    exchange->PrepareEditCtrl(id);
    exchange->Fail();
}

void DDV_FailWithMessage(CDataExchange* exchange, const WCHAR* text, int id)
{
    VMessageBox(text, MB_OK);
    exchange->PrepareEditCtrl(id);
    exchange->Fail();
}

void DDV_NonEmptyName(CDataExchange* exchange, const VUnicodeString& name, int id)
{
    if (!exchange->m_bSaveAndValidate || !VIsBlank(name, 0))
        return;
    VReportMessageParams message(MSG_PANEL_NAME_EMPTY);
    message.AddString(u"user");
    DDV_FailWithMessage(exchange, &message, id);
}

void DDV_NonBlankField(CDataExchange* exchange, const VUnicodeString& text, const WCHAR* fieldName, int id)
{
    if (!exchange->m_bSaveAndValidate || !VIsBlank(text, 0))
        return;
    VReportMessageParams message(MSG_PANEL_FIELD_EMPTY);
    message.AddString(fieldName);
    DDV_FailWithMessage(exchange, &message, id);
}

void DDV_PasswordPair(CDataExchange* exchange, const VUnicodeString& password, const VUnicodeString& confirmation,
                      int id, bool allowEmpty, bool allowBlank)
{
    if (!exchange->m_bSaveAndValidate)
        return;
    // Two empty fields are settled here, so allowBlank has no say over them. One empty and one
    // filled field go on to the comparison and fail as different.
    if (password.IsEmpty() && confirmation.IsEmpty())
    {
        if (!allowEmpty)
            FailWith(exchange, MSG_PANEL_PASSWORD_EMPTY, id);
        return;
    }
    if (!(password == confirmation))
        FailWith(exchange, MSG_PANEL_PASSWORDS_DIFFER, id);
    // Both fields are equal and not empty by now, so testing one is enough.
    if (!allowBlank && VIsBlank(password, 0))
        FailWith(exchange, MSG_PANEL_PASSWORD_BLANK, id);
}

void DDV_UniqueEntityName(CDataExchange* exchange, IUserDatabase* database, const VUnicodeString& newName,
                          const VUnicodeString& oldName, int id)
{
    // The unchanged name is let through before the database is asked, as the lookup could find the
    // very entity being renamed: "Guest" to "GUEST" passes.
    if (!exchange->m_bSaveAndValidate || newName.CompareNoCase(oldName) == 0 || !database->EntityExists(newName))
        return;
    VReportMessageParams message(MSG_PANEL_ENTITY_NAME_TAKEN);
    message.AddString(newName);
    DDV_FailWithMessage(exchange, &message, id);
}
