// Sink mode (-t): the client's control records, the files' bytes and the directory stack under the one target.

#include "ScpHost.h"

#include "ScpHostMessages.h"
#include "ScpModule.h"

#include "Config/CorvaneConfig.h"
#include "SSH2/IChannel.h"
#include "Server/IClientSession.h"
#include "Vfs/SftpFileHandle.h"
#include "Vfs/VirtualFileSystem.h"

#include "Win32/Errors.h"
#include "Win32/FileStat.h"

#include <algorithm>

namespace
{
// Write data, append data, write extended attributes, write attributes, read control, synchronize.
constexpr DWORD kUploadAccess = 0x00120116;

VString ToVString(const std::string& text)
{
    return VString(text.c_str(), text.size());
}
}

void ScpHost::HandleRecord()
{
    if (m_line.empty())
    {
        ReportMalformed();
        return;
    }
    const std::string line = std::move(m_line);
    m_line.clear();
    ScpHeader header;
    switch (line[0])
    {
    case '\1':
        return;
    case '\2':
        m_channel->Close(0);
        return;
    case 'T':
        if (!ParseScpTimes(line, m_modifyTime, m_accessTime))
            break;
        SendAck();
        return;
    case 'C':
    case 'D':
        if (!ParseScpHeader(line, header))
            break;
        m_mode = header.mode;
        if (header.kind == 'C')
            ReceiveFile(header);
        else
            ReceiveDirectory(header);
        return;
    case 'E':
        EndDirectory();
        return;
    default:
        break;
    }
    m_line = line;
    ReportMalformed();
}

void ScpHost::ReportMalformed()
{
    VReportMessageParams message = NewMessage(MSG_SCP_MALFORMED_RECORD);
    message.AddClientText(m_line, kUserCommandCharacters);
    ReportError(message, true);
}

void ScpHost::ReceiveFile(const ScpHeader& header)
{
    m_fileSize = header.size;
    std::string path = m_names.front();
    if (m_targetAttributes.GetType() == kScpTypeDirectory)
    {
        if (path.empty() || path.back() != '/')
            path += '/';
        path += header.name;
    }
    // A new file gets the client's mode, narrowed by the server's umask; with -p the exact mode follows at its end.
    SSH2::SftpAttrib attributes(6);
    attributes.SetType(5);
    attributes.SetPermissions(header.mode & 07777);
    SftpHandle* handle = m_fileSystem->OpenVirtualFile(ToVString(path), SftpOpenCreateTruncate, kUploadAccess,
                                                       attributes, false);
    auto* file = dynamic_cast<SftpFileHandle*>(handle);
    if (file == nullptr)
    {
        if (handle != nullptr)
            handle->Release();
        ReportPathError(MSG_SCP_CANNOT_CREATE_FILE, path, m_fileSystem->GetLastError(), false);
        return;
    }
    m_openFile = file;
    m_currentPath = path;
    m_state = SinkReceivingData;
    m_fileOffset = 0;
    m_transferFailed = false;
    SendAck();
    // An empty file is complete at once.
    if (m_fileSize == 0)
        CompleteReceivedFile();
}

void ScpHost::ReceiveFileData(const BYTE* data, DWORD length, DWORD& position, ULONG_PTR context)
{
    const DWORD count = static_cast<DWORD>(std::min<ULONGLONG>(length - position, m_fileSize - m_fileOffset));
    // After the first failed write the rest of the file's bytes are only counted, so the stream stays in step.
    if (!m_transferFailed && !m_openFile->Write(static_cast<DWORD>(context), data + position, count, m_fileOffset))
    {
        m_transferFailed = true;
        m_transferError = m_openFile->GetLastError();
    }
    m_fileOffset += count;
    position += count;
    if (m_fileOffset == m_fileSize)
        CompleteReceivedFile();
}

void ScpHost::CompleteReceivedFile()
{
    DWORD timesError = 0;
    if (m_preserveTimes && !m_transferFailed)
    {
        SSH2::SftpAttrib times(6);
        times.SetAccessTime(m_accessTime);
        times.SetModifyTime(m_modifyTime);
        times.SetPermissions(m_mode & 07777);
        if (!m_openFile->SetAttributes(times))
            timesError = m_openFile->GetLastError().GetMessageId();
    }
    if (m_transferFailed)
        m_openFile->SetLastError(m_transferError);
    CloseOpenFile();
    if (m_transferFailed)
    {
        m_transferFailed = false;
        ReportPathError(MSG_SCP_TRANSMIT_ERROR, m_currentPath, m_transferError, false);
    }
    else if (timesError != 0)
    {
        VReportMessageParams error(timesError, ScpModule());
        ReportPathError(MSG_SCP_PRESERVE_FAILED, m_currentPath, error, false);
    }
    else
    {
        SendAck();
    }
    m_state = SinkAwaitStatus;
}

void ScpHost::ReceiveDirectory(const ScpHeader& header)
{
    std::string& target = m_names.front();
    const BYTE targetType = m_targetAttributes.GetType();
    m_directoryStack.push_back({std::string(), m_modifyTime, m_accessTime, m_mode, target, targetType, false});
    // A tree copied onto a name that is not a directory yet becomes that directory, as scp users expect.
    if (targetType == kScpTypeDirectory)
        target += "/" + header.name;
    m_targetAttributes.SetType(kScpTypeDirectory);
    m_directoryPath = target;
    m_directoryStack.back().path = m_directoryPath;
    // A new folder gets the client's mode, narrowed by the server's umask as a file's is; its owner may write into
    // it until its end, when it is narrowed to that mode, so that a tree copied from a read-only folder still fills.
    SSH2::SftpAttrib attributes(6);
    attributes.SetPermissions((header.mode | 0700) & 07777);
    if (m_fileSystem->CreateDirectory(ToVString(m_directoryPath), attributes))
    {
        m_directoryStack.back().created = true;
        SendAck();
        return;
    }
    VReportMessageParams error = m_fileSystem->GetLastError();
    if (error.GetMessageId() == ERROR_ALREADY_EXISTS)
    {
        SSH2::SftpAttrib existing(6);
        if (m_fileSystem->GetPathAttributes(ToVString(m_directoryPath), existing, 0) &&
            existing.GetType() == kScpTypeDirectory)
        {
            SendAck();
            return;
        }
        VReportMessageParams notDirectory(MSG_SCP_NOT_A_DIRECTORY, ScpModule());
        ReportPathError(MSG_SCP_TARGET_ERROR, m_directoryPath, notDirectory, true);
        return;
    }
    error.AddFormatted(u"%1!05d!", m_session->GetSessionId());
    VirtualFileSystem::PutFileName(error, ToVString(target));
    ReportError(error, true);
}

void ScpHost::EndDirectory()
{
    if (m_directoryStack.empty())
    {
        m_state = Finished;
        Finish();
        return;
    }
    const DirectoryRecord record = m_directoryStack.back();
    m_directoryStack.pop_back();
    m_directoryPath = record.path;
    m_modifyTime = record.modifyTime;
    m_accessTime = record.accessTime;
    m_mode = record.mode;
    m_names.front() = record.outerTarget;
    m_targetAttributes.SetType(record.outerTargetType);
    // With -p the folder takes the exact mode and times, as a file does; a new one whose mode leaves its owner
    // fewer rights than it was made with is narrowed to that mode now.
    SSH2::SftpAttrib settings(6);
    if (m_preserveTimes)
    {
        settings.SetAccessTime(m_accessTime);
        settings.SetModifyTime(m_modifyTime);
        settings.SetPermissions(m_mode & 07777);
    }
    else if (record.created && (m_mode & 0700) != 0700)
    {
        settings.SetPermissions(m_mode & 07777 & ~GetProcessCreationMask());
    }
    if (settings.GetFlags() != 0 && !m_fileSystem->SetPathAttributes(ToVString(m_directoryPath), settings))
    {
        ReportPathError(MSG_SCP_PRESERVE_FAILED, m_directoryPath, m_fileSystem->GetLastError(), false);
        return;
    }
    SendAck();
}
