// Whether the desktop application may be removed: catalogue products of each kind, top-level products of
// the install database with their exemptions, and the fail-open answers when nothing can be read.
#include <gtest/gtest.h>

#include <cstdarg>
#include <filesystem>
#include <fstream>

#include "install_db/InstallDb.h"
#include "install_db/ProductInstallationInfo.h"
#include "install_db/tests/DbFixtures.h"
#include "utility/Logger.h"

using namespace install_db_test;
using LVAppsLib::CanUninstallMirel;
using LVAppsLib::ProductInstallationInfo;

namespace {

// A function-local static, so captureLog, every Scope and the last test share one buffer that
// lives for the whole process; only Scope's constructor and the explicit clear in the last test
// empty it.
std::vector<std::string>& logLines() {
    static std::vector<std::string> lines;
    return lines;
}

// Logger callback that Scope installs. It formats the variadic message into a 2048-byte buffer,
// where vsnprintf cuts longer text, and ignores the second and fourth arguments. It stores "level
// component text2: message", so level 20, component "LVAppsLib" and an empty text2 give a line
// starting "20 LVAppsLib : ", the form the first test checks.
int captureLog(int level, const char*, const char* component, const char*, const char* text2, const char* format, ...) {
    char buffer[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    logLines().push_back(std::to_string(level) + " " + component + " " + text2 + ": " + buffer);
    return 0;
}

// Captures the library's log lines and resets the engine's language query for one test.
struct Scope {
    // Clearing first means lines left by an earlier test cannot satisfy logged(); resetting the
    // query means a lambda set by a previous case is not consulted.
    Scope() {
        logLines().clear();
        TavixUtils::SetLogger(captureLog, nullptr);
        LVAppsLib::SetInstalledInLanguageQuery(nullptr);
    }
    // Removing the sink stops later code writing into the shared buffer. Resetting the query means
    // a lambda that captured a case's locals by reference cannot be called once they are gone.
    ~Scope() {
        TavixUtils::SetLogger(nullptr, nullptr);
        LVAppsLib::SetInstalledInLanguageQuery(nullptr);
    }
    // Substring search over every captured line, so a short fragment such as "Cannot proceed"
    // matches a whole logged sentence; with nothing captured it returns false.
    bool logged(const std::string& piece) const {
        for (const std::string& line : logLines())
            if (line.find(piece) != std::string::npos) return true;
        return false;
    }
    // As a member, env is built before the constructor body runs and destroyed after the
    // destructor body, so its own setup and teardown fall outside the capture window.
    ScopedInstallDb env;
};

// The loop visits only the single exclusions string, so data equals it when it is non-empty and
// stays empty otherwise. Every argument is pasted in verbatim without escaping, so callers must
// pass text that is already valid XML, as the trickyXml id is.
std::string channel(const std::string& name, const std::string& products, const std::string& exclusions = "") {
    std::string data;
    for (const std::string& id : {exclusions}) {
        if (!id.empty()) data = id;
    }
    return "<channel name=\"" + name + "\"><custom-data>" + data + "</custom-data><products>" + products +
           "</products></channel>";
}

// Concatenate several of these and pass them as channel's exclusions argument to exclude several
// product ids at once.
std::string exclusion(const std::string& id) {
    return "<custom-entry key=\"UninstallExclusion\"><value>" + id + "</value></custom-entry>";
}

// customData carries entries such as autoInstall or installCondition, which decide whether a
// product is listed as automatic.
std::string product(const std::string& id, const std::string& platforms, const std::string& customData = "") {
    return "<product id=\"" + id + "\"><custom-data>" + customData + "</custom-data><platforms>" + platforms +
           "</platforms></product>";
}

std::string platform(const std::string& id, const std::string& entries) {
    return "<platform id=\"" + id + "\">" + entries + "</platform>";
}

// productCode and packageType are fixed, so a test steers the resulting key only through the
// braced packageCode and the enclosing platform id.
std::string engineEntry(const std::string& packageCode) {
    return "<languageSet productCode=\"orlexCode_NonFerrow\" packageType=\"ksPackage\" packageCode=\"" + packageCode +
           "\"/>";
}

// The folder is created first because ofstream does not create directories. The temporary stream
// is flushed and closed at the end of the statement, so the file named ondra is complete before
// anything reads it.
void writeCatalogue(const ScopedInstallDb& env, const std::string& channels) {
    std::filesystem::create_directories(env.sharedTavixFolder());
    std::ofstream(env.sharedTavixFolder() + "/ondra") << "<?xml version=\"1.0\"?><channels>" << channels
                                                       << "</channels>";
}

// Each entry becomes "code|version|platform=type" plus a space, in the map's iteration order, so
// the expected strings fix both content and order; an entry with empty version and platform reads
// "LEGACY_PAYLOAD||=1".
std::string keys(const LVAppsLib::ProductMap& map) {
    std::string out;
    for (const auto& [id, type] : map) out += id.productCode + "|" + id.version + "|" + id.platform + "=" + std::to_string(type) + " ";
    return out;
}

} // namespace

// With no install database, no legacy database and no catalogue, every read fails and is logged,
// yet the answer is that removal may proceed.
TEST(RemovalCheck, NothingReadableMeansTheApplicationMayBeRemoved) {
    Scope scope;
    // A null logger sends the decision's lines to the process-wide sink, which Scope captures.
    EXPECT_TRUE(CanUninstallMirel(nullptr));
    EXPECT_TRUE(scope.logged("50 LVAppsLib ProductInstallationInfo: Product_PDB_NOT_FOUND"));
    EXPECT_TRUE(scope.logged("pimDbCreateSession returned error = 22"));
    EXPECT_TRUE(scope.logged("getCachedOndraXml: cached ondraXml doest not exists"));
    EXPECT_TRUE(scope.logged("getProductCodes: failed to initialize xmlparser using the ondra xml"));
    EXPECT_TRUE(scope.logged("20 LVAppsLib : Inside CanUninstallMirel | Uninstallation can proceed."));
    // A check that finds nothing must not leave a newly created install database behind.
    EXPECT_FALSE(std::filesystem::exists(scope.env.pimDbPath()));
}

// The regular listing covers both channels and every product without autoInstall true or
// installCondition. Engine entries come out with type 2, the bare productCode entry with 1 and the
// bundle entry with 0, while {GHI-1.0} and the languageSet with an empty productCode add nothing.
TEST(RemovalCheck, CatalogueProductsMapToTheirKinds) {
    Scope scope;
    writeCatalogue(scope.env,
                   channel("main",
                           product("p1", platform("osx10-64", engineEntry("{ABC-1.0-osx10-64}") + engineEntry("{ABC-1.0-x}") +
                                                                   engineEntry("{DEF-2.0-x}") + engineEntry("{GHI-1.0}") +
                                                                   "<languageSet productCode=\"\"/>")) +
                               product("p2", platform("macarm64", engineEntry("{DEF-2.0-x}") + engineEntry("{JKL-3-a-b-c}"))) +
                               product("p3", platform("osx10", "<x productCode=\"orlexCode_NonFerrow\" packageType=\"app\" "
                                                               "bundleID=\"com.maker.tool\" bundleVersion=\"4.2\"/>"
                                                               "<x productCode=\"LEGACY_PAYLOAD\"/>")) +
                               product("auto", platform("osx10-64", engineEntry("{AUTO-1-osx10-64}")),
                                       "<custom-entry key=\"autoInstall\"><value>true</value></custom-entry>") +
                               product("cond", platform("osx10-64", engineEntry("{COND-1-osx10-64}")),
                                       "<custom-entry key=\"installCondition\"><value>x</value></custom-entry>") +
                               product("notauto", platform("osx10-64", engineEntry("{NA-1-osx10-64}")),
                                       "<custom-entry key=\"autoInstall\"><value>false</value></custom-entry>")) +
                       channel("sti", product("s", platform("osx10-64", engineEntry("{STI-1-osx10-64}")))));
    ProductInstallationInfo info;
    // {ABC-1.0-x} keeps the key of {ABC-1.0-osx10-64}; the second DEF platform does not replace the first.
    EXPECT_EQ(keys(info.getProductCodes(false, LVAppsLib::PRODUCT_TYPE_REGULAR)),
              "ABC|1.0|osx10=2 DEF|2.0|osx10-64=2 JKL|3|macarm64=2 LEGACY_PAYLOAD||=1 NA|1|osx10=2 STI|1|osx10=2 "
              "com.maker.tool|4.2|=0 ");
    // Only products with autoInstall true or an installCondition entry are automatic; notauto,
    // whose autoInstall is false, stays in the regular list as NA.
    EXPECT_EQ(keys(info.getProductCodes(true, LVAppsLib::PRODUCT_TYPE_AUTOMATIC)), "AUTO|1|osx10=2 COND|1|osx10=2 ");
    // Passing true drops the channel named sti, matching the [@name!='sti'] filter that
    // productQuery adds for true.
    EXPECT_EQ(keys(info.getProductCodes(true, 0)).find("STI"), std::string::npos);
}

TEST(RemovalCheck, ExclusionsBecomeOnePredicateAndCannotBreakOutOfIt) {
    // All exclusions are joined with "and" inside one predicate on product, so a platform is
    // selected only when its product's id matches none of them.
    EXPECT_EQ(ProductInstallationInfo::productQuery(false, 0, {"A", "B", "C"}),
              "/channels/channel/products/product[(@id != \"A\") and (@id != \"B\") and (@id != \"C\")]"
              "/platforms/platform");
    EXPECT_EQ(ProductInstallationInfo::productQuery(true, 0, {"A"}),
              "/channels/channel[@name!='sti']/products/product[(@id != \"A\")]/platforms/platform");
    Scope scope;
    // An exclusion holding both quote kinds still excludes exactly that id, and nothing else.
    const std::string tricky = "x\") or (\"1\"=\"1' ";
    // The XML-escaped spelling of tricky, so that after parsing, both the product id and the
    // exclusion value equal tricky.
    const std::string trickyXml = "x&quot;) or (&quot;1&quot;=&quot;1&apos; ";
    writeCatalogue(scope.env, channel("main",
                                      product("E1", platform("p", engineEntry("{E1-1-osx10-64}"))) +
                                          product("E2", platform("p", engineEntry("{E2-1-osx10-64}"))) +
                                          product(trickyXml, platform("p", engineEntry("{E3-1-osx10-64}"))) +
                                          product("KEEP", platform("p", engineEntry("{KEEP-1-osx10-64}"))),
                                      exclusion("E1") + exclusion("E2") + exclusion(trickyXml)));
    ProductInstallationInfo info;
    // E1, E2 and the tricky product are all dropped and KEEP is not, so the odd id neither widened
    // nor broke the query.
    EXPECT_EQ(keys(info.getProductCodes(false, LVAppsLib::PRODUCT_TYPE_REGULAR)), "KEEP|1|osx10=2 ");
    // An XPath 1.0 string literal cannot hold both quote kinds, so such an id has to be assembled
    // with concat(.
    EXPECT_NE(ProductInstallationInfo::productQuery(false, 0, {tricky}).find("concat("), std::string::npos);
}

TEST(RemovalCheck, InstalledCatalogueProductsOfEachKindBlockTheRemoval) {
    struct Case {
        const char* name;
        const char* entry;        // the catalogue entry of the one product
        const char* legacyState;  // a legacy payload "PAY" with this state, or none
        const char* status;       // install-database status of ENG 1.0 (osx10-64), or none
        // Whether ENG's recorded InstallDir is a created folder or a path under apps/gone that is
        // never created.
        bool folderExists;
        bool nativeBundle;        // com.maker.tool 4.2 present in the configured application folder
        bool uwp;                 // ENG is marked isUWPProduct
        // What the in-language query answers when the check asks about ENG.
        bool engineSaysInstalled;
        // The expected result of CanUninstallMirel.
        bool removable;
    } cases[] = {
        {"legacy payload installed", "<x productCode=\"PAY\"/>", "1", nullptr, false, false, false, false, false},
        {"legacy payload state 2", "<x productCode=\"PAY\"/>", "2", nullptr, false, false, false, false, false},
        {"legacy payload not installed", "<x productCode=\"PAY\"/>", "0", nullptr, false, false, false, false, true},
        {"legacy payload without record", "<x productCode=\"OTHER\"/>", "1", nullptr, false, false, false, false, true},
        {"engine product installed", nullptr, nullptr, "1", true, false, false, false, false},
        {"engine product, status 2", nullptr, nullptr, "2", true, false, false, false, false},
        {"engine product, folder missing", nullptr, nullptr, "1", false, false, false, false, true},
        {"engine product, status 0", nullptr, nullptr, "0", true, false, false, false, true},
        {"in-language product the engine does not report", nullptr, nullptr, "1", true, false, true, false, true},
        {"in-language product the engine reports", nullptr, nullptr, "1", true, false, true, true, false},
        {"native application present",
         "<x productCode=\"orlexCode_NonFerrow\" packageType=\"app\" bundleID=\"com.maker.tool\" bundleVersion=\"4.2\"/>",
         nullptr, nullptr, false, true, false, false, false},
        {"native application absent",
         "<x productCode=\"orlexCode_NonFerrow\" packageType=\"app\" bundleID=\"com.maker.tool\" bundleVersion=\"4.3\"/>",
         nullptr, nullptr, false, true, false, false, true},
    };
    // Across the cases: payload state 1 or 2 blocks and 0 does not. An engine product blocks only
    // with status 1 or 2 and an existing folder, and an isUWPProduct one also needs the engine to
    // report it. The bundle blocks for catalogue version 4.2 against the installed 4.2.7, but not
    // for 4.3.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh Scope per case gives a new environment, an empty log and no query left from the
        // previous case.
        Scope scope;
        ScopedInstallDb& env = scope.env;
        // Without an explicit entry, the product is the engine entry for ENG 1.0 on osx10-64,
        // matching the ENG rows added below.
        const std::string entry = c.entry ? c.entry : engineEntry("{ENG-1.0-osx10-64}");
        writeCatalogue(env, channel("main", product("p", platform("osx10-64", entry))));
        if (c.legacyState) {
            std::filesystem::create_directories(env.capsFolder());
            Sql db(env.pdbPath());
            // One PAY row in a payloads table; the OTHER case shows that an entry naming a
            // different payload finds no record and does not block.
            db.exec("CREATE TABLE payloads( PayloadID TEXT NOT NULL, installState INT NOT NULL DEFAULT 0, PRIMARY KEY (PayloadID) )");
            db.exec(std::string("INSERT INTO payloads VALUES ('PAY', ") + c.legacyState + ")");
        }
        if (c.status) {
            // Creates a current-schema install database before rows are added.
            MakeVersion2(env.pimDbPath());
            Sql db(env.pimDbPath());
            AddProduct(db, "ENG", "1.0", "64Bit", c.status);
            // The product references itself, so it is not also a top-level product of the second check.
            AddReference(db, "ENG", "1.0", "64Bit", "HOST", "1", "64Bit", "requires");
            // apps/gone is never created, so the "folder missing" case stays removable despite
            // status 1.
            AddMeta(db, "ENG", "1.0", "64Bit", "InstallDir",
                    c.folderExists ? env.makeFolder("apps/ENG") : env.root() + "/apps/gone");
            if (c.uwp) AddMeta(db, "ENG", "1.0", "64Bit", "isUWPProduct", "true");
        }
        if (c.nativeBundle) {
            // The bundle reports com.maker.tool version 4.2.7 through its Info.plist.
            const std::string bundle = env.makeFolder("apps/Tool.app/Contents");
            std::ofstream(bundle + "/Info.plist")
                << "<plist><dict><key>CFBundleIdentifier</key><string>com.maker.tool</string>"
                   "<key>CFBundleVersion</key><string>4.2.7</string></dict></plist>";
            // The bundle is only found once the configured application folders include apps and
            // the configuration is applied.
            env.config().nativeApplicationFolders = {env.root() + "/apps"};
            env.apply();
        }
        std::vector<std::string> asked;
        const bool engineAnswer = c.engineSaysInstalled;
        // Records every question as "code|version|platform|language|users" and answers with the
        // case's value.
        LVAppsLib::SetInstalledInLanguageQuery([&asked, engineAnswer](const std::string& code, const std::string& version,
                                                                      const std::string& platformText,
                                                                      const std::string& language, int users) {
            asked.push_back(code + "|" + version + "|" + platformText + "|" + language + "|" + std::to_string(users));
            return engineAnswer;
        });
        EXPECT_EQ(CanUninstallMirel(nullptr), c.removable);
        if (c.uwp) {
            // For in-language cases the engine is asked exactly once, with version 1.0, platform
            // osx10, an empty language and users 1.
            EXPECT_EQ(asked, std::vector<std::string>{"ENG|1.0|osx10||1"});
        }
    }
}

// No catalogue is written here, so TOP 9 is a top-level product of the install database alone: a
// plain one blocks removal, and metadata can exempt it.
TEST(RemovalCheck, TopLevelProductsBlockUnlessExempt) {
    struct Case {
        const char* name;
        // Metadata entries added to TOP 9 64Bit before the check.
        std::vector<std::pair<std::string, std::string>> meta;
        bool engineSaysInstalled;
        bool removable;
        // A fragment that must appear in the captured log after the call with a null logger.
        const char* line;
    } cases[] = {
        {"plain product", {}, false, false, "Cannot proceed with uninstallation. Error occurred 10 or Value of isUWPProductStr:  "},
        {"not a family product", {{"isNonLVProduct", "true"}}, false, true, "No. of Product(s) found:: 1"},
        {"not a family product, other letter case", {{"isNonLVProduct", "True"}}, false, false, "Cannot proceed"},
        {"in-language product not installed", {{"isUWPProduct", "true"}}, false, true, "Uninstallation can proceed."},
        {"in-language product installed", {{"isUWPProduct", "true"}}, true, false,
         "Cannot proceed with uninstallation. Error occurred 10 or Value of isUWPProductStr: true "},
        {"in-language product installed, automatic", {{"isUWPProduct", "true"}, {"autoInstall", "true"}}, true, true,
         "AutoInstall product is installed on machine. Qadra Code TOP | Prod Version 9 | Platform osx10-64"},
        {"self reference", {{"isSelfReference", "true"}, {"Platform", "macarm64"}}, false, true,
         "SelfReference product is installed on machine. Qadra Code TOP | Prod Version 9 | Platform macarm64"},
    };
    // Across the cases: isNonLVProduct exempts only with lowercase "true", and autoInstall exempts
    // even an in-language product the engine reports. The logged platform is the Platform metadata
    // value macarm64 when present, and osx10-64 otherwise.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scope scope;
        MakeVersion2(scope.env.pimDbPath());
        {
            // The braces close this connection before the check opens the file.
            Sql db(scope.env.pimDbPath());
            AddProduct(db, "TOP", "9", "64Bit", "1");
            for (const auto& [key, value] : c.meta) AddMeta(db, "TOP", "9", "64Bit", key, value);
        }
        const bool answer = c.engineSaysInstalled;
        // This query ignores its arguments and answers with the case's value.
        LVAppsLib::SetInstalledInLanguageQuery(
            [answer](const std::string&, const std::string&, const std::string&, const std::string&, int) { return answer; });
        // A logger of the check's own, showing that the decision's lines can be routed away from
        // the process-wide sink.
        tavix::Logger own("removal-check-test");
        EXPECT_EQ(CanUninstallMirel(&own), c.removable);
        // The decision's own lines went to the given logger, not to the process-wide sinks.
        EXPECT_FALSE(scope.logged("Inside CanUninstallMirel"));
        // Emptied so that only the second call's lines are searched.
        logLines().clear();
        // The same decision is expected whichever logger is used.
        EXPECT_EQ(CanUninstallMirel(nullptr), c.removable);
        EXPECT_TRUE(scope.logged(c.line)) << c.line;
    }
}
