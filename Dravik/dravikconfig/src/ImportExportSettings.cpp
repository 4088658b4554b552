// The export and import driver: the names of an operation's files, its log, the order of its steps, and the
// reading, placing and writing of the embedded files.

#include "ImportExport.h"
#include "ConfigToolMessages.h"
#include "StoresMessages.h"

#include "Config/InstallConfig.h"
#include "Config/SettingsTransaction.h"
#include "Core/VFile.h"
#include "Core/VFileInfo.h"
#include "Core/VPath.h"
#include "Core/VSettingText.h"
#include "Core/VTextFile.h"
#include "Core/VTime.h"
#include "IO/VLogEvent.h"
#include "IO/VW3CFileDestination.h"
#include "Win32/Errors.h"
#include "Win32/File.h"

namespace
{
constexpr WCHAR kPathInvalid[] = u"Path is invalid or cannot be created.";

std::u16string Wide(const VUnicodeString& text)
{
    return std::u16string(static_cast<const WCHAR*>(text), text.GetLength());
}

bool EndsWithSeparator(const VUnicodeString& path)
{
    const size_t length = path.GetLength();
    return length != 0 && (path[length - 1] == u'\\' || path[length - 1] == u'/');
}

DWORD UnitSize(int encoding)
{
    return encoding == VTextFile::Utf16LittleEndian || encoding == VTextFile::Utf16BigEndian ? 2 : 1;
}

// The code unit that starts at bytes: one byte, or two in the byte order of UTF-16's encodings.
WCHAR CodeUnit(const BYTE* bytes, int encoding)
{
    if (encoding == VTextFile::Utf16LittleEndian)
        return static_cast<WCHAR>(bytes[0] | bytes[1] << 8);
    if (encoding == VTextFile::Utf16BigEndian)
        return static_cast<WCHAR>(bytes[1] | bytes[0] << 8);
    return bytes[0];
}

// Reads the last line end of a text file: a file whose text ends with CR or LF keeps its final line end.
bool EndsWithLineEnd(VFile& file, int encoding)
{
    const ULONGLONG size = file.GetSize();
    const DWORD unit = UnitSize(encoding);
    if (size < unit)
        return false;
    BYTE last[2] = {};
    DWORD read = 0;
    if (!file.ReadAt(last, unit, size - unit, &read) || read != unit)
        return false;
    const WCHAR c = CodeUnit(last, encoding);
    return c == u'\n' || c == u'\r';
}

// Whether the file's first line ends with CR LF; a file without LF counts as one of CR LF lines.
bool EndsLinesWithCrLf(VFile& file, int encoding)
{
    const DWORD unit = UnitSize(encoding);
    const ULONGLONG size = file.GetSize();
    BYTE buffer[4096];
    WCHAR previous = 0;
    for (ULONGLONG offset = 0; offset + unit <= size;)
    {
        DWORD read = 0;
        if (!file.ReadAt(buffer, sizeof buffer, offset, &read) || read < unit)
            return true;
        read -= read % unit;
        for (DWORD i = 0; i < read; i += unit)
        {
            const WCHAR c = CodeUnit(buffer + i, encoding);
            if (c == u'\n')
                return previous == u'\r';
            previous = c;
        }
        offset += read;
    }
    return true;
}
}

// The operation's log: one file, every line "time,topic,text", appended to an existing file.
class VImportExportSettings::LogDestination : public VReportMessageDestination
{
public:
    explicit LogDestination(const VUnicodeString& path) : VReportMessageDestination(u""), m_path(path)
    {
    }

    bool Open()
    {
        VSecurityDescriptor* security = new VSecurityDescriptor;
        BuildOwnerOnlySecurity(*security);
        m_file.SetSecurityDescriptor(security);
        m_file.SetEncoding(VTextFile::Utf8);
        m_file.SetShareMode(FILE_SHARE_READ);
        if (!m_file.Open(m_path, GENERIC_READ | FILE_APPEND_DATA, OPEN_ALWAYS))
            return false;
        m_file.Seek(0, FILE_END);
        return true;
    }

    // How many values read so far named an account or a right that this machine cannot resolve.
    int UnresolvedValues() const { return m_unresolved; }

    void ReportMessage(IReportMessageParams* message) override
    {
        if (message->GetMessageId() == MSG_INVALID_SECURITY_TEXT)
            ++m_unresolved;
        const int topic = message->GetTopic();
        if (!IsTopicEnabled(topic) || !m_file.IsOpen())
            return;
        const VUnicodeString comma(u",");
        VUnicodeString line = VTime().Format(u"%Y-%m-%d %H:%M:%S") + comma + VUnicodeString(GetTopicName(topic)) +
                              comma + TextWithSafeInserts(message);
        if (line.IsEmpty() || line[line.GetLength() - 1] != u'\n')
            line += VUnicodeString(u"\r\n");
        m_file.Write(line);
    }

    void LogEvent(ILogEvent* event) override
    {
        ReportEventAsMessage(this, event);
    }

private:
    VUnicodeString m_path;
    VTextFile m_file;
    int m_unresolved = 0;
};

VImportExportSettings::VImportExportSettings(const WCHAR* configurationName, const WCHAR* productName)
    : m_configurationName(configurationName), m_productName(productName)
{
}

VImportExportSettings::~VImportExportSettings()
{
    StopLog();
}

void VImportExportSettings::BuildOwnerOnlySecurity(VSecurityDescriptor& descriptor)
{
    BuildOwnerOnlyFileSecurity(descriptor);
}

VImportExportSettings::FileNames VImportExportSettings::MakeFileNames(const WCHAR* path)
{
    FileNames names;
    VUnicodeString extension;
    VSplitPath(path, names.folder, names.baseName, extension);
    if (names.folder.IsEmpty())
        names.folder = u".";
    if (!EndsWithSeparator(names.folder))
        names.folder += u'/';
    names.xmlPath = names.folder + names.baseName + VUnicodeString(u".xml");
    names.backupPath = names.folder + names.baseName + VUnicodeString(u".bak");
    names.logPath = names.folder + names.baseName + VUnicodeString(u".log");
    return names;
}

void VImportExportSettings::Report(int topic, IReportMessageParams& message)
{
    RouteReportMessageCopy(topic, &message);
}

void VImportExportSettings::ReportWithPath(int topic, DWORD id, const VUnicodeString& path,
                                           const VUnicodeString& setting, DWORD systemError)
{
    VReportMessageParams message(id);
    message.AddString(path);
    message.AddString(setting);
    if (systemError != 0)
    {
        VReportMessageParams reason(systemError);
        message.AddString(reason.GetTextOneLine());
    }
    Report(topic, message);
}

void VImportExportSettings::StartLog(const VUnicodeString& logPath, const VUnicodeString& xmlPath, bool import)
{
    StopLog();
    m_import = import;
    m_filePath = xmlPath;
    m_log = std::make_unique<LogDestination>(logPath);
    m_log->AddTopic(kTopicOperationInfo, u"info");
    m_log->AddTopic(kTopicOperationWarning, u"warn");
    m_log->AddTopic(kTopicOperationError, u"err");
    m_log->AddTopic(800, u"valid");
    AddLogTopics(*m_log);
    if (!m_log->Open())
        RouteErrorMessage(GetLastError());
    if (VReportMessageRouter* router = GetReportMessageRouter())
        router->AddDestination(m_log.get());
}

void VImportExportSettings::StopLog()
{
    if (!m_log)
        return;
    if (VReportMessageRouter* router = GetReportMessageRouter())
        router->RemoveDestination(m_log.get());
    m_log.reset();
}

void VImportExportSettings::ReportProgress(DWORD exportId, DWORD importId)
{
    VReportMessageParams message(m_import ? importId : exportId);
    message.AddString(m_import ? m_filePath : m_configurationName);
    message.AddString(m_import ? m_configurationName : m_filePath);
    Report(kTopicOperationInfo, message);
}

VImportExportSettings::OperationScope::OperationScope(VImportExportSettings& driver, const FileNames& names,
                                                      bool import)
    : m_driver(driver)
{
    m_driver.StartLog(names.logPath, names.xmlPath, import);
    m_driver.ReportProgress(MSG_EXPORT_STARTING, MSG_IMPORT_STARTING);
}

VImportExportSettings::OperationScope::~OperationScope()
{
    if (m_done)
        m_driver.ReportProgress(MSG_EXPORT_COMPLETE, MSG_IMPORT_COMPLETE);
}

bool VImportExportSettings::Export(const WCHAR* path, VReportMessageParams& error)
{
    const FileNames names = MakeFileNames(path);
    OperationScope operation(*this, names, false);

    const auto fail = [this, &error](DWORD id, const VUnicodeString& insert) {
        error.Reset(id);
        error.AddString(insert);
        Report(kTopicOperationError, error);
        return false;
    };
    if (!ConfigurationExists())
        return fail(MSG_TOOL_EXPORT_NO_CONFIG, m_configurationName);
    if (GetFileAttributesW(names.xmlPath) == INVALID_FILE_ATTRIBUTES)
    {
        VFile probe;
        if (!probe.Open(names.xmlPath, GENERIC_WRITE, CREATE_NEW))
            return fail(MSG_EXPORT_BAD_PATH, names.xmlPath);
        probe.Close();
        DeleteFileW(names.xmlPath);
    }
    else if (!MoveFileExW(names.xmlPath, names.backupPath, MOVEFILE_REPLACE_EXISTING))
    {
        // The earlier export stays whole rather than being written over.
        return fail(MSG_EXPORT_BAD_PATH, names.xmlPath);
    }
    {
        VProfileStore xmlStore(GetXmlStoreFactory(names.folder));
        VSecurityDescriptor security;
        BuildOwnerOnlySecurity(security);
        VProfileKey fileKey(xmlStore.GetRootKey(), names.baseName, &security);
        if (fileKey.GetError()->GetMessageId() != 0)
        {
            error.Assign(fileKey.GetError());
            Report(kTopicOperationError, error);
            return false;
        }
        VProfileStore registry;
        ExportRegistry(registry, fileKey);
        WriteInstallFolder(fileKey);
    }
    return operation.Done(ExportFiles(names.xmlPath, error));
}

bool VImportExportSettings::Import(const WCHAR* path, const WCHAR* installFolder, VReportMessageParams& error)
{
    const FileNames names = MakeFileNames(path);
    OperationScope operation(*this, names, true);

    const VFileInfo file(names.xmlPath);
    if (!file.Exists() || file.IsDirectory())
    {
        error.Reset(MSG_IMPORT_BAD_FILENAME);
        error.AddString(names.xmlPath);
        Report(kTopicOperationError, error);
        return false;
    }
    bool registryWritten = false;
    {
        VProfileStore xmlStore(true, GetXmlStoreFactory(names.folder));
        VProfileKey fileKey(xmlStore.GetRootKey(), names.baseName);
        if (fileKey.GetError()->GetMessageId() != 0)
        {
            error.Assign(fileKey.GetError());
            Report(kTopicOperationError, error);
            return false;
        }
        VUnicodeString target;
        VUnicodeString source;
        if (!CheckInstallFolder(fileKey, installFolder, target, source, error))
        {
            Report(kTopicOperationError, error);
            return false;
        }
        // A value this machine cannot resolve would be dropped on the way in, and an access list without it may
        // let nobody log on: each is reported as the settings are read, and then nothing is written.
        TextSet probe;
        const int unresolvedBefore = m_log->UnresolvedValues();
        CollectImportTargets(fileKey, target, source, probe);
        if (const int unresolved = m_log->UnresolvedValues() - unresolvedBefore; unresolved != 0)
        {
            error.Reset(MSG_TOOL_IMPORT_UNRESOLVED);
            error.AddFormatted(u"%1!d!", unresolved);
            Report(kTopicOperationError, error);
            return false;
        }
        // The settings are written first, in one registry transaction that the server sees only once the files
        // they name are in place: an import that fails before that has written nothing.
        SettingsTransaction transaction;
        if (!transaction.Begun())
        {
            error.Reset(MSG_TOOL_CONFIG_NOT_WRITABLE);
            error.AddString(m_configurationName);
            Report(kTopicOperationError, error);
            return false;
        }
        registryWritten = ImportRegistry(fileKey, target, source, error);
        if (error.GetMessageId() != 0 ||
            !ImportFiles(fileKey, names.xmlPath, target, source, GetConfigToolOptions().overwrite, error))
        {
            Report(kTopicOperationError, error);
            return false;
        }
        if (!transaction.Commit())
        {
            error.Reset(MSG_TOOL_IMPORT_ONLY_FILES);
            error.AddString(m_configurationName);
            Report(kTopicOperationError, error);
            return false;
        }
    }
    if (registryWritten)
        ValidateImportedConfiguration();
    return operation.Done(true);
}

bool VImportExportSettings::CheckInstallFolder(VProfileKey& fileKey, const WCHAR* installFolder,
                                               VUnicodeString& target, VUnicodeString& source,
                                               VReportMessageParams& error)
{
    error.Reset(0);
    target.Empty();
    source = ReadFileInstallFolder(fileKey);
    const bool argument = installFolder != nullptr && installFolder[0] != 0;
    if (source.IsEmpty())
    {
        if (!argument)
            return true;
        error.Reset(MSG_IMPORT_NO_INSTALL_DIR);
        error.AddString(m_filePath);
        return false;
    }
    VProfileStore registry(true);
    target = GetServerProgramFolder(registry, m_configurationName);
    if (source != target && !argument)
    {
        error.Reset(MSG_IMPORT_INSTALL_DIR_MISMATCH);
        error.AddString(m_filePath);
        return false;
    }
    if (argument)
    {
        target = installFolder;
        VMakeLongPathName(target);
    }
    return true;
}

bool VImportExportSettings::ExportFiles(const VUnicodeString& xmlPath, VReportMessageParams& error)
{
    TextSet entries;
    CollectFileEntries(entries);
    std::vector<FileInfo> files;
    for (const std::u16string& entry : entries)
    {
        const size_t first = entry.find(u';');
        const size_t second = entry.find(u';', first + 1);
        FileInfo file;
        file.settingName = VUnicodeString(entry.substr(0, first).c_str());
        file.text = entry.compare(first + 1, second - first - 1, u"text-file") == 0;
        file.path = VUnicodeString(entry.substr(second + 1).c_str());
        if (file.path.IsEmpty())
            continue;
        if (!ReadFile(file))
        {
            ReportWithPath(kTopicOperationWarning, MSG_FILE_NOT_READ, file.path, file.settingName, GetLastError());
            continue;
        }
        files.push_back(file);
    }
    if (files.empty())
        return true;
    if (!WriteEmbeddedFiles(xmlPath, error, files))
    {
        Report(kTopicOperationError, error);
        return false;
    }
    return true;
}

bool VImportExportSettings::ReadFile(FileInfo& file)
{
    if (!file.text)
    {
        VFile binary;
        binary.SetShareMode(FILE_SHARE_READ);
        if (!binary.Open(file.path, GENERIC_READ, OPEN_EXISTING))
            return false;
        const ULONGLONG size = binary.GetSize();
        if (size > 0xFFFFFFFFull)
        {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
        file.content = VInterfacePtr<VBasicBuffer>::Adopt(new VBasicBuffer(static_cast<DWORD>(size), true));
        DWORD read = 0;
        if (size != 0 && (!binary.ReadAt(file.content->GetData(), static_cast<DWORD>(size), 0, &read) || read != size))
            return false;
        file.content->SetLength(static_cast<DWORD>(size));
        return true;
    }
    VTextFile text;
    text.SetShareMode(FILE_SHARE_READ);
    if (!text.Open(file.path, GENERIC_READ, OPEN_EXISTING))
        return false;
    file.encoding = text.GetEncoding();
    file.content = VInterfacePtr<VBasicBuffer>::Adopt(new VBasicBuffer(0, true));
    VUnicodeString line;
    bool first = true;
    while (text.ReadLine(line))
    {
        if (!first)
            file.content->Append(u"\n", 1, 0);
        file.content->Append(static_cast<const WCHAR*>(line), static_cast<DWORD>(line.GetLength()), 0);
        first = false;
    }
    if (GetLastError() != ERROR_HANDLE_EOF)
        return false;
    if (!first && EndsWithLineEnd(text, file.encoding))
        file.content->Append(u"\n", 1, 0);
    file.crLf = EndsLinesWithCrLf(text, file.encoding);
    return true;
}

bool VImportExportSettings::ImportFiles(VProfileKey& fileKey, const VUnicodeString& xmlPath,
                                        const VUnicodeString& target, const VUnicodeString& source, bool overwrite,
                                        VReportMessageParams& error)
{
    TextSet names;
    CollectFileSettings(names);
    std::vector<FileInfo> files;
    if (!ReadEmbeddedFiles(names, files, xmlPath, error))
        return false;
    if (files.empty())
        return true;
    // A file goes only where the configuration, as this import leaves it, names a file of its setting: the
    // locations in the file are the exporting machine's and say nothing trustworthy of this one.
    TextSet targets;
    CollectImportTargets(fileKey, target, source, targets);
    for (FileInfo& file : files)
    {
        if (names.count(Wide(file.settingName)) == 0)
            continue;
        if (!target.IsEmpty())
            RemapPath(source, target, file.path);
        const VUnicodeString setting = file.settingName == VUnicodeString(u"Ftps Certificate Paths")
                                           ? VUnicodeString(u"Certificate Paths")
                                           : file.settingName;
        const std::u16string wanted = Wide(setting) + (file.text ? u";text-file;" : u";binary-file;") + Wide(file.path);
        if (targets.count(wanted) == 0)
        {
            VReportMessageParams message(MSG_FILE_NOT_CREATED);
            message.AddString(file.path);
            message.AddString(file.settingName);
            message.AddString(kPathInvalid);
            Report(kTopicOperationWarning, message);
            continue;
        }
        if (!PrepareFileTarget(file.path, file.settingName, overwrite) || !WriteFile(file))
            continue;
        if (!SecureImportedFile(file.path, file.settingName))
        {
            VReportMessageParams message(MSG_FILE_NOT_SECURED);
            message.AddString(file.path);
            message.AddString(file.settingName);
            Report(kTopicOperationWarning, message);
        }
    }
    return true;
}

bool VImportExportSettings::PrepareFileTarget(const VUnicodeString& path, const VUnicodeString& settingName,
                                              bool overwrite)
{
    const auto refuse = [&] {
        VReportMessageParams message(MSG_FILE_NOT_CREATED);
        message.AddString(path);
        message.AddString(settingName);
        message.AddString(kPathInvalid);
        Report(kTopicOperationWarning, message);
        return false;
    };
    VUnicodeString folder;
    VUnicodeString name;
    VUnicodeString extension;
    VSplitPath(path, folder, name, extension);
    const VFileInfo folderInfo(folder);
    if (folderInfo.Exists() && !folderInfo.IsDirectory())
        return refuse();
    if (!folderInfo.Exists())
    {
        VSecurityDescriptor security;
        BuildFolderSecurity(security);
        if (folder.IsEmpty() || !VCreateDirectoryTree(folder, &security))
            return refuse();
    }
    if (!overwrite && GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES)
    {
        ReportWithPath(kTopicOperationWarning, MSG_FILE_EXISTS, path, settingName);
        return false;
    }
    return true;
}

// Created with the service's file security, so that a key is never readable by others, not even until it is
// secured.
bool VImportExportSettings::WriteFile(const FileInfo& file)
{
    VSecurityDescriptor* security = new VSecurityDescriptor;
    BuildFolderSecurity(*security);
    const DWORD length = file.content ? file.content->GetLength() : 0;
    const BYTE* data = file.content ? file.content->GetData() : nullptr;
    if (!file.text)
    {
        VFile binary;
        binary.SetSecurityDescriptor(security);
        if (!binary.Open(file.path, GENERIC_WRITE, CREATE_ALWAYS))
        {
            ReportWithPath(kTopicOperationWarning, MSG_FILE_NOT_CREATED, file.path, file.settingName, GetLastError());
            return false;
        }
        DWORD written = 0;
        if (length != 0 && (!binary.Write(data, length, &written) || written != length))
            ReportWithPath(kTopicOperationWarning, MSG_FILE_WRITE_FAILED, file.path, file.settingName,
                           GetLastError());
        return true;
    }
    VTextFile text;
    text.SetSecurityDescriptor(security);
    text.SetEncoding(file.encoding);
    if (!text.Open(file.path, GENERIC_WRITE, CREATE_ALWAYS))
    {
        ReportWithPath(kTopicOperationWarning, MSG_FILE_NOT_CREATED, file.path, file.settingName, GetLastError());
        return false;
    }
    const std::u16string_view content(reinterpret_cast<const WCHAR*>(data), length / sizeof(WCHAR));
    size_t start = 0;
    for (;;)
    {
        const size_t end = content.find(u'\n', start);
        const bool last = end == std::u16string_view::npos;
        // WriteLine ends a line with CR LF; a line of a file of LF lines is written with its LF.
        const size_t count = last ? content.size() - start : end - start + (file.crLf ? 0 : 1);
        const std::u16string piece(content.substr(start, count));
        const bool written =
            last || !file.crLf ? (piece.empty() || text.Write(piece.c_str())) : text.WriteLine(piece.c_str());
        if (!written)
        {
            ReportWithPath(kTopicOperationWarning, MSG_FILE_WRITE_FAILED, file.path, file.settingName,
                           GetLastError());
            break;
        }
        if (last)
            break;
        start = end + 1;
    }
    return true;
}
