#pragma once
// The configuration tool's shared state and the pieces its modes are made of.

#include "Core/VArray.h"
#include "Core/VSid.h"
#include "Core/VUnicodeString.h"
#include "IO/VReportMessageParams.h"
#include "Win32/Types.h"

#include <set>
#include <string>

class CorvaneConfig;
class VTextFile;

// Console topics: errors and warnings, and listings routed as messages.
inline constexpr int kTopicError = 0;
inline constexpr int kTopicWarning = 1;
inline constexpr int kTopicInfo = 2;

using ItemSelection = std::set<std::u16string>;

// The run options, filled once from the command line.
struct ConfigToolOptions
{
    VUnicodeString configurationName {u"Server"};
    VUnicodeString importFile;
    VUnicodeString exportFile;
    VUnicodeString commandFile;
    VUnicodeString registryKeyPath;
    VUnicodeString installFolder;
    bool overwrite = false;
    ItemSelection selectedItems;
};

ConfigToolOptions& GetConfigToolOptions();
// The settings record that the commands edit (interactive and command-file mode).
CorvaneConfig* GetToolConfig();

// The exit code: 0 on success, 255 on failure.
int ConfigToolMain(int argc, WCHAR** argv);

bool ParseCommandLine(int argc, WCHAR** argv, VReportMessageParams& error);
bool ParseItemSelection(const WCHAR* optionWord, const WCHAR* list);
// Every item name, and the items an export or import moves when none are named.
ItemSelection AllItems();
ItemSelection DefaultItems();
// The usage or help message with the product's and WireCore's versions.
VReportMessageParams VersionMessage(DWORD id);

// 0 when the loop ended normally, else the system error code that ended it.
DWORD ConfigToolCommandLoop(VTextFile* file);
bool SplitCommandLine(const WCHAR* line, VArray<VUnicodeString>& words, VReportMessageParams& error);
// Writes the settings and the user database file, both or neither; false (reported, saying what was written)
// when either could not be written, which ends a command file.
bool SaveConfiguration();

// The failure path of the commands: routes the message under the error topic and makes its id the thread's last
// error, which ends a command file.
bool ReportAndSetLastError(IReportMessageParams& message);
// The same for the message of the id with up to two text inserts.
bool ReportFailure(DWORD id, const WCHAR* insert = nullptr, const WCHAR* insert2 = nullptr);
// "Command %1 requires a subcommand." / "Command %1 not recognized." for a command family.
bool CheckSubcommand(const VArray<VUnicodeString>& words, const WCHAR* family, const WCHAR* validList);

// "allow", "deny" or empty text for an access entry's type.
const WCHAR* FormatAceType(BYTE type);
// "user@domain" is looked up as "domain\user".
VUnicodeString NormalizeAccountName(const VUnicodeString& name);
// The account's name lookup failed: routes why, keeps the system's code as the last error; false.
bool ReportAccessChangeError(const VUnicodeString& account);
// The normalised name and the SID of a typed account name; false (reported) when nothing knows it.
bool LookupAccount(const VUnicodeString& typed, VUnicodeString& account, VSid& sid);

bool RunUserGroupCommand(const VArray<VUnicodeString>& words);
bool RunDatabaseCommand(const VArray<VUnicodeString>& words);
// The user and group commands only while the server uses the database; false (reported) while it is off.
bool CheckUserDatabaseOn();
// The tools read the database file whether or not the server uses it, so that the accounts the settings name
// resolve, and a save does not drop them; false (reported) when the file could not be read.
bool ReadUserDatabaseAlways(CorvaneConfig& config);
// A warning when the server uses a database that has users but no local account for them to run as.
void WarnWithoutDatabaseAccount(CorvaneConfig& config);
bool RunAclCommand(const VArray<VUnicodeString>& words);
