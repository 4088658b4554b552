// The text-seek extension: moves a text-mode file's position to a line.

#include "SftpHost.h"

#include "SftpHostMessages.h"

#include "Vfs/SftpFileHandle.h"

// Each early return comes before the seek, so the file's position is touched only for a text-mode
// handle and a complete line number.
void SftpHost::ProcessTextSeek(SSH2::SSHPacket* data, DWORD requestId)
{
    IFileHandle* handle = nullptr;
    if (!ReadFileHandle(requestId, data, handle))
        return;
    auto* text = dynamic_cast<SftpTextFileHandle*>(handle);
    if (text == nullptr)
    {
        SendInvalidHandle(requestId, 2179);
        return;
    }
    ULONGLONG line = 0;
    if (!data->Get_uint64(line))
    {
        SendBadMessage(requestId);
        return;
    }
    if (text->SeekLine(line))
    {
        // Success is answered through the same call as a failure, with kNoMessage as the id.
        SendErrorStatus(requestId, kNoMessage);
        return;
    }
    // This is a reference to the handle's own error, read for the log and again for the STATUS, so
    // nothing in between may use the handle in a way that resets it.
    VReportMessageParams& error = text->GetLastError();
    VReportMessageParams message = NewMessage(MSG_SFTP_SEEK_FAILED);
    message.AddFormatted64(u"%1!I64u!", line);
    AddPath(message, text->GetPath());
    message.AddString(error.GetText());
    Log(message);
    SendErrorStatus(requestId, error);
}
