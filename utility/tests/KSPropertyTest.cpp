/*
 * Tests for the KSProperty string bag: optional case-insensitive keys, merging, expansion of
 * bracketed property names, the install language, and use from a separately built library. The
 * ignore-case flag governs both how keys are stored and how they are looked up, and turning it on
 * lowers the keys already present, so results depend on when setIgnoreCase is called relative to
 * setProperty. Expansion is checked through both the in-place form, which returns success, and the
 * const form, which returns the expanded copy.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "utility/KSProperty.h"

// Defined in the outside library; it is given the bag, returns a status text, and writes the "c"
// and "InstallLang" values checked at the end of OutsideLibraryCallsEverySlot.
extern "C" const char* abiclient_use_property_bag(KSProperty* bag);

namespace {

using Map = KSProperty::PropertyMap;

TEST(KSProperty, IgnoreCaseStoresAndFindsLowerCase) {
    KSProperty bag;
    bag.setProperty("Key", "1");
    bag.setProperty("key", "2");
    bag.setProperty("Other", "o");
    std::string value = "untouched";
    EXPECT_FALSE(bag.getProperty("KEY", value));  // exact while the flag is off
    EXPECT_EQ(value, "untouched");

    // Turning the flag on folds existing keys, so "Key" and "key" collapse into one entry holding
    // "2" and "Other" becomes "other".
    bag.setIgnoreCase(true);
    EXPECT_EQ(bag.getAllProperties(), (Map{{"key", "2"}, {"other", "o"}}));
    bag.setProperty("InstallDir", "/opt/x");
    EXPECT_TRUE(bag.getProperty("INSTALLDIR", value));
    EXPECT_EQ(value, "/opt/x");
    EXPECT_EQ(bag.getProperty("installDir"), "/opt/x");
    EXPECT_EQ(bag.getProperty("missing"), "");
    EXPECT_EQ(bag.getAllProperties().count("installdir"), 1u);

    // Switching off renames nothing; lookups are exact again.
    bag.setIgnoreCase(false);
    EXPECT_FALSE(bag.getProperty("InstallDir", value));
    EXPECT_TRUE(bag.getProperty("installdir", value));
}

TEST(KSProperty, MergeOverwritesAndFollowsTheFlag) {
    KSProperty a, b;
    a.setProperty("x", "1");
    a.setProperty("y", "1");
    b.setProperty("Y", "2");
    b.setProperty("z", "2");
    // With the flag on before merging, b's "Y" lands on a's "y" and overwrites it, while "x" is
    // kept and "z" is added.
    a.setIgnoreCase(true);
    a.mergeProperties(b);
    EXPECT_EQ(a.getAllProperties(), (Map{{"x", "1"}, {"y", "2"}, {"z", "2"}}));
    a.mergeProperties(a);  // into itself: unchanged
    EXPECT_EQ(a.getAllProperties(), (Map{{"x", "1"}, {"y", "2"}, {"z", "2"}}));
    (*a.getPropertyMap())["direct"] = "d";
    // An entry written straight through the map pointer, bypassing setProperty, is still found by
    // getProperty.
    EXPECT_EQ(a.getProperty("direct"), "d");
}

TEST(KSProperty, ExpandCases) {
    KSProperty bag;
    bag.setProperty("a", "x");
    bag.setProperty("b", "y");
    bag.setProperty("nested", "[a]-[b]");
    bag.setProperty("self", "[self]");
    bag.setProperty("grow", "[grow][grow]");
    bag.setProperty("bad", "<<ERROR>>");
    // ok is what expand returns, and expanded is the text afterwards, which the const overload
    // must return as well.
    struct Case {
        std::string text;
        bool ok;
        std::string expanded;
    } cases[] = {
        {"[a]/[b]", true, "x/y"},
        {"[a]/[c]", false, "x/[c]"},
        {"[c]/[a]", false, "[c]/x"},
        {"[nested]!", true, "x-y!"},
        {"[self]", true, "[self]"},
        {"[a]/[bad]/[b]", false, "x/[bad]/[b]"},
        {"x]y[a]", true, "x]yx"},
        {"[a", true, "[a"},
        {"[[a]]", false, "[x]"},
        {"no brackets", true, "no brackets"},
        {"", true, ""},
        {"[]", false, "[]"},
    };
    // An unknown name fails but later names are still replaced, as "[c]/[a]" gives "[c]/x"; a
    // value of <<ERROR>> fails and stops replacement there, leaving "[b]" as written; a value
    // naming itself stays unexpanded yet succeeds; stray brackets and "[a" stay literal; in
    // "[[a]]" the inner name is replaced and the call fails.
    for (const auto& c : cases) {
        std::string text = c.text;
        EXPECT_EQ(bag.expand(text), c.ok) << c.text;
        EXPECT_EQ(text, c.expanded) << c.text;
        EXPECT_EQ(bag.expand(std::as_const(c.text)), c.expanded);
    }
    // getExpandedProperty expands a stored value the same way, here through two nested names.
    EXPECT_EQ(bag.getExpandedProperty("nested"), "x-y");

    // Bounded at 32 passes: of 33 names only the first 32 are replaced, and a value that refers to
    // itself twice grows by a bounded amount.
    std::string many;
    // One name is replaced per pass, so after 32 passes the 33rd "[a]" remains and the call still
    // succeeds.
    for (int i = 0; i < 33; ++i) many += "[a]";
    EXPECT_TRUE(bag.expand(many));
    EXPECT_EQ(many, std::string(32, 'x') + "[a]");
    // Each pass turns one "[grow]" into two, so 1 + 32 = 33 copies remain after the last pass.
    std::string grown = "[grow]";
    EXPECT_TRUE(bag.expand(grown));
    std::string expected;
    for (int i = 0; i < 33; ++i) expected += "[grow]";
    EXPECT_EQ(grown, expected);
}

TEST(KSProperty, InstallLanguage) {
    struct Case {
        const char* value;  // null: not set
        std::string expected;
    } cases[] = {{"fr_FR,de_DE", "fr_FR"}, {nullptr, "en_US"}, {"", "en_US"}, {",de_DE", ""}, {"ja_JP", "ja_JP"}};
    // The language is the text before the first comma; unset or empty gives "en_US", while a
    // leading comma gives an empty result.
    for (const auto& c : cases) {
        KSProperty bag;
        if (c.value) bag.setProperty("InstallLang", c.value);
        EXPECT_EQ(bag.getInstallLanguage(), c.expected);
    }
    // With the flag on, a key set as INSTALLLANG is stored lowered and still found under the name
    // getInstallLanguage asks for.
    KSProperty folded;
    folded.setIgnoreCase(true);
    folded.setProperty("INSTALLLANG", "it_IT");
    EXPECT_EQ(folded.getInstallLanguage(), "it_IT");
}

// A separately built library that declares the bag's table itself reaches the right operation
// through each of the eleven slots.
TEST(KSProperty, OutsideLibraryCallsEverySlot) {
    KSProperty bag;
    bag.setProperty("a", "x");
    bag.setProperty("b", "[a]/y");
    // The call must report success, and the writes it made through the bag must then be visible
    // here.
    EXPECT_STREQ(abiclient_use_property_bag(&bag), "ok");
    EXPECT_EQ(bag.getProperty("c"), "[b]!");
    EXPECT_EQ(bag.getProperty("InstallLang"), "de_DE,fr_FR");
}

} // namespace
