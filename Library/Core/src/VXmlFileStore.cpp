/*
 * Stores configuration keys and values in XML files. A key without m_element stands for a folder
 * path; opening a child of it, or using a value, loads the path plus ".xml", while the children of
 * a loaded key are subkey elements in the same document. Values are child elements with a Type
 * attribute, found by SelectElement through an XPath pattern and the spelling table m_names.
 * Setters change the document in memory and set m_modified; the destructor of the key that holds
 * the root element writes the file when that key's own flag is set.
 */
#include "Core/VXmlFileStore.h"

#include "Core/VDecodeHex.h"
#include "Core/VPath.h"
#include "Core/VStringToNumber.h"
#include "Core/VTrim.h"

#include "StoresMessages.h"

#include "IO/VReportMessageRouter.h"

#include "Win32/File.h"
#include "Win32/Text.h"

#include <string>

using MSXML::XMLDOMNode;

namespace
{
constexpr WCHAR kType[] = u"Type";
constexpr WCHAR kDword[] = u"dword";
constexpr WCHAR kString[] = u"string";
constexpr WCHAR kBinary[] = u"binary";
constexpr WCHAR kArray[] = u"array";
constexpr WCHAR kSubkey[] = u"subkey";
// Problems of an access list's text, read or written, are warnings like the other configuration messages, so
// that the service's destinations show them.
constexpr int kSecurityTextProblemTopic = 1;
constexpr WCHAR kValuePredicate[] =
    u"[@Type=\"dword\" or @Type=\"string\" or @Type=\"binary\" or @Type=\"array\"]";

std::u16string Lower(const VUnicodeString& text)
{
    std::u16string lower(static_cast<const WCHAR*>(text), text.GetLength());
    CharLowerBuffW(lower.data(), static_cast<DWORD>(lower.size()));
    return lower;
}

// Builds an XPath step such as Port[@Type="dword"]. A null kind accepts the four value types but
// no subkeys, which keeps DeleteValue from removing a subkey of the same name.
VUnicodeString Pattern(const VUnicodeString& elementName, const WCHAR* kind)
{
    VUnicodeString pattern = elementName;
    if (kind != nullptr)
    {
        pattern += VUnicodeString(u"[@Type=\"");
        pattern += VUnicodeString(kind);
        pattern += VUnicodeString(u"\"]");
    }
    else
        pattern += VUnicodeString(kValuePredicate);
    return pattern;
}

// The comparison is exact, so "DWORD" gives ProfileValueOther, as does a missing attribute.
int KindOf(const XMLDOMNode& node)
{
    std::u16string type;
    if (!node.getAttribute(kType, type))
        return ProfileValueOther;
    if (type == kDword)
        return ProfileValueDword;
    if (type == kString)
        return ProfileValueString;
    if (type == kBinary)
        return ProfileValueBinary;
    if (type == kArray)
        return ProfileValueMultiString;
    if (type == kSubkey)
        return ProfileValueSubkey;
    return ProfileValueOther;
}

VUnicodeString Text(const std::u16string& text)
{
    return VUnicodeString(text.c_str(), text.size());
}

std::u16string Wide(const VUnicodeString& text)
{
    return std::u16string(static_cast<const WCHAR*>(text), text.GetLength());
}

// Looks at direct children only. The node is empty when there is no text, so callers have to test
// it before use.
XMLDOMNode FirstText(const XMLDOMNode& element)
{
    for (XMLDOMNode child = element.firstChild(); child; child = child.nextSibling())
        if (child.nodeType() == MSXML::NODE_TEXT)
            return child;
    return {};
}

// Depth 1 gives a line end and two blanks; depth 0 or less gives the line end alone.
std::u16string Indent(int depth)
{
    return u"\r\n" + std::u16string(static_cast<size_t>(2 * (depth > 0 ? depth : 0)), u' ');
}

// The saved layout: line end and two blanks per level before every element child, and before the closing tag.
void IndentElement(XMLDOMNode element, int depth)
{
    MSXML::XMLDOMDocument document = element.ownerDocument();
    XMLDOMNode last;
    for (XMLDOMNode child = element.firstChild(); child; child = child.nextSibling())
    {
        if (child.nodeType() != MSXML::NODE_ELEMENT)
            continue;
        XMLDOMNode before = child.previousSibling();
        // Text already in front of the element is overwritten, so repeated saves do not pile up
        // blank lines.
        if (before && before.nodeType() == MSXML::NODE_TEXT)
            before.put_nodeValue(Indent(depth));
        else
            element.insertBefore(document.createTextNode(Indent(depth)), child);
        IndentElement(child, depth + 1);
        last = child;
    }
    // Without an element child nothing is added, so the text of a dword or string value stays as
    // it was stored.
    if (!last)
        return;
    // When nothing follows the last child, the reference node is empty and insertBefore adds the
    // text at the end. Its depth is one less, to line the closing tag up with the opening one.
    XMLDOMNode after = last.nextSibling();
    if (after && after.nodeType() == MSXML::NODE_TEXT)
        after.put_nodeValue(Indent(depth - 1));
    else
        element.insertBefore(document.createTextNode(Indent(depth - 1)), after);
}
}

VXmlFileStoreFactoryObsolete::VXmlFileStoreFactoryObsolete(const WCHAR* folder, const WCHAR* rootElementName,
                                                           const WCHAR* version)
    : m_folder(folder), m_rootElementName(rootElementName), m_version(version)
{
}

VProfilePrivateStore* VXmlFileStoreFactoryObsolete::CreateStore() const
{
    return new VXmlFileStoreObsolete(m_folder, m_rootElementName, m_version);
}

VXmlFileStoreObsolete::VXmlFileStoreObsolete(const VUnicodeString& folder, const VUnicodeString& rootElementName,
                                             const VUnicodeString& version)
    : m_folder(folder), m_rootElementName(rootElementName), m_version(version)
{
}

VProfilePrivateKey* VXmlFileStoreObsolete::CreatePrivateKey(bool readOnly)
{
    return new VXmlFileKeyObsolete(m_folder, m_rootElementName, m_version, readOnly);
}

// Reads no file: m_element stays empty until EnsureLoaded runs for a value.
VXmlFileKeyObsolete::VXmlFileKeyObsolete(const VUnicodeString& folder, const VUnicodeString& rootElementName,
                                         const VUnicodeString& version, bool readOnly)
    : m_folder(folder), m_rootElementName(rootElementName), m_version(version), m_modified(false),
      m_readOnly(readOnly)
{
}

// Opens a subkey in one of two ways. If the parent has an element, the subkey element is selected
// below it or appended, and security is not used. Otherwise the name extends the folder path and
// the key loads a file of its own.
VXmlFileKeyObsolete::VXmlFileKeyObsolete(VXmlFileKeyObsolete& parent, const WCHAR* name,
                                         const VSecurityDescriptor* security)
    : m_folder(parent.m_folder), m_rootElementName(parent.m_rootElementName), m_version(parent.m_version),
      m_modified(false), m_readOnly(parent.m_readOnly)
{
    if (parent.m_element)
    {
        if (!SelectElement(parent.m_element, name, m_names, kSubkey, Mode::Element, m_element))
        {
            VUnicodeString base;
            int index = 0;
            ParseIndexedName(name, base, index);
            MSXML::XMLDOMDocument document = parent.m_element.ownerDocument();
            XMLDOMNode created = document.createElement(Wide(MakeElementName(base, m_names)));
            created.setAttribute(kType, kSubkey);
            m_element = parent.m_element.appendChild(created);
            // The new element changes the document of the parent too, so both keys are marked.
            m_modified = true;
            parent.m_modified = true;
        }
        return;
    }
    // A folder given with its final separator (as the export names its folder) takes the name as it is.
    const size_t length = parent.m_folder.GetLength();
    if (length != 0 && (parent.m_folder[length - 1] == u'\\' || parent.m_folder[length - 1] == u'/'))
        m_folder = parent.m_folder + VUnicodeString(name);
    else
        m_folder = VJoinPathInForm(parent.m_folder, name);
    // The descriptor is copied because it is used only when the destructor saves, and the caller's
    // object may be gone by then.
    if (security != nullptr)
        m_creationSecurity = std::make_unique<VSecurityDescriptor>(*security);
    // The result is not passed on. After a failed load m_element is empty, GetError gives the
    // reason, and later value calls try the load again.
    EnsureLoaded();
}

// Saves only from the key whose element sits directly below the document, so that subkeys in the
// same document do not write it as well. The test for an empty element has to come before
// parentNode is asked.
VXmlFileKeyObsolete::~VXmlFileKeyObsolete()
{
    if (m_readOnly || !m_element || !m_modified || m_element.parentNode().nodeType() != MSXML::NODE_DOCUMENT)
        return;
    IndentDocument(m_element);
    SECURITY_ATTRIBUTES attributes {sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
    if (m_creationSecurity)
        attributes.lpSecurityDescriptor = m_creationSecurity->GetDescriptor();
    m_element.ownerDocument().save(Wide(FilePath()), m_creationSecurity ? &attributes : nullptr);
}

void VXmlFileKeyObsolete::IndentDocument(const XMLDOMNode& root)
{
    IndentElement(root, 1);
}

// Works with a fresh name table, so the name is used in the spelling given here. It marks no key
// as modified.
XMLDOMNode VXmlFileKeyObsolete::SelectOrCreateChild(const XMLDOMNode& parent, const WCHAR* name, const WCHAR* type)
{
    NameTable names;
    XMLDOMNode child;
    if (SelectElement(parent, name, names, type, Mode::Element, child))
        return child;
    child = parent.ownerDocument().createElement(Wide(MakeElementName(name, names)));
    child.setAttribute(kType, type);
    XMLDOMNode owner = parent;
    return owner.appendChild(child);
}

VUnicodeString VXmlFileKeyObsolete::FilePath() const
{
    return m_folder + VUnicodeString(u".xml");
}

VFileInfo& VXmlFileKeyObsolete::FileInfo()
{
    if (!m_fileInfo)
        m_fileInfo = std::make_unique<VFileInfo>(static_cast<const WCHAR*>(FilePath()));
    return *m_fileInfo;
}

// Turns a name into an element name: blanks are dropped, and a leading digit gets '_' because XML
// names cannot begin with one, so "2 Way" becomes "_2Way". The table maps the lower-case form to
// the first spelling seen, since XPath tells upper from lower case: once "Port" is entered, asking
// for "PORT" gives "Port".
VUnicodeString VXmlFileKeyObsolete::MakeElementName(const WCHAR* name, NameTable& table)
{
    VUnicodeString result;
    for (const WCHAR* p = name; p != nullptr && *p != 0; ++p)
        if (*p != u' ')
            result += *p;
    if (!result.IsEmpty() && result[0] >= u'0' && result[0] <= u'9')
        result = VUnicodeString(u"_") + result;
    const std::u16string key = Lower(result);
    const auto found = table.find(key);
    if (found != table.end())
        return found->second;
    table.emplace(key, result);
    return result;
}

// Splits "Server [2]" into "Server" and 2. On false, base holds the whole name and index is
// unchanged, which lets callers that create elements ignore the result. Empty brackets, a negative
// number or other text after the number make it an ordinary name.
bool VXmlFileKeyObsolete::ParseIndexedName(const WCHAR* name, VUnicodeString& base, int& index)
{
    base = name;
    const size_t length = base.GetLength();
    if (length == 0 || base[length - 1] != u']')
        return false;
    const int open = base.Find(u'[');
    if (open < 0)
        return false;
    // For "Server [2]" the length is 10 and open is 7, so this is Mid(8, 1). The last character is
    // known to be ']', so the count cannot fall below zero.
    const VUnicodeString inside = base.Mid(static_cast<size_t>(open) + 1, length - static_cast<size_t>(open) - 2);
    std::int32_t number = 0;
    size_t used = 0;
    if (inside.IsEmpty() || !VStringToNumber(inside, number, used) || !VIsBlank(inside, used) || number < 0)
        return false;
    base = base.Left(static_cast<size_t>(open));
    base.TrimRight();
    index = number;
    return true;
}

// The index counts from 0 among elements of the same name and kind; without an index the first one
// is taken. Even a failed lookup enters the name in the table, so an element created afterwards
// gets that spelling. On false, out is not changed.
bool VXmlFileKeyObsolete::SelectElement(const XMLDOMNode& element, const WCHAR* name, NameTable& table,
                                        const WCHAR* kind, Mode mode, XMLDOMNode& out)
{
    if (!element)
        return false;
    VUnicodeString base;
    int index = 0;
    const bool indexed = ParseIndexedName(name, base, index);
    const VUnicodeString pattern = Pattern(MakeElementName(base, table), kind);
    XMLDOMNode found;
    if (indexed)
    {
        const std::vector<XMLDOMNode> nodes = element.selectNodes(Wide(pattern));
        if (static_cast<size_t>(index) < nodes.size())
            found = nodes[static_cast<size_t>(index)];
    }
    else
        found = element.selectSingleNode(Wide(pattern));
    if (!found)
        return false;
    // In text mode out can be empty although the result is true: the element exists but has no
    // text.
    out = mode == Mode::Element ? found : FirstText(found);
    return true;
}

bool VXmlFileKeyObsolete::SelectElement(const WCHAR* name, const WCHAR* kind, Mode mode, XMLDOMNode& out)
{
    return SelectElement(m_element, name, m_names, kind, mode, out);
}

// Does nothing once a load has succeeded. From then on DeleteSubkey, SubkeyExists and new child
// keys work on elements of the document instead of files.
bool VXmlFileKeyObsolete::EnsureLoaded()
{
    if (m_element)
        return true;
    return LoadDocument(FilePath());
}

bool VXmlFileKeyObsolete::LoadDocument(const VUnicodeString& path)
{
    if (!LoadDocument(path, m_rootElementName, m_version, m_element, m_error))
        return false;
    // Enters the spellings used in the file, so that names differing only in case find these
    // elements. When two spellings share a lower-case form, emplace keeps the first.
    for (const XMLDOMNode& child : m_element.selectNodes(u"*[@Type]"))
    {
        const VUnicodeString childName = Text(child.nodeName());
        m_names.emplace(Lower(childName), childName);
    }
    return true;
}

// Has three outcomes: a readable file with the expected root gives its root element, an existing
// file that cannot be used gives an error, and a missing file gives a new document. On false, root
// is not changed.
bool VXmlFileKeyObsolete::LoadDocument(const VUnicodeString& path, const VUnicodeString& rootElementName,
                                       const VUnicodeString& version, XMLDOMNode& root, VReportMessageParams& error)
{
    error.Reset(0);
    MSXML::XMLDOMDocument document = MSXML::XMLDOMDocument::Create();
    NameTable rootNames;
    const VUnicodeString expected = MakeElementName(rootElementName, rootNames);
    if (document.load(Wide(path)))
    {
        XMLDOMNode loaded = document.documentElement();
        const VUnicodeString found = Text(loaded.nodeName());
        if (found == expected)
        {
            root = loaded;
            return true;
        }
        // A file of another kind is not worked on: the key stays without a document.
        VReportMessageParams wrongRoot(MSG_XML_WRONG_ROOT);
        wrongRoot.AddString(found);
        wrongRoot.AddString(expected);
        error.Reset(MSG_XML_PARSE_ERROR);
        error.AddString(path);
        error.AddString(wrongRoot.GetTextOneLine());
        return false;
    }
    // The file is there but could not be loaded. Going on with an empty document would let a later
    // save overwrite it.
    if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES)
    {
        VUnicodeString reason;
        if (document.parseError().errorCode != 0)
        {
            reason = Text(document.parseError().reason);
            reason.TrimRight();
        }
        if (reason.IsEmpty())
            reason = u"Unknown Error";
        error.Reset(MSG_XML_PARSE_ERROR);
        error.AddString(path);
        error.AddString(reason);
        return false;
    }
    // The new document exists only in memory. Loading does not set m_modified, so merely opening a
    // missing key creates no file.
    root = document.appendChild(document.createElement(Wide(expected)));
    root.setAttribute(u"Version", Wide(version));
    return true;
}

bool VXmlFileKeyObsolete::GetValueText(const WCHAR* name, const WCHAR* kind, VUnicodeString& text)
{
    if (!EnsureLoaded())
        return false;
    XMLDOMNode node;
    if (!SelectElement(name, kind, Mode::Text, node))
        return false;
    // An element without text is an empty value, not a missing one.
    text = node ? Text(node.nodeValue()) : VUnicodeString();
    return true;
}

// Reuses the element of this name and kind if there is one. Otherwise a new element is appended
// under the base name; the index serves only to find existing ones.
bool VXmlFileKeyObsolete::SetValueText(const WCHAR* name, const WCHAR* kind, const VUnicodeString& text)
{
    if (!EnsureLoaded())
        return false;
    XMLDOMNode element;
    if (SelectElement(name, kind, Mode::Element, element))
    {
        XMLDOMNode textNode = FirstText(element);
        if (textNode)
            textNode.put_nodeValue(Wide(text));
        else
        {
            element.appendChild(element.ownerDocument().createTextNode(Wide(text)));
            element.setAttribute(kType, kind);
        }
    }
    else
    {
        VUnicodeString base;
        int index = 0;
        ParseIndexedName(name, base, index);
        MSXML::XMLDOMDocument document = m_element.ownerDocument();
        element = document.createElement(Wide(MakeElementName(base, m_names)));
        element.appendChild(document.createTextNode(Wide(text)));
        element.setAttribute(kType, kind);
        if (!m_element.appendChild(element))
            return false;
    }
    m_modified = true;
    return true;
}

// A problem in the text is sent on as a message but does not make the call fail. False means that
// the array could not be read.
bool VXmlFileKeyObsolete::GetSecurity(const WCHAR* name, VSecurityDescriptor& descriptor)
{
    VStringArray lines;
    if (!GetMultiString(name, lines))
        return false;
    VReportMessageParams problem;
    descriptor.FromText(lines, problem);
    if (problem.GetMessageId() != 0)
        RouteReportMessageCopy(kSecurityTextProblemTopic, &problem);
    return true;
}

bool VXmlFileKeyObsolete::GetMultiString(const WCHAR* name, VStringArray& list)
{
    if (!EnsureLoaded())
        return false;
    XMLDOMNode array;
    if (!SelectElement(name, kArray, Mode::Element, array))
        return false;
    // The list is cleared only after the array is found, so a failed call leaves it as it was.
    list.RemoveAll();
    for (const XMLDOMNode& item : array.selectNodes(u"Item[@Type=\"string\"]"))
    {
        const XMLDOMNode text = FirstText(item);
        // An item without text still adds an empty string, so the entries after it keep their
        // positions.
        list.Add(text ? Text(text.nodeValue()) : VUnicodeString());
    }
    return true;
}

// On entry length is the size of the buffer, on success the number of bytes. A null buffer is
// passed on with size 0, whatever length holds.
bool VXmlFileKeyObsolete::GetBinary(const WCHAR* name, void* buffer, DWORD& length)
{
    VUnicodeString text;
    if (!GetValueText(name, kBinary, text))
        return false;
    // Zero bytes from VDecodeHex count as a failure below, so an empty value has to be answered
    // here.
    if (text.IsEmpty())
    {
        length = 0;
        return true;
    }
    const DWORD bytes = VDecodeHex(text, static_cast<DWORD>(text.GetLength()), static_cast<BYTE*>(buffer),
                                   buffer != nullptr ? length : 0, VDecodeHexSkipSpace);
    if (bytes == 0)
        return false;
    length = bytes;
    return true;
}

bool VXmlFileKeyObsolete::GetString(const WCHAR* name, VUnicodeString& text)
{
    return GetValueText(name, kString, text);
}

bool VXmlFileKeyObsolete::GetDword(const WCHAR* name, DWORD& value)
{
    VUnicodeString text;
    if (!GetValueText(name, kDword, text))
        return false;
    // Only digits: a sign is not part of the stored form.
    const WCHAR* p = text;
    // Looking past the blanks makes "  -1" fail just like "-1".
    while (*p != 0 && IsUtf16Space(*p))
        ++p;
    if (*p == u'+' || *p == u'-')
        return false;
    std::uint32_t number = 0;
    size_t used = 0;
    // Only blanks may follow the digits: "12 " is read as 12, while "12x" is refused and leaves
    // value unchanged.
    if (!VStringToNumber(text, number, used) || !VIsBlank(text, used))
        return false;
    value = number;
    return true;
}

// The lines from ToText are stored even when it reports a problem, so a message does not mean that
// nothing was written.
bool VXmlFileKeyObsolete::SetSecurity(const WCHAR* name, const VSecurityDescriptor& descriptor)
{
    VStringArray lines;
    VReportMessageParams problem;
    descriptor.ToText(lines, problem);
    if (problem.GetMessageId() != 0)
        RouteReportMessageCopy(kSecurityTextProblemTopic, &problem);
    return SetMultiString(name, lines);
}

bool VXmlFileKeyObsolete::SetMultiString(const WCHAR* name, const VStringArray& list)
{
    if (!EnsureLoaded())
        return false;
    XMLDOMNode array;
    MSXML::XMLDOMDocument document = m_element.ownerDocument();
    if (!SelectElement(name, kArray, Mode::Element, array))
    {
        VUnicodeString base;
        int index = 0;
        ParseIndexedName(name, base, index);
        array = m_element.appendChild(document.createElement(Wide(MakeElementName(base, m_names))));
        if (!array)
            return false;
        array.setAttribute(kType, kArray);
    }
    // All old children go, layout text included, so the array then holds just the new list.
    while (XMLDOMNode child = array.firstChild())
        array.removeChild(child);
    for (size_t i = 0; i < list.GetCount(); ++i)
    {
        XMLDOMNode item = array.appendChild(document.createElement(u"Item"));
        item.setAttribute(kType, kString);
        item.appendChild(document.createTextNode(Wide(list[i])));
    }
    m_modified = true;
    return true;
}

// Writes two digits per byte, high half first, with a blank between bytes: the bytes 0A and FF
// become "0a ff". GetBinary skips the blanks when it decodes.
bool VXmlFileKeyObsolete::SetBinary(const WCHAR* name, const void* data, DWORD length)
{
    static const char16_t digits[] = u"0123456789abcdef";
    VUnicodeString text;
    const auto* bytes = static_cast<const BYTE*>(data);
    for (DWORD i = 0; i < length; ++i)
    {
        if (i != 0)
            text += u' ';
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return SetValueText(name, kBinary, text);
}

bool VXmlFileKeyObsolete::SetString(const WCHAR* name, const WCHAR* text)
{
    return SetValueText(name, kString, VUnicodeString(text != nullptr ? text : u""));
}

bool VXmlFileKeyObsolete::SetDword(const WCHAR* name, DWORD value)
{
    // The number is written as unsigned decimal, so 4294967295 carries no sign, which GetDword
    // would refuse.
    const std::string digits = std::to_string(value);
    return SetValueText(name, kDword, VUnicodeString(digits.c_str()));
}

bool VXmlFileKeyObsolete::DeleteValue(const WCHAR* name)
{
    if (!EnsureLoaded())
        return false;
    XMLDOMNode element;
    if (!SelectElement(name, nullptr, Mode::Element, element))
        return false;
    if (!m_element.removeChild(element))
        return false;
    m_modified = true;
    return true;
}

// Removes the subkey element when the key has a document, and otherwise deletes the file of the
// subkey. A file that is not there counts as deleted.
bool VXmlFileKeyObsolete::DeleteSubkey(const WCHAR* name)
{
    if (m_element)
    {
        XMLDOMNode element;
        if (!SelectElement(name, kSubkey, Mode::Element, element) || !m_element.removeChild(element))
            return false;
        m_modified = true;
        return true;
    }
    const VUnicodeString path = VJoinPathInForm(m_folder, name) + VUnicodeString(u".xml");
    return DeleteFileW(path) || GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES;
}

bool VXmlFileKeyObsolete::SubkeyExists(const WCHAR* name)
{
    if (m_element)
    {
        XMLDOMNode element;
        return SelectElement(name, kSubkey, Mode::Element, element);
    }
    const DWORD attributes = GetFileAttributesW(VJoinPathInForm(m_folder, name) + VUnicodeString(u".xml"));
    // A folder that bears the name of the file is not a subkey.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

bool VXmlFileKeyObsolete::IsWritable()
{
    if (m_readOnly)
        return false;
    VFileInfo& info = FileInfo();
    // A file that does not exist yet counts as writable, since a save can create it.
    return !info.Exists() || info.IsWritable();
}

// The security of an existing key cannot be changed here; a descriptor is taken only when a key is
// created, and kept for the save.
bool VXmlFileKeyObsolete::SetKeySecurity(const VSecurityDescriptor*)
{
    return false;
}

IReportMessageParams* VXmlFileKeyObsolete::GetError()
{
    return &m_error;
}

VProfilePrivateKey* VXmlFileKeyObsolete::CreatePrivateKey(const WCHAR* name, const VSecurityDescriptor* security)
{
    return new VXmlFileKeyObsolete(*this, name, security);
}

VProfilePrivateKeyIterator* VXmlFileKeyObsolete::CreatePrivateKeyIterator(bool values) const
{
    return new Iterator(*this, values);
}

// The matching nodes are collected once, so elements added to the document later are not visited.
// A key without a document gives an empty list.
VXmlFileKeyObsolete::Iterator::Iterator(const VXmlFileKeyObsolete& key, bool values)
    : m_element(key.m_element), m_values(values), m_position(0)
{
    if (m_element)
        m_nodes = m_element.selectNodes(values ? std::u16string(u"*") + kValuePredicate : u"*[@Type=\"subkey\"]");
}

// Names that occur more than once get an index: two "Server" elements come out as "Server[0]" and
// "Server[1]", a single one as "Server". ParseIndexedName reads this form back.
bool VXmlFileKeyObsolete::Iterator::GetNext(VUnicodeString& name, int& type)
{
    if (m_position >= m_nodes.size())
        return false;
    const XMLDOMNode& node = m_nodes[m_position++];
    const std::u16string nodeName = node.nodeName();
    auto next = m_nextIndex.find(nodeName);
    if (next == m_nextIndex.end())
    {
        const std::u16string pattern =
            m_values ? nodeName + kValuePredicate : nodeName + u"[@Type=\"subkey\"]";
        const int count = static_cast<int>(m_element.selectNodes(pattern).size());
        // The value -1 marks a name that occurs once. The nodes are counted only when a name is
        // first met; later ones take the next index from the table.
        next = m_nextIndex.emplace(nodeName, count > 1 ? 0 : -1).first;
    }
    if (next->second >= 0)
    {
        // The temporary string from Text lives until the end of the statement, so its pointer is
        // valid throughout Format.
        name.Format(u"%1[%2!d!]", static_cast<const WCHAR*>(Text(nodeName)), next->second);
        ++next->second;
    }
    else
        name = Text(nodeName);
    type = KindOf(node);
    return true;
}

bool VXmlFileKeyObsolete::Iterator::GetNextName(VUnicodeString& name)
{
    int type = 0;
    return GetNext(name, type);
}
