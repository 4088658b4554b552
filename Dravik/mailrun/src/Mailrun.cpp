// mailrun: sends one e-mail. Its standard input holds one mail request (integers most significant byte first,
// strings as a 32-bit byte count and UTF-8), its standard output receives one status record (the status text as
// it stands and in one line), and its exit code says how it went: 0 sent, 1 to 5 for the status messages
// 0xE1600001 to 0xE1600005, 6 when its standard input could not be read.

#include "MailrunMessages.h"

#include "Core/VUnicodeString.h"
#include "IO/VBasicBuffer.h"
#include "IO/VPacket.h"
#include "IO/VReportMessageParams.h"

#include "Win32/Cdo.h"
#include "Win32/Errors.h"
#include "Win32/File.h"

namespace
{
constexpr int kUnreadableInput = 6;

int ExitCodeOf(DWORD messageId)
{
    return static_cast<int>(messageId & 0xFF);
}

// Reads until the request's 4 + Length bytes are there (or the input ends); 0, or the Windows error.
DWORD ReadMailRequest(VPacket& packet)
{
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    for (;;)
    {
        auto* buffer = new VBasicBuffer(1024, false);
        DWORD read = 0;
        if (!ReadFile(input, buffer->GetData(), buffer->GetCapacity(), &read, nullptr))
        {
            const DWORD error = GetLastError();
            buffer->Release();
            return error;
        }
        if (read == 0)
        {
            buffer->Release();
            return 0;
        }
        buffer->SetLength(read);
        packet.AppendBuffer(buffer);
        buffer->Release();
        ULONG length = 0;
        if (packet.GetLength() >= 4 && packet.PeekUInt32At(&length, 0) && packet.GetLength() >= 4 + length)
            return 0;
    }
}

void WriteMailStatus(VReportMessageParams& message)
{
    auto* packet = new VPacket;
    packet->SetBigEndian();
    packet->PutUInt32(0);
    packet->PutVString(VUnicodeString(message.GetText()), 0);
    packet->PutVString(VUnicodeString(message.GetTextOneLine()), 0);
    packet->PutUInt32At(packet->GetLength() - 4, 0);
    packet->Rewind();
    const HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
    IBuffer* chunk = nullptr;
    DWORD offset = 0;
    while (packet->GetNextChunk(&chunk, &offset))
    {
        DWORD written = 0;
        WriteFile(output, chunk->GetData() + offset, chunk->GetLength() - offset, &written, nullptr);
        chunk->Release();
    }
    packet->Release();
}

// True for a success; otherwise the status names the failure's code (for a failed transfer the mail library's)
// and its description.
bool CheckMailResult(HRESULT result, DWORD messageId, const std::u16string& description)
{
    if (SUCCEEDED(result))
        return true;
    VReportMessageParams message(messageId);
    message.AddFormatted(u"0x%1!x!", static_cast<DWORD>(HRESULT_CODE(result)));
    message.AddString(description.c_str());
    WriteMailStatus(message);
    return false;
}

int Fail(DWORD messageId)
{
    VReportMessageParams message(messageId);
    WriteMailStatus(message);
    return ExitCodeOf(messageId);
}

std::u16string Text(const VUnicodeString& text)
{
    return std::u16string(static_cast<const WCHAR*>(text), text.GetLength());
}
}

int main()
{
    auto* request = new VPacket;
    request->SetBigEndian();
    const DWORD readError = ReadMailRequest(*request);
    if (readError != 0)
    {
        request->Release();
        VReportMessageParams message(readError);
        WriteMailStatus(message);
        return kUnreadableInput;
    }
    ULONG length = 0;
    ULONG version = 0;
    VUnicodeString server;
    USHORT port = 0;
    VUnicodeString userName;
    VUnicodeString password(u"", Str::Sensitive);
    BYTE useTls = 0;
    VUnicodeString from;
    VUnicodeString to;
    VUnicodeString subject;
    VUnicodeString body;
    const bool versionRead = request->GetUInt32(&length) && request->GetUInt32(&version) && version == 1;
    const bool serverRead = versionRead && request->GetString(&server, 0, 0) && request->GetUInt16(&port) &&
                            request->GetString(&userName, 0, 0) && request->GetString(&password, 0, 0) &&
                            request->GetByte(&useTls);
    const bool detailsRead = serverRead && request->GetString(&from, 0, 0) && request->GetString(&to, 0, 0) &&
                             request->GetString(&subject, 0, 0) && request->GetString(&body, 0, 0);
    request->Release();
    if (!versionRead)
        return Fail(MSG_MAILRUN_VERSION);
    if (!serverRead)
        return Fail(MSG_MAILRUN_SERVER);
    if (!detailsRead)
        return Fail(MSG_MAILRUN_DETAILS);

    Cdo::Message mail;
    for (HRESULT result : {mail.put_From(Text(from)), mail.put_To(Text(to)), mail.put_Subject(Text(subject)),
                           mail.put_TextBody(Text(body))})
        if (!CheckMailResult(result, MSG_MAILRUN_INIT, mail.GetErrorDescription()))
            return ExitCodeOf(MSG_MAILRUN_INIT);
    Cdo::Configuration configuration;
    configuration.sendUsing = 2;
    configuration.smtpAuthenticate = userName.IsEmpty() && password.IsEmpty() ? 0 : 1;
    configuration.smtpServer = Text(server);
    configuration.smtpServerPort = port;
    configuration.smtpUseSsl = useTls != 0;
    if (!userName.IsEmpty())
        configuration.sendUserName = Text(userName);
    if (!password.IsEmpty())
        configuration.sendPassword = Text(password);
    mail.putref_Configuration(configuration);
    std::fill(configuration.sendPassword.begin(), configuration.sendPassword.end(), u'\0');
    if (!CheckMailResult(mail.Send(), MSG_MAILRUN_SEND, mail.GetErrorDescription()))
        return ExitCodeOf(MSG_MAILRUN_SEND);
    VReportMessageParams sent(0);
    WriteMailStatus(sent);
    return 0;
}
