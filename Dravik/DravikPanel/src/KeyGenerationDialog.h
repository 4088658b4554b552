#pragma once
// Makes a new host key pair: the type (DSA, ECDSA, RSA) and length, and the private key file, beside which the
// public key file goes with ".pub" added. The key is generated on a worker thread while a progress box stands;
// the files are then made readable by the server's accounts alone. On OK the file name is the private key file's
// full path.

#include "Core/VUnicodeString.h"
#include "Mfc/CDialog.h"
#include "SSH2/PrivateKey.h"

#define IDD_KEY_GENERATION 1041
#define IDC_KEY_TYPE 1168
#define IDC_KEY_LENGTH 1169
#define IDC_KEY_ECDSA_SIZE 1316
#define IDC_KEY_FILE 1170
#define IDC_KEY_FILE_BROWSE 1171

class VProgressDialog;

class KeyGenerationDialog : public CDialog, private SSH2::PrivateKey::GenerationProgressSink
{
public:
    explicit KeyGenerationDialog(CWnd* parent);

    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* exchange) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    void OnOK() override;

    const VUnicodeString& GetFileName() const { return m_fileName; }

private:
    // What the worker needs, its own copies; it sets the result and, on success, the full path.
    struct Generation
    {
        VUnicodeString fileName;
        VUnicodeString type;
        unsigned bits;
        SSH2::PrivateKey::GenerationProgressSink* sink;
        VProgressDialog* progress;
        bool succeeded = false;
        VUnicodeString fullPath;
    };

    // The generation runs to its end: nothing asks it to stop.
    bool OnGenerationProgress(int, int) override { return false; }
    void OnTypeChanged();
    void OnBrowse();
    // The length edit for DSA and RSA (enabled for RSA only), the size list for ECDSA.
    void ShowLengthControls();
    static void Generate(Generation& generation);
    static bool WriteKeyFiles(const SSH2::PrivateKey& key, const VUnicodeString& path);

    unsigned m_bits;
    CStringW m_type;
    VUnicodeString m_fileName;
};
