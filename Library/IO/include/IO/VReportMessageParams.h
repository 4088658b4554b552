#pragma once
// The report message record: the system's one way of describing an event or a failure. Its text comes from the
// message tables, looked up in the order Windows error codes need (system, NTDLL) and then in the message's own
// module and the program; formatting never fails towards the caller.

#include "IO/IReportMessageParams.h"

#include "Core/VStringArray.h"
#include "Core/VUnicodeString.h"
#include "Core/VUnknown.h"

#include "Win32/Types.h"

#include <cstddef>
#include <string_view>

// The most characters of a client's text that a log line holds whole. Text a client sends before logon is bounded
// by the longest account name Linux allows (LOGIN_NAME_MAX with its terminator): a longer text is no name.
inline constexpr size_t kClientTextCharacters = 256;
// A logged-on user's commands, subsystem names and paths, which an administrator needs whole, are bounded by the
// longest path the system opens (PATH_MAX), as long as any command line a person or a script sends. Past its bound a
// name keeps its first 64 characters, a command or path its first kUserCommandCharacters; each then says its length.
inline constexpr size_t kUserCommandCharacters = 4096;

class VReportMessageParams : public VUnknown<IReportMessageParams>
{
public:
    // Id 0 and the own module: the program, or the shared library that this copy of the class is linked into.
    VReportMessageParams();
    explicit VReportMessageParams(DWORD messageId);
    VReportMessageParams(DWORD messageId, HMODULE module);
    // Copies everything but the formatted text, which the copy formats afresh.
    VReportMessageParams(const VReportMessageParams& other);
    // Copies everything but the topic and drops this message's formatted text.
    VReportMessageParams& operator=(const VReportMessageParams& other);
    ~VReportMessageParams() override;

    void Reset(DWORD messageId) override;
    void Assign(const IReportMessageParams* source) override;
    DWORD GetMessageId() const override;
    void SetMessageId(DWORD messageId) override;
    int GetTopic() const override;
    void SetTopic(int topic) override;
    DWORD GetUserValue() const override;
    void SetUserValue(DWORD value) override;
    void AddString(const WCHAR* text) override;
    void AddStringA(const char* text) override;
    // Text a client sent, shortened and made safe as ClientTextForLog does.
    void AddClientText(std::u16string_view text, size_t most = kClientTextCharacters);
    void AddClientText(std::string_view text, size_t most = kClientTextCharacters);
    void AddFormatted(const WCHAR* format, DWORD value) override;
    HMODULE GetModule() const override;
    const WCHAR* GetText() override;
    const WCHAR* GetTextOneLine() override;
    const WCHAR* GetTextWithLocation(DWORD wrapperMessageId) override;
    size_t GetTextLength() const override;
    const VStringArray& GetStrings() const override;

    // A 64-bit value with "%1!I64u!" or "%1!u!".
    void AddFormatted64(const WCHAR* format, ULONG64 value);
    // The source file (not owned; narrow text) and line that GetTextWithLocation adds.
    void SetSourceLocation(const char* file, int line);

    // The common body of the text operations: flags 0 or FORMAT_MESSAGE_MAX_WIDTH_MASK.
    const WCHAR* FormatText(DWORD flags);
    // One formatting attempt from one module (null with FORMAT_MESSAGE_FROM_SYSTEM: the system's table). False
    // when that module has no such message.
    bool FormatFromModule(DWORD flags, HMODULE module);

private:
    void DropText();

    int m_topic;
    VStringArray m_strings;
    DWORD m_messageId;
    HMODULE m_module;
    WCHAR* m_text;
    size_t m_textLength;
    const char* m_sourceFile;
    int m_sourceLine;
    DWORD m_userValue;
    VUnicodeString m_locationText;
};

// Text a client sent, as a log line may hold it. A text of more than most characters is its first 64 and its length
// ("...(N characters)"), so that a client that sends long texts again and again costs each line a few dozen
// characters, not the text's length; a NUL, which would end the insert and show less than was sent, is written
// "%00". The destinations escape the other control characters themselves. Narrow text is decoded as AddStringA
// decodes it.
VUnicodeString ClientTextForLog(std::u16string_view text, size_t most = kClientTextCharacters);
VUnicodeString ClientTextForLog(std::string_view text, size_t most = kClientTextCharacters);

// A new heap message with reference count 1, or null when memory runs out.
IReportMessageParams* CreateReportMessageParams(DWORD messageId, HMODULE module);
// A new heap message with the source's id and module, then assigned from it; its topic is -1.
IReportMessageParams* CloneReportMessageParams(const IReportMessageParams* source);
