#pragma once
// The root page of the SSH2 branch: the command shell started for shell sessions and its arguments, the message
// of the day, keep-alives, compression and its level, and the environment variables (names or wildcard patterns)
// a client may set for its session.

#include "VListCtrl.h"

#include "Core/VUnicodeString.h"
#include "Mfc/CSpinButtonCtrl.h"
#include "PanelKit/VDialog.h"
#include "PanelKit/VPropertyTreePage.h"

class CorvaneConfig;

#define IDD_SSH2_PAGE 1174
#define IDC_SSH2_SHELL 1017
#define IDC_SSH2_SHELL_BROWSE 1018
#define IDC_SSH2_SHELL_ARGUMENTS 1019
#define IDC_SSH2_MOTD 1114
#define IDC_SSH2_MOTD_BROWSE 1020
#define IDC_SSH2_KEEP_ALIVE 1005
#define IDC_SSH2_COMPRESSION 1067
#define IDC_SSH2_COMPRESSION_LEVEL_LABEL 1093
#define IDC_SSH2_COMPRESSION_LEVEL 1065
#define IDC_SSH2_COMPRESSION_LEVEL_SPIN 1066
#define IDC_SSH2_FILTERS 1230
#define IDC_SSH2_FILTER_ADD 1011
#define IDC_SSH2_FILTER_EDIT 1012
#define IDC_SSH2_FILTER_DELETE 1013
#define IDD_ENVIRONMENT_FILTER 1182
#define IDC_ENVIRONMENT_FILTER_NAME 1231

class SSH2Page : public VPropertyTreePage, public IListCtrlHelper
{
public:
    explicit SSH2Page(CorvaneConfig* config);
    ~SSH2Page() override;

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    BOOL OnNotify(WPARAM wParam, LPARAM lParam, LRESULT* result) override;

    void GetItemColumns(void* object, VArray<VUnicodeString>& texts) override;
    void ReleaseItemData(void* object) override;

    // Whether a row holds the name, without regard to case.
    bool HasFilter(const WCHAR* name);
    // Whether the setting switches compression on: any name in it other than "none" (without regard to case).
    static bool EnablesCompression(const VUnicodeString& compressions);

private:
    // Saving: the shell is looked for among the programs; a shell found elsewhere than typed needs the user's yes.
    void ValidateShell(CDataExchange* exchange);
    void UpdateCompressionEnabling();
    void UpdateFilterButtons();
    void AddFilter();
    void EditFilter();
    void DeleteFilter();
    void Browse(int editId);

    CorvaneConfig* m_config;
    bool m_keepAlive;
    VUnicodeString m_shell;
    VUnicodeString m_shellArguments;
    VUnicodeString m_motdPath;
    bool m_compression;
    unsigned int m_compressionLevel;
    CSpinButtonCtrl m_levelSpin;
    VListCtrl m_filters;
};

class EnvVarFilterDialog : public VDialog
{
public:
    // An empty name adds a filter; another edits that one.
    EnvVarFilterDialog(const WCHAR* name, SSH2Page* page);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;

    VUnicodeString m_name;

private:
    VUnicodeString m_startingName;
    SSH2Page* m_page;
};
