/*
 * Wraps each kind of action definition in a record that can describe itself as a command text and
 * a parameters text. Two factories choose the record class by type word, one from an existing
 * definition and one for a new action. The rest serves the editors: one routine checks %-codes
 * during an exchange, and a pair of routines splits and joins command lines. That pair must agree
 * on the quoting, since a command action stores a single string and derives both of its texts from
 * it.
 */
#include "TriggerActionInfo.h"

#include "Core/VStringArray.h"
#include "Core/VTokenize.h"
#include "Mfc/CDialog.h"
#include "Mfc/MessageBox.h"

namespace
{
// Removes every quotation mark, those inside the text included, not just an outer pair.
VUnicodeString WithoutQuotes(const VUnicodeString& text)
{
    VUnicodeString plain(text);
    plain.Remove(u'"');
    return plain;
}

// The control is prepared before Fail() so that the focus can return to it. Callers rely on Fail()
// not returning, as in MFC, and have no return of their own after this call.
void FailWith(CDataExchange* exchange, int controlId, const std::u16string& message)
{
    AfxMessageBox(message.c_str(), MB_OK);
    exchange->PrepareEditCtrl(controlId);
    exchange->Fail();
}
} // namespace

TriggerActionInfoCommand::TriggerActionInfoCommand() : TriggerActionInfo(new ActionInfoCommand)
{
}

// The record works on a clone, so edits do not reach the definition passed in.
TriggerActionInfoCommand::TriggerActionInfoCommand(const ActionInfoCommand& definition)
    : TriggerActionInfo(definition.Clone())
{
}

// The stored line is split on each call and nothing is cached, so the text follows any change of
// the command line.
VUnicodeString TriggerActionInfoCommand::GetCommandText() const
{
    VUnicodeString command;
    VUnicodeString parameters;
    SplitCommandLine(Command().m_commandLine, command, parameters);
    return command;
}

VUnicodeString TriggerActionInfoCommand::GetParametersText() const
{
    VUnicodeString command;
    VUnicodeString parameters;
    SplitCommandLine(Command().m_commandLine, command, parameters);
    return parameters;
}

void TriggerActionInfoCommand::SetCommandLine(const VUnicodeString& command, const VUnicodeString& parameters)
{
    Command().m_commandLine = JoinCommandLine(command, parameters);
}

TriggerActionInfoEmail::TriggerActionInfoEmail() : TriggerActionInfo(new ActionInfoEmail)
{
}

TriggerActionInfoEmail::TriggerActionInfoEmail(const ActionInfoEmail& definition) : TriggerActionInfo(definition.Clone())
{
}

VUnicodeString TriggerActionInfoEmail::GetCommandText() const
{
    return VUnicodeString(u"Send email");
}

VUnicodeString TriggerActionInfoEmail::GetParametersText() const
{
    VUnicodeString text;
    // %1 and %2 are places filled by the arguments in order, not the %-codes of an event.
    text.Format(u"From: %1 To: %2", static_cast<const WCHAR*>(Email().m_from), static_cast<const WCHAR*>(Email().m_to));
    return text;
}

TriggerActionInfoFileOp::TriggerActionInfoFileOp() : TriggerActionInfo(new ActionInfoFileOps)
{
}

TriggerActionInfoFileOp::TriggerActionInfoFileOp(const ActionInfoFileOps& definition)
    : TriggerActionInfo(definition.Clone())
{
}

VUnicodeString TriggerActionInfoFileOp::GetCommandText() const
{
    return FileOp().m_operation;
}

VUnicodeString TriggerActionInfoFileOp::GetParametersText() const
{
    VUnicodeString text(FileOp().m_destinationFolder);
    // Without a filename the folder stands alone. "D:\Out" with "a.txt" gives "D:\Out\a.txt".
    if (!FileOp().m_destinationFilename.IsEmpty())
    {
        text += u'\\';
        text += FileOp().m_destinationFilename;
    }
    return text;
}

TriggerActionInfoTransfer::TriggerActionInfoTransfer() : TriggerActionInfo(new ActionInfoTransfer)
{
}

TriggerActionInfoTransfer::TriggerActionInfoTransfer(const ActionInfoTransfer& definition)
    : TriggerActionInfo(definition.Clone())
{
}

VUnicodeString TriggerActionInfoTransfer::GetCommandText() const
{
    // This is a text for display; the type word the factories look for is "Transfer".
    return VUnicodeString(u"SFTP Transfer");
}

VUnicodeString TriggerActionInfoTransfer::GetParametersText() const
{
    return Transfer().GetDestination();
}

// The type word alone decides the cast, so m_type must match the object's real class. Case is
// ignored, and an unknown word gives nullptr, which the caller has to expect.
std::unique_ptr<TriggerActionInfo> CreateTriggerActionInfo(const ActionInfo& definition)
{
    const VUnicodeString& type = definition.m_type;
    if (type.CompareNoCase(u"Command") == 0)
        return std::make_unique<TriggerActionInfoCommand>(static_cast<const ActionInfoCommand&>(definition));
    if (type.CompareNoCase(u"Email") == 0)
        return std::make_unique<TriggerActionInfoEmail>(static_cast<const ActionInfoEmail&>(definition));
    if (type.CompareNoCase(u"FileOp") == 0)
        return std::make_unique<TriggerActionInfoFileOp>(static_cast<const ActionInfoFileOps&>(definition));
    if (type.CompareNoCase(u"Transfer") == 0)
        return std::make_unique<TriggerActionInfoTransfer>(static_cast<const ActionInfoTransfer&>(definition));
    return nullptr;
}

std::unique_ptr<TriggerActionInfo> CreateNewTriggerActionInfo(const WCHAR* type)
{
    // A null type is treated as an empty one, which matches no kind and ends in nullptr.
    const VUnicodeString kind(type != nullptr ? type : u"");
    if (kind.CompareNoCase(u"Command") == 0)
        return std::make_unique<TriggerActionInfoCommand>();
    if (kind.CompareNoCase(u"Email") == 0)
        return std::make_unique<TriggerActionInfoEmail>();
    if (kind.CompareNoCase(u"FileOp") == 0)
        return std::make_unique<TriggerActionInfoFileOp>();
    if (kind.CompareNoCase(u"Transfer") == 0)
        return std::make_unique<TriggerActionInfoTransfer>();
    return nullptr;
}

void ValidateSubstitutions(CDataExchange* exchange, const WCHAR* fieldName, const VUnicodeString& text,
                           const WCHAR* letters, int controlId, bool emptyAllowed)
{
    if (!exchange->m_bSaveAndValidate)
        return;
    if (text.IsEmpty() && !emptyAllowed)
        FailWith(exchange, controlId, std::u16string(fieldName) + u" cannot be empty.");
    // Null letters mean that no code is allowed, so any "%" in the text fails.
    const std::u16string_view allowed(letters != nullptr ? letters : u"");
    // Each "%" is judged by the character after it, with case respected. For "a%Ub%" and letters
    // "U", the "%" at 1 passes; the one at 4 has nothing after it and fails as "% is not a valid
    // substitution."
    for (int at = text.Find(u'%'); at >= 0; at = text.Find(u'%', static_cast<size_t>(at) + 1))
    {
        const size_t next = static_cast<size_t>(at) + 1;
        const std::u16string letter = next < text.GetLength() ? std::u16string(1, text[next]) : std::u16string();
        if (letter.empty() || allowed.find(letter[0]) == std::u16string_view::npos)
            FailWith(exchange, controlId, u"%" + letter + u" is not a valid substitution.");
    }
}

void SplitCommandLine(const VUnicodeString& commandLine, VUnicodeString& command, VUnicodeString& parameters)
{
    // Both results are cleared first, so the early returns below leave them empty and not with old
    // text.
    command = VUnicodeString();
    parameters = VUnicodeString();
    if (commandLine.IsEmpty())
        return;
    VStringArray tokens;
    VStringArray separators;
    separators.Add(VUnicodeString(u" "));
    VStringArray quotes;
    quotes.Add(VUnicodeString(u"\"\""));
    VTokenizeString(commandLine, tokens, separators, quotes, false, false);
    if (tokens.GetCount() == 0)
        return;
    command = tokens[0];
    // The offset needs the token's length with its quotes, so they are stripped only afterwards.
    // For "C:\a b.exe" -x 1 the quoted token has 12 characters, the space is at 12, and the
    // parameters start at 13 as -x 1.
    parameters = commandLine.Mid(command.GetLength() + 1);
    command = WithoutQuotes(command);
}

// The command is always quoted, so one with spaces is still a single token when SplitCommandLine
// reads it. Quotes inside the command are dropped, while the parameters keep theirs.
VUnicodeString JoinCommandLine(const VUnicodeString& command, const VUnicodeString& parameters)
{
    VUnicodeString line(u"\"");
    line += WithoutQuotes(command);
    line += u'"';
    // Empty parameters add nothing, so the line ends at the closing quote without a trailing
    // space.
    if (!parameters.IsEmpty())
    {
        line += u' ';
        line += parameters;
    }
    return line;
}
