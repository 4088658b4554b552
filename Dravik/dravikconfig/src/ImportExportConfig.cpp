// What an export or import of the server's configuration moves: the settings record (with or without its virtual
// roots and stored credentials), the files its settings name, and the install folder.

#include "ImportExport.h"

#include "Config/CorvaneConfig.h"
#include "Config/InstallConfig.h"
#include "Config/UserDatabaseFile.h"
#include "Core/VFileInfo.h"
#include "Core/VSettingText.h"
#include "Core/VXmlFileStore.h"
#include "Server/ServiceFileSecurity.h"

#include "ConfigToolMessages.h"

#include "Win32/XmlDom.h"

#include <cstring>

using MSXML::XMLDOMNode;

namespace
{
// The two type names serve both as the kind within a "setting;kind;path" entry and as the Type
// attribute in the XML file, so changing one would make files already exported unreadable.
constexpr WCHAR kTextFile[] = u"text-file";
constexpr WCHAR kCrLf[] = u"CRLF";
constexpr WCHAR kLf[] = u"LF";
constexpr WCHAR kBinaryFile[] = u"binary-file";
// The position in this table is the number kept in FileInfo::encoding, so the order matters.
// EncodingNumber and WriteEmbeddedFiles both use 5 as its size and must change with it.
constexpr const WCHAR* kEncodingNames[] = {u"undefined", u"ansi", u"utf-8", u"utf-16le", u"utf-16be"};
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// 17 groups of four characters.
constexpr size_t kBase64LineLength = 68;

std::u16string Wide(const VUnicodeString& text)
{
    return std::u16string(static_cast<const WCHAR*>(text), text.GetLength());
}

bool IsSelected(const WCHAR* item)
{
    return GetConfigToolOptions().selectedItems.count(item) != 0;
}

// "setting;kind;path" with the path in its long form; nothing for an empty path.
void AddEntry(TextSet& entries, const WCHAR* setting, const WCHAR* kind, VUnicodeString path)
{
    if (path.IsEmpty())
        return;
    // Short and long spellings of one path become the same text, so the set keeps a single entry
    // for them.
    VMakeLongPathName(path);
    entries.insert(std::u16string(setting) + u";" + kind + u";" + Wide(path));
}

// The files that the record's settings name, for the selected file items.
void CollectEntriesOf(CorvaneConfig& config, TextSet& entries)
{
    // Each block depends on its own selected item, and AddEntry drops empty paths, so settings
    // that name no file add nothing. The setting names used here must match those in
    // CollectFileSettings, by which the files are looked up on import.
    if (IsSelected(u"deny-hosts"))
        AddEntry(entries, u"Deny Hosts File", kTextFile, config.m_denyHostsFile.GetValue());
    if (IsSelected(u"motd"))
        AddEntry(entries, u"MOTD Path", kTextFile, config.m_motdPath.GetValue());
    if (IsSelected(u"auth-banner"))
        AddEntry(entries, u"Authentication Banner Path", kTextFile, config.m_authenticationBannerPath.GetValue());
    if (IsSelected(u"host-keys"))
    {
        const VStringArray& names = config.m_hostKeyFilenames.GetValue();
        for (size_t i = 0; i < names.GetCount(); ++i)
        {
            const VUnicodeString& name = names[i];
            const size_t length = name.GetLength();
            // The length is unsigned, so it is tested before 4 is subtracted. A .pfx name gives
            // one binary entry; any other name gives two text entries, so "key1" adds "key1" and
            // "key1.pub".
            if (length >= 4 && name.Mid(length - 4).CompareNoCase(u".pfx") == 0)
                AddEntry(entries, u"Host Key Filenames", kBinaryFile, name);
            else if (length != 0)
            {
                AddEntry(entries, u"Host Key Filenames", kTextFile, name);
                AddEntry(entries, u"Host Key Filenames", kTextFile, name + VUnicodeString(u".pub"));
            }
        }
    }
    if (IsSelected(u"ftp-ssl-cert"))
    {
        // The implicit and explicit FTPS listeners and the HTTPS ones below share one setting
        // name, so a certificate used by several of them is entered once.
        for (auto* addresses : {&config.m_ftpsImplicitListenAddressesV2, &config.m_ftpsExplicitListenAddressesV2})
            for (std::uint32_t i = 0; i < addresses->GetValue().GetCount(); ++i)
                AddEntry(entries, u"Certificate Paths", kBinaryFile,
                         addresses->GetValue().GetAt(i).m_certificatePath);
        for (std::uint32_t i = 0; i < config.m_httpsListenAddresses.GetValue().GetCount(); ++i)
            AddEntry(entries, u"Certificate Paths", kBinaryFile,
                     config.m_httpsListenAddresses.GetValue().GetAt(i).m_certificatePath);
    }
    if (IsSelected(u"user-database"))
        AddEntry(entries, u"User Database File", kTextFile, config.m_userDatabaseFile.GetValue());
    if (IsSelected(u"subconfigs"))
    {
        // Paths from the user map and the network map meet in one set first, so a subconfiguration
        // that both name is handled once.
        TextSet files;
        const UserConfigArray& userMap = config.m_subconfigurationUserMap.GetValue();
        for (std::uint32_t i = 0; i < userMap.GetCount(); ++i)
            files.insert(Wide(userMap.GetAt(i)->m_path));
        config.m_subconfigurationNetworkMap.GetValue().CollectSubconfigurations(files);
        for (const std::u16string& file : files)
            AddEntry(entries, u"Subconfigurations", kTextFile, VUnicodeString(file.c_str()));
    }
}

// Turns a name back into its table position: "utf-16le" gives 3. An unknown or absent name gives
// 1, "ansi", the same fallback that WriteEmbeddedFiles uses for a number out of range.
int EncodingNumber(const std::u16string& name)
{
    for (int i = 0; i < 5; ++i)
        if (name == kEncodingNames[i])
            return i;
    return 1;
}

// A text holding "]]>" is cut between "]]" and ">", each part a section of its own.
void AppendCdataSections(XMLDOMNode& element, std::u16string_view text)
{
    MSXML::XMLDOMDocument document = element.ownerDocument();
    size_t start = 0;
    // For "a]]>b" the match is at 1: the first section takes 3 characters, "a]]", start becomes 3,
    // and the section after the loop gets ">b". Neither part holds the terminator.
    for (size_t end = text.find(u"]]>"); end != std::u16string_view::npos; end = text.find(u"]]>", end + 1))
    {
        element.appendChild(document.createCDATASection(text.substr(start, end + 2 - start)));
        start = end + 2;
    }
    // Runs for an empty text too, so an empty file still has one section and is told apart on
    // import from an element with none.
    element.appendChild(document.createCDATASection(text.substr(start)));
}

// The first CDATA child and the ones right after it, joined; false when there is none.
bool ReadCdataSections(const XMLDOMNode& element, std::u16string& text)
{
    // Skips whatever precedes the first section, such as the white space of an indented document.
    XMLDOMNode child = element.firstChild();
    while (child && child.nodeType() != MSXML::NODE_CDATA_SECTION)
        child = child.nextSibling();
    if (!child)
        return false;
    // Appending the neighbouring sections without a separator undoes the cut: "a]]" and ">b" give
    // "a]]>b" again. The text is added to what the caller passed, so it should start empty.
    for (; child && child.nodeType() == MSXML::NODE_CDATA_SECTION; child = child.nextSibling())
        text += child.nodeValue();
    return true;
}
}

std::u16string EncodeBase64Lines(const BYTE* data, size_t length)
{
    std::u16string out;
    size_t column = 0;
    for (size_t i = 0; i < length; i += 3)
    {
        // Up to three bytes are packed into 24 bits, with zeros for the missing ones. The single
        // byte 0x4D gives 0x4D0000, whose first two six-bit values are 19 and 16, so the output is
        // "TQ==".
        const unsigned group = static_cast<unsigned>(data[i]) << 16 |
                               (i + 1 < length ? static_cast<unsigned>(data[i + 1]) << 8 : 0) |
                               (i + 2 < length ? data[i + 2] : 0);
        out += static_cast<char16_t>(kBase64Alphabet[group >> 18 & 63]);
        out += static_cast<char16_t>(kBase64Alphabet[group >> 12 & 63]);
        // The third character needs a second byte and the fourth a third byte; without them '='
        // fills the place, so each group has four characters.
        out += i + 1 < length ? static_cast<char16_t>(kBase64Alphabet[group >> 6 & 63]) : u'=';
        out += i + 2 < length ? static_cast<char16_t>(kBase64Alphabet[group & 63]) : u'=';
        column += 4;
        // A full line carries 17 groups, which is 51 bytes of input.
        if (column == kBase64LineLength)
        {
            out += u'\n';
            column = 0;
        }
    }
    // Input of exactly 51 bytes has already had its LF in the loop and gets no second one; a
    // shorter last line gets it here.
    if (column != 0 || out.empty())
        out += u'\n';
    return out;
}

std::vector<BYTE> DecodeBase64(std::u16string_view text)
{
    std::vector<BYTE> bytes;
    unsigned group = 0;
    int bits = 0;
    for (const char16_t c : text)
    {
        // The range test comes before the cast to char, which would otherwise fold other
        // characters into the alphabet. Zero is excluded because strchr also finds the string's
        // terminator.
        const char* found = c < 128 && c != 0 ? std::strchr(kBase64Alphabet, static_cast<char>(c)) : nullptr;
        if (found == nullptr)
            continue;
        // The mask keeps the shifted value within 24 bits however long the text is; at most 12 of
        // them are still pending here.
        group = (group << 6 | static_cast<unsigned>(found - kBase64Alphabet)) & 0xFFFFFF;
        bits += 6;
        // For "TQ==" the two letters give 12 bits, 0x4D0. Shifting by the 4 left over yields the
        // byte 0x4D; the '=' signs are skipped and the 4 remaining bits are dropped.
        if (bits >= 8)
        {
            bits -= 8;
            bytes.push_back(static_cast<BYTE>(group >> bits));
        }
    }
    return bytes;
}

ImportExportConfig::ImportExportConfig(const WCHAR* configurationName, const WCHAR* productName)
    : VImportExportSettings(configurationName, productName)
{
}

ImportExportConfig::~ImportExportConfig() = default;

void ImportExportConfig::AddLogTopics(VReportMessageDestination& destination)
{
    destination.AddTopic(kTopicError, u"err");
    destination.AddTopic(kTopicWarning, u"warn");
    destination.AddTopic(kTopicInfo, u"info");
    destination.AddTopic(kTopicValidation, u"valid");
}

VProfileStoreFactory* ImportExportConfig::GetXmlStoreFactory(const VUnicodeString& folder)
{
    // Made on the first call and kept, so the folder given then holds for the life of this object.
    // The member owns the factory, and callers get a pointer they must not delete.
    if (!m_xmlStoreFactory)
        m_xmlStoreFactory = std::make_unique<VXmlFileStoreFactoryObsolete>(folder, m_productName, m_version);
    return m_xmlStoreFactory.get();
}

bool ImportExportConfig::ConfigurationExists()
{
    VProfileStore registry(true);
    return registry.GetRootKey().SubkeyExists(m_configurationName);
}

void ImportExportConfig::ExportRegistry(VProfileStore& registry, VProfileKey& fileKey)
{
    const bool settings = IsSelected(u"registry");
    const bool virtualRoots = IsSelected(u"virtual-roots");
    if (!settings && !virtualRoots)
        return;
    VProfileKey configurationKey(registry.GetRootKey(), m_configurationName);
    CorvaneConfigRef config(new CorvaneConfig(&configurationKey, true));
    // Entries of the database's accounts are written by name also while the server does not use it, so that the
    // file imports again, and can turn the database on.
    ReadUserDatabaseAlways(*config.Get());
    // With only the virtual roots selected, that one setting is saved by itself and the rest of
    // the record stays out of the file.
    if (!settings)
    {
        config->m_virtualRoots.Save(&fileKey, true);
        return;
    }
    config->NormalizePaths();
    // Both switches must be set before Save, as they decide what it writes: stored credentials and
    // virtual roots go in only when selected. They are set back to true afterwards.
    config->SetCredentials(IsSelected(u"saved-credentials"));
    config->m_virtualRoots.SetPersist(virtualRoots);
    config->Save(&fileKey, true);
    config->SetCredentials(true);
    config->m_virtualRoots.SetPersist(true);
}

CorvaneConfig* ImportExportConfig::BuildImportedRecord(VProfileKey& configurationKey, VProfileKey& fileKey,
                                                       const VUnicodeString& target, const VUnicodeString& source,
                                                       bool readOnly)
{
    auto* config = new CorvaneConfig(&configurationKey, readOnly);
    // The full record is loaded over the configuration's present values. Without "registry", only
    // the virtual roots can come from the file, and with neither item the record is returned as it
    // was loaded.
    if (IsSelected(u"registry"))
    {
        // Set before Load, so that credentials and virtual roots are taken from the file only when
        // they are selected; both go back to true once it is done.
        config->SetCredentials(IsSelected(u"saved-credentials"));
        config->m_virtualRoots.SetPersist(IsSelected(u"virtual-roots"));
        // The settings loaded after the database's name its accounts: they resolve through the database that the
        // import leaves in force.
        VInterfacePtr<IUserDatabase> database = DatabaseInForce(*config, fileKey, target, source);
        // Has to precede Load, because it is that next load which picks up the prepared database.
        config->m_userDatabaseFile.AdoptOnNextLoad(database);
        config->Load(&fileKey, false);
        config->SetCredentials(true);
        config->m_virtualRoots.SetPersist(true);
        // Comes after Load, so the paths just read from the file are moved too. An empty target
        // means that no paths are moved.
        if (!target.IsEmpty())
            config->RemapPaths(source, target);
    }
    else if (IsSelected(u"virtual-roots"))
    {
        // The virtual roots can name accounts of the database, so it is read before they are
        // loaded, even when the server does not use it.
        ReadUserDatabaseAlways(*config);
        config->m_virtualRoots.Load(&fileKey);
    }
    return config;
}

VInterfacePtr<IUserDatabase> ImportExportConfig::DatabaseInForce(CorvaneConfig& config, VProfileKey& fileKey,
                                                                  const VUnicodeString& target,
                                                                  const VUnicodeString& source)
{
    // Works out the path that the record will end up with before the record is loaded: the
    // configuration's value, then the file's, then the move to the target folder that RemapPaths
    // makes later.
    VUnicodeString path = config.m_userDatabaseFile.GetValue();
    fileKey.GetString(u"User Database File", path);
    if (!target.IsEmpty())
        RemapPath(source, target, path);
    auto database = VInterfacePtr<UserDatabaseFile>::Adopt(new UserDatabaseFile);
    database->SetFilename(path);
    VReportMessageParams error;
    // The file that the import carries for that path, when the import writes it: none is there, or it is replaced.
    if (IsSelected(u"user-database") && (GetConfigToolOptions().overwrite || !VFileInfo(path).Exists()))
    {
        std::vector<FileInfo> files;
        // The result is not tested: if the XML cannot be loaded, the list stays empty and control
        // reaches the read from disk below.
        ReadEmbeddedFiles({u"User Database File"}, files, m_filePath, error);
        for (FileInfo& file : files)
        {
            // The embedded location is still in terms of the source machine. It is moved the same
            // way as path, or the two could not match after a change of install folder.
            VUnicodeString location = file.path;
            if (!target.IsEmpty())
                RemapPath(source, target, location);
            if (!file.text || !(location == path))
                continue;
            // The buffer counts bytes and the string counts UTF-16 units, so 10 bytes make 5
            // characters.
            const VUnicodeString text(reinterpret_cast<const WCHAR*>(file.content->GetData()),
                                      file.content->GetLength() / sizeof(WCHAR), Str::Sensitive);
            // A database that cannot be parsed is reported but still returned, so the import goes
            // on with what the object holds. The read from disk below does the same.
            if (!database->ReadText(text, error) && error.GetMessageId() != 0)
                RouteReportMessage(kTopicError, &error);
            return VInterfacePtr<IUserDatabase>(static_cast<UserDatabaseFile*>(database));
        }
    }
    // Reached when the import writes no file for this path: the item is not selected, an existing
    // file is kept, or the XML has no matching text file.
    if (!database->Read(error) && error.GetMessageId() != 0)
        RouteReportMessage(kTopicError, &error);
    return VInterfacePtr<IUserDatabase>(static_cast<UserDatabaseFile*>(database));
}

bool ImportExportConfig::ImportRegistry(VProfileKey& fileKey, const VUnicodeString& target,
                                        const VUnicodeString& source, VReportMessageParams& error)
{
    // False means that there was nothing to put in the registry, not that something failed.
    if (!IsSelected(u"registry") && !IsSelected(u"virtual-roots"))
        return false;
    VProfileStore registry;
    VProfileKey configurationKey(registry.GetRootKey(), m_configurationName);
    CorvaneConfigRef config(BuildImportedRecord(configurationKey, fileKey, target, source, false));
    // A failed save still returns true; the caller learns of it from the message in error.
    if (!SaveConfigLocked(*config.Get(), &configurationKey, true))
    {
        error.Reset(MSG_TOOL_CONFIG_NOT_WRITABLE);
        error.AddString(m_configurationName);
    }
    return true;
}

void ImportExportConfig::CollectImportTargets(VProfileKey& fileKey, const VUnicodeString& target,
                                              const VUnicodeString& source, TextSet& entries)
{
    VProfileStore registry(true);
    VProfileKey configurationKey(registry.GetRootKey(), m_configurationName);
    // Builds the same record as ImportRegistry but read-only, and never saves it. The entries
    // therefore name the paths as they will be after the import, already moved to the target
    // folder.
    CorvaneConfigRef config(BuildImportedRecord(configurationKey, fileKey, target, source, true));
    CollectEntriesOf(*config.Get(), entries);
}

bool ImportExportConfig::ValidateImportedConfiguration()
{
    VProfileStore registry(true);
    VProfileKey configurationKey(registry.GetRootKey(), m_configurationName);
    // Loaded afresh from the registry, so the check covers what is stored there and not a record
    // still in memory.
    CorvaneConfigRef config(new CorvaneConfig(&configurationKey, true));
    // The pointers lead into the record's own members, so they are valid only as long as config
    // holds it.
    IProfileDataValidator* validators[] = {
        &config->m_denyHostsFile,      &config->m_accessControl,
        &config->m_virtualRoots,       &config->m_runAsEntries,
        &config->m_motdPath,           &config->m_authenticationBannerPath,
        &config->m_ftpsImplicitListenAddressesV2, &config->m_ftpsExplicitListenAddressesV2,
        &config->m_hostKeyFilenames,   &config->m_publicKeyFolder,
        &config->m_commonPublicKeyFolder, &config->m_logFolder,
    };
    bool valid = true;
    // Goes through the whole list even after a failure, so one run reports each setting that
    // fails.
    for (IProfileDataValidator* validator : validators)
    {
        VReportMessageParams report;
        if (validator->Validate(report))
            continue;
        valid = false;
        Report(kTopicValidation, report);
    }
    return valid;
}

void ImportExportConfig::CollectFileEntries(TextSet& entries)
{
    VProfileStore registry(true);
    VProfileKey configurationKey(registry.GetRootKey(), m_configurationName);
    // Uses the configuration as it is stored, with nothing from an XML file, unlike
    // CollectImportTargets.
    CorvaneConfigRef config(new CorvaneConfig(&configurationKey, true));
    CollectEntriesOf(*config.Get(), entries);
}

void ImportExportConfig::CollectFileSettings(TextSet& names)
{
    // One item may have several setting names: "ftp-ssl-cert" also looks for "Ftps Certificate
    // Paths", though CollectEntriesOf enters certificates under "Certificate Paths" alone.
    // ReadEmbeddedFiles derives the XML element names from these texts, so they must stay as
    // written.
    const struct
    {
        const WCHAR* item;
        const WCHAR* setting;
    } items[] = {
        {u"deny-hosts", u"Deny Hosts File"},      {u"motd", u"MOTD Path"},
        {u"auth-banner", u"Authentication Banner Path"}, {u"host-keys", u"Host Key Filenames"},
        {u"ftp-ssl-cert", u"Ftps Certificate Paths"}, {u"ftp-ssl-cert", u"Certificate Paths"},
        {u"user-database", u"User Database File"}, {u"subconfigs", u"Subconfigurations"},
    };
    for (const auto& row : items)
        if (IsSelected(row.item))
            names.insert(row.setting);
}

bool ImportExportConfig::SecureImportedFile(const VUnicodeString& path, const VUnicodeString& settingName)
{
    const size_t length = path.GetLength();
    // Only a .pub file that belongs to the host keys is treated as a public key; the same ending
    // under another setting is not. The length test guards the unsigned subtraction.
    const bool publicKey = settingName == VUnicodeString(u"Host Key Filenames") && length >= 4 &&
                           path.Mid(length - 4).CompareNoCase(u".pub") == 0;
    return SetServiceFileSecurity(path, publicKey) == ERROR_SUCCESS;
}

void ImportExportConfig::BuildFolderSecurity(VSecurityDescriptor& descriptor)
{
    BuildServiceFileSecurity(descriptor);
}

bool ImportExportConfig::WriteEmbeddedFiles(const VUnicodeString& xmlPath, VReportMessageParams& error,
                                            const std::vector<FileInfo>& files)
{
    XMLDOMNode root;
    // The document must already exist: the files are added to its tree, and the whole tree is then
    // saved back to the same path.
    if (!VXmlFileKeyObsolete::LoadDocument(xmlPath, m_productName, m_version, root, error))
        return false;
    XMLDOMNode filesElement = VXmlFileKeyObsolete::SelectOrCreateChild(root, u"Files", u"subkey");
    MSXML::XMLDOMDocument document = root.ownerDocument();
    VXmlFileKeyObsolete::NameTable names;
    for (const FileInfo& file : files)
    {
        XMLDOMNode element =
            document.createElement(Wide(VXmlFileKeyObsolete::MakeElementName(file.settingName, names)));
        element.setAttribute(u"Type", file.text ? kTextFile : kBinaryFile);
        element.setAttribute(u"Location", Wide(file.path));
        const BYTE* data = file.content->GetData();
        const DWORD length = file.content->GetLength();
        if (file.text)
        {
            // A number outside 0 to 4 is written as "ansi" instead of reading past the table.
            element.setAttribute(u"Encoding", kEncodingNames[file.encoding >= 0 && file.encoding < 5 ? file.encoding : 1]);
            element.setAttribute(u"LineEnd", file.crLf ? kCrLf : kLf);
            AppendCdataSections(element,
                                std::u16string_view(reinterpret_cast<const WCHAR*>(data), length / sizeof(WCHAR)));
        }
        else
            element.appendChild(document.createTextNode(EncodeBase64Lines(data, length)));
        filesElement.appendChild(element);
    }
    // Done after the last element is in place, so that the new ones are indented as well.
    VXmlFileKeyObsolete::IndentDocument(root);
    VSecurityDescriptor security;
    // The file can hold private keys, so the owner-only access is passed to the save itself and
    // not applied afterwards. The descriptor must outlive attributes, which only points to it.
    BuildOwnerOnlySecurity(security);
    SECURITY_ATTRIBUTES attributes {sizeof(SECURITY_ATTRIBUTES), security.GetDescriptor(), FALSE};
    if (!document.save(Wide(xmlPath), &attributes))
    {
        error.Reset(GetLastError());
        return false;
    }
    return true;
}

bool ImportExportConfig::ReadEmbeddedFiles(const TextSet& names, std::vector<FileInfo>& files,
                                           const VUnicodeString& xmlPath, VReportMessageParams& error)
{
    XMLDOMNode root;
    if (!VXmlFileKeyObsolete::LoadDocument(xmlPath, m_productName, m_version, root, error))
        return false;
    // If the document has no "Files" element, one is made in the loaded copy only. Nothing is
    // saved here, and the searches then find nothing.
    const XMLDOMNode filesElement = VXmlFileKeyObsolete::SelectOrCreateChild(root, u"Files", u"subkey");
    VXmlFileKeyObsolete::NameTable elementNames;
    for (const std::u16string& name : names)
    {
        // Selects by setting name and by the two known types, so elements of any other type are
        // passed over.
        const std::u16string pattern =
            Wide(VXmlFileKeyObsolete::MakeElementName(name.c_str(), elementNames)) +
            u"[@Type=\"text-file\" or @Type=\"binary-file\"]";
        for (const XMLDOMNode& element : filesElement.selectNodes(pattern))
        {
            std::u16string location;
            std::u16string type;
            std::u16string encoding;
            std::u16string lineEnd;
            element.getAttribute(u"Location", location);
            element.getAttribute(u"Type", type);
            element.getAttribute(u"Encoding", encoding);
            element.getAttribute(u"LineEnd", lineEnd);
            FileInfo file;
            file.settingName = VUnicodeString(name.c_str());
            file.path = VUnicodeString(location.c_str());
            file.text = type == kTextFile;
            // An element without this attribute leaves the text empty, which EncodingNumber turns
            // into 1, "ansi".
            file.encoding = EncodingNumber(encoding);
            // Files of older exports carry no line end and are written with CR LF, as they always were.
            file.crLf = lineEnd != kLf;
            file.content = VInterfacePtr<VBasicBuffer>::Adopt(new VBasicBuffer(0, true));
            if (file.text)
            {
                std::u16string text;
                // An element without a CDATA section is skipped and the others are still read; an
                // empty section gives an empty file.
                if (!ReadCdataSections(element, text))
                    continue;
                file.content->Append(text.data(), static_cast<DWORD>(text.size()), 0);
            }
            else
            {
                // The bytes are in the first text node. An element without one is skipped, like a
                // text file without a section.
                XMLDOMNode child = element.firstChild();
                while (child && child.nodeType() != MSXML::NODE_TEXT)
                    child = child.nextSibling();
                if (!child)
                    continue;
                const std::vector<BYTE> bytes = DecodeBase64(child.nodeValue());
                file.content->Append(bytes.data(), static_cast<DWORD>(bytes.size()), 0);
            }
            files.push_back(file);
        }
    }
    // True means that the document was read, even if no file matched; callers must look at the
    // list.
    return true;
}

void ImportExportConfig::WriteInstallFolder(VProfileKey& fileKey)
{
    VProfileStore registry(true);
    VProfileKey installKey(registry.GetRootKey(), u"Install");
    auto* install = new InstallConfig(&installKey);
    // The folder is set in the loaded object and saved only to the XML file's own "Install" key,
    // so the registry's value is not written.
    install->m_mainDirectory.Set(GetServerProgramFolder(registry, m_configurationName));
    VProfileKey fileInstallKey(fileKey, u"Install");
    install->Save(&fileInstallKey, true);
    // The object is reference-counted and is released only after its last use.
    install->Release();
}

VUnicodeString ImportExportConfig::ReadFileInstallFolder(VProfileKey& fileKey)
{
    // A file without this key gives an empty folder, so the caller can tell that the source
    // location is unknown.
    if (!fileKey.SubkeyExists(u"Install"))
        return VUnicodeString();
    VProfileKey installKey(fileKey, u"Install");
    auto* install = new InstallConfig(&installKey);
    // Taken into a local before Release, which may destroy the object that holds the setting.
    VUnicodeString folder = install->m_mainDirectory.GetValue();
    install->Release();
    return folder;
}
