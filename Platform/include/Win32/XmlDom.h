#pragma once
// The XML document object model on libxml2, in the shape of the MSXML DOM: documents, nodes, attributes, XPath
// selection, loading and saving. Documents never reach the network, load no DTD and expand no entity; white
// space is kept as it stands in the file.
//
// Handles are values: a node handle keeps its document alive. Children removed from a tree stay valid until
// the document goes. Paths are Windows paths (or Linux paths starting with '/'), mapped by the drive table.

#include "Win32/Synch.h"
#include "Win32/Types.h"

#include <memory>
#include <string>
#include <vector>

namespace MSXML
{
enum DOMNodeType
{
    NODE_INVALID = 0,
    NODE_ELEMENT = 1,
    NODE_ATTRIBUTE = 2,
    NODE_TEXT = 3,
    NODE_CDATA_SECTION = 4,
    NODE_PROCESSING_INSTRUCTION = 7,
    NODE_COMMENT = 8,
    NODE_DOCUMENT = 9,
};

struct DocumentData;
class XMLDOMDocument;

class XMLDOMNode
{
public:
    XMLDOMNode() = default;
    explicit operator bool() const { return m_node != nullptr; }
    bool operator==(const XMLDOMNode& other) const { return m_node == other.m_node; }

    DOMNodeType nodeType() const;
    // Elements and processing instructions: their name; text "#text", CDATA "#cdata-section", the document
    // "#document".
    std::u16string nodeName() const;
    // Text, CDATA, comments and processing instructions carry a value; elements and the document have none.
    std::u16string nodeValue() const;
    bool put_nodeValue(std::u16string_view value);

    XMLDOMNode firstChild() const;
    XMLDOMNode lastChild() const;
    XMLDOMNode nextSibling() const;
    XMLDOMNode previousSibling() const;
    XMLDOMNode parentNode() const;
    XMLDOMDocument ownerDocument() const;

    // False when the element has no such attribute.
    bool getAttribute(std::u16string_view name, std::u16string& value) const;
    bool setAttribute(std::u16string_view name, std::u16string_view value);

    // The child must belong to the same document; it is moved when it already stands in the tree.
    XMLDOMNode appendChild(const XMLDOMNode& child);
    XMLDOMNode insertBefore(const XMLDOMNode& child, const XMLDOMNode& reference);
    XMLDOMNode removeChild(const XMLDOMNode& child);

    // XPath 1.0 relative to this node; the nodes come in document order. An expression that does not compile
    // selects nothing.
    std::vector<XMLDOMNode> selectNodes(std::u16string_view expression) const;
    XMLDOMNode selectSingleNode(std::u16string_view expression) const;

protected:
    XMLDOMNode(std::shared_ptr<DocumentData> document, void* node) : m_document(std::move(document)), m_node(node) {}
    friend class XMLDOMDocument;

    std::shared_ptr<DocumentData> m_document;
    void* m_node = nullptr;
};

struct XMLDOMParseError
{
    LONG errorCode = 0;
    std::u16string reason;
};

class XMLDOMDocument : public XMLDOMNode
{
public:
    XMLDOMDocument() = default;
    // A new, empty document.
    static XMLDOMDocument Create();

    XMLDOMNode documentElement() const;
    XMLDOMNode createElement(std::u16string_view name);
    XMLDOMNode createTextNode(std::u16string_view text);
    XMLDOMNode createCDATASection(std::u16string_view text);

    // Replaces the contents with the file's; false when it cannot be read or parsed (see parseError).
    bool load(std::u16string_view path);
    const XMLDOMParseError& parseError() const;
    // Writes the declaration version="1.0" encoding="utf-8", a line end and the document element, as UTF-8. The
    // layout (white space beside elements) is written as it stands, carriage returns included; a carriage return
    // in a value is written as the character reference "&#13;", so that it reads back as itself. A file that does not exist yet gets the access the attributes'
    // descriptor gives (as CreateFileW would); an existing file keeps its own.
    bool save(std::u16string_view path, const SECURITY_ATTRIBUTES* attributes = nullptr) const;

private:
    XMLDOMDocument(std::shared_ptr<DocumentData> document, void* node) : XMLDOMNode(std::move(document), node) {}
    friend class XMLDOMNode;
};
}
