#pragma once
// Names the file of the internal user database and makes sure it can be used: OK leaves a file of that name, one
// that existed already or one the dialog has just created, empty and with the service's file security.

#include "Core/VUnicodeString.h"
#include "Mfc/CDialog.h"

struct IUserDatabase;

#define IDD_USER_DATABASE_FILE 1178
#define IDC_USER_DATABASE_FILE_NAME 1451
#define IDC_USER_DATABASE_FILE_BROWSE 1452

class UserDatabaseFileDialog : public CDialog
{
public:
    // The database creates a missing file; it is not owned.
    UserDatabaseFileDialog(IUserDatabase* database, const WCHAR* fileName, CWnd* parent = nullptr);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

    // True when the name may be used: empty, an existing file (not a folder), or a new name in an existing folder.
    // With an exchange a refused name is reported and fails it.
    static bool DDV_DatabaseFileName(CDataExchange* exchange, const VUnicodeString& name);

    // After OK: the chosen name.
    const VUnicodeString& GetFileName() const { return m_fileName; }

private:
    void OnBrowse();

    VUnicodeString m_fileName;
    IUserDatabase* m_database;
};
