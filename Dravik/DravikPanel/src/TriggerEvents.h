#pragma once
// The ten trigger events as the trigger pages know them, by index: the name under which each event's triggers are
// stored, the name shown, and per event what its triggers may do: the %-codes its actions accept (with the help
// text that lists them) and the kinds of action offered.

#include "Core/VUnicodeString.h"

#include <vector>

inline constexpr int kTriggerEventCount = 10;

enum TriggerEvent
{
    TriggerLogin = 0,
    TriggerLogout = 1,
    TriggerFailedAuthentication = 2,
    TriggerUpload = 3,
    TriggerDownload = 4,
    TriggerFileRename = 5,
    TriggerFileDelete = 6,
    TriggerFolderCreate = 7,
    TriggerFolderRename = 8,
    TriggerFolderDelete = 9
};

// The display names in index order, closed by an empty entry.
extern const WCHAR* const g_triggerEventDisplayNames[kTriggerEventCount + 1];

// The stored name of the event's trigger group; empty outside 0 to 9.
const WCHAR* GetTriggerEventKeyName(int event);
// Login, Logout and Failed Authentication, whose triggers name users; the others are file events, whose triggers
// have conditions.
bool IsAuthenticationEvent(int event);
// File operations and SFTP transfers act on the file of an upload, a download or a renamed file.
bool AllowsFileActions(int event);
// The display name with the first letter and every letter after a blank in capitals ("File Uploaded").
VUnicodeString GetTriggerTitleName(int event);
// The %-codes the command and e-mail actions of the event accept, and the help that lists them one a line.
const WCHAR* GetSubstitutionLetters(int event);
VUnicodeString GetSubstitutionHelp(int event);
// The same for the paths of file operations and transfers, which know no event of their own.
extern const WCHAR kFileOperationLetters[];
VUnicodeString GetFileOperationHelp();

// One kind of action offered for a trigger: the caption shown and the stored action type.
struct TriggerActionChoice
{
    const WCHAR* caption;
    const WCHAR* type;
};
std::vector<TriggerActionChoice> GetActionChoices(int event);
