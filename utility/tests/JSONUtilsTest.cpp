/*
 * Tests for the JSON helpers: parsing that reports an error, reading values along dot-separated
 * paths whose pieces match member names regardless of letter case, turning scalar values into
 * text, and copying an object's scalar members into a string map. Documents are built with Parse,
 * which itself goes through JSONUtils::parse, so a parser failure shows up in every test that uses
 * it. The table-driven tests run each case through the same calls and label failures with the
 * case's path or text.
 */
#include <gtest/gtest.h>
#include <json/json.h>

#include <map>
#include <string>

#include "utility/JSONUtils.h"

namespace {

// Records a failed expectation with the parser's message instead of stopping, and still returns
// whatever value parse left, so a broken fixture also shows as failures in the caller's checks.
Json::Value Parse(const std::string& text) {
    Json::Value value;
    std::string errors;
    EXPECT_TRUE(JSONUtils::parse(text, value, &errors)) << errors;
    return value;
}

TEST(JSONUtils, ParseGivesAClearResultForBadInput) {
    // Nesting beyond the reader's limit makes the library throw; parse answers false instead.
    const std::string bad[] = {std::string(5000, '['), std::string(2000, '[') + std::string(2000, ']'),
                               "{\"a\": }", "", "{\"a\": 1", "\xff\xfe"};
    // Each input must fail, give a message and reset the output, which starts as a string so that
    // a leftover value would be seen.
    for (const auto& text : bad) {
        Json::Value value = "stale";
        std::string errors;
        EXPECT_FALSE(JSONUtils::parse(text, value, &errors)) << text.substr(0, 20);
        EXPECT_FALSE(errors.empty());
        EXPECT_TRUE(value.isNull());
    }
    // Balanced nesting 500 deep still parses, so the depth limit lies between 500 and 2000.
    Json::Value ok;
    EXPECT_TRUE(JSONUtils::parse(std::string(500, '[') + std::string(500, ']'), ok));
}

TEST(JSONUtils, PathsIgnoreLetterCase) {
    const Json::Value docs[] = {
        Parse(R"({"SupportedLanguages": {"Language": "fr_FR"}})"),
        Parse(R"({"supportedlanguages": {"language": "fr_FR"}})"),
        Parse(R"({"SUPPORTEDLANGUAGES": {"LANGUAGE": "fr_FR"}})"),
        Parse(R"({"sUpPoRtEdLaNgUaGeS": {"lAnGuAgE": "fr_FR"}, "other": 1})"),
    };
    // Every spelling of the path finds the value, and the second form shows that empty pieces from
    // doubled or trailing dots are skipped.
    for (const auto& doc : docs) {
        std::string text;
        EXPECT_TRUE(JSONUtils::jsonGetValue(doc, text, "SupportedLanguages.Language"));
        EXPECT_EQ(text, "fr_FR");
        EXPECT_EQ(JSONUtils::getJsonValueFromPath(doc, "supportedLanguages..LANGUAGE.").asString(), "fr_FR");
    }
    // The exact spelling wins over a case-folded one.
    Json::Value both = Parse(R"({"key": "lower", "Key": "exact", "KEY": "upper"})");
    EXPECT_EQ(JSONUtils::getMember(both, "Key").asString(), "exact");
    // jsoncpp keeps object members ordered by byte value, so a folded match reaches "KEY" before
    // "Key" and "key".
    EXPECT_EQ(JSONUtils::getMember(both, "kEy").asString(), "upper");  // first in member order
    // A non-object gives a null value rather than failing.
    EXPECT_TRUE(JSONUtils::getMember(Json::Value(5), "x").isNull());
}

TEST(JSONUtils, WalkStopsAtNullAndNonObjects) {
    Json::Value doc = Parse(R"({"MemberGUIDS": ["a", "b"], "Name": "n", "A": {"B": {"C": 2}}, "x": {"y": 1}})");
    // An array stops the walk just as a string does, so "memberguids.0" yields the whole array,
    // while an empty path or a lone dot yields the document itself.
    struct Case {
        std::string path;
        Json::Value expected;
    } cases[] = {
        {"Name.More.Pieces", "n"},  // a string stops the walk although pieces remain
        {"memberguids.0", doc["MemberGUIDS"]},
        {"missing", Json::Value()},
        {"missing.deeper", Json::Value()},
        {"a.b.c", 2},
        {"x", doc["x"]},  // a one-character name reaches its value
        {"x.", doc["x"]},
        {"x.y", 1},
        {"", doc},
        {".", doc},
    };
    for (const auto& c : cases) EXPECT_EQ(JSONUtils::getJsonValueFromPath(doc, c.path), c.expected) << c.path;
}

TEST(JSONUtils, ValueTexts) {
    Json::Value doc = Parse(R"({"i": -12, "u": 18446744073709551615, "r": 2.5, "s": "t\u00e9xt", "t": true,
                               "f": false, "n": null, "l": [1], "o": {}})");
    // ok is the expected return value and text the expected output, where "kept" means the call
    // left the starting text alone.
    struct Case {
        std::string path;
        bool ok;
        std::string text;
    } cases[] = {
        {"I", true, "-12"},      {"u", true, "18446744073709551615"}, {"r", true, "2.500"},
        {"s", true, "t\xc3\xa9xt"}, {"t", true, "true"},               {"F", true, "false"},
        {"n", true, ""},         {"absent", true, ""},                {"l", false, "kept"},
        {"o", false, "kept"},
    };
    // Integers print exactly even at the unsigned 64-bit maximum, reals with three decimals, and
    // null or absent members succeed with empty text; arrays and objects fail without writing.
    for (const auto& c : cases) {
        std::string text = "kept";
        EXPECT_EQ(JSONUtils::jsonGetValue(doc, text, c.path), c.ok) << c.path;
        EXPECT_EQ(text, c.text) << c.path;
    }
}

TEST(JSONUtils, MapTakesScalarMembersOnly) {
    Json::Value doc = Parse(R"({"Profile": {"n": 3, "s": "v", "l": [1], "o": {"x": 1}}, "list": []})");
    std::map<std::string, std::string> map{{"s", "old"}, {"keep", "k"}};
    // Scalar members are merged into the existing map: "s" is overwritten, "keep" stays, the
    // number becomes text, and the array and object members are skipped.
    EXPECT_TRUE(JSONUtils::jsonGetMap(doc, map, "profile"));
    EXPECT_EQ(map, (std::map<std::string, std::string>{{"keep", "k"}, {"n", "3"}, {"s", "v"}}));

    // A target that is an array, a scalar, or an object with no scalar members makes the call fail
    // and leaves the map unchanged.
    std::map<std::string, std::string> untouched{{"a", "b"}};
    EXPECT_FALSE(JSONUtils::jsonGetMap(doc, untouched, "list"));
    EXPECT_FALSE(JSONUtils::jsonGetMap(doc, untouched, "profile.o.x"));
    EXPECT_FALSE(JSONUtils::jsonGetMap(Parse(R"({"o": {"l": []}})"), untouched, "o"));  // nothing scalar
    EXPECT_EQ(untouched, (std::map<std::string, std::string>{{"a", "b"}}));

    std::map<std::string, std::string> top;
    // An empty path reads the top level, where only "n" and "s" qualify.
    EXPECT_TRUE(JSONUtils::jsonGetMap(Parse(R"({"n": 1, "s": "x", "l": [], "o": {}})"), top, ""));
    EXPECT_EQ(top.size(), 2u);
}

} // namespace
