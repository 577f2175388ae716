/*
 * Checks the XML and JSON texts exchanged as messageData. The builders getMessageXMLForData,
 * getMessageXMLForError and getMessageXMLForProgress are covered, along with the converters
 * getMessageXMLForJson and getMessageJsonForXml, which rewrite their argument in place, and
 * MessageGateway's envelope. The tests pin down child order, escaping and number formats. They
 * also pin down the rule that text XML cannot carry makes a builder fail with an empty result
 * instead of passing on changed data. Children lists a node's child tag names and XmlValue reads
 * one value back.
 */
#include <gtest/gtest.h>

#include "core/MessageData.h"
#include "core/MessageGateway.h"
#include "core/tests/CoreTestSupport.h"
#include "utility/JSONUtils.h"
#include "utility/XMLParser1.h"

namespace {

// The tag names of the children of the node, in document order.
std::vector<std::string> Children(const std::string& xml, const std::string& query) {
    TavixUtils::XMLParser1 parser;
    EXPECT_TRUE(parser.initWithXMLString(xml)) << xml;
    std::vector<std::string> tags;
    int count = 0;
    // getChildrenNodeList sets count, and each node is then read by index from the returned list.
    void* list = parser.getChildrenNodeList(parser.getNodeForXQuery(query), &count);
    for (int i = 0; i < count; ++i) {
        std::string tag;
        parser.getNodeTag(parser.getNodeAtIndexFromNodeList(list, i), tag);
        // Nodes with no tag, such as text between elements, are skipped so only element names are
        // compared.
        if (!tag.empty()) tags.push_back(tag);
    }
    return tags;
}

} // namespace

TEST(MessageDataTest, ValuesAndMapsReadBackExactly) {
    // Starts non-empty to show the builder replaces its output rather than appending to it.
    std::string out = "old";
    getMessageXMLForData(out, "pipename", "a&b <c> \"d\"");
    EXPECT_EQ(core_test::XmlValue(out, "/messageData/pipename"), "a&b <c> \"d\"");
    // Special characters are written as entities in the text and read back unchanged by the
    // parser.
    EXPECT_NE(out.find("a&amp;b &lt;c&gt;"), std::string::npos) << out;

    // Map entries come out sorted by bytes, so "Alpha" precedes the lower-case names, and an empty
    // value still yields an element.
    getMessageXMLForData(out, {{"zeta", "1"}, {"Alpha", "2"}, {"beta", ""}});
    EXPECT_EQ(Children(out, "/messageData"), (std::vector<std::string>{"Alpha", "beta", "zeta"}));
    EXPECT_EQ(core_test::XmlValue(out, "/messageData/beta"), "");
    EXPECT_EQ(core_test::XmlValue(out, "/messageData/Alpha"), "2");
}

TEST(MessageDataTest, ErrorFormHasItsChildrenInOrder) {
    std::string out;
    // With an empty link and detail, only errorCode and isResumable are written.
    getMessageXMLForError(out, 1, false, "", "");
    EXPECT_EQ(Children(out, "/messageData/errorData"), (std::vector<std::string>{"errorCode", "isResumable"}));
    EXPECT_EQ(core_test::XmlValue(out, "/messageData/errorData/errorCode"), "1");
    EXPECT_EQ(core_test::XmlValue(out, "/messageData/errorData/isResumable"), "false");

    // The link keeps its query, & included, through escaping and reading back.
    getMessageXMLForError(out, -42, true, "https://help.example/x?a=1&b=2", "disk full");
    EXPECT_EQ(Children(out, "/messageData/errorData"),
              (std::vector<std::string>{"errorCode", "isResumable", "moreInfoLink", "errorDetail"}));
    EXPECT_EQ(core_test::XmlValue(out, "/messageData/errorData/errorCode"), "-42");
    EXPECT_EQ(core_test::XmlValue(out, "/messageData/errorData/isResumable"), "true");
    EXPECT_EQ(core_test::XmlValue(out, "/messageData/errorData/moreInfoLink"), "https://help.example/x?a=1&b=2");

    // Each optional child is written only when non-empty; here errorDetail alone follows the two
    // fixed children.
    getMessageXMLForError(out, 7, false, "", "only detail");
    EXPECT_EQ(Children(out, "/messageData/errorData"),
              (std::vector<std::string>{"errorCode", "isResumable", "errorDetail"}));
}

TEST(MessageDataTest, ProgressFormCarriesTheFragment) {
    std::string out;
    // The percentage is printed with six decimals, and an empty fragment adds no child.
    getMessageXMLForProgress(out, 100.0f, "");
    EXPECT_EQ(Children(out, "/messageData"), (std::vector<std::string>{"progressPercentage"}));
    EXPECT_EQ(core_test::XmlValue(out, "/messageData/progressPercentage"), "100.000000");

    // A fragment that parses is inserted as an element, not as escaped text.
    getMessageXMLForProgress(out, 45.5f, "<ProgressData><Package name=\"p\">12</Package></ProgressData>");
    EXPECT_EQ(Children(out, "/messageData"), (std::vector<std::string>{"progressPercentage", "ProgressData"}));
    EXPECT_EQ(core_test::XmlValue(out, "/messageData/progressPercentage"), "45.500000");
    EXPECT_EQ(core_test::XmlValue(out, "/messageData/ProgressData/Package/@name"), "p");

    // A fragment that does not parse is dropped while the percentage is still written.
    getMessageXMLForProgress(out, 3.25f, "not <xml");
    EXPECT_EQ(Children(out, "/messageData"), (std::vector<std::string>{"progressPercentage"}));
    EXPECT_EQ(core_test::XmlValue(out, "/messageData/progressPercentage"), "3.250000");
}

TEST(MessageDataTest, JsonToXmlKeepsScalarMembersInByteOrder) {
    std::string text = R"({"mid": 1, "first": "x", "list": [1, 2], "none": null, "obj": {"a": 1},
                           "real": 2.5, "flag": true /* a comment */})";
    // Only scalar members become children, sorted by bytes: the array and object are dropped, null
    // gives an empty element, 2.5 prints with three decimals, and the comment in the JSON is
    // accepted.
    getMessageXMLForJson(text);
    EXPECT_EQ(Children(text, "/messageData"), (std::vector<std::string>{"first", "flag", "mid", "none", "real"}));
    EXPECT_EQ(core_test::XmlValue(text, "/messageData/first"), "x");
    EXPECT_EQ(core_test::XmlValue(text, "/messageData/mid"), "1");
    EXPECT_EQ(core_test::XmlValue(text, "/messageData/none"), "");
    EXPECT_EQ(core_test::XmlValue(text, "/messageData/real"), "2.500");
    EXPECT_EQ(core_test::XmlValue(text, "/messageData/flag"), "true");

    std::string array = "[1, 2]";
    // A top-level array yields a messageData element with no children.
    getMessageXMLForJson(array);
    EXPECT_EQ(Children(array, "/messageData"), std::vector<std::string>{});
}

TEST(MessageDataTest, XmlToJsonGivesOneStringPerChild) {
    std::string text =
        "<messageData><productName>A &amp; B</productName><progress>45</progress>"
        "<errorData><errorCode>3</errorCode><isResumable>true</isResumable></errorData><empty/>"
        "<PROGRESS>50</PROGRESS></messageData>";
    // Each child becomes one JSON string member; a child with its own children gives its first
    // child's markup, as errorData shows.
    getMessageJsonForXml(text);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    // The only newline is the final one, so the JSON stays on one line.
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    Json::Value value;
    ASSERT_TRUE(JSONUtils::parse(text, value)) << text;
    EXPECT_EQ(value["productName"].asString(), "A & B");
    EXPECT_EQ(value["errorData"].asString(), "<errorCode>3</errorCode>");
    EXPECT_EQ(value["empty"].asString(), "");
    // Names compare without case: PROGRESS replaces the earlier progress and keeps its own
    // spelling.
    EXPECT_EQ(value["PROGRESS"].asString(), "50");
    EXPECT_FALSE(value.isMember("progress"));  // replaced by the later child of the same name
}

TEST(MessageDataTest, TextThatDoesNotParseIsLeftUnchanged) {
    // Each text fails to parse as its converter's input and comes back unchanged, the empty text
    // included.
    for (const std::string original : {"", "not json", "{\"a\": ", "<a><b></a>", "plain text"}) {
        std::string json = original;
        getMessageXMLForJson(json);
        EXPECT_EQ(json, original);
        std::string xml = original;
        getMessageJsonForXml(xml);
        EXPECT_EQ(xml, original);
    }
}

// What a builder takes reaches the page as the same text and comes back from the page as it left.
TEST(MessageDataTest, PlainValuesRoundTripThroughThePageForm) {
    // The values cover XML specials, quotes, an entity that is already escaped, tab and newline,
    // multi-byte UTF-8, CDATA markers and the empty text.
    const std::string values[] = {"/home/al/R&D <x>", "say \"hi\" & 'bye'", "&amp; stays &amp;", "tab\tline\nend",
                                  "\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\x81", "]]> <![CDATA[", ""};
    for (const std::string& original : values) {
        SCOPED_TRACE(original);
        std::string text;
        // The text goes from builder to XML, XML to page JSON, then the page's answer back to XML,
        // with the original compared at each end.
        ASSERT_TRUE(getMessageXMLForData(text, "selectedPath", original));
        ASSERT_TRUE(getMessageJsonForXml(text));
        Json::Value page;
        ASSERT_TRUE(JSONUtils::parse(text, page)) << text;
        EXPECT_EQ(page["selectedPath"].asString(), original);

        Json::Value answer;
        answer["installLocation"] = page["selectedPath"];
        // FastWriter produces the same one-line form the page sends back.
        std::string back = Json::FastWriter().write(answer);
        ASSERT_TRUE(getMessageXMLForJson(back));
        EXPECT_EQ(core_test::XmlValue(back, "/messageData/installLocation"), original);
    }
}

// Text XML cannot carry as written is never delivered altered or empty: each builder fails, leaves its
// result empty and logs the failure.
TEST(MessageDataTest, ValuesXmlCannotCarryFailTheBuild) {
    struct Case {
        const char* name;
        std::string value;
    };
    // Each case holds bytes that are not well-formed UTF-8 or characters that XML 1.0 does not
    // allow.
    const Case cases[] = {
        {"Latin-1 folder name", "/home/u/D\xe9p\xf4ts/Apps"},
        {"control character", "name\x01x"},
        {"NUL inside", std::string("a\0b", 3)},
        {"escape character", "a\x1b[0m"},
        {"U+FFFE", "a\xef\xbf\xbe"},
        {"encoded surrogate", "a\xed\xa0\x80"},
        {"overlong slash", "a\xc0\xaf"},
        {"cut sequence", "a\xe2\x82"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The output starts non-empty so each failure can be seen to clear it.
        std::string out = "old";
        EXPECT_FALSE(getMessageXMLForData(out, "path", c.value));
        EXPECT_EQ(out, "");
        out = "old";
        // One bad value in a map fails the whole message, even though the other entry is fine.
        EXPECT_FALSE(getMessageXMLForData(out, {{"a", "fine"}, {"path", c.value}}));
        EXPECT_EQ(out, "");
        out = "old";
        EXPECT_FALSE(getMessageXMLForError(out, 5, false, "", c.value));
        EXPECT_EQ(out, "");
    }
    // From the page: a JSON escape of a control character fails the conversion; it is not an empty value.
    std::string json = R"({"name":"a\u0001b"})";
    EXPECT_FALSE(getMessageXMLForJson(json));
    // Unlike input that does not parse, which is left as it was, this failure empties the text.
    EXPECT_EQ(json, "");
    // The same texts one step inside the allowed range still travel.
    for (const std::string fine : {"a\tb\r\n", "a\xef\xbf\xbd", "\xed\x9f\xbf", "\xee\x80\x80"}) {
        std::string out;
        EXPECT_TRUE(getMessageXMLForData(out, "v", fine));
        EXPECT_EQ(core_test::XmlValue(out, "/messageData/v"), fine);
    }
}

// The envelope around message data: what it carries arrives exactly, or the envelope is not built and
// the message is not sent (the gateway logs it); it never carries altered or cut data.
TEST(MessageDataTest, EnvelopesCarryDataExactlyOrNotAtAll) {
    std::string data;
    ASSERT_TRUE(getMessageXMLForData(data, "installLocation", "/home/al/R&D <x> \"q\""));
    std::string envelope, name, back;
    // BuildEnvelope wraps the data under a message name, and ParseEnvelope returns both unchanged,
    // so the escaped data survives a second layer of XML.
    ASSERT_TRUE(MessageGateway::BuildEnvelope("installKSProduct", data, envelope));
    ASSERT_TRUE(MessageGateway::ParseEnvelope(envelope, name, back));
    EXPECT_EQ(name, "installKSProduct");
    EXPECT_EQ(back, data);

    // Each bad text is refused both as the data and as the message name.
    for (const std::string& bad : {std::string("/home/u/D\xe9p\xf4ts/Apps"), std::string("a\x01"), std::string("a\0b", 3)}) {
        envelope = "untouched";
        EXPECT_FALSE(MessageGateway::BuildEnvelope("installKSProduct", bad, envelope)) << bad;
        EXPECT_FALSE(MessageGateway::BuildEnvelope(bad, "", envelope)) << bad;
    }
}
