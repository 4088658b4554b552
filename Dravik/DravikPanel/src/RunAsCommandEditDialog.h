#pragma once
// The window beside the run-as commands page in which one command is made or changed: its alias, program and
// arguments, the account it runs as with that account's password, and who may use it. It stays open and shows the
// command of the row selected on the page; Apply and OK write the command into the settings record at once. A
// stored password never enters the window: "********" stands for it until another is typed.

#include "SecretPlaceholder.h"
#include "UserListCtrl.h"

#include "PanelKit/Controls.h"
#include "PanelKit/VDialog.h"

#include <memory>

class CorvaneConfig;
class RunAsCommand;
class RunAsCommandArray;
class RunAsCommandsPage;

#define IDD_RUNAS_COMMAND_EDITOR 1180
#define IDC_RUNAS_COMMAND_ADD_ACCOUNT 1011
#define IDC_RUNAS_COMMAND_CONFIRM 1024
#define IDC_RUNAS_COMMAND_REMOVE_ACCOUNT 1045
#define IDC_RUNAS_COMMAND_TOGGLE_ACCESS 1077
#define IDC_RUNAS_COMMAND_ACCOUNTS 1079
#define IDC_RUNAS_COMMAND_USER_NAME 1080
#define IDC_RUNAS_COMMAND_APPLY 1101
#define IDC_RUNAS_COMMAND_BROWSE 1174
#define IDC_RUNAS_COMMAND_PASSWORD 1203
#define IDC_RUNAS_COMMAND_PATH 1215
#define IDC_RUNAS_COMMAND_ARGUMENTS 1216
#define IDC_RUNAS_COMMAND_ALIAS 1217

// Saving only: an alias other than the loaded one (letter case counts) may not be blank, may hold no blank between
// its first and last characters, and no command may have it already in any letter case. It is kept as typed.
void DDV_RunAsAlias(CDataExchange* exchange, const VUnicodeString& alias, const VUnicodeString& loadedAlias,
                    const RunAsCommandArray& commands, int id);

class RunAsCommandEditDialog : public VDialog
{
public:
    RunAsCommandEditDialog(RunAsCommandsPage* page, CorvaneConfig* config);
    ~RunAsCommandEditDialog() override;

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;
    void OnOK() override;
    void OnCancel() override;

    // Shows the command of the page's row; none and -1 for a new, empty command, which the window owns until it
    // is stored. An unsaved new command shown before is dropped.
    void LoadCommand(RunAsCommand* command, int row);
    // Checks the fields and writes them into the command, which the page stores; false when a check failed.
    bool ApplyCommand();
    // Asks whether to save a new command that was typed into; true when it was stored. When the user wanted it
    // saved and a check failed, the command stays new and the next change of row asks again.
    bool AskToSaveNewCommand();

    // A new command that was not stored yet is shown.
    bool IsNewEntry() const { return m_newEntry; }
    // The command shown; null after Cancel dropped a new one.
    RunAsCommand* GetCommand() const { return m_command; }

private:
    void UpdateConfirmation();
    void UpdateAccessButtons();
    void UpdateButtons();
    void OnBrowse();
    void OnAccessChanged();
    VUnicodeString EditText(int id);
    // The command has no owner but this window until it is stored.
    void DropNewCommand();

    RunAsCommandsPage* m_page;
    CorvaneConfig* m_config;
    UserListCtrl m_users;
    SecretPlaceholder m_placeholder;
    VPasswordEdit m_passwordEdit;
    VPasswordEdit m_confirmationEdit;
    RunAsCommand* m_command = nullptr;
    std::unique_ptr<RunAsCommand> m_newCommand;
    int m_row = -1;
    VUnicodeString m_alias;
    VUnicodeString m_commandPath;
    VUnicodeString m_arguments;
    VUnicodeString m_userName;
    VUnicodeString m_password;
    VUnicodeString m_confirmation;
    VUnicodeString m_loadedAlias;
    VUnicodeString m_loadedPath;
    VUnicodeString m_loadedArguments;
    VUnicodeString m_loadedUserName;
    bool m_newEntry = false;
    bool m_accessChanged = false;
    bool m_passwordChanged = false;
};
