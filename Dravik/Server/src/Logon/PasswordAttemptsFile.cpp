#include "Server/Logon/PasswordAttemptsFile.h"

#include "Server/IDravik.h"
#include "Server/Logon/IUser.h"
#include "Server/Logon/PublicKeyFolders.h"

#include "Config/CorvaneConfig.h"
#include "Core/VPath.h"
#include "Core/VSid.h"

#include "Win32/Errors.h"
#include "Win32/File.h"
#include "Win32/Synch.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>

namespace
{
// A second session of the same user holds the file only for a read and a write.
constexpr DWORD kLockWaitMilliseconds = 2000;
constexpr DWORD kLockRetryMilliseconds = 10;
}

PasswordAttemptsFile::PasswordAttemptsFile(const WCHAR* keyFolder, DWORD sessionId, IUser* user)
    : m_keyFolder(keyFolder), m_user(user), m_sessionId(sessionId)
{
    m_user->AddRef();
}

PasswordAttemptsFile::~PasswordAttemptsFile()
{
    m_user->Release();
}

VUnicodeString PasswordAttemptsFile::GetFolder()
{
    return VUnicodeString(u"C:\\ProgramData\\Dravik\\PasswordAttempts");
}

const WCHAR* PasswordAttemptsFile::GetFileName()
{
    return u"PasswordAttempts.txt";
}

HANDLE PasswordAttemptsFile::Open(bool readOnly)
{
    m_lastError = 0;
    const PSID sid = m_user->GetSid();
    if (sid == nullptr)
    {
        m_lastError = ERROR_NO_SUCH_USER;
        return INVALID_HANDLE_VALUE;
    }
    const VUnicodeString folder = GetFolder();
    if (!readOnly && !VCreateDirectoryTree(folder))
    {
        m_lastError = ::GetLastError();
        return INVALID_HANDLE_VALUE;
    }
    VUnicodeString name = VSidToString(sid);
    name += u".txt";
    const VUnicodeString path = VJoinPath(folder, name);
    HANDLE file = INVALID_HANDLE_VALUE;
    for (DWORD waited = 0;; waited += kLockRetryMilliseconds)
    {
        file = CreateFileW(path, readOnly ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                           readOnly ? OPEN_EXISTING : OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_SHARING_VIOLATION ||
            waited >= kLockWaitMilliseconds)
            break;
        Sleep(kLockRetryMilliseconds);
    }
    if (file == INVALID_HANDLE_VALUE)
    {
        const DWORD error = ::GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND)
            m_lastError = error;
        return INVALID_HANDLE_VALUE;
    }
    if (!readOnly && ::GetLastError() != ERROR_ALREADY_EXISTS && !WriteCount(file, 0))
    {
        CloseKeepingError(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

int PasswordAttemptsFile::ReadCount(HANDLE file)
{
    m_lastError = 0;
    char buffer[257] = {};
    DWORD read = 0;
    if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
        !ReadFile(file, buffer, 256, &read, nullptr))
    {
        m_lastError = ::GetLastError();
        return -1;
    }
    buffer[read] = '\0';
    errno = 0;
    const long value = std::strtol(buffer, nullptr, 10);
    if (errno == ERANGE || value < INT_MIN || value > INT_MAX)
    {
        m_lastError = ERROR_FILE_INVALID;
        return -1;
    }
    return static_cast<int>(value);
}

bool PasswordAttemptsFile::WriteCount(HANDLE file, int count)
{
    m_lastError = 0;
    const std::string digits = std::to_string(count);
    DWORD written = 0;
    if (SetFilePointer(file, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER ||
        !WriteFile(file, digits.data(), static_cast<DWORD>(digits.size()), &written, nullptr) ||
        written != digits.size() || !SetEndOfFile(file))
    {
        m_lastError = ::GetLastError();
        return false;
    }
    return true;
}

void PasswordAttemptsFile::CloseKeepingError(HANDLE file)
{
    const DWORD error = ::GetLastError();
    CloseHandle(file);
    SetLastError(error);
}

bool PasswordAttemptsFile::IsExhausted()
{
    HANDLE file = Open(true);
    if (file == INVALID_HANDLE_VALUE)
        return m_lastError != 0;
    const int count = ReadCount(file);
    CloseKeepingError(file);
    if (count < 0)
        return true;
    CorvaneConfigRef config(GetDravik()->GetConfiguration());
    return count >= config->m_maximumPasswordOnlyAttempts.GetValue();
}

bool PasswordAttemptsFile::Increment()
{
    HANDLE file = Open(false);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const int count = ReadCount(file);
    const bool written = count >= 0 && count < INT_MAX && WriteCount(file, count + 1);
    CloseKeepingError(file);
    if (!written && m_lastError != 0)
        SetLastError(m_lastError);
    return written;
}

bool PasswordAttemptsFile::IsPasswordOnlyAllowed()
{
    {
        CorvaneConfigRef config(GetDravik()->GetConfiguration());
        if (!config->m_allowPasswordOnly.GetValue())
            return false;
    }
    return !FolderHasPublicKeys(m_sessionId, m_keyFolder, m_user->GetSid()) &&
           !CommonFolderHasPublicKeys(m_sessionId) && !IsExhausted();
}
