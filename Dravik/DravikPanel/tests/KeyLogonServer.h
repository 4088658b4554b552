#pragma once
// The configuration "Server" of the test's registry, which the real server started by the test reads, set up for one
// account that logs on with a key made here; the panel run over that configuration; the client's options.

#include "DravikProcess.h"
#include "PanelTestDialog.h"
#include "TestSystemRoot.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class KeyLogonServer
{
public:
    // The key folder lies in the test's system root, which every account may pass through.
    KeyLogonServer(const DravikProcess& server, std::string account)
        : m_server(server), m_account(std::move(account)), m_folder(std::filesystem::path(TestSystemRoot()) / "client"),
          m_key(m_store.GetRootKey(), u"Server")
    {
        std::filesystem::permissions(TestSystemRoot(), std::filesystem::perms(0711));
    }

    // Makes the key pair and puts the public key in the account's key folder; the host key goes into the server's
    // own folder of the test, since the panel writes every setting. False when the key was not made.
    bool MakeKey(std::string& output)
    {
        namespace fs = std::filesystem;
        fs::create_directories(m_folder / "keys" / m_account);
        if (RunShell("ssh-keygen -q -t ecdsa -b 256 -N '' -f " + Identity(), output) != 0)
            return false;
        fs::copy_file(m_folder / "id.pub", m_folder / "keys" / m_account / "id.pub");
        m_key.SetString(u"Public Key Folder", VUnicodeString((m_folder / "keys" / "%USER%").c_str()));
        VStringArray hostKeys;
        hostKeys.Add(VUnicodeString((m_server.ProgramFolder() + "/hostkey").c_str()));
        m_key.SetMultiString(u"Host Key Filenames", hostKeys);
        return true;
    }

    // Runs the panel over the configuration with the steps acting in it, its message boxes answered with OK and
    // kept; the dialog's result.
    INT_PTR RunPanel(const std::function<void(ControlPanelDialog&)>& steps, std::vector<std::string>& messages)
    {
        CorvaneConfigRef config(LoadPanelConfiguration(m_key));
        ControlPanelDialog dialog(config.Get(), nullptr, u"Dravik", u"Server");
        SetMessageBoxAnswerer([&messages](const MessageBoxRequest& request) {
            messages.push_back(QString::fromStdU16String(request.text).toStdString());
            return IDOK;
        });
        WhenRunning([&] { steps(dialog); });
        const INT_PTR result = dialog.DoModal();
        SetMessageBoxAnswerer(nullptr);
        return result;
    }

    // The page of that label in the panel's tree, as a click on it shows it.
    static CWnd* ShowPage(ControlPanelDialog& dialog, const char* label)
    {
        QTreeWidget* tree = dialog.GetTree().Tree();
        tree->setCurrentItem(
            tree->findItems(QString::fromUtf8(label), Qt::MatchExactly | Qt::MatchRecursive).value(0));
        return dialog.GetCurrentPage();
    }

    // The options of OpenSSH's clients for the account's key logon, without the port, trusting any host key.
    std::string ClientOptions() const
    {
        return "-F /dev/null -o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o IdentitiesOnly=yes -i " +
               Identity();
    }
    // The folder of the client's files.
    const std::filesystem::path& Folder() const { return m_folder; }

private:
    std::string Identity() const { return (m_folder / "id").string(); }

    const DravikProcess& m_server;
    std::string m_account;
    std::filesystem::path m_folder;
    VProfileStore m_store;
    VProfileKey m_key;
};
