#pragma once
// Export of one named configuration, with the files its settings name, into one XML file, and import of such a
// file into the registry and the file system of this or another machine.
//
// VImportExportSettings drives both directions and owns the operation's log ("<name>.log" beside the XML file);
// ImportExportConfig supplies what depends on the settings: the registry items, the files, the install folder.

#include "ConfigTool.h"

#include "Core/VInterfacePtr.h"
#include "Core/VProfileStore.h"
#include "Core/VSecurityDescriptor.h"
#include "Core/VUnicodeString.h"
#include "IO/VBasicBuffer.h"
#include "IO/VReportMessageParams.h"
#include "IO/VReportMessageRouter.h"

#include <memory>
#include <set>
#include <string>
#include <vector>

class CorvaneConfig;
class IUserDatabase;

// Topics of an operation's messages; 0, 1, 2 and 104 come from the code below it.
inline constexpr int kTopicOperationInfo = 200;
inline constexpr int kTopicOperationWarning = 201;
inline constexpr int kTopicOperationError = 202;
inline constexpr int kTopicValidation = 104;

using TextSet = std::set<std::u16string>;

class VImportExportSettings
{
public:
    // One embedded file.
    struct FileInfo
    {
        VUnicodeString settingName;
        VUnicodeString path;
        bool text = true;
        // As VTextFile numbers the encodings.
        int encoding = 0;
        // Text files: whether their lines end with CR LF (else LF alone).
        bool crLf = true;
        // Text files: the text as UTF-16 code units; binary files: the bytes. Wiped when freed: keys travel here.
        VInterfacePtr<VBasicBuffer> content;
    };

    VImportExportSettings(const WCHAR* configurationName, const WCHAR* productName);
    virtual ~VImportExportSettings();
    VImportExportSettings(const VImportExportSettings&) = delete;
    VImportExportSettings& operator=(const VImportExportSettings&) = delete;

    // The XML file is the path's folder and name with ".xml"; on failure error holds the message, already
    // reported under the error topic.
    bool Import(const WCHAR* path, const WCHAR* installFolder, VReportMessageParams& error);
    bool Export(const WCHAR* path, VReportMessageParams& error);

protected:
    virtual void AddLogTopics(VReportMessageDestination& destination) = 0;
    virtual VProfileStoreFactory* GetXmlStoreFactory(const VUnicodeString& folder) = 0;
    // True when it went to the registry; error holds why the settings could not be saved there.
    virtual bool ImportRegistry(VProfileKey& fileKey, const VUnicodeString& target, const VUnicodeString& source,
                                VReportMessageParams& error) = 0;
    // The "setting;kind;path" entries that the configuration as the import leaves it names for the selection.
    virtual void CollectImportTargets(VProfileKey& fileKey, const VUnicodeString& target, const VUnicodeString& source,
                                      TextSet& entries) = 0;
    virtual void CollectFileSettings(TextSet& names) = 0;
    virtual bool SecureImportedFile(const VUnicodeString& path, const VUnicodeString& settingName) = 0;
    virtual void BuildFolderSecurity(VSecurityDescriptor& descriptor) = 0;
    virtual bool ValidateImportedConfiguration() = 0;
    virtual void ExportRegistry(VProfileStore& registry, VProfileKey& fileKey) = 0;
    virtual void CollectFileEntries(TextSet& entries) = 0;
    virtual bool ReadEmbeddedFiles(const TextSet& names, std::vector<FileInfo>& files, const VUnicodeString& xmlPath,
                                   VReportMessageParams& error) = 0;
    virtual bool WriteEmbeddedFiles(const VUnicodeString& xmlPath, VReportMessageParams& error,
                                    const std::vector<FileInfo>& files) = 0;
    virtual void WriteInstallFolder(VProfileKey& fileKey) = 0;
    virtual VUnicodeString ReadFileInstallFolder(VProfileKey& fileKey) = 0;
    virtual bool ConfigurationExists() = 0;
    virtual void Report(int topic, IReportMessageParams& message);

    // The file key's store and the other names of an operation on the path.
    struct FileNames
    {
        VUnicodeString xmlPath;
        VUnicodeString backupPath;
        VUnicodeString folder;
        VUnicodeString baseName;
        VUnicodeString logPath;
    };
    virtual FileNames MakeFileNames(const WCHAR* path);

    // Owner-only access for the files an operation writes: they can hold keys and the user database.
    static void BuildOwnerOnlySecurity(VSecurityDescriptor& descriptor);

    VUnicodeString m_configurationName;
    VUnicodeString m_productName;
    VUnicodeString m_version {u"4.1"};
    VUnicodeString m_filePath;

private:
    class LogDestination;

    // An operation from the start of its log to its completion message, which only a success gets.
    class OperationScope
    {
    public:
        OperationScope(VImportExportSettings& driver, const FileNames& names, bool import);
        // Logs the completion when the operation was marked done: a failed one never claims it.
        ~OperationScope();
        OperationScope(const OperationScope&) = delete;
        OperationScope& operator=(const OperationScope&) = delete;
        bool Done(bool done)
        {
            m_done = done;
            return done;
        }

    private:
        VImportExportSettings& m_driver;
        bool m_done = false;
    };

    void StartLog(const VUnicodeString& logPath, const VUnicodeString& xmlPath, bool import);
    void StopLog();
    // The starting or the completion message of the running operation, under the information topic.
    void ReportProgress(DWORD exportId, DWORD importId);
    void ReportWithPath(int topic, DWORD id, const VUnicodeString& path, const VUnicodeString& setting,
                        DWORD systemError = 0);
    bool CheckInstallFolder(VProfileKey& fileKey, const WCHAR* installFolder, VUnicodeString& target,
                            VUnicodeString& source, VReportMessageParams& error);
    bool ExportFiles(const VUnicodeString& xmlPath, VReportMessageParams& error);
    bool ImportFiles(VProfileKey& fileKey, const VUnicodeString& xmlPath, const VUnicodeString& target,
                     const VUnicodeString& source, bool overwrite, VReportMessageParams& error);
    bool ReadFile(FileInfo& file);
    bool PrepareFileTarget(const VUnicodeString& path, const VUnicodeString& settingName, bool overwrite);
    bool WriteFile(const FileInfo& file);

    bool m_import = false;
    std::unique_ptr<LogDestination> m_log;
};

class ImportExportConfig final : public VImportExportSettings
{
public:
    ImportExportConfig(const WCHAR* configurationName, const WCHAR* productName);
    ~ImportExportConfig() override;

private:
    void AddLogTopics(VReportMessageDestination& destination) override;
    VProfileStoreFactory* GetXmlStoreFactory(const VUnicodeString& folder) override;
    bool ImportRegistry(VProfileKey& fileKey, const VUnicodeString& target, const VUnicodeString& source,
                        VReportMessageParams& error) override;
    void CollectImportTargets(VProfileKey& fileKey, const VUnicodeString& target, const VUnicodeString& source,
                              TextSet& entries) override;
    void CollectFileSettings(TextSet& names) override;
    bool SecureImportedFile(const VUnicodeString& path, const VUnicodeString& settingName) override;
    void BuildFolderSecurity(VSecurityDescriptor& descriptor) override;
    bool ValidateImportedConfiguration() override;
    void ExportRegistry(VProfileStore& registry, VProfileKey& fileKey) override;
    void CollectFileEntries(TextSet& entries) override;
    bool ReadEmbeddedFiles(const TextSet& names, std::vector<FileInfo>& files, const VUnicodeString& xmlPath,
                           VReportMessageParams& error) override;
    bool WriteEmbeddedFiles(const VUnicodeString& xmlPath, VReportMessageParams& error,
                            const std::vector<FileInfo>& files) override;
    void WriteInstallFolder(VProfileKey& fileKey) override;
    VUnicodeString ReadFileInstallFolder(VProfileKey& fileKey) override;
    bool ConfigurationExists() override;

    // The record as the import leaves it: the configuration, then what the selection takes from the file, its
    // paths moved to the target install folder. The caller releases it.
    CorvaneConfig* BuildImportedRecord(VProfileKey& configurationKey, VProfileKey& fileKey,
                                       const VUnicodeString& target, const VUnicodeString& source, bool readOnly);

    // The internal user database as the import leaves it: the file that the import carries and writes for the
    // database's path, else the file already at that path, read whether or not the server uses it.
    VInterfacePtr<IUserDatabase> DatabaseInForce(CorvaneConfig& config, VProfileKey& fileKey,
                                                 const VUnicodeString& target, const VUnicodeString& source);

    std::unique_ptr<VProfileStoreFactory> m_xmlStoreFactory;
};

// 3 bytes to 4 characters, lines of at most 68 characters each ended by LF; nothing gives a single LF.
std::u16string EncodeBase64Lines(const BYTE* data, size_t length);
// Characters outside the alphabet are skipped.
std::vector<BYTE> DecodeBase64(std::u16string_view text);
