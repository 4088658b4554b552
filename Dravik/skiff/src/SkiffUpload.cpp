/*
 * Carries out one SFTP upload and turns its outcome into an exit code. Run goes through the local
 * files first (log, source, private key), then connects, logs on, writes the remote file and, for
 * a move, deletes the source. While connecting, the transport calls back into CheckHostKey, which
 * decides from the known-hosts file whether the server is accepted. Failures in Run leave through
 * Fail, which reports the text and hands back the code. The log and source handles belong to the
 * Upload object, where null means not open, and the options are held by reference, so they must
 * outlive it.
 */
#include "SkiffUpload.h"

#include "SSH2/ClientTransport.h"
#include "SSH2/KeyFile.h"
#include "SSH2/KnownHosts.h"
#include "SSH2/SftpClient.h"

#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Paths.h"
#include "Win32/Security.h"
#include "Win32/Synch.h"
#include "Win32/Text.h"
#include "Win32/Time.h"
#include "Win32/UserProfile.h"

#include "Core/VSid.h"

#include <cstdio>
#include <ctime>
#include <memory>

namespace Skiff
{
namespace
{
// A path as the caller gave it (Windows or Linux form) in the layer's Linux form; empty when it names nothing.
std::string LinuxPath(const std::string& path)
{
    // A failed conversion comes back as an empty string, which Run treats as a source that does
    // not exist.
    std::string linux;
    return Platform::ToLinuxPath(Utf8ToUtf16(path), linux) == 0 ? linux : std::string();
}

std::string BaseName(const std::string& path)
{
    // Only '/' separates here, because Run passes a path already converted by LinuxPath:
    // "/data/a.txt" gives "a.txt", and a path without a slash is returned whole.
    std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Where the upload goes: the path as given, a folder of it (ending in a separator, or a folder on the server)
// with the source's name added, or the source's name alone in the account's home folder.
bool RemoteFileName(SSH2::SftpClient& sftp, const std::string& remote, const std::string& name,
                    std::string& path)
{
    if (remote.empty())
    {
        path = name;
        return true;
    }
    // A closing separator already says that a folder is meant, so the server is not asked: "in/"
    // and "a.txt" give "in/a.txt".
    if (remote.back() == '/' || remote.back() == '\\')
    {
        path = remote + name;
        return true;
    }
    // Without a closing separator only the server can tell a folder from a file name: "/in"
    // becomes "/in/a.txt" if it is a folder there and stays "/in" otherwise. When Stat fails, Run
    // reports the text that sftp holds.
    bool exists = false, isDirectory = false;
    if (!sftp.Stat(remote, exists, isDirectory))
        return false;
    path = isDirectory ? remote + "/" + name : remote;
    return true;
}
}

namespace
{
// Compares the user SID of the process token with LocalSystem's, S-1-5-18. If the token cannot be
// opened or read the answer is false, and KnownHostsPath then takes the application-data folder.
bool RunsAsLocalSystem()
{
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    // Room for the TOKEN_USER structure and the SID it points to, which the call places behind it
    // in the same buffer; the SID therefore stays readable after the token is closed.
    BYTE buffer[256];
    DWORD length = 0;
    const bool read = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &length) != FALSE;
    CloseHandle(token);
    const VSid system(SID_IDENTIFIER_AUTHORITY SECURITY_NT_AUTHORITY, 1, SECURITY_LOCAL_SYSTEM_RID);
    // The buffer is filled only when the call succeeded, so read has to be tested first.
    return read && system.IsEqual(reinterpret_cast<const TOKEN_USER*>(buffer)->User.Sid);
}
}

std::string KnownHostsPath()
{
    // Started as another account ("Run Command as a Different User"), skiff can neither read nor write the
    // service's file: each account keeps its own, in its application-data folder.
    if (RunsAsLocalSystem())
        return Platform::SystemRoot() + "/skiff/known_hosts";
    // SHGetFolderPathW takes no length and expects room for MAX_PATH characters. If it fails, the
    // empty path makes CheckHostKey refuse the server.
    WCHAR folder[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, folder)))
        return std::string();
    return Utf16ToUtf8(folder) + "/skiff/known_hosts";
}

// Run closes the source itself before deleting it and sets the handle to null, so it is not closed
// a second time here.
Upload::~Upload()
{
    if (m_source != nullptr)
        CloseHandle(m_source);
    if (m_log != nullptr)
        CloseHandle(m_log);
}

// Detail lines appear only with the verbose option. Without an open log file, lines go to standard
// error and carry no time stamp.
void Upload::Log(const std::string& line, bool detail)
{
    if (detail && !m_options.verbose)
        return;
    if (m_log == nullptr)
    {
        std::fprintf(stderr, "skiff: %s\n", line.c_str());
        return;
    }
    std::time_t now = std::time(nullptr);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", std::localtime(&now));
    // The stamp already ends in a space. Stamp, text and line end are joined first so that the
    // line goes out in a single write.
    std::string text = stamp + line + "\n";
    DWORD written = 0;
    WriteFile(m_log, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

ExitCode Upload::Fail(ExitCode code, const std::string& text)
{
    // Standard error is written directly, and Log is called only with an open log file: without
    // one, Log would print the same text to standard error again.
    std::fprintf(stderr, "skiff: %s\n", text.c_str());
    if (m_log != nullptr)
        Log(text, false);
    return code;
}

bool Upload::OpenLog()
{
    if (m_options.logFile.empty())
        return true;
    // Append access with OPEN_ALWAYS creates a missing log and adds to an existing one, so earlier
    // runs stay in it.
    m_log = CreateFileW(Utf8ToUtf16(m_options.logFile).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr,
                        OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (m_log == INVALID_HANDLE_VALUE)
    {
        // Log, Fail and the destructor test for null, so INVALID_HANDLE_VALUE must not stay in the
        // member.
        m_log = nullptr;
        return false;
    }
    return true;
}

// Called by the transport during Connect; true accepts the server's key. The reasons for a refusal
// are logged as ordinary lines, so they show without the verbose option.
bool Upload::CheckHostKey(const std::string& blobType, const std::uint8_t* blob, std::size_t length,
                          const std::string& fingerprint)
{
    std::string path = KnownHostsPath();
    std::string hostName = SSH2::KnownHosts::HostName(m_options.host, m_options.port);
    SSH2::KnownHosts known;
    if (path.empty())
    {
        Log("The account has no folder for its known-hosts file", false);
        return false;
    }
    if (!known.Load(path))
    {
        Log("The known-hosts file " + path + " cannot be read", false);
        return false;
    }
    SSH2::ByteView key(blob, length);
    switch (known.Check(hostName, blobType, key))
    {
    case SSH2::KnownHosts::Match::Known:
        Log("The host key of " + hostName + " is known", true);
        return true;
    // A changed key is refused before acceptHostKeys is looked at: that option admits unknown keys
    // but never replaces a recorded one.
    case SSH2::KnownHosts::Match::Changed:
        Log("The host key of " + hostName + " has changed: " + blobType + " " + fingerprint +
                " differs from the key in " + path,
            false);
        return false;
    case SSH2::KnownHosts::Match::Unknown:
        break;
    }
    if (!m_options.acceptHostKeys)
    {
        Log("The host key of " + hostName + " is unknown: " + blobType + " " + fingerprint +
                " (--accepthostkeys records it)",
            false);
        return false;
    }
    // An unknown key is accepted only once it is recorded. If connections went on without the
    // record, the next run would again have nothing to compare with.
    if (!SSH2::KnownHosts::Append(path, hostName, blobType, key))
    {
        Log("The host key of " + hostName + " cannot be recorded in " + path +
                " (it cannot be written, or another key of the type was recorded meanwhile)",
            false);
        return false;
    }
    Log("Recorded the host key of " + hostName + ": " + blobType + " " + fingerprint, false);
    return true;
}

ExitCode Upload::Run()
{
    if (!OpenLog())
        return Fail(kLocalFileError, "Cannot open the log file " + m_options.logFile + ": " +
                                         SSH2::ClientTransport::ErrorText(GetLastError()));
    m_sourcePath = LinuxPath(m_options.source);
    DWORD attributes = GetFileAttributesW(Utf8ToUtf16(m_sourcePath).c_str());
    // INVALID_FILE_ATTRIBUTES has all bits set, the folder bit included, so it must be ruled out
    // first; otherwise a missing source would be reported as a folder.
    if (!m_sourcePath.empty() && attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return Fail(kLocalFileError, "The source " + m_options.source + " is a folder");
    m_source = m_sourcePath.empty() ? INVALID_HANDLE_VALUE
                                    : CreateFileW(Utf8ToUtf16(m_sourcePath).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (m_source == INVALID_HANDLE_VALUE)
    {
        m_source = nullptr;
        // With an empty path CreateFileW was never called and GetLastError would say nothing about
        // the source, hence the fixed code.
        return Fail(kLocalFileError, "Cannot open the source " + m_options.source + ": " +
                                         SSH2::ClientTransport::ErrorText(m_sourcePath.empty() ? ERROR_PATH_NOT_FOUND
                                                                                               : GetLastError()));
    }

    // Stays null without a key file, and owns the key until Run returns, since Authenticate gets
    // only a plain pointer.
    std::unique_ptr<SSH2::PrivateKey> key;
    if (!m_options.keyFile.empty())
    {
        std::string text;
        if (!SSH2::KeyFile::ReadFile(LinuxPath(m_options.keyFile), text))
            return Fail(kLocalFileError, "Cannot read the key file " + m_options.keyFile);
        std::vector<std::unique_ptr<SSH2::PrivateKey>> keys;
        // A missing or wrong pass phrase counts as an authentication failure (4), whereas a file
        // without a usable key is a local file error (6).
        switch (SSH2::KeyFile::ReadPrivateKeys(text, keys, m_options.passphrase))
        {
        case SSH2::KeyFile::Result::Ok:
            break;
        case SSH2::KeyFile::Result::NeedsPassphrase:
        case SSH2::KeyFile::Result::WrongPassphrase:
            return Fail(kAuthenticationError, "The pass phrase of the key file " + m_options.keyFile +
                                                  " is missing or wrong");
        default:
            return Fail(kLocalFileError, "The key file " + m_options.keyFile + " holds no usable private key");
        }
        if (keys.empty())
            return Fail(kLocalFileError, "The key file " + m_options.keyFile + " holds no usable private key");
        // Only the first key of the file is offered to the server.
        key = std::move(keys.front());
    }

    SSH2::ClientTransport::Options transportOptions;
    SSH2::KnownHosts known;
    // Prefers the key types already recorded for this host, so that a server with several keys
    // presents one that can be compared. A failed load is passed over here because CheckHostKey
    // loads the file again and refuses then.
    if (known.Load(KnownHostsPath()))
        transportOptions.preferredHostKeyTypes =
            known.KeyTypesFor(SSH2::KnownHosts::HostName(m_options.host, m_options.port));
    SSH2::ClientTransport transport(transportOptions);
    transport.SetLogger([this](const std::string& line) { Log(line, true); });
    auto check = [this](const std::string& blobType, SSH2::ByteView blob, const std::string& fingerprint) {
        return CheckHostKey(blobType, blob.data(), blob.size(), fingerprint);
    };
    if (!transport.Connect(m_options.host, m_options.port, check))
        return Fail(transport.GetFailure() == SSH2::ClientTransport::Failure::HostKey ? kHostKeyError : kHostError,
                    transport.GetErrorText());
    // A refused logon gives 4; any other failure at this point, such as a lost connection, gives
    // 2.
    if (!transport.Authenticate(m_options.user, m_options.methods, m_options.password, key.get()))
        return Fail(transport.GetFailure() == SSH2::ClientTransport::Failure::Authentication ? kAuthenticationError
                                                                                              : kHostError,
                    transport.GetErrorText());

    SSH2::SftpClient sftp(transport);
    std::string remote;
    std::string handle;
    // The steps depend on each other and stop at the first failure, whose text sftp then holds.
    // The final remote name is kept because the clean-up needs it too.
    if (!sftp.Start() || !RemoteFileName(sftp, m_options.remotePath, BaseName(m_sourcePath), remote) ||
        !sftp.OpenForWriting(remote, handle))
        return Fail(kTransferError, sftp.GetErrorText());
    Log("Uploading " + m_options.source + " to " + remote, true);
    std::uint64_t written = 0;
    HANDLE source = m_source;
    // Supplies WriteAll with the next piece of the source: 0 with the count in produced, or the
    // Windows error code. At the end of the file ReadFile succeeds with 0 bytes, so produced is 0.
    auto read = [source](std::uint8_t* data, std::size_t length, std::size_t& produced) -> DWORD {
        DWORD got = 0;
        if (!ReadFile(source, data, static_cast<DWORD>(length), &got, nullptr))
            return GetLastError();
        produced = got;
        return 0;
    };
    bool uploaded = sftp.WriteAll(handle, read, written);
    // Taken before the remote handle is closed, since closing is another request that can set a
    // failure of its own.
    SSH2::SftpClient::Failure failure = sftp.GetFailure();
    std::string error = sftp.GetErrorText();
    DWORD status = sftp.GetStatus();
    // A failed upload leaves no partial file behind, where the connection still allows the clean-up.
    bool closed = sftp.CloseHandle(handle);
    if (!uploaded || !closed)
    {
        // No failure from the writing means that only the close went wrong, so its text is the one
        // to report.
        if (failure == SSH2::SftpClient::Failure::None)
            error = sftp.GetErrorText();
        // The state is tested from before and after the close, because the connection may have
        // broken at either point and Remove needs it.
        if (failure != SSH2::SftpClient::Failure::Connection && sftp.GetFailure() != SSH2::SftpClient::Failure::Connection)
            sftp.Remove(remote);
        if (failure == SSH2::SftpClient::Failure::Source)
            return Fail(kLocalFileError,
                        "Reading the source " + m_options.source + " failed: " + SSH2::ClientTransport::ErrorText(status));
        return Fail(kTransferError, error);
    }
    sftp.Finish();
    transport.Disconnect();
    Log("Uploaded " + std::to_string(written) + " bytes to " + m_options.user + "@" + m_options.host + ":" + remote,
        false);
    if (m_options.move)
    {
        // The source was opened without delete sharing, so its handle has to be closed before the
        // file can be deleted.
        CloseHandle(m_source);
        m_source = nullptr;
        // Exit code 6 here does not mean that the upload failed: the remote file is complete and
        // the source is still in place.
        if (!DeleteFileW(Utf8ToUtf16(m_sourcePath).c_str()))
            return Fail(kLocalFileError, "The upload is complete, but the source " + m_options.source +
                                             " cannot be deleted: " + SSH2::ClientTransport::ErrorText(GetLastError()));
        Log("Deleted the source " + m_options.source, false);
    }
    return kSuccess;
}
}
