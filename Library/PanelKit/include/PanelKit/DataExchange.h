#pragma once
// The library's data exchange for its own string types, ports, booleans and three-state values, numbers in
// controls that may be disabled, and the checks of host names, configuration folders and paths. Each binds its
// control first; a failed check shows its message, then fails the exchange at that control.

#include "Core/VStringArray.h"
#include "Core/VUnicodeString.h"
#include "Mfc/Ddx.h"

class VReportMessageParams;

enum VTriState
{
    VTriStateUnchecked = 0,
    VTriStateChecked = 1,
    VTriStateIndeterminate = 2
};

void DDX_Check(CDataExchange* exchange, int id, bool& value);
void DDX_Check(CDataExchange* exchange, int id, VTriState& value);
// A port from 1 (or the minimum) to 65535.
void DDX_Port(CDataExchange* exchange, int id, unsigned short& port);
void DDX_Port(CDataExchange* exchange, int id, unsigned short& port, unsigned short minimum);
void DDX_Text(CDataExchange* exchange, int id, VUnicodeString& text);
// The combo box's exact item text (Mfc/Ddx.h).
void DDX_CBStringExact(CDataExchange* exchange, int id, VUnicodeString& text);
// A multi-line edit box against a list of lines: loading joins them with CR LF; saving splits at every run of
// line breaks and keeps no empty line.
void DDX_Text(CDataExchange* exchange, int id, VStringArray& lines);
// A disabled control is read without a message: the number its text begins with when it fits, else 0.
void VDDX_EnabledText(CDataExchange* exchange, int id, int& value);
void VDDX_EnabledText(CDataExchange* exchange, int id, unsigned int& value);
void VDDX_EnabledText(CDataExchange* exchange, int id, unsigned long& value);

void VDDV_ValidateHostName(CDataExchange* exchange, UINT id, const WCHAR* hostName);
// Makes the folder (and its parents) and checks that a file can be made in it; the caller's text stays as typed.
void VDDV_ValidateConfigFolder(CDataExchange* exchange, CStringW& folder, UINT id);
// A path that names nothing fails at the control, with the message of CheckFileExists.
void VDDV_ValidatePath(CDataExchange* exchange, UINT id, const WCHAR* path);
// The same with CheckCertificatePath.
void VDDV_ValidateCertificatePath(CDataExchange* exchange, UINT id, const WCHAR* path, const WCHAR* password);

// Runs a file dialog that starts at the edit box's text (its path codes expanded) and puts the chosen path into
// the edit box; the dialog's result.
INT_PTR OnBrowseHelper(CWnd* edit, bool open, const WCHAR* defaultFileName, const WCHAR* title, const WCHAR* okText,
                       const WCHAR* defaultExtension, DWORD flags, const WCHAR* filter, CWnd* parent);
// Runs the folder browser from the nearest existing folder of the edit box's expanded text; true when the edit
// box took a chosen folder (one its own pattern does not already name). A pattern that does not expand fills
// the error and shows nothing. The edit box has the focus afterwards.
bool OnBrowseLocalFolderHelper(CWnd* parent, CWnd* edit, const WCHAR* title, VReportMessageParams& error,
                               const WCHAR* first, const WCHAR* second);
// Adds the items in order and selects the first that begins with the selection (without regard to case), else
// the first item.
void VPopulateComboBox(CWnd* combo, const VStringArray& items, const VUnicodeString& selection);

// Makes sure the folder exists and a file can be made in it, and replaces the text by its full path; on failure
// the error holds 0xE133000B (access denied) or 0xE133000C.
bool IsValidConfigFolder(VUnicodeString& folder, VReportMessageParams& error);
// True for an empty path and one that names a file or folder; else "The file '%1' was not found." in a box.
bool CheckFileExists(const WCHAR* path);
// Blank is valid; a "capi::" reference skips the file test, any other path must name a file; then the
// certificate must load with the password, else its message in a box.
bool CheckCertificatePath(const WCHAR* path, const WCHAR* password);
