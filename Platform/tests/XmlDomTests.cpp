/*
 * Exercises the XML document wrapper by building trees, saving them, checking the bytes on disk
 * and loading them again. The tests put their files in the folder named by an environment
 * variable, which must be set before they run. The recurring subject is the carriage return:
 * indentation between elements is saved as a plain line break, while one inside a value has to
 * survive the round trip. The last test covers input that must not load or must not pull in
 * outside content.
 */
#include "Win32/XmlDom.h"

#include "Win32/Text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

using namespace MSXML;

namespace
{
std::string Root()
{
    return std::getenv("DRAVIK_SYSTEM_ROOT");
}

void Write(const std::string& path, const std::string& text)
{
    // The temporary stream is closed at the end of the statement, so the file is complete when
    // Write returns. Binary mode keeps the bytes as given.
    std::ofstream(path, std::ios::binary) << text;
}

std::string Read(const std::string& path)
{
    std::ostringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
}
}

TEST(XmlDom, BuildsSelectsAndSavesWithCarriageReturns)
{
    XMLDOMDocument doc = XMLDOMDocument::Create();
    XMLDOMNode root = doc.appendChild(doc.createElement(u"Dravik"));
    ASSERT_TRUE(root);
    ASSERT_TRUE(root.setAttribute(u"Version", u"4.1"));
    // The order matters below: the two subkeys are the second and the fourth item, with the dword
    // before the first of them.
    for (const char16_t* type : {u"dword", u"subkey", u"string", u"subkey"})
    {
        XMLDOMNode child = root.appendChild(doc.createElement(u"Item"));
        child.setAttribute(u"Type", type);
        child.appendChild(doc.createTextNode(u"a<b & \"c\""));
    }
    root.insertBefore(doc.createTextNode(u"\r\n  "), root.firstChild());
    root.appendChild(doc.createCDATASection(u"raw <text>"));

    const auto subkeys = root.selectNodes(u"Item[@Type=\"subkey\"]");
    ASSERT_EQ(subkeys.size(), 2u);
    // The node before the first subkey is the dword item, which is also the first element that has
    // a Type. The one before that is the white space inserted at the front.
    EXPECT_EQ(subkeys[0].previousSibling(), root.selectSingleNode(u"*[@Type]"));
    EXPECT_EQ(subkeys[0].previousSibling().previousSibling().nodeType(), NODE_TEXT);
    EXPECT_EQ(root.selectNodes(u"*[@Type=\"string\" or @Type=\"dword\"]").size(), 2u);
    // A malformed expression gives an empty list instead of an exception.
    EXPECT_TRUE(root.selectNodes(u"[[[").empty());
    EXPECT_EQ(subkeys[1].firstChild().nodeType(), NODE_TEXT);
    EXPECT_EQ(subkeys[1].firstChild().nodeValue(), u"a<b & \"c\"");
    EXPECT_EQ(root.lastChild().nodeName(), u"#cdata-section");
    EXPECT_EQ(root.parentNode().nodeType(), NODE_DOCUMENT);
    EXPECT_EQ(doc.documentElement(), root);

    // A removed child keeps its handle and may come back.
    XMLDOMNode removed = root.removeChild(subkeys[0]);
    ASSERT_TRUE(removed);
    EXPECT_EQ(root.selectNodes(u"Item[@Type=\"subkey\"]").size(), 1u);
    // Appending puts the node last, behind the CDATA section, and not back in its old place.
    root.appendChild(removed);
    EXPECT_EQ(root.selectNodes(u"Item[@Type=\"subkey\"]").size(), 2u);

    const std::string path = Root() + "/saved.xml";
    ASSERT_TRUE(doc.save(Utf8ToUtf16(path)));
    const std::string text = Read(path);
    // rfind with position 0 can match only at the very start, so this is a test for a prefix.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<Dravik Version=\"4.1\">\r\n  <Item", 0), 0u);
    // In element text the quotation marks stay as they are; only the angle bracket and the
    // ampersand are escaped.
    EXPECT_NE(text.find("a&lt;b &amp; \"c\""), std::string::npos);
    EXPECT_NE(text.find("<![CDATA[raw <text>]]>"), std::string::npos);
    // An independent parser must accept the file too. xmllint has to be on the path, as the
    // shell's failure to find it would also give a nonzero status.
    EXPECT_EQ(std::system(("xmllint --noout " + path).c_str()), 0);

    XMLDOMDocument again = XMLDOMDocument::Create();
    ASSERT_TRUE(again.load(Utf8ToUtf16(path)));
    std::u16string version;
    ASSERT_TRUE(again.documentElement().getAttribute(u"Version", version));
    EXPECT_EQ(version, u"4.1");
    EXPECT_FALSE(again.documentElement().getAttribute(u"Missing", version));
    // The indentation was saved as a raw "\r\n", and an XML parser turns each raw line break into
    // "\n", so the carriage return is gone after loading.
    EXPECT_EQ(again.documentElement().firstChild().nodeValue(), u"\n  ");
}

TEST(XmlDom, ACarriageReturnInAValueReadsBackAsItself)
{
    XMLDOMDocument doc = XMLDOMDocument::Create();
    XMLDOMNode root = doc.appendChild(doc.createElement(u"Dravik"));
    // A value of white space alone is a value too: it is the only child of its element.
    for (const char16_t* value : {u"a\r\nb", u"\r\n", u"end\r"})
    {
        root.appendChild(doc.createTextNode(u"\r\n  "));
        XMLDOMNode item = root.appendChild(doc.createElement(u"Item"));
        item.setAttribute(u"Path", value);
        item.appendChild(doc.createTextNode(value));
    }
    root.appendChild(doc.createTextNode(u"\r\n"));
    const std::string path = Root() + "/values.xml";
    ASSERT_TRUE(doc.save(Utf8ToUtf16(path)));
    const std::string text = Read(path);
    // A parser turns a raw line feed in an attribute into a space, so there both characters are
    // written as references. In element text only the carriage return needs one. The white space
    // between the items keeps its raw "\r\n".
    EXPECT_NE(text.find("<Dravik>\r\n  <Item Path=\"a&#13;&#10;b\">a&#13;\nb</Item>\r\n  <Item"), std::string::npos)
        << text;

    XMLDOMDocument again = XMLDOMDocument::Create();
    ASSERT_TRUE(again.load(Utf8ToUtf16(path)));
    const auto items = again.documentElement().selectNodes(u"Item");
    ASSERT_EQ(items.size(), 3u);
    size_t i = 0;
    for (const char16_t* value : {u"a\r\nb", u"\r\n", u"end\r"})
    {
        std::u16string attribute;
        ASSERT_TRUE(items[i].getAttribute(u"Path", attribute));
        EXPECT_EQ(attribute, value);
        // The index moves on here, after both the attribute and the text of the same item have
        // been compared.
        EXPECT_EQ(items[i++].firstChild().nodeValue(), value);
    }
}

TEST(XmlDom, LoadsNoDtdNoEntitiesAndReportsParseErrors)
{
    const std::string secret = Root() + "/secret.txt";
    Write(secret, "TOP SECRET");
    const std::string hostile = Root() + "/hostile.xml";
    // The two entities point outside the document, one to a local file and one to a port on this
    // machine.
    Write(hostile, "<?xml version=\"1.0\"?>\n<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret +
                       "\"><!ENTITY y SYSTEM \"http://127.0.0.1:9/x\">]>\n<r><a>&x;</a><b>&y;</b></r>");
    XMLDOMDocument doc = XMLDOMDocument::Create();
    // Refusing the document passes as well as loading it; what counts is that no node under the
    // element holds the text of the other file.
    if (doc.load(Utf8ToUtf16(hostile)))
    {
        const XMLDOMNode a = doc.documentElement().selectSingleNode(u"a");
        ASSERT_TRUE(a);
        for (XMLDOMNode child = a.firstChild(); child; child = child.nextSibling())
            EXPECT_EQ(child.nodeValue().find(u"SECRET"), std::u16string::npos);
    }

    const std::string broken = Root() + "/broken.xml";
    // The inner element is never closed, so this is not well-formed.
    Write(broken, "<r><a></r>");
    ASSERT_FALSE(doc.load(Utf8ToUtf16(broken)));
    EXPECT_NE(doc.parseError().errorCode, 0);
    EXPECT_FALSE(doc.parseError().reason.empty());
    // A file that does not exist must also leave an error code, on the same document object that
    // has just failed to parse.
    EXPECT_FALSE(doc.load(Utf8ToUtf16(Root() + "/absent.xml")));
    EXPECT_NE(doc.parseError().errorCode, 0);
}
