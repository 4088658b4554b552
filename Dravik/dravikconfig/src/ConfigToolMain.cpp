// The configuration tool's entry: output, the command line, the configuration store, and the hand-over to the
// command loop or to export and import.

#include "ConfigTool.h"
#include "ConfigToolMessages.h"
#include "ImportExport.h"

#include "Config/CorvaneConfig.h"
#include "Core/VFile.h"
#include "Core/VFileInfo.h"
#include "Core/VPath.h"
#include "Core/VRegistryStore.h"
#include "Core/VTextFile.h"
#include "IO/CrashDump.h"
#include "IO/ProductInfo.h"
#include "IO/VConsoleDestination.h"
#include "IO/VConsoleWrite.h"
#include "IO/WinsockStartup.h"
#include "SSH2/WireCore.h"
#include "Win32/Errors.h"
#include "Win32/Registry.h"
#include "Win32/Text.h"

#include <cstdlib>
#include <string>

namespace
{
VReportMessageSimpleRouter g_router;
VRegistryStoreFactory* g_storeFactory = nullptr;
CorvaneConfig* g_config = nullptr;

// The user's application-data folder, where a crashed run's dump goes.
VUnicodeString ApplicationDataFolder()
{
    std::string folder;
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && config[0] == '/')
        folder = config;
    else if (const char* home = std::getenv("HOME"); home != nullptr)
        folder = std::string(home) + "/.config";
    folder += '/';
    return VUnicodeString(Utf8ToUtf16(folder).c_str());
}

// The registry key path can be created and written.
bool CheckConfigKeyWritable(const WCHAR* path)
{
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

// The export file with the ".xml" extension; false when its folder does not take a new file.
bool PrepareExportPath(VUnicodeString& exportFile)
{
    VUnicodeString folder;
    VUnicodeString name;
    VUnicodeString extension;
    VSplitPath(exportFile, folder, name, extension);
    if (!folder.IsEmpty() && folder[folder.GetLength() - 1] != u'/')
        folder += u'/';
    exportFile = folder;
    exportFile += name;
    exportFile += VUnicodeString(u".xml");
    if (VFileInfo(exportFile).Exists())
    {
        VUnicodeString backup = folder;
        backup += name;
        backup += VUnicodeString(u".bak");
        RouteMessageWithStrings(kTopicWarning, MSG_TOOL_EXPORT_FILE_EXISTS, exportFile, backup);
        return true;
    }
    VFile probe;
    if (!probe.Open(exportFile, GENERIC_WRITE, CREATE_ALWAYS))
    {
        RouteMessageWithString(kTopicError, MSG_TOOL_EXPORT_FILE_NOT_CREATED, exportFile);
        return false;
    }
    probe.Close();
    DeleteFileW(exportFile);
    return true;
}

int RunCommands(const ConfigToolOptions& options)
{
    SetConfigurationKeyPath(options.configurationName);
    CorvaneConfigRef config(new CorvaneConfig(false));
    // Saving a database that was never read would drop its accounts.
    ReadUserDatabaseAlways(*config.Get());
    config->Commit();
    VReportMessageParams error;
    g_config = config.Get();
    if (!SSH2::Init(config->m_fipsMode, &error))
    {
        RouteReportMessage(kTopicError, &error);
        return 255;
    }
    VTextFile commandFile;
    if (!options.commandFile.IsEmpty())
    {
        commandFile.SetShareMode(FILE_SHARE_READ);
        if (!commandFile.Open(options.commandFile, FILE_READ_DATA, OPEN_EXISTING))
        {
            RouteErrorMessage(GetLastError());
            return 255;
        }
    }
    const DWORD result = ConfigToolCommandLoop(&commandFile);
    g_config = nullptr;
    return result == 0 ? 0 : 255;
}

int Run(int argc, WCHAR** argv, VConsoleDestination& console)
{
    ConfigToolOptions& options = GetConfigToolOptions();
    options.selectedItems = DefaultItems();
    VReportMessageParams error;
    if (!ParseCommandLine(argc, argv, error))
    {
        RouteReportMessage(kTopicError, &error);
        return 255;
    }
    const VUnicodeString keyPath =
        options.registryKeyPath.IsEmpty() ? GetProductRegistryPath(u"Dravik") : options.registryKeyPath;
    VRegistryStoreFactory factory(HKEY_LOCAL_MACHINE, keyPath);
    g_storeFactory = &factory;
    struct FactoryScope
    {
        ~FactoryScope() { g_storeFactory = nullptr; }
    } factoryScope;
    if (!CheckConfigKeyWritable(keyPath))
    {
        RouteMessageWithString(kTopicError, MSG_TOOL_CONFIG_NOT_WRITABLE, keyPath);
        return 255;
    }
    if (!StartWinsock(error))
    {
        RouteReportMessage(kTopicError, &error);
        return 255;
    }
    if (!options.importFile.IsEmpty() || !options.exportFile.IsEmpty())
    {
        console.AddTopic(kTopicOperationError, u"err ");
        const bool import = !options.importFile.IsEmpty();
        if (!import && !PrepareExportPath(options.exportFile))
            return 255;
        SetConfigurationKeyPath(options.configurationName);
        ImportExportConfig operation(options.configurationName, u"Dravik");
        const bool done = import ? operation.Import(options.importFile, options.installFolder, error)
                                 : operation.Export(options.exportFile, error);
        return !done && error.GetMessageId() != 0 ? 255 : 0;
    }
    return RunCommands(options);
}
}

ConfigToolOptions& GetConfigToolOptions()
{
    static ConfigToolOptions options;
    return options;
}

CorvaneConfig* GetToolConfig()
{
    return g_config;
}

int ConfigToolMain(int argc, WCHAR** argv)
{
    VReportMessageParams dumpResult;
    if (WriteCrashDumpFromArguments(argc, argv, ApplicationDataFolder(), dumpResult))
    {
        if (dumpResult.GetMessageId() == 0x61040071)
            dumpResult.SetMessageId(MSG_TOOL_CRASHED);
        VConsoleWriteError(u"%1", dumpResult.GetText());
        return static_cast<int>(dumpResult.GetMessageId());
    }
    InstallCrashDumpHandler(u"dravikconfig");
    VConsoleDestination console;
    console.AddTopic(kTopicError, u"err ");
    console.AddTopic(kTopicWarning, u"warn ");
    console.AddTopic(kTopicInfo, u"info ");
    g_router.AddDestination(&console);
    const int exitCode = Run(argc, argv, console);
    g_router.RemoveDestination(&console);
    return exitCode;
}

// The program's hooks for the libraries.
VReportMessageRouter* GetReportMessageRouter()
{
    return &g_router;
}

VProfileStoreFactory* GetProfileStoreFactory()
{
    return g_storeFactory;
}
