/*
 * Checks the XML text that PIMHelperInterface builds from progress records: which elements appear
 * for which progress type, how numbers are formatted, whether a message is embedded as markup or
 * escaped as text, and how the analytics document orders and deduplicates attributes taken from a
 * message's elements.
 */
#include <gtest/gtest.h>

#include "setup/PIMHelperInterface.h"

namespace {

// Gives every scalar field its own value (a negative size, times 11 to 13) so each can be found in
// the output by its number; counts and pointers stay zeroed.
KSPIMProgressRecord BaseRecord(int type) {
    KSPIMProgressRecord r{};
    r.sessionId = "S1";
    r.progressType = type;
    r.errorCode = 9;
    r.overallProgressPercentage = 42.5f;
    r.sizeDownloaded = -3;
    r.totalDownloadTime = 11;
    r.totalExtractTime = 12;
    r.totalInstallTime = 13;
    r.genericProgressMessage = "<info><x>1</x></info>";
    return r;
}

// Floats are expected with six decimals (11 becomes 11.000000, 42.5 becomes 42.500000) and the
// negative size unchanged; the totals appear for type 2 but not for type 16.
TEST(ProgressDocument, FinalRecordCarriesTotalsOthersDoNot) {
    KSPIMProgressRecord final = BaseRecord(2);
    std::string text = PIMHelperInterface::buildProgressDocument(final);
    EXPECT_NE(text.find("<totalDownloadTime>11.000000</totalDownloadTime>"), std::string::npos) << text;
    EXPECT_NE(text.find("<overallProgressPercentage>42.500000</overallProgressPercentage>"), std::string::npos);
    EXPECT_NE(text.find("<sizeDownloaded>-3</sizeDownloaded>"), std::string::npos);
    EXPECT_NE(text.find("<isBaselineInstalled>false</isBaselineInstalled>"), std::string::npos);

    KSPIMProgressRecord error = BaseRecord(16);
    text = PIMHelperInterface::buildProgressDocument(error);
    EXPECT_EQ(text.find("totalDownloadTime"), std::string::npos) << text;
    // No baseline pointer: no baseline element; packages and modules are always there.
    EXPECT_EQ(text.find("<baseline>"), std::string::npos);
    EXPECT_NE(text.find("<packages"), std::string::npos);
    EXPECT_NE(text.find("<modules"), std::string::npos);
}

// The package's name and version are expected to join with an underscore into packageID, so Pkg
// and 2.0 give Pkg_2.0.
TEST(ProgressDocument, MessagesAsXmlOrTextAndNestedRecords) {
    KSPIMPackageRecord package{"Pkg", "2.0", 77, 10.0f, 20.0f, 30.0f, 4, "plain <text> & more"};
    KSPIMBaselineRecord baseline{0, 1, 50.0f, 1.0f, 2.0f, 3.0f, nullptr};
    KSPIMModuleRecord module{"mod", 0, 1, 5.0f, 6.0f, 7.0f, 8.0f, "<m/>"};
    KSPIMProgressRecord r = BaseRecord(1);
    r.packageCount = 1;
    r.packages = &package;
    r.baseline = &baseline;
    r.isBaselineInstalled = true;
    r.moduleCount = 1;
    r.modules = &module;
    std::string text = PIMHelperInterface::buildProgressDocument(r);
    EXPECT_NE(text.find("<packageID>Pkg_2.0</packageID>"), std::string::npos) << text;
    // The package message is not XML, so its markup characters must come out escaped.
    EXPECT_NE(text.find("plain &lt;text&gt; &amp; more"), std::string::npos);
    // The base record's message is XML and must be embedded as markup, not escaped.
    EXPECT_NE(text.find("<info>"), std::string::npos);
    // The baseline's value 1.0 is expected as baselineDlPercent.
    EXPECT_NE(text.find("<baselineDlPercent>1.000000</baselineDlPercent>"), std::string::npos);
    EXPECT_NE(text.find("<m/>"), std::string::npos);
    EXPECT_NE(text.find("<isBaselineInstalled>true</isBaselineInstalled>"), std::string::npos);
}

// Attributes come from the elements inside the message: sorted by name, so alpha precedes zeta
// despite the message order, and a repeated name keeps only its first value. Type 32 is expected
// to mark a debug event.
TEST(AnalyticsDocument, AttributesSortedFirstValueWins) {
    KSPIMProgressRecord r{};
    r.sessionId = "S2";
    r.progressType = 32;
    r.genericProgressMessage = "<a><zeta>z</zeta><alpha>first</alpha><alpha>second</alpha></a>";
    std::string text = PIMHelperInterface::buildAnalyticsDocument(r);
    auto alpha = text.find("<alpha>first</alpha>");
    auto zeta = text.find("<zeta>z</zeta>");
    ASSERT_NE(alpha, std::string::npos) << text;
    ASSERT_NE(zeta, std::string::npos);
    EXPECT_LT(alpha, zeta);
    EXPECT_EQ(text.find("second"), std::string::npos);
    EXPECT_NE(text.find("<isDebugEvent>true</isDebugEvent>"), std::string::npos);

    // A message that is not XML must yield an empty attribute element, in either of its two
    // serialized forms.
    r.genericProgressMessage = "not xml";
    text = PIMHelperInterface::buildAnalyticsDocument(r);
    EXPECT_TRUE(text.find("<eventAttributes/>") != std::string::npos ||
                text.find("<eventAttributes></eventAttributes>") != std::string::npos)
        << text;
}

} // namespace
