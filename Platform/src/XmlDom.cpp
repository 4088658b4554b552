// The DOM on libxml2.

#include "Win32/XmlDom.h"

#include "FileSecurity.h"

#include "Win32/Errors.h"
#include "Win32/Paths.h"
#include "Win32/Text.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace MSXML
{
// The state that handles to one document share through a shared_ptr. Handles pass raw libxml2
// pointers around without owning them; the nodes and trees are released here, once the last handle
// lets go.
struct DocumentData
{
    // Starts as an empty document without a root element; a successful load puts the parsed one in
    // its place.
    xmlDocPtr doc = nullptr;
    // Nodes outside the tree (created and not yet inserted, or removed), and documents a load replaced: they
    // stay valid for the handles that still name them.
    std::vector<xmlNodePtr> loose;
    std::vector<xmlDocPtr> replaced;
    XMLDOMParseError error;

    DocumentData() : doc(xmlNewDoc(BAD_CAST "1.0")) {}
    // Loose nodes go before the documents, because xmlFreeNode looks into the node's document to
    // learn whether its strings belong to that document's dictionary.
    ~DocumentData()
    {
        for (xmlNodePtr node : loose)
            if (node->parent == nullptr)
                xmlFreeNode(node);
        for (xmlDocPtr old : replaced)
            xmlFreeDoc(old);
        xmlFreeDoc(doc);
    }
    // A copy would hold the same raw pointers and release them a second time.
    DocumentData(const DocumentData&) = delete;
    DocumentData& operator=(const DocumentData&) = delete;
};

namespace
{
xmlNodePtr Node(void* node)
{
    return static_cast<xmlNodePtr>(node);
}

std::string Utf8(std::u16string_view text)
{
    return Utf16ToUtf8(text);
}

std::u16string Wide(const xmlChar* text)
{
    return text != nullptr ? Utf8ToUtf16(reinterpret_cast<const char*>(text)) : std::u16string();
}

bool CarriesValue(xmlNodePtr node)
{
    // Attributes are left out: libxml2 keeps their value in child text nodes, not in content, so
    // nodeValue is empty for them and put_nodeValue refuses them.
    return node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE || node->type == XML_COMMENT_NODE ||
           node->type == XML_PI_NODE;
}

// libxml2 keeps the document's top-level nodes as its children, with the document itself as their parent.
bool IsContainer(xmlNodePtr node)
{
    return node->type == XML_ELEMENT_NODE || node->type == XML_DOCUMENT_NODE;
}

// libxml2 prints its messages to stderr unless given handlers. These two drop them, one for the
// generic printf-style channel, one for the structured errors of an XPath context.
void Silent(void*, const char*, ...) {}
void SilentStructured(void*, xmlError*) {}
}

DOMNodeType XMLDOMNode::nodeType() const
{
    if (m_node == nullptr)
        return NODE_INVALID;
    switch (Node(m_node)->type)
    {
    case XML_ELEMENT_NODE:
        return NODE_ELEMENT;
    case XML_ATTRIBUTE_NODE:
        return NODE_ATTRIBUTE;
    case XML_TEXT_NODE:
        return NODE_TEXT;
    case XML_CDATA_SECTION_NODE:
        return NODE_CDATA_SECTION;
    case XML_PI_NODE:
        return NODE_PROCESSING_INSTRUCTION;
    case XML_COMMENT_NODE:
        return NODE_COMMENT;
    case XML_DOCUMENT_NODE:
        return NODE_DOCUMENT;
    // Kinds without a case above, such as a DTD or an entity reference that load leaves
    // unexpanded, count as invalid, so nodeName is empty for them although the handle holds a
    // node.
    default:
        return NODE_INVALID;
    }
}

std::u16string XMLDOMNode::nodeName() const
{
    switch (nodeType())
    {
    case NODE_TEXT:
        return u"#text";
    case NODE_CDATA_SECTION:
        return u"#cdata-section";
    case NODE_COMMENT:
        return u"#comment";
    case NODE_DOCUMENT:
        return u"#document";
    case NODE_INVALID:
        return {};
    default:
        // While parsing, libxml2 splits off a prefix that is declared, so a loaded x:item answers
        // "item" here.
        return Wide(Node(m_node)->name);
    }
}

std::u16string XMLDOMNode::nodeValue() const
{
    if (m_node == nullptr || !CarriesValue(Node(m_node)))
        return {};
    return Wide(Node(m_node)->content);
}

bool XMLDOMNode::put_nodeValue(std::u16string_view value)
{
    if (m_node == nullptr || !CarriesValue(Node(m_node)))
        return false;
    // Text nodes take their content as it is: nothing in it is read as markup.
    xmlNodeSetContent(Node(m_node), BAD_CAST Utf8(value).c_str());
    return true;
}

XMLDOMNode XMLDOMNode::firstChild() const
{
    // Only containers are asked, because an attribute's children are the text nodes of its value.
    // A container without children gives a handle around a null node, whose nodeType is
    // NODE_INVALID.
    return m_node != nullptr && IsContainer(Node(m_node)) ? XMLDOMNode(m_document, Node(m_node)->children)
                                                          : XMLDOMNode();
}

XMLDOMNode XMLDOMNode::lastChild() const
{
    return m_node != nullptr && IsContainer(Node(m_node)) ? XMLDOMNode(m_document, Node(m_node)->last) : XMLDOMNode();
}

XMLDOMNode XMLDOMNode::nextSibling() const
{
    // For an attribute found by selectNodes, next is the following attribute of the same element.
    return m_node != nullptr && Node(m_node)->type != XML_DOCUMENT_NODE ? XMLDOMNode(m_document, Node(m_node)->next)
                                                                         : XMLDOMNode();
}

XMLDOMNode XMLDOMNode::previousSibling() const
{
    return m_node != nullptr && Node(m_node)->type != XML_DOCUMENT_NODE ? XMLDOMNode(m_document, Node(m_node)->prev)
                                                                         : XMLDOMNode();
}

XMLDOMNode XMLDOMNode::parentNode() const
{
    return m_node != nullptr && Node(m_node)->type != XML_DOCUMENT_NODE ? XMLDOMNode(m_document, Node(m_node)->parent)
                                                                         : XMLDOMNode();
}

XMLDOMDocument XMLDOMNode::ownerDocument() const
{
    // This is the current document of the shared data: a node kept from before a load gets the
    // newly loaded document, not the one it came from.
    return m_document ? XMLDOMDocument(m_document, m_document->doc) : XMLDOMDocument();
}

bool XMLDOMNode::getAttribute(std::u16string_view name, std::u16string& value) const
{
    if (nodeType() != NODE_ELEMENT)
        return false;
    // The result is a copy that must go back through xmlFree. Null means that the attribute is
    // absent, and value then stays untouched; an attribute that is present but empty gives true
    // and an empty string.
    xmlChar* text = xmlGetNoNsProp(Node(m_node), BAD_CAST Utf8(name).c_str());
    if (text == nullptr)
        return false;
    value = Wide(text);
    xmlFree(text);
    return true;
}

bool XMLDOMNode::setAttribute(std::u16string_view name, std::u16string_view value)
{
    if (nodeType() != NODE_ELEMENT)
        return false;
    // An attribute that already has this name gets the new value instead of a second entry.
    return xmlSetProp(Node(m_node), BAD_CAST Utf8(name).c_str(), BAD_CAST Utf8(value).c_str()) != nullptr;
}

XMLDOMNode XMLDOMNode::appendChild(const XMLDOMNode& child)
{
    // Each DocumentData releases its own nodes, so a node that belongs to another one is refused,
    // not moved.
    if (m_node == nullptr || !child || child.m_document != m_document || !IsContainer(Node(m_node)))
        return {};
    xmlNodePtr node = Node(child.m_node);
    // Detaching first makes this a move when the child already sits in the tree, so its old
    // siblings no longer point at it.
    xmlUnlinkNode(node);
    if (xmlAddChild(Node(m_node), node) == nullptr)
        return {};
    return child;
}

XMLDOMNode XMLDOMNode::insertBefore(const XMLDOMNode& child, const XMLDOMNode& reference)
{
    if (!reference)
        return appendChild(child);
    // No container test is needed here: being the parent of reference already proves that this
    // node can hold children.
    if (m_node == nullptr || !child || child.m_document != m_document || Node(reference.m_node)->parent != Node(m_node))
        return {};
    xmlNodePtr node = Node(child.m_node);
    xmlUnlinkNode(node);
    if (xmlAddPrevSibling(Node(reference.m_node), node) == nullptr)
        return {};
    return child;
}

XMLDOMNode XMLDOMNode::removeChild(const XMLDOMNode& child)
{
    if (m_node == nullptr || !child || Node(child.m_node)->parent != Node(m_node))
        return {};
    xmlUnlinkNode(Node(child.m_node));
    // A node made by createElement stays in the list when it is inserted, so on removal it is
    // usually there already. Parsed nodes are not, and are added now. A second entry would have
    // the destructor release the node twice.
    if (std::find(m_document->loose.begin(), m_document->loose.end(), Node(child.m_node)) == m_document->loose.end())
        m_document->loose.push_back(Node(child.m_node));
    return child;
}

std::vector<XMLDOMNode> XMLDOMNode::selectNodes(std::u16string_view expression) const
{
    std::vector<XMLDOMNode> nodes;
    if (m_node == nullptr)
        return nodes;
    xmlXPathContextPtr context = xmlXPathNewContext(m_document->doc);
    if (context == nullptr)
        return nodes;
    // Relative expressions start at this node, while one that begins with "/" starts at the
    // context's document. No prefixes are registered, so an expression such as x:item fails and
    // gives an empty result.
    context->node = Node(m_node);
    context->error = SilentStructured;
    xmlXPathObjectPtr result = xmlXPathEvalExpression(BAD_CAST Utf8(expression).c_str(), context);
    // An expression that yields a number, string or boolean, such as count(item), also ends as an
    // empty vector.
    if (result != nullptr && result->type == XPATH_NODESET && result->nodesetval != nullptr)
        for (int i = 0; i < result->nodesetval->nodeNr; ++i)
            nodes.push_back(XMLDOMNode(m_document, result->nodesetval->nodeTab[i]));
    // This releases the result and its node table, not the tree nodes that the returned handles
    // point to.
    xmlXPathFreeObject(result);
    xmlXPathFreeContext(context);
    return nodes;
}

XMLDOMNode XMLDOMNode::selectSingleNode(std::u16string_view expression) const
{
    std::vector<XMLDOMNode> nodes = selectNodes(expression);
    return nodes.empty() ? XMLDOMNode() : nodes.front();
}

XMLDOMDocument XMLDOMDocument::Create()
{
    // The handler is a setting of libxml2, not of this document, so other users of the library are
    // affected too.
    xmlSetGenericErrorFunc(nullptr, Silent);
    auto data = std::make_shared<DocumentData>();
    // Read before the move: the order in which arguments are evaluated is not fixed, and data may
    // already be empty by then.
    void* doc = data->doc;
    return XMLDOMDocument(std::move(data), doc);
}

XMLDOMNode XMLDOMDocument::documentElement() const
{
    return m_document ? XMLDOMNode(m_document, xmlDocGetRootElement(m_document->doc)) : XMLDOMNode();
}

XMLDOMNode XMLDOMDocument::createElement(std::u16string_view name)
{
    if (!m_document)
        return {};
    xmlNodePtr node = xmlNewDocNode(m_document->doc, nullptr, BAD_CAST Utf8(name).c_str(), nullptr);
    if (node == nullptr)
        return {};
    // Without a parent the node belongs to no tree, so this entry is what keeps it from leaking if
    // it is never inserted.
    m_document->loose.push_back(node);
    return XMLDOMNode(m_document, node);
}

XMLDOMNode XMLDOMDocument::createTextNode(std::u16string_view text)
{
    if (!m_document)
        return {};
    const std::string utf8 = Utf8(text);
    // The text is stored literally and escaped only when written: "a & b" stays as it is here and
    // save writes "a &amp; b".
    xmlNodePtr node = xmlNewDocTextLen(m_document->doc, BAD_CAST utf8.c_str(), static_cast<int>(utf8.size()));
    if (node == nullptr)
        return {};
    m_document->loose.push_back(node);
    return XMLDOMNode(m_document, node);
}

XMLDOMNode XMLDOMDocument::createCDATASection(std::u16string_view text)
{
    if (!m_document)
        return {};
    const std::string utf8 = Utf8(text);
    xmlNodePtr node = xmlNewCDataBlock(m_document->doc, BAD_CAST utf8.c_str(), static_cast<int>(utf8.size()));
    if (node == nullptr)
        return {};
    m_document->loose.push_back(node);
    return XMLDOMNode(m_document, node);
}

bool XMLDOMDocument::load(std::u16string_view path)
{
    if (!m_document)
        return false;
    // Clears the outcome of an earlier load, so that parseError speaks of the latest one.
    m_document->error = {};
    std::string linuxPath;
    if (const DWORD error = Platform::ToLinuxPath(path, linuxPath); error != ERROR_SUCCESS)
    {
        m_document->error = {static_cast<LONG>(HRESULT_FROM_WIN32(error)), u"The path cannot be reached."};
        return false;
    }
    xmlParserCtxtPtr context = xmlNewParserCtxt();
    if (context == nullptr)
        return false;
    // No network, no DTD, no entity substitution; white space stays.
    xmlDocPtr doc = xmlCtxtReadFile(context, linuxPath.c_str(), nullptr,
                                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    // A failed parse leaves doc and m_node alone, so the previous content stays usable.
    if (doc == nullptr)
    {
        const xmlError* error = xmlCtxtGetLastError(context);
        // Falls back to -1 so that this failure never carries the code 0.
        m_document->error.errorCode = error != nullptr && error->code != 0 ? error->code : -1;
        m_document->error.reason = error != nullptr && error->message != nullptr ? Wide(BAD_CAST error->message)
                                                                                 : u"The file cannot be read.";
        // The error record lives inside the context, so its message had to be converted before
        // this call.
        xmlFreeParserCtxt(context);
        return false;
    }
    xmlFreeParserCtxt(context);
    // The old tree is kept because other handles may still point into it; it must be stored before
    // doc is overwritten.
    m_document->replaced.push_back(m_document->doc);
    m_document->doc = doc;
    // Only this handle moves to the new document; other document handles on the same data keep
    // their old node.
    m_node = doc;
    return true;
}

const XMLDOMParseError& XMLDOMDocument::parseError() const
{
    // Gives callers a valid reference even when the handle has no document.
    static const XMLDOMParseError none;
    return m_document ? m_document->error : none;
}

namespace
{
bool IsBlank(const xmlChar* text)
{
    for (; text != nullptr && *text != 0; ++text)
        if (*text != ' ' && *text != '\t' && *text != '\r' && *text != '\n')
            return false;
    return true;
}

// The text nodes that only lay the elements out: white space beside an element.
void CollectLayout(xmlNodePtr first, std::vector<xmlNodePtr>& layout)
{
    for (xmlNodePtr node = first; node != nullptr; node = node->next)
    {
        // In <a>, line end, <b> </b>, line end, </a>, both line ends are collected since each
        // touches an element. The blank inside <b> has no element beside it and counts as a value.
        if (node->type == XML_ELEMENT_NODE)
            CollectLayout(node->children, layout);
        else if (node->type == XML_TEXT_NODE && IsBlank(node->content) &&
                 ((node->prev != nullptr && node->prev->type == XML_ELEMENT_NODE) ||
                  (node->next != nullptr && node->next->type == XML_ELEMENT_NODE)))
            layout.push_back(node);
    }
}
}

bool XMLDOMDocument::save(std::u16string_view path, const SECURITY_ATTRIBUTES* attributes) const
{
    if (!m_document)
        return false;
    std::string linuxPath;
    if (const DWORD error = Platform::ToLinuxPath(path, linuxPath); error != ERROR_SUCCESS)
    {
        SetLastError(error);
        return false;
    }
    // Written by hand, since xmlNodeDump below writes single nodes without a declaration.
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";
    xmlBufferPtr buffer = xmlBufferCreate();
    if (buffer == nullptr)
        return false;
    // The layout's line ends are written as they are; every other CR belongs to a value and stays a character
    // reference, since a reader turns a raw CR into a line feed.
    std::vector<xmlNodePtr> layout;
    CollectLayout(m_document->doc->children, layout);
    // The serializer compares this name pointer and writes text nodes marked with
    // xmlStringTextNoenc unescaped. Blank text holds nothing else that needs escaping.
    for (xmlNodePtr node : layout)
        node->name = xmlStringTextNoenc;
    for (xmlNodePtr node = m_document->doc->children; node != nullptr; node = node->next)
    {
        // xmlNodeDump appends, so without this the earlier nodes would be written again.
        xmlBufferEmpty(buffer);
        xmlNodeDump(buffer, m_document->doc, node, 0, 0);
        text.append(reinterpret_cast<const char*>(xmlBufferContent(buffer)), xmlBufferLength(buffer));
        text += "\r\n";
    }
    // Without restoring the name, a "<" put into such a node later would be saved unescaped.
    for (xmlNodePtr node : layout)
        node->name = xmlStringText;
    xmlBufferFree(buffer);
    mode_t mode = 0666;
    Platform::ModeFromSecurityAttributes(attributes, false, mode);
    // The whole text is ready before this point because O_TRUNC empties an existing file at once.
    // The mode counts only when the file is created.
    const int fd = open(linuxPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
    {
        SetLastErrorFromErrno();
        return false;
    }
    size_t done = 0;
    while (done < text.size())
    {
        // write may take less than it is offered: if 4096 of 5000 bytes go out, the next round
        // offers the remaining 904.
        const ssize_t written = write(fd, text.data() + done, text.size() - done);
        if (written < 0)
        {
            if (errno == EINTR)
                continue;
            // Taken before close, which may change errno.
            SetLastErrorFromErrno();
            close(fd);
            return false;
        }
        done += static_cast<size_t>(written);
    }
    // Some file systems report a failed write only at close, so its result decides success too.
    if (close(fd) != 0)
    {
        SetLastErrorFromErrno();
        return false;
    }
    return true;
}
}
