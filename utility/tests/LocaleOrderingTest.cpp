#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utility/LocaleOrdering.h"

namespace {

std::string parsed(const char* tag) {
    LocaleId id;
    if (!id.fromString(tag)) return "false";
    auto orDash = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
    return orDash(id.language()) + "/" + orDash(id.script()) + "/" + orDash(id.region());
}

TEST(LocaleId, ParsesTagsByPatternAndCase) {
    struct Case {
        const char* tag;
        const char* fields;  // language/script/region, "-" for empty; "false" when refused
    } cases[] = {
        {"en_us", "en/-/US"},        {"zh-Hant-TW", "zh/Hant/TW"}, {"zh-CN", "zh/Hans/CN"},
        {"zh-Hant-CN", "zh/Hans/CN"},  // the region decides the script
        {"sr-RS", "sr/Cyrl/RS"},     {"es-419", "es/-/419"},       {"EN", "en/-/-"},
        {"en--US", "en/-/-"},        // an empty token ends the tag
        {"-en", "-/-/-"},            {"iu", "iu/Cans/-"},          {"mn-CN", "mn/Mong/CN"},
        {"mn-MN", "mn/-/MN"},        {"pa-PK", "pa/Arab/PK"},      {"ha-NE", "ha/Latn/NE"},
        {"sr-latn-rs", "sr/Latn/RS"}, {"en-US-POSIX", "false"},    {"e", "false"},
        {"english", "false"},        {"zh-Hant-Hans", "false"},
    };
    for (const auto& c : cases) EXPECT_EQ(parsed(c.tag), c.fields) << c.tag;

    LocaleId refused;
    EXPECT_FALSE(refused.fromString(nullptr));
    EXPECT_TRUE(refused.getName().empty());
}

TEST(LocaleId, NamesAndParents) {
    struct Case {
        const char* tag;
        const char* name;
        const char* parent;
    } cases[] = {
        {"zh-CN", "zh-CN", "zh-Hans"}, {"zh-Hant", "zh-Hant", "zh-Hant"}, {"sr-Latn-RS", "sr-Latn-RS", "sr-Latn"},
        {"sr-RS", "sr-Cyrl-RS", "sr-Cyrl"}, {"en-US", "en-US", "en"},     {"fr-CA", "fr-CA", "fr"},
        {"az-AZ", "az-AZ", "az"},  // a needed script that was not given is left out
    };
    for (const auto& c : cases) {
        LocaleId id(c.tag);
        EXPECT_EQ(id.getName(), c.name) << c.tag;
        EXPECT_EQ(id.getParentName(), c.parent) << c.tag;
    }
    EXPECT_TRUE(LocaleId("en_US").isEqual(LocaleId("EN-us")));
    EXPECT_TRUE(LocaleId("fr-CA").hasSameParent(LocaleId("fr_FR")));
    EXPECT_FALSE(LocaleId("zh-TW").hasSameParent(LocaleId("zh-CN")));
    // Unparsable tags compare as the empty identifier.
    EXPECT_TRUE(LocaleId("x").isEqual(LocaleId("toolong-tag")));
}

TEST(CLocaleList, SplitsOnAnythingButTagCharacters) {
    CLocaleList list("en-US;fr_CA;;de");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], "en-US");
    EXPECT_EQ(list[1], "fr_CA");
    EXPECT_EQ(list[2], "de");
    EXPECT_EQ(list.FromString(" ja , ko "), 2);
    EXPECT_EQ(list.FromString(nullptr), 0);
    EXPECT_EQ(list.size(), 0u);
}

TEST(BaseLangMap, DefaultCultures) {
    EXPECT_EQ(createBaseLangMap().size(), 129u);
    EXPECT_EQ(getBaseLanguage("en"), "en-US");
    EXPECT_EQ(getBaseLanguage("pt"), "pt-BR");
    EXPECT_EQ(getBaseLanguage("sr-Latn"), "sr-Latn-CS");
    EXPECT_EQ(getBaseLanguage("zh-Hans"), "zh-CN");
    EXPECT_EQ(getBaseLanguage("zh-Hant"), "zh-TW");
    EXPECT_EQ(getBaseLanguage("zu"), "zu-ZA");
    EXPECT_EQ(getBaseLanguage("xx"), "");
}

// Runs PromoteLanguageList on a copy of `values` and returns the new order.
std::vector<std::string> promote(std::vector<const char*> values, const char* preference, int& count) {
    values.push_back(nullptr);
    count = PromoteLanguageList(values.data(), CLocaleList(preference));
    values.pop_back();
    return {values.begin(), values.end()};
}

TEST(PromoteLanguageList, OrdersByPreference) {
    struct Case {
        std::vector<const char*> values;
        const char* preference;
        std::vector<std::string> expected;
        int count;
    } cases[] = {
        {{"en_US", "fr_FR", "fr_CA", "de_DE", "ja_JP"}, "fr-CA;de",
         {"fr_CA", "fr_FR", "de_DE", "en_US", "ja_JP"}, 3},
        {{"zh_TW", "zh_CN", "en_US"}, "zh-Hans-CN", {"zh_CN", "zh_TW", "en_US"}, 1},
        // A bare preference completed with the user's region: exact, then base culture, then the rest.
        {{"en_AU", "en_US", "fr_FR", "en_GB"}, "en-GB", {"en_GB", "en_US", "en_AU", "fr_FR"}, 3},
        // Entries moved for an earlier preference stay put; later preferences fill in below them.
        {{"de_DE", "fr_FR", "en_US"}, "fr;fr-FR;de-AT", {"fr_FR", "de_DE", "en_US"}, 2},
        {{"en_US", "ja_JP"}, "", {"en_US", "ja_JP"}, 0},
    };
    for (const auto& c : cases) {
        int count = -1;
        EXPECT_EQ(promote(c.values, c.preference, count), c.expected) << c.preference;
        EXPECT_EQ(count, c.count) << c.preference;
    }
}

TEST(PromoteLanguage, PositionAndMatchRules) {
    const char* values[] = {"en_US", "fr_FR", "fr_CA", nullptr};
    EXPECT_FALSE(PromoteLanguage(values, 3, "en-US", true));  // position at the count
    EXPECT_FALSE(PromoteLanguage(values, 0, "fr", true));     // no entry is named just "fr"
    EXPECT_TRUE(PromoteLanguage(values, 0, "fr-CA", false));  // first entry with parent "fr"
    EXPECT_STREQ(values[0], "fr_FR");
    EXPECT_STREQ(values[1], "en_US");
    EXPECT_STREQ(values[2], "fr_CA");
    EXPECT_FALSE(PromoteLanguage(nullptr, 0, "en", true));
}

TEST(OsLangPref, BareLanguagesTakeTheLocaleRegion) {
    EXPECT_EQ(getOsLangPrefFromDefaults("en_GB", {"en", "fr-CA", "de"}), "en-GB;fr-CA;de-GB");
    EXPECT_EQ(getOsLangPrefFromDefaults("en_US@rg=gbzzzz", {"en", "fil"}), "en;fil");
    EXPECT_EQ(getOsLangPrefFromDefaults("", {"en", "zh-Hant"}), "en;zh-Hant");
    EXPECT_EQ(getOsLangPrefFromDefaults("es_419", {"es"}), "es");
    EXPECT_EQ(getOsLangPrefFromDefaults("en_GB", {}), "");
}

} // namespace
