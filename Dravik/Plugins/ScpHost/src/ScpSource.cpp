// Source mode (-f): the named files, and with -r whole trees, sent to the client record by record.

#include "ScpHost.h"

#include "ScpHostMessages.h"
#include "ScpModule.h"

#include "IO/IBuffer.h"
#include "SSH2/IChannel.h"
#include "SSH2/IPacketPump.h"
#include "SSH2/SSHPacket.h"
#include "Vfs/SftpFileHandle.h"
#include "Vfs/VirtualFileSystem.h"

#include "Win32/Errors.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace
{
constexpr DWORD kReadData = 0x00000001;
// These stand in when the attributes carry no permissions, so such a file is announced as 0666 and
// such a directory as 0777.
constexpr DWORD kDefaultFileMode = 0666;
constexpr DWORD kDefaultDirectoryMode = 0777;

VString ToVString(const std::string& text)
{
    return VString(text.c_str(), text.size());
}
}

// Moves to the next item that can be sent and announces it. An open directory is read before the
// remaining names, which gives a depth-first walk. An item that is skipped or cannot be opened is
// reported and the loop goes on to the next one.
void ScpHost::SendNextItem()
{
    CloseOpenFile();
    for (;;)
    {
        // False means the step has already sent its own answer, the end of a directory or of the
        // whole transfer, so nothing more may go out now.
        if (!(m_openDirectory != nullptr ? NextEntry() : NextName()))
            return;
        const BYTE type = m_itemAttributes.GetType();
        if (type == kScpTypeDirectory)
        {
            if (!m_recursive)
            {
                VReportMessageParams message = NewMessage(MSG_SCP_SKIPPING_DIRECTORY);
                VirtualFileSystem::PutFileName(message, ToVString(m_currentPath));
                ReportError(message, false);
                continue;
            }
            IDirectoryHandle* directory = m_fileSystem->OpenDirectory(ToVString(m_currentPath));
            if (directory == nullptr)
            {
                ReportPathError(MSG_SCP_TRANSMIT_ERROR, m_currentPath, m_fileSystem->GetLastError(), false);
                continue;
            }
            // The first directory of a tree pushes null here. Popping that null at its end makes
            // the walk return to the list of names.
            m_parentDirectories.push_back(m_openDirectory);
            m_openDirectory = directory;
        }
        else if (type == kScpTypeFile)
        {
            SSH2::SftpAttrib attributes(6);
            attributes.SetType(kScpTypeFile);
            SftpHandle* handle = m_fileSystem->OpenVirtualFile(ToVString(m_currentPath), SftpOpenExisting, kReadData,
                                                               attributes, false);
            m_openFile = dynamic_cast<SftpFileHandle*>(handle);
            if (m_openFile == nullptr)
            {
                if (handle != nullptr)
                    handle->Release();
                ReportPathError(MSG_SCP_TRANSMIT_ERROR, m_currentPath, m_fileSystem->GetLastError(), false);
                continue;
            }
        }
        else
        {
            VReportMessageParams message = NewMessage(MSG_SCP_SKIPPING_SPECIAL);
            VirtualFileSystem::PutFileName(message, ToVString(m_currentPath));
            ReportError(message, false);
            continue;
        }
        break;
    }
    // The times record goes out alone and the header is left for later, so the open file or
    // directory and m_currentPath must stay as they are until then.
    if (m_preserveTimes)
    {
        m_state = SourceAwaitTimesAck;
        char times[64];
        std::snprintf(times, sizeof times, "T%llu 0 %llu 0\n",
                      static_cast<unsigned long long>(m_itemAttributes.GetModifyTime()),
                      static_cast<unsigned long long>(m_itemAttributes.GetAccessTime()));
        SendText(times);
        return;
    }
    SendHeader();
}

// Takes names in order until one has usable attributes. The index advances before the checks, so a
// failing name is reported once and not tried again. When the list runs out, the transfer is
// finished here.
bool ScpHost::NextName()
{
    while (m_nextName < m_names.size())
    {
        const std::string& name = m_names[m_nextName++];
        VReportMessageParams error;
        // A pattern the start-up found no match for names no file.
        if (name.size() > 1 && name.find_first_of("?*[", 1) != std::string::npos)
        {
            error = VReportMessageParams(ERROR_FILE_NOT_FOUND, ScpModule());
        }
        else
        {
            m_currentPath = name;
            // The length test keeps a lone "/" whole, since removing its slash would leave an
            // empty path.
            const bool folderOnly = m_currentPath.size() > 1 && m_currentPath.back() == '/';
            if (folderOnly)
                m_currentPath.pop_back();
            if (!m_fileSystem->GetPathAttributes(ToVString(m_currentPath), m_itemAttributes, kScpAttributeFlags))
                error = m_fileSystem->GetLastError();
            // "name/" names a folder: a file of that name is not what was asked for, and sending it under its own
            // name would answer a question the client did not ask.
            else if (folderOnly && m_itemAttributes.GetType() != kScpTypeDirectory)
                error = VReportMessageParams(MSG_SCP_NOT_A_DIRECTORY, ScpModule());
            else
                return true;
        }
        ReportPathError(MSG_SCP_TRANSMIT_ERROR, name, error, false);
    }
    Finish();
    return false;
}

// Replaces the last component of m_currentPath with the next entry's name. SendHeader left "/a/."
// there, so the first entry b gives "/a/b" and the next one c gives "/a/c". At the end the last
// component is cut off, leaving "/a", whose own last component the parent's next entry then
// replaces.
bool ScpHost::NextEntry()
{
    VString name;
    while (m_openDirectory->ReadEntry(name, m_itemAttributes))
    {
        const std::string entry(name, name.GetLength());
        if (entry == "." || entry == "..")
            continue;
        m_currentPath = ScpDirectoryPart(m_currentPath) + "/" + entry;
        return true;
    }
    VReportMessageParams& error = m_openDirectory->GetLastError();
    // Running out of entries is the normal end. Another error is reported, but the directory is
    // still closed with "E", because its "D" record has already been sent.
    if (error.GetMessageId() != ERROR_NO_MORE_FILES)
        ReportPathError(MSG_SCP_TRANSMIT_ERROR, m_currentPath, error, false);
    SendText("E\n");
    ReleaseDirectory(m_openDirectory);
    m_openDirectory = m_parentDirectories.back();
    m_parentDirectories.pop_back();
    m_currentPath = ScpDirectoryPart(m_currentPath);
    m_state = SourceAwaitAck;
    return false;
}

void ScpHost::SendHeader()
{
    m_fileOffset = 0;
    const std::string name = ScpLastComponent(m_currentPath);
    char kind = 'C';
    DWORD mode = m_itemAttributes.IsPermValid() ? m_itemAttributes.GetPermissions() : kDefaultFileMode;
    if (m_itemAttributes.GetType() == kScpTypeDirectory)
    {
        m_state = SourceAwaitAck;
        kind = 'D';
        if (!m_itemAttributes.IsPermValid())
            mode = kDefaultDirectoryMode;
        m_fileSize = 0;
        // The added "." is a placeholder for NextEntry to replace; without it the first entry
        // would take the place of the directory's own name.
        m_currentPath += "/.";
    }
    else
    {
        m_state = SourceAwaitFileAck;
        m_fileSize = m_itemAttributes.GetSize();
    }
    // Four octal digits are all a client reads: the type and special bits stay out.
    char header[64];
    // Permissions 0100644 and size 3 give "C0644 3 " and the name follows. The name is joined
    // outside the buffer because its length has no bound here, while the kind, mode and at most 20
    // size digits fit easily.
    std::snprintf(header, sizeof header, "%c0%03o %llu ", kind, static_cast<unsigned>(mode & 0777),
                  static_cast<unsigned long long>(m_fileSize));
    SendText(header + name + "\n");
}

// Sends as much of the file as the channel takes now. An early return leaves m_fileOffset at the
// first unsent byte, so a later call carries on from there.
void ScpHost::SendFileData()
{
    // Text still queued has to leave first, or file bytes would overtake it in the stream.
    if (!m_output.empty())
        return;
    while (m_fileOffset < m_fileSize)
    {
        DWORD count = static_cast<DWORD>(std::min<ULONGLONG>(m_fileSize - m_fileOffset, 0xFFFFFFFF));
        SSH2::SSHPacket* packet = m_channel->NewDataPacket(count, 0, 0);
        if (packet == nullptr)
            return;
        // The count was at least 1 before the call, so a zero means NewDataPacket lowered it and
        // there is no room at present.
        if (count == 0)
        {
            packet->Release();
            return;
        }
        IBuffer* buffer = nullptr;
        // After a failure no more reads are tried; buffer stays null and the zero branch below
        // fills the rest.
        if (!m_transferFailed && !m_openFile->Read(&buffer, count, m_fileOffset, true))
        {
            // The announced size is owed whatever happens: the rest goes as zero bytes and the error follows.
            m_transferFailed = true;
            m_transferError = m_openFile->GetLastError();
        }
        if (buffer != nullptr && buffer->GetLength() > 0)
        {
            // A short read is no error: only the bytes received are sent and counted, and the next
            // pass asks for the remainder.
            const DWORD read = std::min(buffer->GetLength(), count);
            packet->Put_string(buffer->GetData(), read);
            m_fileOffset += read;
        }
        else
        {
            // A read that succeeds without data means the file is shorter than announced. With 10
            // bytes announced and 6 present, 6 are sent, then 4 zeros, and the end-of-file error
            // is kept for the status.
            if (!m_transferFailed)
            {
                m_transferFailed = true;
                m_transferError = VReportMessageParams(ERROR_HANDLE_EOF, ScpModule());
            }
            const std::vector<BYTE> zeros(count);
            packet->Put_string(zeros.data(), count);
            m_fileOffset += count;
        }
        if (buffer != nullptr)
            buffer->Release();
        m_pump->SendPacket(packet);
    }
    // The status follows the last data byte, as an error or an acknowledgement. The flag is
    // cleared so that the next file starts without this one's failure.
    if (m_transferFailed)
    {
        m_transferFailed = false;
        m_openFile->SetLastError(m_transferError);
        ReportPathError(MSG_SCP_TRANSMIT_ERROR, m_currentPath, m_transferError, false);
    }
    else
    {
        SendAck();
    }
    // A reply recorded before the data was finished is used up here. With a nonzero result the
    // next item starts at once and sets its own state, so the return must skip the assignment
    // below.
    if (m_ackSeen)
    {
        m_ackSeen = false;
        if (m_ackResult != 0)
        {
            SendNextItem();
            return;
        }
    }
    m_state = SourceAwaitAck;
}
