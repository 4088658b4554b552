#pragma once
// A helper program run for a trigger action: started hidden from the program folder with its three standard
// streams on private pipes, sent one request on its standard input, and read back (the mail helper's status) or
// drained (the transfer client's output). Pipe completions arrive on the I/O pool of the process's server.

#include "IO/VNamedPipe.h"
#include "IO/VPacket.h"

#include "Core/VCriticalSection.h"
#include "Core/VUnicodeString.h"
#include "Core/VUnknown.h"

#include "Win32/Types.h"

#include <deque>
#include <vector>

class ActionInfoTransfer;
class Trigger;
class VProcessLauncher;
struct IBuffer;
struct IReportMessageParams;
struct IUser;

class ProcessProxyBase : public VUnknown<INamedPipeSink>
{
public:
    // Start the helper as this account with these environment entries.
    void SetUser(IUser* user, const std::vector<VUnicodeString>& environment);
    // False with the reason in the result.
    bool Start(IReportMessageParams* result);
    // Valid after a successful start.
    HANDLE GetProcessHandle() const;
    // Closes the pipes: the helper sees a broken pipe on its next access. It is never ended by the proxy.
    void Close();

    void OnRead(void* context, DWORD error, IBuffer* buffer) override;
    void OnWrite(void* context, DWORD error, IBuffer* buffer, DWORD bytes) override;
    void OnAccept(void* context, DWORD error) override;

protected:
    // Reports pipe errors to the trigger's log when one is given.
    ProcessProxyBase(const WCHAR* helperName, Trigger* logSink);
    ~ProcessProxyBase() override;

    virtual void OnData(int pipe, IBuffer* buffer) = 0;
    // The program's file name in the program folder and its arguments.
    virtual std::vector<VUnicodeString> GetCommandLine() = 0;
    virtual bool Prepare(IReportMessageParams* result) = 0;
    virtual void SendRequest() = 0;

    // Writes go out one after the other, in the order given.
    void WriteStdin(IBuffer* buffer);
    void WriteStdin(IPacket* packet);
    void ReadPipe(int pipe, IBuffer* buffer);
    void ReportError(DWORD error, const WCHAR* step);

private:
    bool CreatePipes(IReportMessageParams* result);
    void IssueNextWrite();

    VUnicodeString m_helperName;
    Trigger* m_logSink;
    VProcessLauncher* m_launcher;
    IUser* m_user;
    std::vector<VUnicodeString> m_environment;
    VNamedPipe* m_pipes[3];
    HANDLE m_clientHandles[3];
    VCriticalSection m_lock;
    std::deque<IBuffer*> m_writes;
    bool m_writing;
    bool m_closed;
};

// The mail helper: sends the mail request and reads the one status record it answers with.
class ProcessProxyMailrun : public ProcessProxyBase
{
public:
    // The SMTP settings come from the trigger's settings record; pipe errors go to its log when waited for.
    ProcessProxyMailrun(const VUnicodeString& from, const VUnicodeString& to, const VUnicodeString& subject,
                        const VUnicodeString& body, bool waited, Trigger* trigger);
    // The control panel's test mail: the settings as given, no log.
    ProcessProxyMailrun(const VUnicodeString& from, const VUnicodeString& to, const VUnicodeString& subject,
                        const VUnicodeString& body, const VUnicodeString& server, USHORT port,
                        const VUnicodeString& userName, const VUnicodeString& password, bool useTls);

    // The status in one line; empty until the status record has been read, "Error parsing status message." when
    // the helper's output was no status record.
    VUnicodeString GetStatusText();
    // Signalled once the status text is final: the record was read, or the helper's output ended or broke without
    // one. The helper's end comes first, its status a moment later through the pipe.
    HANDLE GetStatusReadEvent() const { return m_statusRead; }
    // The request as it goes to the helper's standard input.
    static VPacket* MakeRequest(const VUnicodeString& server, USHORT port, const VUnicodeString& userName,
                                const VUnicodeString& password, bool useTls, const VUnicodeString& from,
                                const VUnicodeString& to, const VUnicodeString& subject, const VUnicodeString& body);

    void OnRead(void* context, DWORD error, IBuffer* buffer) override;

protected:
    ~ProcessProxyMailrun() override;
    void OnData(int pipe, IBuffer* buffer) override;
    std::vector<VUnicodeString> GetCommandLine() override;
    bool Prepare(IReportMessageParams* result) override;
    void SendRequest() override;

private:
    void SetStatus(const VUnicodeString& text, const VUnicodeString& oneLine);

    VPacket* m_status;
    HANDLE m_statusRead;
    VUnicodeString m_from;
    VUnicodeString m_to;
    VUnicodeString m_subject;
    VUnicodeString m_body;
    VUnicodeString m_server;
    USHORT m_port;
    VUnicodeString m_userName;
    VUnicodeString m_password;
    bool m_useTls;
    VCriticalSection m_statusLock;
    VUnicodeString m_statusText;
    VUnicodeString m_statusTextOneLine;
};

// The transfer client: sends its option line and drains what it writes.
class ProcessProxySkiff : public ProcessProxyBase
{
public:
    // The definition (expanded by the action) is read while the proxy starts.
    ProcessProxySkiff(const VUnicodeString& sourcePath, const ActionInfoTransfer* definition, Trigger* trigger);

    // The option line's arguments; false when a value holds a control character (it could end the line or add an
    // option).
    static bool MakeOptions(const ActionInfoTransfer& definition, const VUnicodeString& sourcePath,
                            std::vector<VUnicodeString>& options);

protected:
    void OnData(int pipe, IBuffer* buffer) override;
    std::vector<VUnicodeString> GetCommandLine() override;
    bool Prepare(IReportMessageParams* result) override;
    void SendRequest() override;

private:
    VUnicodeString m_sourcePath;
    const ActionInfoTransfer* m_definition;
    std::vector<VUnicodeString> m_options;
};
