#pragma once
// What the trigger editor keeps for each action while it is open: a copy of the action's definition, which the
// action editors change, and the two texts the editor's action list shows. The definitions reach the trigger only
// when the editor ends with OK. Beside them, the check of %-codes in the fields of the action editors and the
// split of a command line into the command and its parameters.

#include "Config/TriggerInfo.h"

#include <memory>

class CDataExchange;

class TriggerActionInfo
{
public:
    virtual ~TriggerActionInfo() = default;
    // The list's "Command" and "Parameters" columns.
    virtual VUnicodeString GetCommandText() const = 0;
    virtual VUnicodeString GetParametersText() const = 0;

    ActionInfo& GetDefinition() const { return *m_definition; }

protected:
    explicit TriggerActionInfo(ActionInfo* definition) : m_definition(definition) {}

    std::unique_ptr<ActionInfo> m_definition;
};

class TriggerActionInfoCommand : public TriggerActionInfo
{
public:
    TriggerActionInfoCommand();
    explicit TriggerActionInfoCommand(const ActionInfoCommand& definition);
    VUnicodeString GetCommandText() const override;
    VUnicodeString GetParametersText() const override;
    void SetCommandLine(const VUnicodeString& command, const VUnicodeString& parameters);
    ActionInfoCommand& Command() const { return static_cast<ActionInfoCommand&>(*m_definition); }
};

class TriggerActionInfoEmail : public TriggerActionInfo
{
public:
    TriggerActionInfoEmail();
    explicit TriggerActionInfoEmail(const ActionInfoEmail& definition);
    VUnicodeString GetCommandText() const override;
    VUnicodeString GetParametersText() const override;
    ActionInfoEmail& Email() const { return static_cast<ActionInfoEmail&>(*m_definition); }
};

class TriggerActionInfoFileOp : public TriggerActionInfo
{
public:
    TriggerActionInfoFileOp();
    explicit TriggerActionInfoFileOp(const ActionInfoFileOps& definition);
    VUnicodeString GetCommandText() const override;
    VUnicodeString GetParametersText() const override;
    ActionInfoFileOps& FileOp() const { return static_cast<ActionInfoFileOps&>(*m_definition); }
};

class TriggerActionInfoTransfer : public TriggerActionInfo
{
public:
    TriggerActionInfoTransfer();
    explicit TriggerActionInfoTransfer(const ActionInfoTransfer& definition);
    VUnicodeString GetCommandText() const override;
    VUnicodeString GetParametersText() const override;
    ActionInfoTransfer& Transfer() const { return static_cast<ActionInfoTransfer&>(*m_definition); }
};

// The editor record of a stored action, by its type (any case); null for a type the editors do not know.
std::unique_ptr<TriggerActionInfo> CreateTriggerActionInfo(const ActionInfo& definition);
// A record with a new definition of the type; null for an unknown type.
std::unique_ptr<TriggerActionInfo> CreateNewTriggerActionInfo(const WCHAR* type);

// Saving only: an empty text fails unless empty is allowed ("%1 cannot be empty."); every "%" must be followed by
// one of the letters, with case ("%X is not a valid substitution."), so "%%" and a "%" at the end fail too. A
// failure shows its message, prepares the control and fails the exchange.
void ValidateSubstitutions(CDataExchange* exchange, const WCHAR* fieldName, const VUnicodeString& text,
                           const WCHAR* letters, int controlId, bool emptyAllowed);

// The command is the first word (a quoted part is one word) without its quotes; the parameters are what follows
// the blank after it.
void SplitCommandLine(const VUnicodeString& commandLine, VUnicodeString& command, VUnicodeString& parameters);
// The command always in quotes (quotes inside it dropped), then a blank and the parameters when there are any.
VUnicodeString JoinCommandLine(const VUnicodeString& command, const VUnicodeString& parameters);
