#pragma once
// The run-time action of a trigger, made from one action definition for one firing. Each kind of action ("Command",
// "Email", "FileOp", "Transfer") registers how its actions are made; a definition of a kind nobody registered
// runs nothing.

#include "Core/VUnicodeString.h"
#include "IO/VReportMessageParams.h"

class ActionInfo;
class TriggerSubstitutions;

class TriggerAction
{
public:
    enum Status : int
    {
        Done = 0,
        Failed = 2,
    };

    virtual ~TriggerAction() = default;

    // Runs the action to its end with the firing's substitutions and event path; text receives what was run or
    // sent, result why it failed or what it reported (id 0: nothing).
    virtual int Run(const TriggerSubstitutions& substitutions, const VUnicodeString& path, VUnicodeString& text,
                    VReportMessageParams& result) = 0;
};

using TriggerActionCreator = TriggerAction* (*)(const ActionInfo& definition);

// Makes the actions of a kind (names compared ignoring case); a later registration of the kind replaces it.
void RegisterTriggerActionKind(const WCHAR* type, TriggerActionCreator creator);
// The action of a definition; null when its kind is not registered.
TriggerAction* CreateTriggerAction(const ActionInfo& definition);
