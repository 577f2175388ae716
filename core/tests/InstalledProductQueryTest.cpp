/*
 * Tests the installed-product queries. It covers the request document KSPIMInterfaceHelper builds,
 * where it looks for the engine library, and that its singleton keeps its first folder. It also
 * covers how platform strings map to processor families, and the database helper's status, meta
 * and folder answers. EngineQueryTest then runs a separate query program against a database made
 * by a real Setup install. The signed library is thus loaded in a child process with its own
 * settings file, and both answers and refusal logs are checked.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/KSPIMDBHelper.h"
#include "core/KSPIMInterfaceHelper.h"
#include "core/tests/CoreTestSupport.h"
#include "install_db/tests/DbFixtures.h"
#include "utility/FileUtils.h"
#include "utility/XMLParser1.h"

namespace fs = std::filesystem;
using testing_support::RunChild;

namespace {

// Matches a whole line. The leading newline lets the first line match, but the last line matches
// only if the output ends with a newline.
bool HasLine(const std::string& output, const std::string& line) {
    return ("\n" + output).find("\n" + line + "\n") != std::string::npos;
}

} // namespace

TEST(InstalledProductQueryTest, RequestDocument) {
    // The last argument picks the scope: 0 adds CheckInSameUserContext, 1 adds AllUsers, and 7
    // adds neither. An empty language leaves InstallLanguage out.
    const std::string same = orlex::KSPIMInterfaceHelper::BuildRequest("ABC", "1.0", "osx10", "fr_FR", 0);
    EXPECT_EQ(core_test::XmlValue(same, "/DriverInfo/ProductInfo/QADRACode"), "ABC");
    EXPECT_EQ(core_test::XmlValue(same, "/DriverInfo/ProductInfo/VantelVersion"), "1.0");
    EXPECT_EQ(core_test::XmlValue(same, "/DriverInfo/ProductInfo/Platform"), "osx10");
    EXPECT_EQ(core_test::XmlValue(same, "/DriverInfo/RequestInfo/InstallLanguage"), "fr_FR");
    EXPECT_EQ(core_test::XmlValue(same, "/DriverInfo/RequestInfo/CheckInSameUserContext"), "true");
    EXPECT_EQ(core_test::XmlValue(same, "/DriverInfo/RequestInfo/AllUsers"), "<missing>");

    const std::string all = orlex::KSPIMInterfaceHelper::BuildRequest("A&B", "1.0", "osx10", "", 1);
    // The ampersand is escaped on writing, so it reads back as the plain text.
    EXPECT_EQ(core_test::XmlValue(all, "/DriverInfo/ProductInfo/QADRACode"), "A&B");
    EXPECT_EQ(core_test::XmlValue(all, "/DriverInfo/RequestInfo/InstallLanguage"), "<missing>");
    EXPECT_EQ(core_test::XmlValue(all, "/DriverInfo/RequestInfo/AllUsers"), "true");
    EXPECT_EQ(core_test::XmlValue(all, "/DriverInfo/RequestInfo/CheckInSameUserContext"), "<missing>");

    const std::string other = orlex::KSPIMInterfaceHelper::BuildRequest("A", "1", "p", "", 7);
    EXPECT_EQ(core_test::XmlValue(other, "count(/DriverInfo/RequestInfo/*)"), "<missing>");
    EXPECT_EQ(core_test::XmlValue(other, "/DriverInfo/RequestInfo/AllUsers"), "<missing>");

    // A folder without the library falls back to the desktop-common folder's copy.
    testing_support::TempDir box;
    // An empty file is enough for the folder to be chosen.
    box.write("KSPIM.dylib", "");
    EXPECT_EQ(orlex::KSPIMInterfaceHelper::LibraryPathFor(box.path()), box.path() + "/KSPIM.dylib");
    std::string common;
    ASSERT_TRUE(TavixUtils::FileUtils::GetDirectoryPath(TavixUtils::FileUtils::kODCFolder, common));
    EXPECT_EQ(orlex::KSPIMInterfaceHelper::LibraryPathFor(box.path() + "/none"), common + "/KSBox/KSPIM.dylib");
}

// The binding is made once: a later folder is ignored.
TEST(InstalledProductQueryTest, FirstBindingStays) {
    testing_support::TempDir first, second;
    second.write("KSPIM.dylib", "");
    // getInstance returns one object per process. The first folder given binds it, so the outcome
    // here depends on no earlier call having bound it.
    auto& helper = orlex::KSPIMInterfaceHelper::getInstance(first.path());
    const std::string path = helper.libraryPath();
    EXPECT_EQ(&orlex::KSPIMInterfaceHelper::getInstance(second.path()), &helper);
    EXPECT_EQ(helper.libraryPath(), path);
    // The first folder holds no library and none is loaded. A query then answers false and logs
    // the reason at level 40.
    EXPECT_FALSE(helper.isLoaded());
    core_test::LogCapture log;
    EXPECT_FALSE(helper.isProductInstalledInLanguage("A", "1", "osx10", "", 0));
    EXPECT_TRUE(log.contains("40 KSPIMInterfaceHelper KSPIM DLL is not loaded, something is wrong."));
}

TEST(InstalledProductQueryTest, PlatformFamilies) {
    // WIN32, osx10 and OSX map to 32-bit, and winarm64 to ARM64. Everything else listed maps to
    // 64-bit, including macarm64, macuniversal and empty.
    const std::pair<const char*, KSProcessorFamily> cases[] = {
        {"WIN32", PROCESSOR_FAMILY_32BIT},  {"osx10", PROCESSOR_FAMILY_32BIT},     {"OSX", PROCESSOR_FAMILY_32BIT},
        {"winarm64", PROCESSOR_FAMILY_ARM64}, {"osx10-64", PROCESSOR_FAMILY_64BIT}, {"macarm64", PROCESSOR_FAMILY_64BIT},
        {"", PROCESSOR_FAMILY_64BIT},       {"macuniversal", PROCESSOR_FAMILY_64BIT},
    };
    for (const auto& [platform, family] : cases) EXPECT_EQ(KS::KSPIMDBHelper::PlatformToFamily(platform), family) << platform;
}

TEST(InstalledProductQueryTest, DatabaseSessionQuestions) {
    install_db_test::ScopedInstallDb db;
    core_test::LogCapture log;
    // No database: read-only fails with code 105; the retry creates the database.
    try {
        KS::KSPIMDBHelper helper(DB_OPEN_READ_ONLY, false);
        ADD_FAILURE() << "opened a missing database";
    } catch (const KS::CException& e) {
        // The message must hold text, not just the code number "0".
        EXPECT_EQ(e.code(), 105);
        EXPECT_FALSE(e.message().empty());
        EXPECT_NE(e.message(), "0");
    }
    EXPECT_NO_THROW(KS::KSPIMDBHelper(DB_OPEN_READ_ONLY, true));

    install_db_test::MakeVersion2(db.pimDbPath());

    const std::string folder = db.makeFolder("Applications/ABC");
    {
        install_db_test::Sql sql(db.pimDbPath());
        // ABC is recorded for the 64Bit family with an existing folder. GONE is recorded for 32Bit
        // with a folder that does not exist.
        install_db_test::AddProduct(sql, "ABC", "1.0", "64Bit", "1");
        install_db_test::AddMeta(sql, "ABC", "1.0", "64Bit", "InstallDir", folder);
        install_db_test::AddMeta(sql, "ABC", "1.0", "64Bit", "Name", "Product ABC");
        install_db_test::AddProduct(sql, "GONE", "1.0", "32Bit", "1");
        install_db_test::AddMeta(sql, "GONE", "1.0", "32Bit", "InstallDir", db.root() + "/missing");
    }
    KS::KSPIMDBHelper helper(DB_OPEN_READ_ONLY, false);
    // The platform is first turned into a family, so osx10 misses the 64Bit row. The last argument
    // skips the folder check, which is why GONE answers 1 with true but 3 with false.
    EXPECT_EQ(helper.getProductInstallStatus("ABC", "1.0", "osx10-64", false), 1);
    EXPECT_EQ(helper.getProductInstallStatus("ABC", "1.0", "osx10", false), 3);  // another family
    EXPECT_EQ(helper.getProductInstallStatus("GONE", "1.0", "osx10", true), 1);   // the row alone
    EXPECT_EQ(helper.getProductInstallStatus("GONE", "1.0", "osx10", false), 3);  // its folder is gone
    EXPECT_EQ(helper.getProductInstallStatus("NONE", "1.0", "osx10", false), 3);

    std::string value = "stale";
    // macarm64 maps to the 64-bit family, so the row is found. A missing meta entry returns false
    // and clears the output; with the extra true argument it throws instead.
    EXPECT_TRUE(helper.getProductMetaInfo("ABC", "1.0", "macarm64", PRODUCT_META_NAME, value));
    EXPECT_EQ(value, "Product ABC");
    EXPECT_FALSE(helper.getProductMetaInfo("ABC", "1.0", "macarm64", PRODUCT_META_BASE_VERSION, value));
    EXPECT_EQ(value, "");
    EXPECT_THROW(helper.getProductMetaInfo("ABC", "1.0", "macarm64", PRODUCT_META_BASE_VERSION, value, true),
                 KS::CException);
    // A meta name can also be given as a plain string such as "InstallDir".
    EXPECT_TRUE(helper.getProductMetaInfo("ABC", "1.0", "osx10-64", "InstallDir", value));
    EXPECT_EQ(value, folder);
    EXPECT_FALSE(helper.getProductMetaInfo("ABC", "1.0", "osx10-64", "Nothing", value));

    std::string dir = "stale";
    // The folder read is logged at level 30. On a miss, dir is cleared and the line is still
    // logged with an empty value.
    EXPECT_TRUE(helper.getProductInstallDir("ABC", "1.0", "osx10-64", dir));
    EXPECT_EQ(dir, folder);
    EXPECT_TRUE(log.contains("30 KSPIMDBHelper Install Directory received from the DB(DBHelper) is " + folder));
    EXPECT_FALSE(helper.getProductInstallDir("GONE", "1.0", "osx10", dir));
    EXPECT_EQ(dir, "");
    EXPECT_TRUE(log.contains("Install Directory received from the DB(DBHelper) is "));
}

// The installed-status question through the real signed engine library, against a database that a real
// install made (Setup driving the engine), in child processes that read their own settings file.
class EngineQueryTest : public ::testing::Test {
protected:
    // Each test gets its own temp folder. It holds app/ with copies of Setup, the engine library
    // and the query program, plus a root folder for the machine-wide paths.
    testing_support::TempDir dir{"core-kspim"};
    std::string app = dir.path() + "/app";

    void SetUp() override {
        fs::create_directories(app);
        fs::create_directories(dir.path() + "/root");
        copy(testing_support::BinDir() + "/Setup", app + "/Setup");
        copy(testing_support::BinDir() + "/KSPIM.dylib", app + "/KSPIM.dylib");
        copy(CORE_KSPIM_QUERY, app + "/core_kspim_query");
        // The settings file beside the programs points root into the temp folder and names the
        // signing anchor, so the child processes read these values.
        std::ofstream(app + "/platform.conf") << "root=" << dir.path() << "/root\ncodesign_anchor=" << TAVIX_CODESIGN_ANCHOR
                                              << "\n";
        chmod((app + "/platform.conf").c_str(), 0644);
    }

    static void copy(const std::string& from, const std::string& to) {
        fs::create_directories(fs::path(to).parent_path());
        fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    }

    // Runs the query program with a 60 s limit. A failure is recorded unless it started, finished
    // and exited 0, but the output is returned either way for the caller's checks.
    std::string ask(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {app + "/core_kspim_query"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto r = RunChild(argv, std::chrono::seconds(60));
        EXPECT_TRUE(r.started && !r.timedOut && r.exitCode == 0) << r.output;
        return r.output;
    }
};

TEST_F(EngineQueryTest, InstalledProductThroughTheSignedLibrary) {
    fs::create_directories(dir.path() + "/payload/bin");
    std::ofstream(dir.path() + "/payload/bin/demo") << "demo program";
    const std::string driver = dir.path() + "/Driver.xml";
    // The driver describes one product, DEMO 3.1 for osx10-64, whose payload is the folder made
    // above.
    std::ofstream(driver) << "<DriverInfo><ProductInfo><QadraCode>DEMO</QadraCode><VantelVersion>3.1</VantelVersion>"
                             "<Platform>osx10-64</Platform><Name>Demo</Name><EsdDirectory>payload</EsdDirectory>"
                             "</ProductInfo></DriverInfo>";
    // Setup runs as a child, so the real install writes its database under the temp root.
    auto install = RunChild({app + "/Setup", "--driverXML=" + driver, "--install=1"}, std::chrono::seconds(60));
    ASSERT_EQ(install.exitCode, 0) << install.output;

    struct Case {
        std::vector<std::string> args;
        const char* answer;
    };
    // The arguments are the library folder, code, version, platform, language, scope and an
    // optional --removal-check. Only the code and version that were installed answer installed.
    const Case cases[] = {
        {{app, "DEMO", "3.1", "osx10-64", "en_US", "0"}, "installed"},
        {{app, "DEMO", "3.1", "osx10-64", "", "1"}, "installed"},
        {{app, "DEMO", "3.1", "osx10-64", "", "1", "--removal-check"}, "installed"},
        {{app, "DEMO", "9.9", "osx10-64", "en_US", "0"}, "not installed"},
        {{app, "OTHER", "3.1", "osx10-64", "en_US", "0"}, "not installed"},
    };
    for (const auto& c : cases) {
        std::string out = ask(c.args);
        EXPECT_TRUE(HasLine(out, c.answer)) << out;
        // No query may log at level 40.
        EXPECT_EQ(out.find("log 40"), std::string::npos) << out;
    }
}

TEST_F(EngineQueryTest, TamperedOrIncompleteLibraries) {
    // A tampered copy fails its signature check and is not loaded.
    const std::string tampered = dir.path() + "/tampered";
    copy(app + "/KSPIM.dylib", tampered + "/KSPIM.dylib");
    ASSERT_TRUE(testing_support::FlipByte(tampered + "/KSPIM.dylib", 4096));
    // A library without the installed-status entry point.
    const std::string incomplete = dir.path() + "/incomplete";
    copy(testing_support::BinDir() + "/KSPIM_nostatus.dylib", incomplete + "/KSPIM.dylib");
    // No library at all, and no library in the default places.
    const std::string empty = dir.path() + "/empty";
    fs::create_directories(empty);

    // Each bad folder still answers "not installed" with exit 0 and names its reason at level 40.
    // A library that fails the check, or is absent, is not loaded. A library without the status
    // entry point fails on looking up that function.
    const std::pair<std::string, const char*> cases[] = {
        {tampered, "log 40 KSPIMInterfaceHelper KSPIM DLL is not loaded, something is wrong."},
        {incomplete, "log 40 KSPIMInterfaceHelper Could not get handle to KSPIM DLL :: kspimGetProductInstallStatus()"},
        {empty, "log 40 KSPIMInterfaceHelper KSPIM DLL is not loaded, something is wrong."},
    };
    for (const auto& [folder, line] : cases) {
        std::string out = ask({folder, "DEMO", "3.1", "osx10-64", "", "0"});
        EXPECT_TRUE(HasLine(out, "not installed")) << out;
        EXPECT_NE(out.find(line), std::string::npos) << out;
    }
    // The tampered library also produces a "Refusing to load" message.
    EXPECT_NE(ask({tampered, "DEMO", "3.1", "osx10-64", "", "0"}).find("Refusing to load"), std::string::npos);
}
