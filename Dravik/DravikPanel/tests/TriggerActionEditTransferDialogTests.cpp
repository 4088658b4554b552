/*
 * Drives the SFTP transfer editor and the two credential dialogs it opens. The first test saves a
 * new transfer, with its methods ticked and ordered, and reopens it to see the order come back;
 * the second enters one bad field per case. The third opens the password and key dialogs from
 * inside the editor, and there the record changes without an OK in the editor itself. ModalRun
 * supplies the window and collects the message boxes, while Shown turns the method list into
 * strings that hold the tick and the order together.
 */
#include "PanelTestDialog.h"
#include "PasswordPropertiesDialog.h"
#include "TriggerActionEditTransferDialog.h"
#include "TriggerActionInfo.h"
#include "TriggerEvents.h"

#include <QListWidget>

namespace
{
// Takes its title from the download event but, unlike the e-mail editor, is given no substitution
// letters. The codes it accepts are its own and not those of the event.
struct TransferEditor : TriggerActionEditTransferDialog
{
    TransferEditor(bool adding, TriggerActionInfoTransfer& record)
        : TriggerActionEditTransferDialog(GetTriggerTitleName(TriggerDownload), adding, &record, nullptr)
    {
    }
};

QListWidget* Methods(QWidget* window)
{
    return Control<QListWidget>(window, IDC_TRANSFER_METHODS);
}

// The methods as shown: their names, a ticked one with "+" in front.
QStringList Shown(QWidget* window)
{
    QStringList shown;
    for (int row = 0; row < Methods(window)->count(); ++row)
    {
        const QListWidgetItem* item = Methods(window)->item(row);
        shown << (item->checkState() == Qt::Checked ? "+" : "") + item->text();
    }
    return shown;
}

// The control is dereferenced without a test, so the id must exist in the window.
bool Enabled(QWidget* window, int id)
{
    return FindDlgItem(window, id)->isEnabled();
}

// Fills the required fields that have no default. The port is left alone because a new transfer
// already shows 22.
void FillRequired(QWidget* window)
{
    ModalRun::Type(window, IDC_TRANSFER_HOSTNAME, "files.example.com");
    ModalRun::Type(window, IDC_TRANSFER_USERNAME, "backup");
    ModalRun::Type(window, IDC_TRANSFER_FOLDER, "/incoming");
}
} // namespace

TEST(TriggerActionEditTransferDialog, ANewTransferTakesNoUnknownHostKeyAndOrdersItsMethods)
{
    TriggerActionInfoTransfer record;
    ModalRun run;
    TransferEditor editor(true, record);
    EXPECT_EQ(run.Run(editor,
                      [](QWidget* window) {
                          EXPECT_EQ(window->windowTitle(), "Add File Downloaded SFTP Transfer");
                          EXPECT_EQ(ModalRun::Edit(window, IDC_TRANSFER_PORT)->text(), "22");
                          EXPECT_FALSE(Control<QCheckBox>(window, IDC_TRANSFER_ACCEPT_HOST_KEY)->isChecked());
                          EXPECT_EQ(Shown(window), QStringList({"+Password", "+Public key"}));
                          EXPECT_EQ(ModalRun::Edit(window, IDC_TRANSFER_FILENAME)->text(),
                                    "Enter different filename (Optional)");
                          // The log filename rests until logging is ticked, and the properties
                          // button rests while no usable method is selected.
                          EXPECT_FALSE(Enabled(window, IDC_TRANSFER_LOG_FILE));
                          EXPECT_FALSE(Enabled(window, IDC_TRANSFER_METHOD_PROPERTIES));
                          // Nothing ticked is refused at the list.
                          FillRequired(window);
                          Methods(window)->item(0)->setCheckState(Qt::Unchecked);
                          Methods(window)->item(1)->setCheckState(Qt::Unchecked);
                          ModalRun::Click(window, IDOK);
                          EXPECT_TRUE(window->isVisible());
                          EXPECT_EQ(window->focusWidget(), Methods(window));
                          // The key method, ticked again, goes first.
                          Methods(window)->item(1)->setCheckState(Qt::Checked);
                          Methods(window)->setCurrentRow(1);
                          // Properties follows the tick of the selected row: it is enabled here
                          // for a ticked method, and disabled in the reopened editor for the
                          // unticked Password row. Up and Down follow the position: row 1 is the
                          // last of two, so it can only go up.
                          EXPECT_TRUE(Enabled(window, IDC_TRANSFER_METHOD_PROPERTIES));
                          EXPECT_TRUE(Enabled(window, IDC_TRANSFER_METHOD_UP));
                          EXPECT_FALSE(Enabled(window, IDC_TRANSFER_METHOD_DOWN));
                          ModalRun::Click(window, IDC_TRANSFER_METHOD_UP);
                          EXPECT_EQ(Shown(window), QStringList({"+Public key", "Password"}));
                          // The selection moves with the method from row 1 to row 0, so a further
                          // click would act on the same method.
                          EXPECT_EQ(Methods(window)->currentRow(), 0);
                          EXPECT_FALSE(Enabled(window, IDC_TRANSFER_METHOD_UP));
                          ModalRun::Edit(window, IDC_TRANSFER_HOSTNAME)->clear();
                          // The spaces around the host must be gone from the stored value, which
                          // is checked below without them.
                          ModalRun::Type(window, IDC_TRANSFER_HOSTNAME, "  files.example.com  ");
                          ModalRun::Edit(window, IDC_TRANSFER_USERNAME)->clear();
                          ModalRun::Type(window, IDC_TRANSFER_USERNAME, "%U");
                          ModalRun::Edit(window, IDC_TRANSFER_FOLDER)->clear();
                          // The case of a code matters: %M and %m both appear in this path, and
                          // the text is stored with its codes unreplaced.
                          ModalRun::Type(window, IDC_TRANSFER_FOLDER, "/in/%Y/%M/%D/%h%m%s%t");
                          ModalRun::Click(window, IDOK);
                      }),
              IDOK);
    EXPECT_EQ(run.boxes, std::vector<std::string> {"At least one Authentication Method must be checked.\r\n"});
    // This reference is read again after the second run, so the editor must write into the same
    // definition object. Replacing the object on save would leave the reference pointing at the
    // old one.
    const ActionInfoTransfer& transfer = record.Transfer();
    EXPECT_EQ(Utf8(transfer.m_hostname), "files.example.com");
    EXPECT_EQ(transfer.m_port, 22);
    EXPECT_EQ(Utf8(transfer.m_transferUsername), "%U");
    EXPECT_FALSE(transfer.m_acceptHostKey);
    // Only ticked methods are stored, in list order and under their protocol names. The unticked
    // Password is therefore missing here, and the reopened list has to add it again below the
    // stored method.
    EXPECT_EQ(Utf8(transfer.m_authenticationMethods), "publickey");
    EXPECT_EQ(Utf8(transfer.m_destinationFolder), "/in/%Y/%M/%D/%h%m%s%t");
    EXPECT_TRUE(transfer.m_destinationFilename.IsEmpty());
    EXPECT_FALSE(transfer.m_logToFile);

    // Reopened: the stored method first and ticked, the other below it; the administrator may take unknown keys.
    TransferEditor reopened(false, record);
    run.Run(reopened, [](QWidget* window) {
        EXPECT_EQ(Shown(window), QStringList({"+Public key", "Password"}));
        EXPECT_EQ(ModalRun::Edit(window, IDC_TRANSFER_HOSTNAME)->text(), "files.example.com");
        Methods(window)->setCurrentRow(1);
        EXPECT_FALSE(Enabled(window, IDC_TRANSFER_METHOD_PROPERTIES));
        Control<QCheckBox>(window, IDC_TRANSFER_ACCEPT_HOST_KEY)->click();
        Control<QCheckBox>(window, IDC_TRANSFER_LOG)->click();
        // The click on the log box enables the filename at once, which lets the next step type
        // into it.
        EXPECT_TRUE(Enabled(window, IDC_TRANSFER_LOG_FILE));
        ModalRun::Type(window, IDC_TRANSFER_LOG_FILE, "/var/log/%Y%M%D.log");
        ModalRun::Type(window, IDC_TRANSFER_FILENAME, "%U-%s.dat");
        ModalRun::Click(window, IDOK);
    });
    EXPECT_TRUE(transfer.m_acceptHostKey);
    EXPECT_TRUE(transfer.m_logToFile);
    EXPECT_EQ(Utf8(transfer.m_logFileName), "/var/log/%Y%M%D.log");
    EXPECT_EQ(Utf8(transfer.m_destinationFilename), "%U-%s.dat");
}

TEST(TriggerActionEditTransferDialog, RefusesBadFieldsInOrder)
{
    // Each row has one bad value. A null logFile leaves logging off, so no log name is needed; an
    // empty string ticks the box and leaves the name empty, which is refused. The codes %S and %P
    // are refused here although the letters S and P belong to the download event.
    const struct
    {
        const char* host;
        const char* user;
        const char* folder;
        const char* logFile;
        const char* message;
        int field;
    } cases[] = {
        {"", "backup", "/in", nullptr, "The hostname cannot be empty.\r\n", IDC_TRANSFER_HOSTNAME},
        {"   ", "backup", "/in", nullptr, "The hostname cannot be empty.\r\n", IDC_TRANSFER_HOSTNAME},
        {"h.example.com", "", "/in", nullptr, "The username cannot be empty.\r\n", IDC_TRANSFER_USERNAME},
        {"h.example.com", "%S", "/in", nullptr, "%S is not a valid substitution.", IDC_TRANSFER_USERNAME},
        {"h.example.com", "backup", "", nullptr, "The destination folder cannot be empty.\r\n", IDC_TRANSFER_FOLDER},
        {"h.example.com", "backup", "/in/%P", nullptr, "%P is not a valid substitution.", IDC_TRANSFER_FOLDER},
        {"h.example.com", "backup", "/in", "", "The log filename cannot be empty.\r\n", IDC_TRANSFER_LOG_FILE},
        {"h.example.com", "backup", "/in", "/log/%Z", "%Z is not a valid substitution.", IDC_TRANSFER_LOG_FILE},
    };
    for (const auto& test : cases)
    {
        TriggerActionInfoTransfer record;
        ModalRun run;
        TransferEditor editor(true, record);
        const INT_PTR result = run.Run(editor, [&](QWidget* window) {
            ModalRun::Type(window, IDC_TRANSFER_HOSTNAME, test.host);
            ModalRun::Type(window, IDC_TRANSFER_USERNAME, test.user);
            ModalRun::Type(window, IDC_TRANSFER_FOLDER, test.folder);
            if (test.logFile != nullptr)
            {
                Control<QCheckBox>(window, IDC_TRANSFER_LOG)->click();
                ModalRun::Type(window, IDC_TRANSFER_LOG_FILE, test.logFile);
            }
            ModalRun::Click(window, IDOK);
            EXPECT_EQ(window->focusWidget(), FindDlgItem(window, test.field)) << test.message;
        });
        EXPECT_EQ(result, IDCANCEL) << test.message;
        EXPECT_EQ(run.boxes, std::vector<std::string> {test.message});
        // The host is valid in all rows but the first two, so an empty host in the record shows
        // that no field is saved until every check has passed.
        EXPECT_TRUE(record.Transfer().m_hostname.IsEmpty()) << test.message;
    }
}

TEST(TriggerActionEditTransferDialog, OpensTheCredentialsOfTheSelectedMethod)
{
    TriggerActionInfoTransfer record;
    ModalRun run;
    TransferEditor editor(false, record);
    std::vector<QString> opened;
    run.Run(editor, [&](QWidget* window) {
        // The password method edits the record's transfer password.
        Methods(window)->setCurrentRow(0);
        // The steps for the inner dialog must be queued before the click that opens it, because
        // the click does not return until that dialog is closed.
        WhenRunning([&] {
            QWidget* password = QApplication::activeModalWidget();
            opened.push_back(password->windowTitle());
            ModalRun::Type(password, IDC_TRANSFER_PASSWORD, "remote secret");
            ModalRun::Type(password, IDC_TRANSFER_PASSWORD_CONFIRM, "remote secret");
            ModalRun::Click(password, IDOK);
        });
        ModalRun::Click(window, IDC_TRANSFER_METHOD_PROPERTIES);

        // The key method first writes the address the key dialog may log on to, the host trimmed, without the
        // transfer's own checks; a port out of range keeps the key dialog shut.
        ModalRun::Type(window, IDC_TRANSFER_HOSTNAME, " keys.example.com ");
        // The port field already holds 22, so it is emptied first; otherwise the typed digits
        // would join the default.
        ModalRun::Edit(window, IDC_TRANSFER_PORT)->clear();
        ModalRun::Type(window, IDC_TRANSFER_PORT, "70000");
        Methods(window)->setCurrentRow(1);
        // No steps are queued for this click because no dialog may open: 70000 is above 65535, the
        // highest TCP port. The refusal accounts for the single message box counted below.
        ModalRun::Click(window, IDC_TRANSFER_METHOD_PROPERTIES);
        ModalRun::Edit(window, IDC_TRANSFER_PORT)->clear();
        ModalRun::Type(window, IDC_TRANSFER_PORT, "2022");
        WhenRunning([&] {
            QWidget* key = QApplication::activeModalWidget();
            opened.push_back(key->windowTitle());
            // Cancelling the key dialog does not take back the host and port, which were written
            // to the record before it opened.
            ModalRun::Click(key, IDCANCEL);
        });
        ModalRun::Click(window, IDC_TRANSFER_METHOD_PROPERTIES);
    });
    EXPECT_EQ(opened, (std::vector<QString> {"Password Properties", "Public Key Properties"}));
    ASSERT_EQ(run.boxes.size(), 1u);
    const ActionInfoTransfer& transfer = record.Transfer();
    // The outer editor is never confirmed with OK, so this password got into the record through
    // the OK of the password dialog alone.
    EXPECT_EQ(Utf8(transfer.m_transferPassword), "remote secret");
    EXPECT_EQ(Utf8(transfer.m_hostname), "keys.example.com");
    EXPECT_EQ(transfer.m_port, 2022);
    // The folder was left empty and nothing complained, which shows that opening the key dialog
    // does not run the transfer's own required field checks.
    EXPECT_TRUE(transfer.m_destinationFolder.IsEmpty());
}
