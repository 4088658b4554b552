#pragma once
// The client side's key tools: a wizard that makes a key pair (an OpenSSH private key file, with a pass phrase or
// without, and its one-line ".pub" beside it), the change of a key file's pass phrase, and the test for RSA keys
// whose public exponent is 3 (their signatures may be forged).

#include "SSH2/PrivateKey.h"
#include "Win32/Types.h"

#include <atomic>

class CWnd;
class VUnicodeString;

namespace SSH2
{
// The host program's share in the tools' user interface, given once at its start by ClientUiInit, before any tool
// runs. Each callback may be null, which leaves the tools' own behaviour.
// Shows a message of the tools (a failure, or the question before a file is replaced) and answers the button
// pressed; null: the system's message box.
using ClientMessageCallback = int (*)(HWND parent, const WCHAR* text, const WCHAR* caption, UINT type);
// The window a tool's dialog belongs to when its caller names none; null: the application's active window.
using ClientOwnerCallback = HWND (*)();
// The folder in which the wizard proposes a new identity file; null, or false from it: the account's ~/.ssh.
using ClientIdentityFolderCallback = bool (*)(VUnicodeString& folder);
// Told the path of each key file a tool wrote (a new key pair's two files, a key under its new pass phrase).
using ClientKeyFileWrittenCallback = void (*)(const WCHAR* path);
void ClientUiInit(ClientMessageCallback message, ClientOwnerCallback owner, ClientIdentityFolderCallback identityFolder,
                  ClientKeyFileWrittenCallback keyFileWritten);

// The wizard's answer when it was left with its Finish button, a key pair made; IDCANCEL otherwise.
constexpr int kKeygenWizardFinished = 0x3025;

// Follows the wizard's generation: it counts the generator's steps and stops the generation once cancelled (the
// progress dialog's Cancel button). Told on the generating thread, cancelled from the window's.
class KeyGenWizardSink : public PrivateKey::GenerationProgressSink
{
public:
    void Cancel() { m_cancelled = true; }
    bool IsCancelled() const { return m_cancelled; }
    int GetStepCount() const { return m_steps; }
    bool OnGenerationProgress(int stage, int count) override;

private:
    std::atomic<bool> m_cancelled {false};
    std::atomic<int> m_steps {0};
};

// Runs the wizard over the comma-separated public-key algorithms (those WireCore cannot make are left out).
// On Finish, publicKeyFile and identityFile hold the two files made. Failures are shown by the wizard, which then
// stays open.
int LaunchKeygenWizard(KeyGenWizardSink* sink, const char* algorithms, VUnicodeString& publicKeyFile,
                       VUnicodeString& identityFile, CWnd* parent);

// The exchange of a pass phrase change for one key file: the old pass phrase (when the file has one), the new one
// twice; the file is rewritten only when the old one opened it.
class ChangePassphraseUI
{
public:
    ChangePassphraseUI(const WCHAR* keyFile, CWnd* parent);

    const WCHAR* GetKeyFile() const { return m_keyFile.c_str(); }
    CWnd* GetParent() const { return m_parent; }

private:
    std::u16string m_keyFile;
    CWnd* m_parent;
};
// True when the key file was rewritten under its new pass phrase.
bool ChangePassphrase(ChangePassphraseUI* ui);

// True for a file (private key, or public key file) whose key is RSA with public exponent 3.
bool CheckKeyRsaPublicExponentIs3(const WCHAR* keyFile);
}
