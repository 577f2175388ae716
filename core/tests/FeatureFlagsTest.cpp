/*
 * Tests two feature-flag lookups over one fixed response document. The first fetches a flag's data
 * when the flag is switched on. The second decides whether a flag applies to a product code, using
 * a platform list escaped inside the flag's data. Each call parses the response string passed to
 * it, and both log their findings under the KSPIMHelperUtils component at level 20.
 */
#include <gtest/gtest.h>

#include "core/FeatureFlags.h"
#include "core/tests/CoreTestSupport.h"

namespace {

// The entries cover a duplicate id, lowercase and plain true states, a missing state, escaped
// nested XML in the data, and an id holding a quote mark.
const char* const kResponse = R"(<feature-response>
  <feature-entry id="fast-download" state="ENABLED"><data>segments=8</data></feature-entry>
  <feature-entry id="fast-download" state="DISABLED"><data>second</data></feature-entry>
  <feature-entry id="lower" state="enabled"><data>x</data></feature-entry>
  <feature-entry id="plain-true" state="true"/>
  <feature-entry id="no-state"><data>y</data></feature-entry>
  <feature-entry id="for-all" state="true"><data>&lt;f&gt;&lt;platforms&gt;&lt;win&gt;NONE&lt;/win&gt;&lt;mac&gt;ALL&lt;/mac&gt;&lt;/platforms&gt;&lt;/f&gt;</data></feature-entry>
  <feature-entry id="all-lower" state="true"><data>&lt;platforms&gt;&lt;mac&gt;all&lt;/mac&gt;&lt;/platforms&gt;</data></feature-entry>
  <feature-entry id="listed" state="ENABLED"><data>&lt;platforms&gt;&lt;mac&gt;AAA, BBB,,CCC&lt;/mac&gt;&lt;/platforms&gt;</data></feature-entry>
  <feature-entry id="quote'id" state="true"><data>q</data></feature-entry>
</feature-response>)";

} // namespace

TEST(FeatureFlagsTest, DataOfSwitchedOnFlags) {
    core_test::LogCapture log;
    struct Case {
        const char* id;
        bool on;
        const char* data;
    };
    // Only the first entry with a matching id is read. State ENABLED or true switches a flag on,
    // lowercase enabled does not, and ids match case-sensitively.
    const Case cases[] = {
        {"fast-download", true, "segments=8"},  // the first of two entries
        {"lower", false, ""},
        {"plain-true", true, ""},
        {"no-state", false, ""},
        {"missing", false, ""},
        {"quote'id", true, "q"},
        {"FAST-DOWNLOAD", false, ""},
    };
    for (const auto& c : cases) {
        std::string data;
        EXPECT_EQ(KS::KSUtilGetFeatureDataIfEnabled(kResponse, c.id, data), c.on) << c.id;
        // Data is checked only for flags that are on; an off flag makes no promise about the
        // output string.
        if (c.on) {
            EXPECT_EQ(data, c.data) << c.id;
        }
    }
    EXPECT_TRUE(log.contains("20 KSPIMHelperUtils State of feature flag fast-download is ENABLED"));
    EXPECT_TRUE(log.contains("20 KSPIMHelperUtils Feature flag data for fast-download is segments=8"));
    EXPECT_TRUE(log.contains("State of feature flag no-state is "));
    std::string data;
    // A response that is not XML just gives false.
    EXPECT_FALSE(KS::KSUtilGetFeatureDataIfEnabled("not xml", "fast-download", data));
}

TEST(FeatureFlagsTest, FlagsLimitedToProducts) {
    core_test::LogCapture log;
    struct Case {
        const char* id;
        const char* code;
        bool on;
    };
    // The mac element of the decoded data decides. Uppercase ALL matches any code; otherwise the
    // text is split on commas without trimming. So " BBB" matches but "BBB" does not, and ",,"
    // yields an empty code. A flag that is off, or whose data is not XML, gives false.
    const Case cases[] = {
        {"for-all", "ANY", true},
        {"all-lower", "ANY", false},
        {"all-lower", "all", true},   // "all" is a list of one code
        {"listed", "AAA", true},
        {"listed", "BBB", false},     // the blank stays part of the piece
        {"listed", " BBB", true},
        {"listed", "", true},         // two commas in a row hold an empty code
        {"listed", "CCC", true},
        {"plain-true", "AAA", false}, // no data: not XML
        {"lower", "AAA", false},
        {"missing", "AAA", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KS::KSUtilGetIsFeatureFlagEnabledForQadraCode(kResponse, c.code, c.id), c.on) << c.id << "/" << c.code;
    EXPECT_TRUE(log.contains("20 KSPIMHelperUtils Feature for-all is enabled for ALL"));
    EXPECT_TRUE(log.contains("20 KSPIMHelperUtils Feature listed is enabled for QADRACode: AAA"));
    EXPECT_TRUE(log.contains("20 KSPIMHelperUtils Feature lower is disabled"));
}
