#pragma once
// The XML file back end of the configuration store model: the store is a folder, every subkey of its root is one
// file "<name>.xml", and everything below such a key is elements of that file.

#include "Core/VFileInfo.h"
#include "Core/VProfileStore.h"

#include "Win32/XmlDom.h"

#include <map>
#include <memory>

class VXmlFileStoreFactoryObsolete : public VProfileStoreFactory
{
public:
    VXmlFileStoreFactoryObsolete(const WCHAR* folder, const WCHAR* rootElementName, const WCHAR* version);
    VProfilePrivateStore* CreateStore() const override;

private:
    VUnicodeString m_folder;
    VUnicodeString m_rootElementName;
    VUnicodeString m_version;
};

class VXmlFileStoreObsolete : public VProfilePrivateStore
{
public:
    VXmlFileStoreObsolete(const VUnicodeString& folder, const VUnicodeString& rootElementName,
                          const VUnicodeString& version);
    VProfilePrivateKey* CreatePrivateKey(bool readOnly) override;

private:
    VUnicodeString m_folder;
    VUnicodeString m_rootElementName;
    VUnicodeString m_version;
};

class VXmlFileKeyObsolete : public VProfilePrivateKey
{
public:
    // The root key of a store: it stands for the folder.
    VXmlFileKeyObsolete(const VUnicodeString& folder, const VUnicodeString& rootElementName,
                        const VUnicodeString& version, bool readOnly);
    // A key that holds a file takes the descriptor (when given) as the access of the file it creates.
    VXmlFileKeyObsolete(VXmlFileKeyObsolete& parent, const WCHAR* name, const VSecurityDescriptor* security = nullptr);
    // A modified file key of a writable store writes its file.
    ~VXmlFileKeyObsolete() override;

    bool GetSecurity(const WCHAR* name, VSecurityDescriptor& descriptor) override;
    bool GetMultiString(const WCHAR* name, VStringArray& list) override;
    bool GetBinary(const WCHAR* name, void* buffer, DWORD& length) override;
    bool GetString(const WCHAR* name, VUnicodeString& text) override;
    bool GetDword(const WCHAR* name, DWORD& value) override;
    bool SetSecurity(const WCHAR* name, const VSecurityDescriptor& descriptor) override;
    bool SetMultiString(const WCHAR* name, const VStringArray& list) override;
    bool SetBinary(const WCHAR* name, const void* data, DWORD length) override;
    bool SetString(const WCHAR* name, const WCHAR* text) override;
    bool SetDword(const WCHAR* name, DWORD value) override;
    bool DeleteValue(const WCHAR* name) override;
    bool DeleteSubkey(const WCHAR* name) override;
    bool SubkeyExists(const WCHAR* name) override;
    bool IsWritable() override;
    bool SetKeySecurity(const VSecurityDescriptor* descriptor) override;
    IReportMessageParams* GetError() override;
    VProfilePrivateKey* CreatePrivateKey(const WCHAR* name, const VSecurityDescriptor* security) override;
    VProfilePrivateKeyIterator* CreatePrivateKeyIterator(bool values) const override;

    // Lower-cased name to the element name first used or found for it.
    using NameTable = std::map<std::u16string, VUnicodeString>;

    class Iterator : public VProfilePrivateKeyIterator
    {
    public:
        Iterator(const VXmlFileKeyObsolete& key, bool values);
        bool GetNext(VUnicodeString& name, int& type) override;
        bool GetNextName(VUnicodeString& name) override;

    private:
        MSXML::XMLDOMNode m_element;
        bool m_values;
        std::vector<MSXML::XMLDOMNode> m_nodes;
        size_t m_position;
        std::map<std::u16string, int> m_nextIndex;
    };

    static VUnicodeString MakeElementName(const WCHAR* name, NameTable& table);
    static bool ParseIndexedName(const WCHAR* name, VUnicodeString& base, int& index);

    // Helpers for code that adds elements of its own to a store's file.
    // The file's root element, or a new document's when there is no file; false with the store's message (path
    // and reason) in error when the file does not parse or its root element has another name.
    static bool LoadDocument(const VUnicodeString& path, const VUnicodeString& rootElementName,
                             const VUnicodeString& version, MSXML::XMLDOMNode& root, VReportMessageParams& error);
    // The first child of the name whose "Type" is the type, appended when there is none.
    static MSXML::XMLDOMNode SelectOrCreateChild(const MSXML::XMLDOMNode& parent, const WCHAR* name,
                                                 const WCHAR* type);
    // The saved layout, below a file's root element.
    static void IndentDocument(const MSXML::XMLDOMNode& root);

private:
    enum class Mode
    {
        Element,
        Text,
    };

    bool EnsureLoaded();
    bool LoadDocument(const VUnicodeString& path);
    bool SelectElement(const WCHAR* name, const WCHAR* kind, Mode mode, MSXML::XMLDOMNode& out);
    static bool SelectElement(const MSXML::XMLDOMNode& element, const WCHAR* name, NameTable& table, const WCHAR* kind,
                              Mode mode, MSXML::XMLDOMNode& out);
    bool GetValueText(const WCHAR* name, const WCHAR* kind, VUnicodeString& text);
    bool SetValueText(const WCHAR* name, const WCHAR* kind, const VUnicodeString& text);
    VFileInfo& FileInfo();
    VUnicodeString FilePath() const;

    VUnicodeString m_folder;
    VUnicodeString m_rootElementName;
    VUnicodeString m_version;
    MSXML::XMLDOMNode m_element;
    bool m_modified;
    bool m_readOnly;
    VReportMessageParams m_error;
    std::unique_ptr<VFileInfo> m_fileInfo;
    NameTable m_names;
    std::unique_ptr<VSecurityDescriptor> m_creationSecurity;
};
