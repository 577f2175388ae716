// The applications list of the package service: the rules by which the helper instance reads it.
#include <gtest/gtest.h>

#include "core/tests/CoreTestSupport.h"
#include "workflow/OLVApplicationInfo.h"

using core_test::XmlValue;

namespace {

// An empty size leaves the assetSize element out entirely, which is how the refusal cases below
// build a package without one.
std::string Package(const std::string& version, const std::string& url, const std::string& size) {
    return "<package><version>" + version + "</version><manifestUrl>" + url + "</manifestUrl>" +
           (size.empty() ? std::string() : "<assetSize>" + size + "</assetSize>") + "</package>";
}

// Nests the packages as application, packageSets, packageSet, packages; an empty version still
// yields an empty version element, as kZodiro has.
std::string Application(const std::string& name, const std::string& version, const std::string& packages) {
    return "<application><name>" + name + "</name><version>" + version +
           "</version><packageSets><packageSet><packages>" + packages +
           "</packages></packageSet></packageSets></application>";
}

// The secure base that the valid-list test expects to be put directly in front of ZODIRO's
// relative manifest URL.
const std::string kCdn = "<cdn><secure>https://cdn.example.test</secure></cdn>";
// The 3.1.0 package supplies the version and manifest the valid-list test expects; the other
// package still counts toward the total, its hex size "0x10" as 16.
const std::string kZodiro = Application("ZODIRO", "", Package("3.1.0", "/pim/manifest.xml", "100") +
                                                          Package("3.0.0", "/old.xml", "0x10"));
// Its application version 7.2.0 is the value productVersion is expected to take.
const std::string kLumivex = Application("Lumivex", "7.2.0", Package("7.2.0", "/app.xml", "1000"));

std::string List(const std::string& inside) { return "<applications>" + inside + "</applications>"; }

} // namespace

TEST(OLVApplicationInfo, ReadsAValidList) {
    OLVApplicationInfo info;
    ASSERT_TRUE(info.parseApplicationInfoXML(List(kCdn + kZodiro + kLumivex)));
    EXPECT_EQ(info.version, "3.1.0");
    // Joined as it stands: no "/" added or removed.
    EXPECT_EQ(info.manifestURL, "https://cdn.example.test/pim/manifest.xml");
    EXPECT_EQ(info.productVersion, "7.2.0");
    // Every package of both applications is summed: 100 and 16 from ZODIRO plus 1000 from Lumivex
    // gives 1116.
    EXPECT_EQ(info.totalAssetSize, 100 + 16 + 1000);
    // The Lumivex entry carries the list's cdn element as its last child.
    EXPECT_EQ(XmlValue(info.applicationXML, "/application/name"), "Lumivex");
    // last() picks the final child of the application element, which must be the copied cdn
    // holding the secure base.
    EXPECT_EQ(XmlValue(info.applicationXML, "/application/*[last()]/secure"), "https://cdn.example.test");

    // Without a cdn element a relative manifest URL stays relative and the entry has no cdn.
    ASSERT_TRUE(info.parseApplicationInfoXML(List(kLumivex + kZodiro)));
    // The same info object is parsed a second time, so this relative value comes from the second
    // list, with the applications in the other order and no cdn.
    EXPECT_EQ(info.manifestURL, "/pim/manifest.xml");
    EXPECT_EQ(XmlValue(info.applicationXML, "/application/cdn"), "<missing>");
}

// Each case breaks one rule: three applications and one application both fail, as do a second
// ZODIRO, a package without assetSize in either application, an unnamed application and a ZODIRO
// package without a manifest.
TEST(OLVApplicationInfo, RefusesListsOutsideTheRules) {
    const struct {
        const char* name;
        std::string xml;
    } cases[] = {
        {"not XML", "<applications>"},
        {"three applications", List(kCdn + kZodiro + kLumivex + Application("Other", "1", Package("1", "/x", "1")))},
        {"one application", List(kCdn + kZodiro)},
        {"two ZODIRO", List(kCdn + kZodiro + kZodiro)},
        {"package without assetSize in Lumivex",
         List(kCdn + kZodiro + Application("Lumivex", "7.2.0", Package("7.2.0", "/app.xml", "")))},
        {"package without assetSize in ZODIRO",
         List(kCdn + Application("ZODIRO", "", Package("3.1.0", "/m.xml", ""))) + kLumivex},
        {"application without name",
         List(kCdn + kZodiro + "<application><packageSets/></application>")},
        {"ZODIRO without manifest", List(kCdn + Application("ZODIRO", "", "<package><version>1</version><assetSize>1</assetSize></package>") + kLumivex)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh object for each case, so no case can pass on values left from an earlier parse.
        OLVApplicationInfo info;
        EXPECT_FALSE(info.parseApplicationInfoXML(c.xml));
    }
}
