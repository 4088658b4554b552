// The tool's command line: the mode (prompt, command file, export, import), the configuration name, the registry
// key, the install folder and the items an export or import moves.

#include "ConfigTool.h"
#include "ConfigToolMessages.h"

#include "Core/VFileInfo.h"
#include "Core/VRegistryKey.h"
#include "IO/ProductInfo.h"
#include "SSH2/WireCore.h"
#include "Win32/Registry.h"
#include "Win32/Text.h"

#include <string_view>

namespace
{
enum class OptionKind
{
    Configuration,
    Import,
    Export,
    CommandFile,
    RegistryKey,
    InstallFolder,
};

struct OptionRow
{
    OptionKind kind;
    std::u16string_view words[5];
};

constexpr OptionRow kOptions[] = {
    {OptionKind::Configuration, {u"-config", u"/config", u"--config"}},
    {OptionKind::Import, {u"import"}},
    {OptionKind::Export, {u"export"}},
    {OptionKind::CommandFile, {u"-c", u"/c", u"-f", u"/f", u"exec"}},
    {OptionKind::RegistryKey, {u"--reg-key"}},
    {OptionKind::InstallFolder, {u"--install-dir"}},
};

constexpr std::u16string_view kItemNames[] = {u"registry",      u"host-keys",        u"deny-hosts",    u"motd",
                                              u"auth-banner",   u"ftp-ssl-cert",     u"subconfigs",    u"user-database",
                                              u"virtual-roots", u"saved-credentials"};

std::u16string Lower(const WCHAR* text)
{
    std::u16string lower(text);
    for (auto& c : lower)
        c = Utf16ToLower(c);
    return lower;
}

const OptionRow* FindOption(const WCHAR* argument)
{
    const std::u16string lower = Lower(argument);
    for (const auto& row : kOptions)
        for (const auto word : row.words)
            if (!word.empty() && word == lower)
                return &row;
    return nullptr;
}

bool IsItemName(std::u16string_view word)
{
    for (const auto name : kItemNames)
        if (name == word)
            return true;
    return false;
}

// The message of the id with the argument (when given) and the whole usage text as its inserts; false.
bool ReportUsageError(DWORD id, const WCHAR* argument, VReportMessageParams& error)
{
    VReportMessageParams usage = VersionMessage(MSG_TOOL_USAGE);
    error.Reset(id);
    if (argument != nullptr)
        error.AddString(argument);
    error.AddString(usage.GetText());
    return false;
}

// Reads "--overwrite" and one of "--include" or "--exclude" after import or export; index ends on the XML file.
bool ParseImportExportOptions(int argc, WCHAR** argv, int& index, VReportMessageParams& error)
{
    ConfigToolOptions& options = GetConfigToolOptions();
    if (Lower(argv[index]) == u"--overwrite")
    {
        options.overwrite = true;
        if (++index >= argc)
            return ReportUsageError(MSG_TOOL_MISSING_ARGUMENT, argv[index - 1], error);
    }
    const std::u16string word = Lower(argv[index]);
    if (word != u"--include" && word != u"--exclude")
    {
        options.selectedItems = DefaultItems();
        return true;
    }
    const WCHAR* option = argv[index];
    if (index + 1 >= argc || argv[index + 1][0] == 0)
        return ReportUsageError(MSG_TOOL_MISSING_ARGUMENT, option, error);
    const WCHAR* list = argv[++index];
    if (!ParseItemSelection(word.c_str(), Lower(list).c_str()))
        return ReportUsageError(MSG_TOOL_BAD_ARGUMENT, list, error);
    if (++index >= argc)
        return ReportUsageError(MSG_TOOL_MISSING_ARGUMENT, list, error);
    return true;
}
}

ItemSelection AllItems()
{
    ItemSelection all;
    for (const auto name : kItemNames)
        all.emplace(name);
    return all;
}

ItemSelection DefaultItems()
{
    return {u"registry", u"deny-hosts", u"motd", u"auth-banner", u"subconfigs", u"virtual-roots"};
}

VReportMessageParams VersionMessage(DWORD id)
{
    VUnicodeString version;
    FormatProductVersion(version);
    VReportMessageParams message(id);
    message.AddString(version);
    message.AddString(SSH2::GetVersion());
    return message;
}

bool ParseItemSelection(const WCHAR* optionWord, const WCHAR* list)
{
    ConfigToolOptions& options = GetConfigToolOptions();
    if (optionWord == nullptr)
    {
        options.selectedItems = DefaultItems();
        return true;
    }
    const std::u16string_view option(optionWord);
    const bool include = option == u"--include";
    if (!include && option != u"--exclude")
        return false;
    ItemSelection named;
    bool all = false;
    std::u16string_view rest(list);
    while (!rest.empty())
    {
        const size_t comma = rest.find(u',');
        const std::u16string_view word = rest.substr(0, comma);
        rest = comma == std::u16string_view::npos ? std::u16string_view() : rest.substr(comma + 1);
        if (word.empty())
            continue;
        if (include && word == u"all")
            all = true;
        else if (IsItemName(word))
            named.emplace(word);
        else
            return false;
        if (word == u"registry")
            named.emplace(u"virtual-roots");
    }
    if (named.empty() && !all)
        return false;
    if (include)
    {
        options.selectedItems = all ? AllItems() : named;
        return true;
    }
    options.selectedItems.clear();
    for (const auto& item : AllItems())
        if (named.count(item) == 0)
            options.selectedItems.insert(item);
    return true;
}

bool ParseCommandLine(int argc, WCHAR** argv, VReportMessageParams& error)
{
    ConfigToolOptions& options = GetConfigToolOptions();
    bool registryKeyGiven = false;
    bool installFolderGiven = false;
    for (int index = 1; index < argc; ++index)
    {
        const OptionRow* option = FindOption(argv[index]);
        if (option == nullptr)
            return ReportUsageError(MSG_TOOL_BAD_ARGUMENT, argv[index], error);
        if (index + 1 >= argc)
            return ReportUsageError(MSG_TOOL_MISSING_ARGUMENT, argv[index], error);
        const WCHAR* value = argv[++index];
        switch (option->kind)
        {
        case OptionKind::Configuration:
            if (value[0] == u'\\')
            {
                error.Reset(MSG_TOOL_CONFIG_NAME_ROOTED);
                error.AddString(value);
                return false;
            }
            options.configurationName = value;
            break;
        case OptionKind::Import:
        case OptionKind::Export:
            if (!options.importFile.IsEmpty() || !options.exportFile.IsEmpty())
                return ReportUsageError(MSG_TOOL_IMPORT_AND_EXPORT, nullptr, error);
            if (!ParseImportExportOptions(argc, argv, index, error))
                return false;
            (option->kind == OptionKind::Import ? options.importFile : options.exportFile) = argv[index];
            break;
        case OptionKind::CommandFile:
            options.commandFile = value;
            break;
        case OptionKind::RegistryKey:
        {
            if (registryKeyGiven)
            {
                error.Reset(MSG_TOOL_REG_KEY_TWICE);
                return false;
            }
            VRegistryKey key(HKEY_LOCAL_MACHINE, value, KEY_QUERY_VALUE, 0, nullptr, false);
            if (key.GetHandle() == nullptr)
            {
                error.Reset(MSG_TOOL_REG_KEY_INVALID);
                return false;
            }
            registryKeyGiven = true;
            options.registryKeyPath = value;
            break;
        }
        case OptionKind::InstallFolder:
        {
            if (installFolderGiven)
            {
                error.Reset(MSG_TOOL_INSTALL_DIR_TWICE);
                return false;
            }
            const VFileInfo folder(value);
            if (!folder.Exists() || !folder.IsDirectory())
            {
                error.Reset(MSG_TOOL_INSTALL_DIR_INVALID);
                error.AddString(value);
                return false;
            }
            installFolderGiven = true;
            options.installFolder = value;
            break;
        }
        }
    }
    return true;
}
