#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "utility/tests/LogTestRoot.h"
#include "utility/LocalizationUtils.h"

namespace {

using TavixUtils::Convert1766ToOrlexLanguage;
using TavixUtils::LocalizationUtils;

TEST(ConversionTable, KeysAndCodes) {
    const auto& table = TavixUtils::GetOrlexLanguageConversionTable();
    EXPECT_EQ(table.size(), 111u);
    std::set<std::string> codes;
    for (const auto& [key, code] : table) codes.insert(code);
    EXPECT_EQ(codes.size(), 28u);
    EXPECT_EQ(table.at("zh-Hans"), "zh_CN");
    EXPECT_EQ(table.count("fr"), 1u);
    EXPECT_EQ(table.count("es-la"), 1u);
    EXPECT_EQ(table.count("Fr-ca"), 0u);  // keys match exactly
}

TEST(Convert1766ToOrlexLanguage, ShortensThenLowersThenCutsAtTheSeparator) {
    struct Case {
        const char* tag;
        const char* code;  // nullptr: no code
    } cases[] = {
        {"en-US", "en_US"},      {"en", "en_US"},        {"fr-ca", "fr_CA"},      {"zh-Hans-CN", "zh_CN"},
        {"zh-Hant-HK", "zh_TW"}, {"zh-hk", "zh_TW"},     {"zh_hk", "zh_TW"},      {"en-AU", "en_US"},
        {"pt-PT", "pt_BR"},      {"es-419", "es_ES"},    {"EN_GB", "en_GB"},      {"de-AT", "de_DE"},
        {"sk", nullptr},         {"x-test", nullptr},    {"ar-SA", nullptr},      {"", nullptr},
    };
    for (const auto& c : cases) {
        std::string code = "untouched";
        bool found = Convert1766ToOrlexLanguage(c.tag, code);
        EXPECT_EQ(found, c.code != nullptr) << c.tag;
        EXPECT_EQ(code, c.code ? c.code : "untouched") << c.tag;
    }
}

TEST(GetOSLocale, FirstConvertingPreferenceWins) {
    struct Case {
        std::vector<std::string> preferred;
        const char* current;
        const char* locale;
    } cases[] = {
        {{"sk", "de-AT"}, "sk_SK", "de_DE"},
        {{"he", "en-US"}, "he_IL", "en_IL"},
        {{"AR"}, "ar_MA", "fr_MA"},
        {{"ar"}, "ar_sa", "en_AE"},
        {{"ar-SA", "fr"}, "ar_MA", "fr_FR"},  // only the bare "ar" is special
        {{"sk", "x-test"}, "sk_SK", "en_US"},
        {{}, "", "en_US"},
    };
    for (const auto& c : cases) EXPECT_EQ(LocalizationUtils::OSLocaleFrom(c.preferred, c.current), c.locale) << c.current;

    std::string locale;
    EXPECT_TRUE(LocalizationUtils::GetOSLocale(locale));
    EXPECT_FALSE(locale.empty());
}

TEST(OSLanguageSettings, SettingsThenLocaleFileThenDefault) {
    struct Case {
        const char* osLocale;
        const char* preferred;
        const char* localeFile;
        const char* current;
        std::vector<std::string> languages;
    } cases[] = {
        {"fr_CA", "fr-CA, en_GB", "LANG=de_DE.UTF-8\n", "fr_CA", {"fr-CA", "en-GB"}},
        {"", "", "# comment\nLANG=\"de_AT.UTF-8\"\nLANGUAGE=de_AT:en\n", "de_AT", {"de-AT", "en"}},
        {"", "", "LANG=pt_BR.UTF-8@x\n", "pt_BR", {"pt-BR"}},
        {"", "", "LANG=C.UTF-8\n", "en_US", {"en-US"}},
        {"", "", "", "en_US", {"en-US"}},
    };
    for (const auto& c : cases) {
        std::string current;
        std::vector<std::string> languages;
        LocalizationUtils::OSLanguageSettingsFrom(c.osLocale, c.preferred, c.localeFile, current, languages);
        EXPECT_EQ(current, c.current) << c.localeFile;
        EXPECT_EQ(languages, c.languages) << c.localeFile;
    }
}

} // namespace
