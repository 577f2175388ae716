#include <gtest/gtest.h>

#include "core/MessageData.h"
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
    void* list = parser.getChildrenNodeList(parser.getNodeForXQuery(query), &count);
    for (int i = 0; i < count; ++i) {
        std::string tag;
        parser.getNodeTag(parser.getNodeAtIndexFromNodeList(list, i), tag);
        if (!tag.empty()) tags.push_back(tag);
    }
    return tags;
}

} // namespace

TEST(MessageDataTest, ValuesAndMapsReadBackExactly) {
    std::string out = "old";
    getMessageXMLForData(out, "pipename", "a&b <c> \"d\"");
    EXPECT_EQ(core_test::XmlValue(out, "/messageData/pipename"), "a&b <c> \"d\"");
    EXPECT_NE(out.find("a&amp;b &lt;c&gt;"), std::string::npos) << out;

    getMessageXMLForData(out, {{"zeta", "1"}, {"Alpha", "2"}, {"beta", ""}});
    EXPECT_EQ(Children(out, "/messageData"), (std::vector<std::string>{"Alpha", "beta", "zeta"}));
    EXPECT_EQ(core_test::XmlValue(out, "/messageData/beta"), "");
    EXPECT_EQ(core_test::XmlValue(out, "/messageData/Alpha"), "2");
}

TEST(MessageDataTest, ErrorFormHasItsChildrenInOrder) {
    std::string out;
    getMessageXMLForError(out, 1, false, "", "");
    EXPECT_EQ(Children(out, "/messageData/errorData"), (std::vector<std::string>{"errorCode", "isResumable"}));
    EXPECT_EQ(core_test::XmlValue(out, "/messageData/errorData/errorCode"), "1");
    EXPECT_EQ(core_test::XmlValue(out, "/messageData/errorData/isResumable"), "false");

    getMessageXMLForError(out, -42, true, "https://help.example/x?a=1&b=2", "disk full");
    EXPECT_EQ(Children(out, "/messageData/errorData"),
              (std::vector<std::string>{"errorCode", "isResumable", "moreInfoLink", "errorDetail"}));
    EXPECT_EQ(core_test::XmlValue(out, "/messageData/errorData/errorCode"), "-42");
    EXPECT_EQ(core_test::XmlValue(out, "/messageData/errorData/isResumable"), "true");
    EXPECT_EQ(core_test::XmlValue(out, "/messageData/errorData/moreInfoLink"), "https://help.example/x?a=1&b=2");

    getMessageXMLForError(out, 7, false, "", "only detail");
    EXPECT_EQ(Children(out, "/messageData/errorData"),
              (std::vector<std::string>{"errorCode", "isResumable", "errorDetail"}));
}

TEST(MessageDataTest, ProgressFormCarriesTheFragment) {
    std::string out;
    getMessageXMLForProgress(out, 100.0f, "");
    EXPECT_EQ(Children(out, "/messageData"), (std::vector<std::string>{"progressPercentage"}));
    EXPECT_EQ(core_test::XmlValue(out, "/messageData/progressPercentage"), "100.000000");

    getMessageXMLForProgress(out, 45.5f, "<ProgressData><Package name=\"p\">12</Package></ProgressData>");
    EXPECT_EQ(Children(out, "/messageData"), (std::vector<std::string>{"progressPercentage", "ProgressData"}));
    EXPECT_EQ(core_test::XmlValue(out, "/messageData/progressPercentage"), "45.500000");
    EXPECT_EQ(core_test::XmlValue(out, "/messageData/ProgressData/Package/@name"), "p");

    getMessageXMLForProgress(out, 3.25f, "not <xml");
    EXPECT_EQ(Children(out, "/messageData"), (std::vector<std::string>{"progressPercentage"}));
    EXPECT_EQ(core_test::XmlValue(out, "/messageData/progressPercentage"), "3.250000");
}

TEST(MessageDataTest, JsonToXmlKeepsScalarMembersInByteOrder) {
    std::string text = R"({"mid": 1, "first": "x", "list": [1, 2], "none": null, "obj": {"a": 1},
                           "real": 2.5, "flag": true /* a comment */})";
    getMessageXMLForJson(text);
    EXPECT_EQ(Children(text, "/messageData"), (std::vector<std::string>{"first", "flag", "mid", "none", "real"}));
    EXPECT_EQ(core_test::XmlValue(text, "/messageData/first"), "x");
    EXPECT_EQ(core_test::XmlValue(text, "/messageData/mid"), "1");
    EXPECT_EQ(core_test::XmlValue(text, "/messageData/none"), "");
    EXPECT_EQ(core_test::XmlValue(text, "/messageData/real"), "2.500");
    EXPECT_EQ(core_test::XmlValue(text, "/messageData/flag"), "true");

    std::string array = "[1, 2]";
    getMessageXMLForJson(array);
    EXPECT_EQ(Children(array, "/messageData"), std::vector<std::string>{});
}

TEST(MessageDataTest, XmlToJsonGivesOneStringPerChild) {
    std::string text =
        "<messageData><productName>A &amp; B</productName><progress>45</progress>"
        "<errorData><errorCode>3</errorCode><isResumable>true</isResumable></errorData><empty/>"
        "<PROGRESS>50</PROGRESS></messageData>";
    getMessageJsonForXml(text);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    EXPECT_EQ(text.find('\n'), text.size() - 1) << text;
    Json::Value value;
    ASSERT_TRUE(JSONUtils::parse(text, value)) << text;
    EXPECT_EQ(value["productName"].asString(), "A &amp; B");
    EXPECT_EQ(value["errorData"].asString(), "<errorCode>3</errorCode>");
    EXPECT_EQ(value["empty"].asString(), "");
    EXPECT_EQ(value["PROGRESS"].asString(), "50");
    EXPECT_FALSE(value.isMember("progress"));  // replaced by the later child of the same name
}

TEST(MessageDataTest, TextThatDoesNotParseIsLeftUnchanged) {
    for (const std::string original : {"", "not json", "{\"a\": ", "<a><b></a>", "plain text"}) {
        std::string json = original;
        getMessageXMLForJson(json);
        EXPECT_EQ(json, original);
        std::string xml = original;
        getMessageJsonForXml(xml);
        EXPECT_EQ(xml, original);
    }
}
