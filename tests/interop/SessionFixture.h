#pragma once
// Session channels against the real service program: a throwaway account behind a private PAM service that logs
// on with a key from the key folder, and the clients that drive it (OpenSSH, plink, paramiko).

#include "DravikProcess.h"
#include "TestAccount.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct CommandResult
{
    int status = -1;
    std::string output;
};

class SessionInterop : public ::testing::Test
{
protected:
    void SetUp() override;

    // Environment entries ("NAME=value") are added for the server.
    void StartServer(const std::vector<std::string>& environment = {});
    std::string Log() { return m_server.SettledOutput(); }

    // The OpenSSH client as the account, with the test's key, running the command line (already quoted for the
    // local shell); stdout and stderr apart when asked.
    std::string SshCommand(const std::string& options, const std::string& remote) const;
    CommandResult Ssh(const std::string& remote, const std::string& options = {}) const;
    // The test's key converted for PuTTY's clients, on first use; empty, with a failure, when it cannot be.
    std::string PuttyKey() const;
    // plink as the account, with the same key converted for it.
    CommandResult Plink(const std::string& remote) const;
    // A paramiko script run with the port, the account's name and the key's path as its arguments (sys.argv[1..3]),
    // after a prologue that connects: "client" is a logged-on paramiko.SSHClient.
    CommandResult Paramiko(const std::string& body) const;

    // The host key's MD5 fingerprint as the server printed it.
    std::string HostKeyFingerprint();

    std::filesystem::path Folder() const { return m_folder; }
    const TestAccount& Account() const { return *m_account; }
    int Port() const { return m_port; }
    // A file of the test's folder with the text, readable by every account.
    std::string WriteFile(const std::string& name, const std::string& text, unsigned mode = 0644) const;

    std::unique_ptr<TestPamService> m_pam;
    std::unique_ptr<TestAccount> m_account;
    DravikProcess m_server;
    std::filesystem::path m_folder;
    std::string m_key;
    // Once tried: the converted key, or empty when it could not be made.
    mutable std::optional<std::string> m_puttyKey;
    int m_port = 0;
};

// The text in single quotes for the local shell.
std::string ShellQuote(const std::string& text);
