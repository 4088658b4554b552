#pragma once
// The editor of a trigger action that sends the event's file to another host by SFTP: the host, port and account,
// whether an unknown host key is taken, the logon methods in order of preference with their credentials, where
// the file goes, whether the source is deleted afterwards, and an optional log of the transfer.

#include "FilenamePlaceholder.h"
#include "TriggerActionEditDialogBase.h"

#include "Core/VInterfacePtr.h"
#include "Mfc/CListBox.h"
#include "SSH2/AlgorithmSupport.h"

class TriggerActionInfoTransfer;

#define IDD_TRIGGER_ACTION_TRANSFER 5018
#define IDC_TRANSFER_HOSTNAME 1660
#define IDC_TRANSFER_PORT 1661
#define IDC_TRANSFER_USERNAME 1662
#define IDC_TRANSFER_ACCEPT_HOST_KEY 1663
#define IDC_TRANSFER_METHODS 1664
#define IDC_TRANSFER_METHOD_UP 1665
#define IDC_TRANSFER_METHOD_DOWN 1666
#define IDC_TRANSFER_METHOD_PROPERTIES 1667
#define IDC_TRANSFER_FOLDER 1668
#define IDC_TRANSFER_FILENAME 1669
#define IDC_TRANSFER_DELETE_SOURCE 1670
#define IDC_TRANSFER_LOG 1671
#define IDC_TRANSFER_LOG_FILE_LABEL 1672
#define IDC_TRANSFER_LOG_FILE 1673
#define IDC_TRANSFER_LOG_FILE_BROWSE 1674

class TriggerActionEditTransferDialog : public TriggerActionEditDialogBase
{
public:
    TriggerActionEditTransferDialog(const VUnicodeString& titleName, bool adding, TriggerActionInfoTransfer* record,
                                    CWnd* parent);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;

private:
    // The stored methods ticked in their order, then the others unticked.
    void FillAuthenticationMethods();
    // The ticked methods' names in list order, joined by ",".
    VUnicodeString GetAuthenticationMethods();
    // The selected method moves by delta and keeps its tick.
    void MoveAuthenticationMethod(int delta);
    void UpdateAuthenticationButtons();
    // The credentials of the selected method: its password, or its key file and pass phrase.
    void OnAuthenticationProperties();
    void UpdateLogFileControls();
    void OnBrowseLogFile();
    // The transfer's own checks and writes, after the shared part of the exchange.
    void ValidateAndWrite(CDataExchange* exchange);
    // The address fields into the record, for the key dialog that may log on with them.
    void WriteAddress();

    TriggerActionInfoTransfer* m_transfer;
    VInterfacePtr<SSH::IAlgorithmSupport> m_methodNames;
    VUnicodeString m_hostname;
    unsigned short m_port;
    VUnicodeString m_username;
    bool m_acceptHostKey;
    CCheckListBox m_methods;
    VUnicodeString m_folder;
    FilenamePlaceholder m_placeholder;
    VUnicodeString m_filename;
    bool m_deleteSource;
    bool m_logToFile;
    VUnicodeString m_logFile;
    // Set while the controls are read for the key dialog alone: no check of the transfer's and no write.
    bool m_skipChecks = false;
};
