/*
 * Checks KSCommonUtils helpers against real folders and real XML. It covers the path tokens
 * LoadDeterminedProperties puts into a KSProperty bag, and how modifyRelativePathsInDriverXML and
 * getEsdAbsolutePath rebase EsdDirectory folders onto the driver file's folder. It also covers how
 * IsAllowListedUrl compares addresses by origin, and the RSA key getPublicKey returns unless a
 * platform setting overrides it. Expected folders come from FileUtils::GetDirectoryPath, so each
 * comparison holds wherever InstallerLayout roots the machine folders. Values lists every text an
 * XPath query matches, and Folder fetches a folder and appends a tail.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <climits>

#include "core/KSCommonUtils.h"
#include "core/tests/CoreTestSupport.h"
#include "platform/PlatformSettings.h"
#include "utility/FileUtils.h"
#include "utility/StringUtils.h"
#include "utility/XMLParser1.h"

using core_test::InstallerLayout;

namespace {

// Returns every match of the query in document order; XML that does not parse gives an empty list,
// so a broken result fails the comparison instead of stopping the test.
std::vector<std::string> Values(const std::string& xml, const std::string& query) {
    TavixUtils::XMLParser1 parser;
    std::vector<std::string> values;
    if (parser.initWithXMLString(xml)) parser.stringValueListForXQuery(query, values);
    return values;
}

// A lookup that fails records a failure naming the folder kind and still returns the tail alone,
// so the comparison that uses it fails as well.
std::string Folder(TavixUtils::FileUtils::PathType kind, const std::string& tail = "") {
    std::string path;
    EXPECT_TRUE(TavixUtils::FileUtils::GetDirectoryPath(kind, path)) << kind;
    return path + tail;
}

} // namespace

TEST(KSCommonUtilsTest, FolderTokens) {
    InstallerLayout layout;
    using F = TavixUtils::FileUtils;
    KSProperty bag;
    bag.setIgnoreCase(true);
    // A value the caller set before loading must survive: the expected table below still lists
    // this caller's folder for ProgramFiles.
    bag.setProperty("ProgramFiles", "/chosen/by/caller");
    ASSERT_TRUE(KSCommonUtils::LoadDeterminedProperties(bag));
    const std::pair<const char*, std::string> expected[] = {
        {"Common", Folder(F::kSharedApplicationData)},
        {"ProgramFiles", "/chosen/by/caller"},
        {"SharedApplicationData", Folder(F::kSharedApplicationData)},
        {"SharedDocuments", Folder(F::kSharedDocuments)},
        {"Utilities", Folder(F::kUtilities)},
        {"FontsFolder", Folder(F::kLibrary, "/Fonts")},
        {"UserHome", Folder(F::kUserHome)},
        {"UserDocuments", Folder(F::kUserDocuments)},
        {"UserDesktop", Folder(F::kUserDesktop)},
        {"Library", Folder(F::kLibrary)},
        {"LibraryPreferences", Folder(F::kLibrary, "/Preferences")},
        {"ScriptingAdditions", Folder(F::kLibrary, "/ScriptingAdditions")},
        {"UserPreferences", Folder(F::kUserLibrary, "/Preferences")},
        {"UserCommon", Folder(F::kUserCommon)},
        {"OrlexCommon", Folder(F::kOrlexCommon)},
        {"OrlexProgramFiles", Folder(F::kProgramFiles)},
        {"_TavixHome", Folder(F::kOrlexCommon)},
        {"installLanguage", "en_US"},
    };
    for (const auto& [token, folder] : expected) EXPECT_EQ(bag.getProperty(token), folder) << token;
    EXPECT_EQ(Folder(F::kOrlexCommon).rfind(layout.path() + "/root", 0), 0u);  // machine folders are rooted
    // Tokens for folders this platform does not have are still defined, holding the error marker,
    // so a lookup finds the marker instead of an empty text.
    for (const char* token : {"StartMenu", "StartMenuSubFolder", "System32Folder", "UserRoamingAppData",
                              "UserLocalAppData", "UserFavorites", "UserPictures", "UserTemplates", "SharedDesktop"})
        EXPECT_EQ(bag.getProperty(token), "<<ERROR>>") << token;
    // The 18 tokens in the table plus the 9 marked with the error marker give the 27 properties;
    // adding a token changes this count.
    EXPECT_EQ(bag.getAllProperties().size(), 27u);
    std::string expanded = "[StartMenu]/x";
    // Expanding a text that names a marked token reports failure rather than inserting the marker.
    EXPECT_FALSE(bag.expand(expanded));

    KSProperty other;
    // Set before any loading, so the later load can be seen to keep it.
    other.setProperty("installLanguage", "fr_FR");
    // An unknown token adds nothing and reports false.
    EXPECT_FALSE(KSCommonUtils::AddPropertyForPathToken(other, "NoSuchToken"));
    EXPECT_TRUE(KSCommonUtils::AddPropertyForPathToken(other, "UserHome"));
    // Loading into a bag that already holds installLanguage keeps that value rather than writing
    // the en_US default.
    KSCommonUtils::LoadDeterminedProperties(other);
    EXPECT_EQ(other.getProperty("installLanguage"), "fr_FR");
}

TEST(KSCommonUtilsTest, DriverFoldersAreRebasedOntoTheDriverFile) {
    testing_support::TempDir dir;
    const std::string existing = dir.path() + "/existing";
    ASSERT_TRUE(TavixUtils::FileUtils::CreateDirectoryAtPathEx(existing));
    // The driver lives two folders deep, so relative folders resolve against dir/a/b and a leading
    // ".." reaches dir/a.
    const std::string driver = dir.write("a/b/Driver.xml", "<DriverInfo/>");
    struct Case {
        const char* name;
        std::string esdDirectory;
        std::string expected;
    };
    // "../pkg" from a/b gives a/pkg; an absolute folder that exists is kept; one that does not
    // exist is appended below a/b; dots are folded, so "./x/../y" gives a/b/y.
    const Case cases[] = {
        {"relative, not existing", "../pkg", dir.path() + "/a/pkg"},
        {"existing absolute folder kept", existing, existing},
        {"absolute, not existing: joined below", "/nowhere/pkg", dir.path() + "/a/b/nowhere/pkg"},
        {"dotted", "./x/../y", dir.path() + "/a/b/y"},
        // Relative folders that exist below the working folder (the test's folder here, "/" for a
        // real run) still name places beside the driver file.
        {"relative, existing in the working folder", "existing", dir.path() + "/a/b/existing"},
        {"working folder itself", "./", dir.path() + "/a/b"},
        {"relative with a slash at the end", "./existing/", dir.path() + "/a/b/existing"},
    };
    char previous[PATH_MAX];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    // The working folder moves to the temporary folder so that "existing" also resolves there; the
    // cases show such names are still rebased onto the driver's folder.
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    // The destructor restores the previous working folder when the test leaves, including on an
    // early return from a failed ASSERT.
    struct Restore {
        const char* folder;
        ~Restore() { EXPECT_EQ(chdir(folder), 0); }
    } restore{previous};
    for (const auto& c : cases) {
        std::string xml = "<DriverInfo><ProductInfo><EsdDirectory>" + c.esdDirectory +
                          "</EsdDirectory><QADRACode>P</QADRACode></ProductInfo></DriverInfo>";
        // With false, only relative or missing folders are rebased; an existing absolute folder is
        // left as written.
        KSCommonUtils::modifyRelativePathsInDriverXML(driver, xml, false);
        EXPECT_EQ(Values(xml, "/DriverInfo/ProductInfo/EsdDirectory"), std::vector<std::string>{c.expected}) << c.name;
        // A rebased element is moved to the end of ProductInfo.
        if (c.expected != c.esdDirectory) {
            EXPECT_EQ(Values(xml, "/DriverInfo/ProductInfo/*[last()]"), std::vector<std::string>{c.expected}) << c.name;
        }
    }
    // The dependencies cover an empty folder, two folders in one Dependency, and a relative name
    // that exists in the working folder.
    std::string xml =
        "<DriverInfo><ProductInfo><EsdDirectory>" + existing + "</EsdDirectory><Dependencies>"
        "<Dependency><EsdDirectory/><QADRACode>A</QADRACode></Dependency>"
        "<Dependency><EsdDirectory>dep</EsdDirectory><EsdDirectory>" + existing + "</EsdDirectory></Dependency>"
        "<Dependency><EsdDirectory>existing</EsdDirectory></Dependency>"
        "</Dependencies></ProductInfo></DriverInfo>";
    KSCommonUtils::modifyRelativePathsInDriverXML(driver, xml, false);
    EXPECT_EQ(Values(xml, "/DriverInfo/ProductInfo/EsdDirectory"), std::vector<std::string>{existing});
    // An empty EsdDirectory becomes the driver's own folder.
    EXPECT_EQ(Values(xml, "//Dependency[1]/EsdDirectory"), std::vector<std::string>{dir.path() + "/a/b"});
    // The kept absolute folder now comes first and the rebased one last, since a rebased element
    // moves to the end of its parent.
    EXPECT_EQ(Values(xml, "//Dependency[2]/EsdDirectory"), (std::vector<std::string>{existing, dir.path() + "/a/b/dep"}));
    EXPECT_EQ(Values(xml, "//Dependency[3]/EsdDirectory"), std::vector<std::string>{dir.path() + "/a/b/existing"});

    std::string rebaseAll = "<DriverInfo><ProductInfo><EsdDirectory>" + existing + "</EsdDirectory></ProductInfo></DriverInfo>";
    // With true, even an existing absolute folder is appended below the driver's folder, giving
    // dir/a/b followed by the full path.
    KSCommonUtils::modifyRelativePathsInDriverXML(driver, rebaseAll, true);
    EXPECT_EQ(Values(rebaseAll, "/DriverInfo/ProductInfo/EsdDirectory"),
              std::vector<std::string>{dir.path() + "/a/b" + existing});

    std::string notXml = "<DriverInfo><ProductInfo>";
    // Text that does not parse is returned untouched.
    KSCommonUtils::modifyRelativePathsInDriverXML(driver, notXml, false);
    EXPECT_EQ(notXml, "<DriverInfo><ProductInfo>");

    // A driver path that does not resolve is used as written.
    std::string folder = "pkg";
    // The folder is joined to the driver path's folder part directly, giving /no/such plus pkg.
    KSCommonUtils::getEsdAbsolutePath("/no/such/Driver.xml", folder);
    EXPECT_EQ(folder, "/no/such/pkg");
}

// Allow-lists compare scheme, host and port; a look-alike address is refused, never matched as a
// string prefix (unlike a plain prefix test, a host that merely begins with an allowed host fails).
TEST(KSCommonUtilsTest, AllowListComparesOrigins) {
    // The list holds three kinds of entry: a host alone with the default port, a host with an
    // explicit port, and a host with a path prefix.
    const std::vector<std::string> list = {"https://store.example", "https://fast.example:8443",
                                           "https://docs.example/packages"};
    struct Case {
        const char* url;
        bool allowed;
    };
    // The passing cases show that scheme and host compare without case and that port 443 matches
    // an entry with no port. A path entry matches that path or anything below it. The failing
    // cases refuse any user-info part, an escaped dot, a path that only begins with the entry's
    // path, a missing scheme, an empty host and an empty port.
    const Case cases[] = {
        {"https://store.example", true},
        {"https://store.example/", true},
        {"https://store.example/pkg/a.zip?x=1#f", true},
        {"HTTPS://STORE.EXAMPLE/pkg", true},
        {"https://store.example:443/pkg", true},
        {"https://fast.example:8443/p", true},
        {"https://docs.example/packages/a.zip", true},
        {"https://docs.example/packages", true},
        // Look-alikes and tricks.
        {"https://store.example.evil.net/pkg", false},
        {"https://store.examplex/pkg", false},
        {"https://evilstore.example/pkg", false},
        {"http://store.example/pkg", false},
        {"ftp://store.example/pkg", false},
        {"https://store.example:444/pkg", false},
        {"https://fast.example/p", false},
        {"https://fast.example:84430/p", false},
        {"https://store.example@evil.net/pkg", false},
        {"https://user:pw@store.example/pkg", false},
        {"https://evil.net\\@store.example/pkg", false},
        {"https://evil.net#@store.example", false},
        {"https://store.example%2eevil.net/", false},
        {"https://docs.example/packagesX/a.zip", false},
        {"https://docs.example/other", false},
        {"//store.example/pkg", false},
        {"store.example/pkg", false},
        {"", false},
        {"https://", false},
        {"https://store.example:/pkg", false},
    };
    for (const auto& c : cases) EXPECT_EQ(KSCommonUtils::IsAllowListedUrl(c.url, list), c.allowed) << c.url;
    // An empty entry allows nothing; an empty list allows nothing.
    EXPECT_FALSE(KSCommonUtils::IsAllowListedUrl("https://anything.example/", {""}));
    EXPECT_FALSE(KSCommonUtils::IsAllowListedUrl("https://store.example/", {}));
    // A blank entry is skipped, not fatal: a later entry in the same list still matches.
    EXPECT_TRUE(KSCommonUtils::IsAllowListedUrl("https://store.example/", {"", "https://store.example"}));
}

TEST(KSCommonUtilsTest, PublicKeyIsAnRsa3072SubjectPublicKeyInfo) {
    std::string key;
    KSCommonUtils::getPublicKey(key);
    // The built-in key is one base64 line of fixed length with no line breaks or spaces, so it can
    // be decoded as is.
    EXPECT_EQ(key.size(), 564u);
    EXPECT_EQ(key.find_first_of("\r\n "), std::string::npos);
    std::string der;
    ASSERT_TRUE(StringUtils::DecodeBase64Data(key.data(), static_cast<int>(key.size()), der));
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    // d2i_PUBKEY parses a DER SubjectPublicKeyInfo and returns null on failure; the key must then
    // be RSA with a 3072-bit modulus.
    EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(pkey, nullptr);
    EXPECT_EQ(EVP_PKEY_base_id(pkey), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_bits(pkey), 3072);
    // d2i_PUBKEY allocated the key, so it is freed here; an ASSERT failure above returns before
    // any key exists.
    EVP_PKEY_free(pkey);

    // With metadata_public_key set, getPublicKey returns the setting's text as is, without
    // decoding or checking it.
    tavix::platform::ScopedSetting other("metadata_public_key", "QUJD");
    KSCommonUtils::getPublicKey(key);
    EXPECT_EQ(key, "QUJD");
}
