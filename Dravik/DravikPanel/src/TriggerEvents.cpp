/*
 * Answers the per-event questions of the trigger pages from constant tables and keeps no state.
 * CodesOf maps an event to a set of %-codes; the accepted letters come straight from that set,
 * while HelpOf builds the help text by looking up the meaning of each code. File operations and
 * transfers bypass the event and use letters and meanings of their own. For an index outside the
 * ten events the name functions give an empty text and the code functions fall back to the
 * authentication codes.
 */
#include "TriggerEvents.h"

#include <cwctype>
#include <string_view>

namespace
{
// These are the keys of the settings' trigger groups and differ from the names shown: index 3 is
// stored as "Upload" but displayed as "File uploaded". TriggerPage finds and adds groups by them,
// so a changed spelling would no longer match groups stored under the old one.
constexpr const WCHAR* kKeyNames[kTriggerEventCount] = {
    u"Login",       u"Logout",      u"Failed Authentication", u"Upload",        u"Download",
    u"File Rename", u"File Delete", u"Folder Create",         u"Folder Rename", u"Folder Delete"};

struct CodeMeaning
{
    WCHAR code;
    const WCHAR* meaning;
};

// A letter can mean something else in the path table below: D is the date here and the day of the
// month there, so each help text needs its own table.
constexpr CodeMeaning kMeanings[] = {
    {u'B', u"Bytes read or written"},
    {u'C', u"Error code: 0 indicates success, any other number is an\r\n\toperating system error code"},
    {u'D', u"Date of occurrence"},
    {u'E', u"End of file: 0 indicates the end of file has not been reached,\r\n\t1 indicates it has reached end of file"},
    {u'G', u"Source port"},
    {u'I', u"IP address of user"},
    {u'O', u"Old path (complete file pathname)"},
    {u'P', u"Path (complete file pathname)"},
    {u'R', u"Protocol"},
    {u'S', u"Session ID"},
    {u'T', u"Time of occurrence"},
    {u'U', u"User"},
};

// The codes of file-operation and transfer paths, in the order of their help.
constexpr CodeMeaning kPathMeanings[] = {
    {u'R', u"Protocol"},        {u'S', u"Session ID"},       {u'U', u"User"},
    {u'Y', u"Four-digit year"}, {u'M', u"Two-digit month"},  {u'D', u"Two-digit day of the month"},
    {u'h', u"Two-digit hour"},  {u'm', u"Two-digit minute"}, {u's', u"Two-digit seconds"},
    {u't', u"Three-digit milliseconds"},
};

// Events that share their codes share one entry.
struct EventCodes
{
    // Both strings hold the same codes, the second in help order. A code missing from the second,
    // or from the meanings, drops out of the help without an error.
    const WCHAR* letters;
    const WCHAR* helpCodes;
};

constexpr EventCodes kAuthenticationCodes {u"UTGIDS", u"DGISTU"};
constexpr EventCodes kUploadCodes {u"PUTGIBCDRS", u"BCDGIPRSTU"};
constexpr EventCodes kDownloadCodes {u"PUTGIBCEDRS", u"BCDEGIPRSTU"};
constexpr EventCodes kRenameCodes {u"PUTGICODRS", u"CDGIOPRSTU"};
constexpr EventCodes kOtherFileCodes {u"PUTGICDRS", u"CDGIPRSTU"};

const EventCodes& CodesOf(int event)
{
    switch (event)
    {
    case TriggerUpload: return kUploadCodes;
    case TriggerDownload: return kDownloadCodes;
    case TriggerFileRename:
    case TriggerFolderRename: return kRenameCodes;
    case TriggerFileDelete:
    case TriggerFolderCreate:
    case TriggerFolderDelete: return kOtherFileCodes;
    default: return kAuthenticationCodes;
    }
}

// "%", the letter, a tab and the meaning, one code a line; a renamed path is the current one.
template <size_t N>
VUnicodeString HelpOf(std::u16string_view codes, const CodeMeaning (&meanings)[N], bool renamed)
{
    VUnicodeString help;
    for (const WCHAR code : codes)
        for (const CodeMeaning& entry : meanings)
            if (entry.code == code)
            {
                // The break goes before each line except the first, so the text never ends in one.
                if (!help.IsEmpty())
                    help += VUnicodeString(u"\r\n");
                help += u'%';
                help += code;
                help += u'\t';
                help += VUnicodeString(code == u'P' && renamed ? u"Current path (complete file pathname)"
                                                               : entry.meaning);
            }
    return help;
}
} // namespace

const WCHAR* const g_triggerEventDisplayNames[kTriggerEventCount + 1] = {
    u"Login",        u"Logout",       u"Authentication failed", u"File uploaded",  u"File downloaded",
    u"File renamed", u"File deleted", u"Folder created",        u"Folder renamed", u"Folder deleted",
    u""};

const WCHAR kFileOperationLetters[] = u"RSUYMDhmst";

const WCHAR* GetTriggerEventKeyName(int event)
{
    return event >= 0 && event < kTriggerEventCount ? kKeyNames[event] : u"";
}

bool IsAuthenticationEvent(int event)
{
    return event >= TriggerLogin && event <= TriggerFailedAuthentication;
}

bool AllowsFileActions(int event)
{
    return event == TriggerUpload || event == TriggerDownload || event == TriggerFileRename;
}

VUnicodeString GetTriggerTitleName(int event)
{
    VUnicodeString title(event >= 0 && event < kTriggerEventCount ? g_triggerEventDisplayNames[event] : u"");
    // In "Authentication failed" the letters at 0 and 15 qualify, the latter because title[14] is
    // a blank. Testing i == 0 first keeps title[i - 1] from being read before the start.
    for (size_t i = 0; i < title.GetLength(); ++i)
        if (i == 0 || title[i - 1] == u' ')
            title[i] = static_cast<WCHAR>(std::towupper(title[i]));
    return title;
}

const WCHAR* GetSubstitutionLetters(int event)
{
    return CodesOf(event).letters;
}

VUnicodeString GetSubstitutionHelp(int event)
{
    // The rename set is recognised by the address of its letters, not their text. That works
    // because CodesOf returns a reference to the one constant for both rename events.
    return HelpOf(CodesOf(event).helpCodes, kMeanings, CodesOf(event).letters == kRenameCodes.letters);
}

VUnicodeString GetFileOperationHelp()
{
    return HelpOf(kFileOperationLetters, kPathMeanings, false);
}

std::vector<TriggerActionChoice> GetActionChoices(int event)
{
    // A login trigger gets these two choices, an upload all four.
    std::vector<TriggerActionChoice> choices {{u"Command", u"Command"}, {u"Send Email", u"Email"}};
    if (AllowsFileActions(event))
        choices.insert(choices.end(), {{u"File Operation", u"FileOp"}, {u"SFTP Transfer", u"Transfer"}});
    return choices;
}
