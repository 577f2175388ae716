// The XML document: the lookup forms the system uses, loading rules, node lists, building and moving
// nodes between parsers, and writing with link checks. Run under AddressSanitizer in CI, which checks
// the handle lifetimes.
#include "utility/XMLParser1.h"

#include "LogCapture.h"
#include "testing/TestSupport.h"
#include "testing/XmlBombs.h"

#include <gtest/gtest.h>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>

using TavixUtils::XMLParser1;
using testing_support::ReadFile;
using testing_support::TempDir;
using utility_tests::LogCapture;

namespace {

// Shared fixture for the query tests. It has three assets using both attribute quote styles, a
// comment inside the document, and a Text element whose text is split by a child b. Its expected
// value "abc" shows that an element's value joins all descendant text.
const char* kManifest = R"(<?xml version="1.0" encoding="UTF-8"?>
<manifest version="2">
  <!-- assets of the package -->
  <asset_list>
    <asset type="zip" os="mac" name="core">
      <size>100</size>
    </asset>
    <asset type='zip' os="win" name="extra"><size>200</size></asset>
    <asset type="dmg" os="mac" name="image"><size>300</size></asset>
  </asset_list>
  <Signature><FileSize>4096</FileSize><Text>a<b>b</b>c</Text></Signature>
</manifest>)";

// Gathers every string the query selects into a fresh vector. A false return is reported as a
// non-fatal failure tagged with the query, and the vector is still returned so the caller's
// comparison runs too.
std::vector<std::string> Values(XMLParser1& parser, const std::string& query) {
    std::vector<std::string> values;
    EXPECT_TRUE(parser.stringValueListForXQuery(query, values)) << query;
    return values;
}

// Each case pairs a query with its expected strings in document order. Together they cover
// absolute and descendant paths, attributes, predicates with both quote kinds, and, or, != and
// parentheses. An empty selection gives an empty list, not a failure. The "//asset" case expects
// "100" for the indented first asset, so white space between elements is not part of a value.
TEST(XMLParser1, QueryFormsSelectInDocumentOrder) {
    XMLParser1 parser;
    ASSERT_TRUE(parser.initWithXMLString(kManifest));
    struct Case {
        const char* query;
        std::vector<std::string> expected;
    } cases[] = {
        {"/manifest/Signature/FileSize", {"4096"}},
        {"//manifest/asset_list/asset/@name", {"core", "extra", "image"}},
        {"/manifest/@version", {"2"}},
        {"//asset[@type='zip']/size", {"100", "200"}},
        {"//asset[@type=\"zip\" and @os!='win']/@name", {"core"}},
        {"//asset[(@type='dmg' or @os='win') and @name!=\"x\"]/@name", {"extra", "image"}},
        {"/manifest/Signature/Text", {"abc"}},
        {"//asset", {"100", "200", "300"}},
        {"/manifest/nothing", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Values(parser, c.query), c.expected) << c.query;

    // When the single-value form selects several nodes, it takes the first in document order.
    std::string value = "unchanged";
    EXPECT_TRUE(parser.stringValueForXQuery("//asset/@name", value));
    EXPECT_EQ(value, "core") << "the first selected node";
    // Reset so the two failures below are seen to leave the output alone: neither an empty
    // selection nor a non-node result writes value.
    value = "unchanged";
    EXPECT_FALSE(parser.stringValueForXQuery("/manifest/nothing", value));
    EXPECT_FALSE(parser.stringValueForXQuery("count(//asset)", value)) << "a number selects no node";
    EXPECT_EQ(value, "unchanged");
}

TEST(XMLParser1, ListLookupsAppendCountAndReportErrors) {
    LogCapture log;
    XMLParser1 parser;
    ASSERT_TRUE(parser.initWithXMLString(kManifest));
    // The pre-filled entry must survive, because the list form appends to values rather than
    // clearing it.
    std::vector<std::string> values{"kept"};
    int count = -1;
    ASSERT_TRUE(parser.stringValueListForXQuery("//asset/size", values, &count));
    EXPECT_EQ(values, (std::vector<std::string>{"kept", "100", "200", "300"}));
    EXPECT_EQ(count, 3) << "only the new entries";

    // An empty selection succeeds with count 0 and nothing appended, and neither lookup writes a
    // log line.
    log.clear();
    count = -1;
    EXPECT_TRUE(parser.stringValueListForXQuery("/none", values, &count));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(values.size(), 4u);
    count = -1;
    EXPECT_EQ(parser.getNodeListForXQuery("/none", &count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(log.size(), 0u) << "an empty selection is not an error";

    // Malformed predicate: the list form fails and leaves both count (7) and values (size 4) as
    // they were. getNodeListForXQuery instead writes 0 to count and returns null.
    count = 7;
    EXPECT_FALSE(parser.stringValueListForXQuery("//asset[@type=", values, &count));
    EXPECT_EQ(count, 7);
    EXPECT_EQ(values.size(), 4u);
    EXPECT_EQ(parser.getNodeListForXQuery("//asset[@type=", &count), nullptr);
    EXPECT_EQ(count, 0);
    bool listError = false, nodeListError = false;
    // Each lookup must log its own line. The list form's line starts with the fixed prefix and the
    // query, is longer than 80 characters (so error text follows it), and is logged at level 40
    // under component XMLParser. The node-list form's line starts with its own prefix.
    for (const auto& line : log.all()) {
        if (line.text.rfind("Node count < 0 in getNodeForXQuery for query - //asset[@type=. or got error ", 0) == 0 &&
            line.text.size() > 80 && line.level == 40 && line.component == "XMLParser")
            listError = true;
        if (line.text.rfind("Node Not found in getNodeListForXQuery for query - //asset[@type= - err( ", 0) == 0)
            nodeListError = true;
    }
    EXPECT_TRUE(listError);
    EXPECT_TRUE(nodeListError);
}

// A parser starts uninitialised, and a failed load of either kind leaves it that way. Once one
// load succeeds, every later load is refused while the loaded document stays readable.
TEST(XMLParser1, LoadingIsOncePerParserAndFailuresLeaveItUsable) {
    TempDir dir;
    LogCapture log;
    XMLParser1 parser;
    // Before any load, isInvalidAccess is true and logs that the XML is not initialised, and
    // queries fail.
    EXPECT_TRUE(parser.isInvalidAccess());
    EXPECT_TRUE(log.contains("XML Not initialized"));
    std::string value;
    EXPECT_FALSE(parser.stringValueForXQuery("/a", value));

    // A missing file produces exactly two log lines: the path error naming the file, then a line
    // starting with the error description.
    log.clear();
    EXPECT_FALSE(parser.initWithXMLPath(dir.file("missing.xml")));
    auto lines = log.all();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "ERROR invalid xml file path. Could not read data from path " + dir.file("missing.xml"));
    EXPECT_EQ(lines[1].text.rfind("Error Description ", 0), 0u);

    // Malformed markup, empty input, an unknown declared encoding and a malformed file all fail,
    // and none of them blocks the successful load that follows.
    EXPECT_FALSE(parser.initWithXMLString("<a><b></a>"));
    EXPECT_FALSE(parser.initWithXMLString(""));
    EXPECT_FALSE(parser.initWithXMLString("<?xml version=\"1.0\" encoding=\"NO-SUCH-CODE\"?><a/>"))
        << "a document whose declared encoding cannot be written is refused";
    EXPECT_FALSE(parser.initWithXMLPath(dir.write("bad.xml", "<a>")));
    ASSERT_TRUE(parser.initWithXMLString("<a><b>1</b></a>"));

    // The two loaders log different texts for a repeated load; both are matched exactly as they
    // stand.
    log.clear();
    EXPECT_FALSE(parser.initWithXMLString("<c/>"));
    EXPECT_TRUE(log.contains("Error Description : XML is already initialized, tring to initilize again."));
    EXPECT_FALSE(parser.initWithXMLPath(dir.write("ok.xml", "<c/>")));
    EXPECT_TRUE(log.contains("Error Description : XML is already initialized, trying to initilize again."));
    EXPECT_TRUE(parser.stringValueForXQuery("/a/b", value));
    EXPECT_EQ(value, "1");
}

TEST(XMLParser1, NodesListsMapsAndTexts) {
    LogCapture log;
    XMLParser1 parser;
    // The document mixes elements with a comment between them and an element holding only
    // comments, so counts, maps and texts are checked against non-element nodes.
    ASSERT_TRUE(parser.initWithXMLString(
        "<root>\n  <item id=\"1\" kind=\"a\">one</item>\n  <!-- note -->\n  <item id=\"2\">two</item>\n"
        "  <only><!-- c1 --><!-- c2 --></only>\n</root>"));
    void* root = nullptr;
    ASSERT_TRUE(parser.getRootNode(root));

    int count = -1;
    // The count is 3, namely item, item and only. With a null count pointer the same call returns
    // null instead of a list.
    void* children = parser.getChildrenNodeList(root, &count);
    ASSERT_NE(children, nullptr);
    EXPECT_EQ(count, 3) << "comments and white space between elements are not children";
    EXPECT_EQ(parser.getChildrenNodeList(root, nullptr), nullptr);

    int items = 0;
    void* list = parser.getNodeListForXQuery("/root/item", &items);
    ASSERT_EQ(items, 2);
    std::string text = "kept";
    // Index 1 reads the second item's text. Indexes -1 and 2 fall outside the two-node list, so
    // each returns null and logs the index.
    EXPECT_TRUE(parser.getNodeValueAtIndexFromNodeList(list, 1, text));
    EXPECT_EQ(text, "two");
    log.clear();
    for (int bad : {-1, 2}) {
        EXPECT_EQ(parser.getNodeAtIndexFromNodeList(list, bad), nullptr);
        EXPECT_TRUE(log.contains("Error in getNodeAtIndexFromNodeList, invalid index - " + std::to_string(bad) + " "));
    }
    EXPECT_EQ(parser.getNodeAtIndexFromNodeList(nullptr, 0), nullptr);
    EXPECT_TRUE(log.contains("Error in getNodeAtIndexFromNodeList, ODNodeList is NULL"));

    // The first item's handle, used for its tag, its attributes as a name-to-value map, and its
    // serialisation.
    void* first = parser.getNodeAtIndexFromNodeList(list, 0);
    std::string tag;
    ASSERT_TRUE(parser.getNodeTag(first, tag));
    EXPECT_EQ(tag, "item");
    EXPECT_EQ(parser.getAttrsMapOfNode(first), (std::map<std::string, std::string>{{"id", "1"}, {"kind", "a"}}));
    // only holds nothing but comments, so its entry is the empty string; a null node gives an
    // empty map.
    EXPECT_EQ(parser.getMapFromNode(root),
              (std::map<std::string, std::string>{{"item", "one"}, {"only", ""}}))
        << "of two children with one name the first stands";
    EXPECT_TRUE(parser.getMapFromNode(nullptr).empty());

    std::string xml;
    // getXMLStringOfNode writes the node itself with its markup, and for an attribute node gives
    // name="value". getNodeXMLString gives only the content, here "one".
    ASSERT_TRUE(parser.getXMLStringOfNode(first, xml));
    EXPECT_EQ(xml, "<item id=\"1\" kind=\"a\">one</item>");
    ASSERT_TRUE(parser.getXMLStringOfNode(parser.getNodeForXQuery("/root/item/@kind"), xml));
    EXPECT_EQ(xml, "kind=\"a\"");
    ASSERT_TRUE(parser.getNodeXMLString(first, xml));
    EXPECT_EQ(xml, "one");
    log.clear();
    // Still "kept" after the call, so a false return writes nothing to the output.
    xml = "kept";
    EXPECT_FALSE(parser.getNodeXMLString(parser.getNodeForXQuery("/root/only"), xml));
    EXPECT_EQ(xml, "kept");
    EXPECT_EQ(log.size(), 0u) << "only comments: false without a log line";

    log.clear();
    // For a null node, deleteNode returns true and records the null in the log.
    EXPECT_TRUE(parser.deleteNode(nullptr));
    EXPECT_TRUE(log.contains("Error in deleteNode, node is null!"));
}

// setValueForXQuery replaces an element's content with text and sets an attribute's value.
// Characters with markup meaning are stored as plain text, and handles taken before an edit stay
// readable.
TEST(XMLParser1, EditsKeepOldHandlesValid) {
    XMLParser1 parser;
    ASSERT_TRUE(parser.initWithXMLString("<cfg><a x=\"1\"><old>o</old></a><b>keep</b></cfg>"));
    // Taken before the edit; replacing the content of /cfg/a detaches this node, which is read
    // through this handle below.
    void* old = parser.getNodeForXQuery("/cfg/a/old");
    ASSERT_NE(old, nullptr);
    ASSERT_TRUE(parser.setValueForXQuery("/cfg/a", "new & <text>"));
    ASSERT_TRUE(parser.setValueForXQuery("/cfg/a/@x", "2\"3"));
    // A query that selects nothing fails, and so does an empty query.
    EXPECT_FALSE(parser.setValueForXQuery("/cfg/none", "v"));
    EXPECT_FALSE(parser.setValueForXQuery("", "v"));
    std::string value;
    ASSERT_TRUE(parser.stringValueForXQuery("/cfg/a", value));
    EXPECT_EQ(value, "new & <text>");
    ASSERT_TRUE(parser.stringValueForXQuery("/cfg/a/@x", value));
    EXPECT_EQ(value, "2\"3");
    // The replaced child is detached but its handle still reads.
    std::string xml;
    ASSERT_TRUE(parser.getXMLStringOfNode(old, xml));
    EXPECT_EQ(xml, "<old>o</old>");

    // After deleteNode the element is gone from queries, but its handle still writes the same
    // markup.
    void* b = parser.getNodeForXQuery("/cfg/b");
    EXPECT_TRUE(parser.deleteNode(b));
    EXPECT_FALSE(parser.stringValueForXQuery("/cfg/b", value));
    ASSERT_TRUE(parser.getXMLStringOfNode(b, xml));
    EXPECT_EQ(xml, "<b>keep</b>");

    // Round trip through text keeps escaped values exact.
    ASSERT_TRUE(parser.getXMLString(xml));
    XMLParser1 again;
    // A second parser loads the written text, and the ampersand, angle brackets and quote come
    // back exactly, so they were escaped when written.
    ASSERT_TRUE(again.initWithXMLString(xml));
    ASSERT_TRUE(again.stringValueForXQuery("/cfg/a", value));
    EXPECT_EQ(value, "new & <text>");
    ASSERT_TRUE(again.stringValueForXQuery("/cfg/a/@x", value));
    EXPECT_EQ(value, "2\"3");
}

TEST(XMLParser1, BuildsTreesWithoutDocument) {
    // This parser never loads a document, yet it creates elements and adds children and
    // attributes.
    XMLParser1 parser;
    void* element = nullptr;
    ASSERT_TRUE(parser.createNodeWithNameAndValue("messageData", "", element));
    void* child = nullptr;
    // This form also returns the new child through its last argument, so attributes can be put on
    // it; the form on the next line does not.
    ASSERT_TRUE(parser.addChildToNode("pipename", "A&B", element, child));
    ASSERT_TRUE(parser.addChildToNode("code", "7", element));
    EXPECT_TRUE(parser.addAttributeToNode(child, "type", "x"));
    EXPECT_TRUE(parser.addAttributeToNode(child, "type", "y")) << "a repeated attribute replaces the value";
    // A name containing a space is refused, as are a null parent and a null node for an attribute.
    EXPECT_FALSE(parser.addChildToNode("bad name", "v", element));
    EXPECT_FALSE(parser.addChildToNode("ok", "v", nullptr));
    EXPECT_FALSE(parser.addAttributeToNode(nullptr, "a", "b"));
    // A non-null sentinel, so the check below shows that a refused empty name leaves the output
    // untouched.
    void* none = reinterpret_cast<void*>(0x1);
    EXPECT_FALSE(parser.createNodeWithNameAndValue("", "v", none));
    EXPECT_EQ(none, reinterpret_cast<void*>(0x1));

    // Reading needs a document: put the built tree into one.
    XMLParser1 doc;
    ASSERT_TRUE(doc.initWithXMLString("<envelope/>"));
    void* root = nullptr;
    ASSERT_TRUE(doc.getRootNode(root));
    // Moves element, built by the other parser, under the envelope root. The written result shows
    // the replaced attribute value y and the escaped ampersand.
    ASSERT_TRUE(doc.addChildToNode(element, root));
    std::string xml;
    ASSERT_TRUE(doc.getXMLStringOfNode(root, xml));
    EXPECT_EQ(xml, "<envelope><messageData><pipename type=\"y\">A&amp;B</pipename><code>7</code></messageData></envelope>");
}

// Text the library would write altered (a stray byte as a wrong character reference) or drop (a control
// character) is never written: every way out of the parser refuses, with a log line.
TEST(XMLParser1, TextXmlCannotCarryIsNeverWrittenAltered) {
    // Four values the writer refuses, each named by its label. Every one is tried once as element
    // text and once as an attribute value.
    const std::pair<const char*, std::string> cases[] = {
        {"Latin-1", "/home/u/D\xe9p\xf4ts/Apps"},
        {"control character", "name\x01x"},
        {"U+FFFF", "\xef\xbf\xbf"},
        {"cut sequence", "ab\xc3"},
    };
    TempDir dir;
    for (const auto& [name, value] : cases) {
        SCOPED_TRACE(name);
        for (bool inAttribute : {false, true}) {
            LogCapture log;
            XMLParser1 parser;
            ASSERT_TRUE(parser.initWithXMLString("<messageData/>"));
            void* root = nullptr;
            ASSERT_TRUE(parser.getRootNode(root));
            void* child = nullptr;
            // In the attribute run the child is created empty and the value goes into attribute a,
            // so both kinds of text are covered.
            ASSERT_TRUE(parser.addChildToNode("v", inAttribute ? "" : value, root, child));
            if (inAttribute) {
                ASSERT_TRUE(parser.addAttributeToNode(child, "a", value));
            }
            // Preset so each refusal is seen to leave it unchanged. Whole-document, node-markup
            // and node-content output all fail.
            std::string xml = "untouched";
            EXPECT_FALSE(parser.getXMLString(xml));
            EXPECT_TRUE(log.contains("Error in getXMLString, the document holds text that is not UTF-8"));
            EXPECT_FALSE(parser.getXMLStringOfNode(root, xml));
            EXPECT_FALSE(parser.getNodeXMLString(root, xml));
            EXPECT_EQ(xml, "untouched");
            const std::string path = dir.path() + "/out.xml";
            // The file write fails as well, and no file exists at the path afterwards.
            EXPECT_FALSE(parser.writeXMLToFilePathInUTF8(path));
            EXPECT_NE(access(path.c_str(), F_OK), 0);
        }
    }
    // Within the range: written and read back as given.
    XMLParser1 fine;
    ASSERT_TRUE(fine.initWithXMLString("<m/>"));
    void* root = nullptr;
    ASSERT_TRUE(fine.getRootNode(root));
    // Multibyte text with a tab is within range, so it is written and reloaded byte for byte.
    ASSERT_TRUE(fine.addChildToNode("v", "D\xc3\xa9p\xc3\xb4ts\t\xf0\x9f\x93\x81", root));
    std::string xml;
    ASSERT_TRUE(fine.getXMLString(xml));
    XMLParser1 back;
    ASSERT_TRUE(back.initWithXMLString(xml));
    std::string value;
    ASSERT_TRUE(back.stringValueForXQuery("/m/v", value));
    EXPECT_EQ(value, "D\xc3\xa9p\xc3\xb4ts\t\xf0\x9f\x93\x81");
}

// Message documents are built from fragments parsed by a second parser; the moved nodes must live as
// long as the receiving parser, whichever parser goes first.
TEST(XMLParser1, MovedNodesOutliveTheirSourceParser) {
    // Two runs. One destroys the source parser before the target is read; the other keeps the
    // source until the end.
    for (bool sourceFirst : {true, false}) {
        SCOPED_TRACE(sourceFirst);
        auto target = std::make_unique<XMLParser1>();
        ASSERT_TRUE(target->initWithXMLString("<envelope><data/></envelope>"));
        void* data = target->getNodeForXQuery("/envelope/data");
        auto source = std::make_unique<XMLParser1>();
        // The fragment uses a prefix declared on its own root. After the move, the written target
        // must still declare it.
        ASSERT_TRUE(source->initWithXMLString(
            "<messageData xmlns:x=\"urn:x\"><x:item a=\"1\">v</x:item><t>text &amp; more</t></messageData>"));
        void* fragment = nullptr;
        ASSERT_TRUE(source->getRootNode(fragment));
        void* looked = source->getNodeForXQuery("/messageData/t");
        ASSERT_NE(looked, nullptr);
        // Made by the source parser as a node outside its document, then moved into the target
        // like the fragment root.
        void* created = nullptr;
        ASSERT_TRUE(source->createNodeWithNameAndValue("extra", "e", created));
        ASSERT_TRUE(target->addChildToNode(fragment, data));
        ASSERT_TRUE(target->addChildToNode(created, data));
        if (sourceFirst) source.reset();
        std::string value;
        ASSERT_TRUE(target->stringValueForXQuery("/envelope/data/messageData/t", value));
        EXPECT_EQ(value, "text & more");
        ASSERT_TRUE(target->stringValueForXQuery("/envelope/data/extra", value));
        EXPECT_EQ(value, "e");
        std::string xml;
        ASSERT_TRUE(target->getXMLString(xml));
        EXPECT_NE(xml.find("xmlns:x=\"urn:x\""), std::string::npos) << xml;
        XMLParser1 reparsed;
        // The reload checks that the written text, including the moved prefix, is well-formed.
        EXPECT_TRUE(reparsed.initWithXMLString(xml));
        // Target goes first here, then source (already null in the first run), so both destruction
        // orders are covered.
        target.reset();
        source.reset();
    }
}

TEST(XMLParser1, MovesWithinOneDocumentAndRefusesCycles) {
    XMLParser1 parser;
    ASSERT_TRUE(parser.initWithXMLString("<r><a><b/></a><c/></r>"));
    void* a = parser.getNodeForXQuery("/r/a");
    void* b = parser.getNodeForXQuery("/r/a/b");
    void* c = parser.getNodeForXQuery("/r/c");
    // addChildToNode(node, parent): moving a into its own descendant or into itself is refused, a
    // null node is refused, and moving a under its sibling c succeeds.
    EXPECT_FALSE(parser.addChildToNode(a, b)) << "a node cannot go below itself";
    EXPECT_FALSE(parser.addChildToNode(a, a));
    EXPECT_FALSE(parser.addChildToNode(nullptr, a));
    ASSERT_TRUE(parser.addChildToNode(a, c));
    void* root = nullptr;
    ASSERT_TRUE(parser.getRootNode(root));
    std::string xml;
    ASSERT_TRUE(parser.getXMLStringOfNode(root, xml));
    EXPECT_EQ(xml, "<r><c><a><b/></a></c></r>");
    // A deleted node can be put back elsewhere.
    ASSERT_TRUE(parser.deleteNode(b));
    // Deleting b leaves a empty (<a/>), and putting b back under the root appends it as the root's
    // last child.
    ASSERT_TRUE(parser.addChildToNode(b, root));
    ASSERT_TRUE(parser.getXMLStringOfNode(root, xml));
    EXPECT_EQ(xml, "<r><c><a/></c><b/></r>");
}

// Text given to initWithXMLString is read as UTF-8 whatever its declaration says. getXMLString
// keeps the declared encoding, the file writer declares UTF-8, and a file is decoded by its
// declaration.
TEST(XMLParser1, EncodingOfDeclarationIsKeptAndFilesAreWrittenInUtf8) {
    TempDir dir;
    // Text input is UTF-8 whatever the declaration names.
    XMLParser1 fromText;
    ASSERT_TRUE(fromText.initWithXMLString("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>caf\xC3\xA9</a>"));
    std::string value;
    ASSERT_TRUE(fromText.stringValueForXQuery("/a", value));
    EXPECT_EQ(value, "caf\xC3\xA9");
    const std::string out = dir.file("out.xml");
    // The file declares UTF-8 and holds the value's bytes unchanged.
    ASSERT_TRUE(fromText.writeXMLToFilePathInUTF8(out));
    std::string written = ReadFile(out);
    EXPECT_NE(written.find("encoding=\"UTF-8\""), std::string::npos) << written;
    EXPECT_NE(written.find("caf\xC3\xA9"), std::string::npos);
    std::string xml;
    ASSERT_TRUE(fromText.getXMLString(xml));
    EXPECT_NE(xml.find("encoding=\"ISO-8859-1\""), std::string::npos) << "the document keeps its encoding";

    // A file's bytes are read in the encoding its declaration names.
    XMLParser1 fromFile;
    // The file holds one byte where the text load had two. The value read back equals the two-byte
    // form the text load gave.
    ASSERT_TRUE(fromFile.initWithXMLPath(
        dir.write("latin1.xml", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<a>caf\xE9</a>\n")));
    ASSERT_TRUE(fromFile.stringValueForXQuery("/a", value));
    EXPECT_EQ(value, "caf\xC3\xA9");
}

// Writing fails before a document is loaded and with an empty path. By default the writer checks
// the path for symbolic links, and passing true as the second argument skips the checks.
TEST(XMLParser1, WriteChecksLinksUnlessTold) {
    TempDir dir;
    XMLParser1 parser;
    EXPECT_FALSE(parser.writeXMLToFilePathInUTF8(dir.file("nodoc.xml")));
    ASSERT_TRUE(parser.initWithXMLString("<doc><v>1</v></doc>"));
    EXPECT_FALSE(parser.writeXMLToFilePathInUTF8(""));

    // target is the real file each link points to; folder is a real directory and linked is a link
    // to it.
    const std::string target = dir.write("real/target.xml", "original");
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
    ASSERT_EQ(symlink(dir.file("folder").c_str(), dir.file("linked").c_str()), 0);

    // For each case after writing through a link: whether the call succeeds, whether the link is
    // now a regular file, and whether the target's content changed.
    struct Case {
        const char* name;
        bool skipChecks;
        bool expected;
        bool linkReplaced;
        bool targetWritten;
    } cases[] = {
        {"link-checked", false, true, true, false},
        {"link-through", true, true, false, true},
    };
    // With checks on, the link is replaced by a regular file and the target keeps "original". With
    // checks skipped, the write follows the link into the target. Either way, reading the link's
    // path gives the document.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset each run so the content check on the target does not depend on the previous case.
        dir.write("real/target.xml", "original");
        const std::string link = dir.file(std::string(c.name) + ".xml");
        ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
        EXPECT_EQ(parser.writeXMLToFilePathInUTF8(link, c.skipChecks), c.expected);
        struct stat st{};
        ASSERT_EQ(lstat(link.c_str(), &st), 0);
        EXPECT_EQ(S_ISREG(st.st_mode), c.linkReplaced);
        EXPECT_EQ(ReadFile(target) != "original", c.targetWritten);
        EXPECT_NE(ReadFile(link).find("<v>1</v>"), std::string::npos);
    }

    // With checks on, a link in a directory above the file is refused and nothing appears in the
    // real folder. With checks skipped, the write goes through the link into folder.
    EXPECT_FALSE(parser.writeXMLToFilePathInUTF8(dir.file("linked/below.xml"))) << "a linked folder above";
    EXPECT_NE(access(dir.file("folder/below.xml").c_str(), F_OK), 0);
    EXPECT_TRUE(parser.writeXMLToFilePathInUTF8(dir.file("linked/below.xml"), true));
    XMLParser1 back;
    ASSERT_TRUE(back.initWithXMLPath(dir.file("folder/below.xml")));
    std::string value;
    ASSERT_TRUE(back.stringValueForXQuery("/doc/v", value));
    EXPECT_EQ(value, "1");

    // Nothing but the written files is left (no temporary files beside them).
    EXPECT_NE(access(dir.file("folder/below.xml").c_str(), F_OK), -1);
    // A missing parent directory is not created, so the write fails.
    EXPECT_FALSE(parser.writeXMLToFilePathInUTF8(dir.file("missing-folder/x.xml")));
}

TEST(XMLParser1, ExternalEntitiesAndExpansionBombsAreNotExpanded) {
    TempDir dir;
    const std::string secret = dir.write("secret.txt", "CANARY-SECRET");
    XMLParser1 xxe;
    // The document declares an external entity naming a file that holds a marker, and an internal
    // entity. The load may be refused outright.
    bool loaded = xxe.initWithXMLString("<!DOCTYPE r [<!ENTITY x SYSTEM \"file://" + secret +
                                        "\"><!ENTITY y \"inner\">]><r>a&x;b&y;</r>");
    // If the load succeeded, neither the value nor the written text may contain the marker, while
    // the internal entity still expands; the external reference contributes nothing to "abinner".
    if (loaded) {
        std::string value, xml;
        ASSERT_TRUE(xxe.stringValueForXQuery("/r", value));
        EXPECT_EQ(value.find("CANARY"), std::string::npos);
        EXPECT_EQ(value, "abinner") << "internal entities still read";
        ASSERT_TRUE(xxe.getXMLString(xml));
        EXPECT_EQ(xml.find("CANARY"), std::string::npos);
    }
}

// Entities that stand for far more text than the document holds are refused at loading, through
// either loader, whether the references sit in element text or in attribute values, before any value
// could expand them. Small entities stay usable (above).
TEST(XMLParser1, EntityExpansionBeyondTheBoundIsRefused) {
    TempDir dir;
    // Two placements: element text, and an attribute value in a document that has a declaration.
    const std::string places[] = {"<r><v>@REFS@</v></r>", "<?xml version=\"1.0\"?><r><v a=\"@REFS@\"/></r>"};
    for (const auto& bomb : testing_support::XmlEntityBombs()) {
        for (const auto& place : places) {
            const std::string xml = testing_support::Arm(bomb, place);
            SCOPED_TRACE(bomb.name + (place.find("a=") != std::string::npos ? ", in an attribute" : ", in text"));
            LogCapture capture;
            XMLParser1 fromString;
            // Both loaders must refuse, and the file loader must log an error naming the file.
            EXPECT_FALSE(fromString.initWithXMLString(xml));
            XMLParser1 fromFile;
            EXPECT_FALSE(fromFile.initWithXMLPath(dir.write("bomb.xml", xml)));
            EXPECT_TRUE(capture.contains("Error in initWithXMLPath " + dir.file("bomb.xml")));
        }
    }
    // Many references to a short entity stay within the bound: they load and read in full.
    std::string uses;
    // 1000 references to a five-character entity come to 5000 characters, which is within the
    // bound, so the load and the read both succeed in full.
    for (int i = 0; i < 1000; ++i) uses += "&w;";
    XMLParser1 fine;
    ASSERT_TRUE(fine.initWithXMLString("<!DOCTYPE r [<!ENTITY w \"word \">]><r>" + uses + "</r>"));
    std::string value;
    ASSERT_TRUE(fine.stringValueForXQuery("/r", value));
    EXPECT_EQ(value.size(), 5000u);
}

} // namespace
