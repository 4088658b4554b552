#pragma once
// The data-exchange checks shared by the panel's pages and dialogs. Each acts in the saving direction only; a
// failed check shows its message in a box with an OK button, puts the focus on the edit named by the caller and
// fails the exchange, so the dialog stays open and nothing after the check is written.

#include "Core/VUnicodeString.h"
#include "Mfc/CDialog.h"

class IReportMessageParams;
struct IUserDatabase;

// Shows the message's text in a plain box, prepares the edit for the focus and fails the exchange.
[[noreturn]] void DDV_FailWithMessage(CDataExchange* exchange, IReportMessageParams* message, int id);
[[noreturn]] void DDV_FailWithMessage(CDataExchange* exchange, const WCHAR* text, int id);

// An account name that is empty or white space only fails; the name itself keeps its blanks.
void DDV_NonEmptyName(CDataExchange* exchange, const VUnicodeString& name, int id);

// A field that is empty or white space only fails with the field's name in the message; the text keeps its blanks.
void DDV_NonBlankField(CDataExchange* exchange, const VUnicodeString& text, const WCHAR* fieldName, int id);

// A password against its confirmation: two empty fields pass only when allowEmpty; equal fields of white space
// only pass only when allowBlank; different fields never pass (letter case counts).
void DDV_PasswordPair(CDataExchange* exchange, const VUnicodeString& password, const VUnicodeString& confirmation,
                      int id, bool allowEmpty, bool allowBlank);

// A new name for a user or group of the internal database fails when another user or group has it already; a
// name that changes only in letter case passes.
void DDV_UniqueEntityName(CDataExchange* exchange, IUserDatabase* database, const VUnicodeString& newName,
                          const VUnicodeString& oldName, int id);
