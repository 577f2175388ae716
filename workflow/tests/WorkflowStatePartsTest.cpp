// The plain parts of the parent workflow's states: the installer locks on real semaphore sets keyed by
// a file of the test's own, the data-collection notice and desktop-application preference files in a
// private machine root, and the driver XML additions.
#include "core/SingleProductData.h"
#include "core/tests/CoreTestSupport.h"
#include "utility/FileUtils.h"
#include "workflow/DriverXmlAdditions.h"
#include "workflow/InstallerLocks.h"
#include "workflow/WorkflowManager.h"
#include "workflow/WorkflowPreferenceFiles.h"

#include <gtest/gtest.h>

#include <memory>
#include <sys/ipc.h>
#include <sys/sem.h>

using core_test::LogCapture;
using core_test::XmlValue;
using namespace orlex::workflow;
using TavixUtils::NativeLock;
using TavixUtils::SystemLevelMutex;

namespace {

// Short names for the six lock keys of WorkflowManager. ftok combines each key with the test's key
// file, so the same key number gives semaphore sets of their own here, apart from those keyed by
// other files.
constexpr int kBootstrapperLockKey = WorkflowManager::kBootstrapperLockKey;
constexpr int kBrekLockKey = WorkflowManager::kBrekLockKey;
constexpr int kOLVInstallationLockKey = WorkflowManager::kOlvInstallationLockKey;
constexpr int kFerrowWorkflowKey = WorkflowManager::kFerrowWorkflowLockKey;
constexpr int kKSWorkflowKey = WorkflowManager::kKSWorkflowLockKey;
constexpr int kZRMWorkflowKey = WorkflowManager::kZRMWorkflowLockKey;

// Locks keyed by a folder of the test's own; every set is removed at the end.
class InstallerLocksTest : public ::testing::Test {
protected:
    // The folder's path is the ftok key file. dir is declared before keyFile, so it is built first
    // and keyFile can read its path.
    testing_support::TempDir dir{"tavix-states-lock"};
    std::string keyFile = dir.path();

    // If any key gives the same IPC key for the test's folder as for /tmp, the test would work on
    // the semaphore sets of whatever else keys by /tmp, so the test is skipped instead.
    void SetUp() override {
        for (int key : kKeys)
            if (ftok(keyFile.c_str(), key) == ftok("/tmp", key)) GTEST_SKIP() << "key file collides with /tmp";
    }
    // Removes the set of each key in kKeys. semget with a zero count and no flags only looks up an
    // existing set and gives -1 when none was made, which leaves nothing to remove; a failed ftok
    // is passed over the same way.
    void TearDown() override {
        for (int key : kKeys) {
            key_t k = ftok(keyFile.c_str(), key);
            int set = k == -1 ? -1 : semget(k, 0, 0);
            if (set != -1) semctl(set, 0, IPC_RMID);
        }
    }
    // The keys the cases hold or expect to be taken; SetUp and TearDown both walk this list.
    static constexpr int kKeys[] = {kBootstrapperLockKey, kBrekLockKey,   kOLVInstallationLockKey,
                                    kFerrowWorkflowKey,   kKSWorkflowKey, kZRMWorkflowKey};
    // A one-slot installer lock on the test's key file.
    std::unique_ptr<NativeLock> nativeLock(int key) {
        return std::make_unique<NativeLock>(key, 1, TavixUtils::kLockTypeKeyFile, keyFile.c_str());
    }
};

// Each case holds a mix of foreign locks and our own two locks on fresh objects, then calls
// AcquireInstallerLocks with new objects for our own locks. It checks the return code, one log
// line, how many foreign locks are named, and who holds our locks afterwards.
TEST_F(InstallerLocksTest, OtherInstallersAtWork) {
    struct Case {
        const char* name;
        std::vector<int> mutexes;  // foreign keys held as SystemLevelMutex
        bool zrm;                  // the ZRM NativeLock held
        bool bootstrapper, brek;   // our own locks held by someone else
        // Expected result of AcquireInstallerLocks: 0 when it got both locks, otherwise 81 or 82
        // as the table lists.
        int code;
        const char* line;
    };
    // The table fixes the order of the checks. With the OLV and ZRM locks both held, the result is
    // 81 with the OLV line, while ZRM alone gives 82. With the KS and Ferrow locks both held, the
    // Ferrow line is the one logged.
    const Case cases[] = {
        {"free", {}, false, false, false, 0, "Brek Lock acquired"},
        {"bootstrapper taken", {}, false, true, false, 81, "Failed to acquire Bootstrapper Lock"},
        {"Brek taken", {}, false, false, true, 81, "Failed to acquire Brek Lock"},
        {"desktop application and ZRM", {kOLVInstallationLockKey}, true, false, false, 81,
         "OLV installation is going on"},
        {"Ferrow", {kFerrowWorkflowKey}, false, false, false, 81, "Ferrow workflow is going on"},
        {"KS and Ferrow", {kKSWorkflowKey, kFerrowWorkflowKey}, false, false, false, 81, "Ferrow workflow is going on"},
        {"ZRM only", {}, true, false, false, 82, "ZRM workflow is going on"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A capture per case, so the count of "is going on" lines below sees only this case's log.
        LogCapture log;
        // The foreign mutexes stay in this vector until the iteration ends, so they are held
        // during the call. A failed ASSERT here ends the whole test, not only this case.
        std::vector<std::unique_ptr<SystemLevelMutex>> foreign;
        for (int key : c.mutexes) {
            foreign.push_back(std::make_unique<SystemLevelMutex>(key, keyFile));
            ASSERT_TRUE(foreign.back()->acquireLock());
        }
        // Built in every case but acquired only when the case asks for it. Its second argument is
        // 255, unlike the 1 that nativeLock passes.
        NativeLock zrm(kZRMWorkflowKey, 255, TavixUtils::kLockTypeKeyFile, keyFile.c_str());
        if (c.zrm) {
            ASSERT_TRUE(zrm.acquireLock());
        }
        // Separate objects on our own two keys act as another installer, which holds them when the
        // case says so.
        SystemLevelMutex otherBootstrapper(kBootstrapperLockKey, keyFile);
        auto otherBrekLock = nativeLock(kBrekLockKey);
        NativeLock& otherBrek = *otherBrekLock;
        if (c.bootstrapper) {
            ASSERT_TRUE(otherBootstrapper.acquireLock());
        }
        if (c.brek) {
            ASSERT_TRUE(otherBrek.acquireLock());
        }

        // Fresh objects for the locks AcquireInstallerLocks is to take, on the same keys and key
        // file as the objects above.
        SystemLevelMutex bootstrapper(kBootstrapperLockKey, keyFile);
        auto brekLock = nativeLock(kBrekLockKey);
        NativeLock& brek = *brekLock;
        EXPECT_EQ(AcquireInstallerLocks(bootstrapper, brek, keyFile), c.code);
        EXPECT_TRUE(log.contains(c.line)) << testing::PrintToString(log.lines());
        // Only the first held foreign lock is named.
        const size_t named = log.count("is going on");
        // No foreign lock is named when the call succeeds or fails on one of our own locks;
        // otherwise exactly one is. For example, "KS and Ferrow" gives 81 with neither own lock
        // taken, so one line is expected.
        EXPECT_EQ(named, c.code == 0 || (c.bootstrapper || c.brek) ? 0u : 1u);
        // After a failure the other holders let go. If both keys then read free, the call gave
        // back whatever it had taken before it failed.
        if (c.code != 0) {
            // Whatever we took is given back: our own locks are free again unless someone else holds them.
            otherBootstrapper.releaseLock();
            otherBrek.releaseLock();
            EXPECT_FALSE(SystemLevelMutex::IsLocked(kBootstrapperLockKey, keyFile));
            EXPECT_FALSE(otherBrek.isLocked());
        } else {
            EXPECT_TRUE(SystemLevelMutex::IsLocked(kBootstrapperLockKey, keyFile));
            EXPECT_TRUE(otherBrek.isLocked());
            ReleaseInstallerLocks(bootstrapper, brek);
            EXPECT_FALSE(SystemLevelMutex::IsLocked(kBootstrapperLockKey, keyFile));
            EXPECT_FALSE(otherBrek.isLocked());
        }
    }
}

class PreferenceFilesTest : public ::testing::Test {
protected:
    // Each test gets its own private root; the notice path is expected to lie under layout.path().
    core_test::InstallerLayout layout;
};

TEST_F(PreferenceFilesTest, NoticeWrittenAndRead) {
    std::string path;
    ASSERT_TRUE(DataCollectionNoticePath(path));
    // rfind with position 0 can only match at the start, so this is a starts-with check on the
    // layout's root.
    EXPECT_EQ(path.rfind(layout.path(), 0), 0u) << path;
    EXPECT_NE(path.find("/Orlex/PII/com.orlex.pii.prefs"), std::string::npos) << path;
    // The fresh root has no notice file yet, so the notice counts as not accepted.
    EXPECT_FALSE(IsDataCollectionNoticeAccepted(path));

    DataCollectionNoticeRecord record{"user@example.test", "U-1", "A-1", "fr_FR", "Continue & agree"};
    ASSERT_TRUE(WriteDataCollectionNotice(path, record));
    EXPECT_TRUE(IsDataCollectionNoticeAccepted(path));
    std::string text;
    ASSERT_TRUE(TavixUtils::FileUtils::LoadContentOfFileAtPath(path, text));
    // The keys written from the record. The ampersand in the label has to come back unchanged
    // through XML escaping.
    const std::pair<const char*, const char*> expected[] = {
        {"piiNoticeShown", "YES"}, {"piiNoticeVersion", "2.0"}, {"orlexID", "user@example.test"},
        {"userGuid", "U-1"},       {"authGuid", "A-1"},          {"locale", "fr_FR"},
        {"consentButtonLabel", "Continue & agree"},
    };
    for (const auto& [key, value] : expected)
        EXPECT_EQ(XmlValue(text, std::string("/prefs/property[@key='") + key + "']"), value) << key;
    // The shown flag comes first and the button label eighth, so the seven checked keys and the
    // timestamp fill the eight places. The timestamp value is 19 characters long.
    EXPECT_EQ(XmlValue(text, "/prefs/property[1]/@key"), "piiNoticeShown");
    EXPECT_EQ(XmlValue(text, "/prefs/property[8]/@key"), "consentButtonLabel");
    EXPECT_EQ(XmlValue(text, "/prefs/property[@key='timestamp']").size(), 19u);

    struct Case {
        const char* name;
        const char* content;
        bool accepted;
    };
    // Acceptance reads only the piiNoticeShown property and compares its value without regard to
    // case. A file that does not parse counts as not accepted.
    const Case cases[] = {
        {"lower case yes", "<prefs><property key=\"piiNoticeShown\">yes</property></prefs>", true},
        {"no", "<prefs><property key=\"piiNoticeShown\">NO</property></prefs>", false},
        {"other key", "<prefs><property key=\"piiNoticeVersion\">YES</property></prefs>", false},
        {"not xml", "<prefs><property", false},
    };
    for (const auto& c : cases) {
        // Strips the root and its separator, because layout.write takes a path under the root;
        // this overwrites the same notice file.
        layout.write(path.substr(layout.path().size() + 1), c.content);
        EXPECT_EQ(IsDataCollectionNoticeAccepted(path), c.accepted) << c.name;
    }

    // A folder in the file's place is removed (the notice shows again), and writing replaces it too.
    TavixUtils::FileUtils::DeleteFileAtPath(path);
    // A folder with content now sits where the file was. Reading the notice removes it, as the
    // PathExists check shows.
    layout.write(path.substr(layout.path().size() + 1) + "/inner/file", "x");
    EXPECT_FALSE(IsDataCollectionNoticeAccepted(path));
    bool isDirectory = true;
    EXPECT_FALSE(TavixUtils::FileUtils::PathExists(path, isDirectory));
    // The folder is made again before writing, to show that writing replaces it as well.
    layout.write(path.substr(layout.path().size() + 1) + "/inner/file", "x");
    ASSERT_TRUE(WriteDataCollectionNotice(path, record));
    EXPECT_TRUE(IsDataCollectionNoticeAccepted(path));
}

TEST_F(PreferenceFilesTest, DesktopApplicationPreferences) {
    struct NameCase {
        const char* authId;
        const char* userId;
        const char* name;  // nullptr: refused
    };
    const NameCase names[] = {
        {"auth-1@orlex.test", "U", "com.orlex.ruza.apps.auth-1.prefs"},
        {"", "U-2", "com.orlex.ruza.apps.U-2.prefs"},
        {"", "", nullptr},
        {"@orlex.test", "U", nullptr},
        // The id comes from the identity service and must stay one path component.
        {"../../etc/x@y", "U", nullptr},
        {"..", "U", nullptr},
        {"a/b", "U", nullptr},
    };
    for (const auto& c : names) {
        // A value the function has to overwrite; it is checked only for the accepted cases.
        std::string name = "unchanged";
        EXPECT_EQ(MirelPreferencesFileName(c.authId, c.userId, name), c.name != nullptr) << c.authId;
        if (c.name) {
            EXPECT_EQ(name, c.name);
        }
    }

    // The panel preferences are a second XML document, stored escaped as the property's text, so
    // the reader must unescape it and parse it once more.
    const std::string panel =
        "&lt;lvmPreferences&gt;&lt;prodPref&gt;&lt;installLocation&gt;/opt/Orlex&lt;/installLocation&gt;"
        "&lt;installLanguage&gt;de_DE&lt;/installLanguage&gt;&lt;/prodPref&gt;&lt;/lvmPreferences&gt;";
    // The "Other" property placed before it shows the reader picks the property by its key, not by
    // its place.
    const std::string file = layout.write(
        "prefs/a.prefs", "<prefs><property key=\"Other\">1</property><property key=\"Apps_Panel_Pref\">" + panel +
                             "</property></prefs>");
    // Prefilled values, so the checks show both outputs get overwritten.
    std::string location = "old", language = "en_US";
    ASSERT_TRUE(ReadMirelPreferences(file, location, language));
    EXPECT_EQ(location, "/opt/Orlex");
    EXPECT_EQ(language, "de_DE");

    // Empty values, a broken panel document, an unreadable or missing file: nothing changes.
    const std::string emptyValues = layout.write(
        "prefs/b.prefs", "<prefs><property key=\"Apps_Panel_Pref\">&lt;lvmPreferences&gt;&lt;prodPref&gt;"
                         "&lt;installLocation&gt;&lt;/installLocation&gt;&lt;/prodPref&gt;&lt;/lvmPreferences&gt;"
                         "</property></prefs>");
    const std::string brokenPanel =
        layout.write("prefs/c.prefs", "<prefs><property key=\"Apps_Panel_Pref\">&lt;lvm</property></prefs>");
    const std::string notXml = layout.write("prefs/d.prefs", "<prefs");
    // Each path must leave both outputs at their prefilled values; the call's return value is not
    // checked here. The empty-values file shows that an empty installLocation does not overwrite
    // the old location.
    for (const std::string& path : {emptyValues, brokenPanel, notXml, layout.path() + "/prefs/missing.prefs"}) {
        location = "old";
        language = "en_US";
        ReadMirelPreferences(path, location, language);
        EXPECT_EQ(location, "old") << path;
        EXPECT_EQ(language, "en_US") << path;
    }
}

// Each case runs AddProxyDetailsToDriverXml on a copy. It compares the result with the input and
// reads the user name under RequestInfo.
TEST(DriverXmlAdditions, ProxyDetails) {
    struct Case {
        const char* name;
        std::string xml;
        const char* user;
        const char* password;
        // "<missing>" and "<not xml>" are what XmlValue gives in these cases for an absent node
        // and for a document it cannot parse.
        const char* expectUser;  // value of /DriverInfo/RequestInfo/ProxyUserName afterwards
        bool unchanged;
    };
    // Empty credentials add nothing. A non-empty ProxyUserName of the driver's own leaves the
    // whole document as it was. An empty one counts as absent: the document changes and gains the
    // password, while the ProxyUserName path still reads empty.
    const Case cases[] = {
        {"no credentials", "<DriverInfo/>", "", "", "<missing>", true},
        {"adds RequestInfo", "<DriverInfo><ProductInfo/></DriverInfo>", "u", "p", "u", false},
        {"keeps the driver's own",
         "<DriverInfo><RequestInfo><ProxyUserName>mine</ProxyUserName></RequestInfo></DriverInfo>", "u", "p", "mine",
         true},
        {"empty own values are filled", "<DriverInfo><RequestInfo><ProxyUserName/></RequestInfo></DriverInfo>", "u",
         "p", "", false},
        {"not xml", "<DriverInfo", "u", "p", "<not xml>", true},
    };
    for (const auto& c : cases) {
        std::string xml = c.xml;
        AddProxyDetailsToDriverXml(xml, c.user, c.password);
        EXPECT_EQ(xml == c.xml, c.unchanged) << c.name << ": " << xml;
        EXPECT_EQ(XmlValue(xml, "/DriverInfo/RequestInfo/ProxyUserName"), c.expectUser) << c.name;
        if (!c.unchanged) {
            EXPECT_EQ(XmlValue(xml, "/DriverInfo/RequestInfo/ProxyPassword[last()]"), "p") << c.name;
        }
    }
    // A document whose root is not DriverInfo gets one under its root.
    std::string other = "<Request/>";
    AddProxyDetailsToDriverXml(other, "u", "p");
    EXPECT_EQ(XmlValue(other, "/Request/DriverInfo/RequestInfo/ProxyPassword"), "p") << other;
}

// uiDisplayLanguage is added in each case, and verifyZips is "true" when asked for and absent
// otherwise. The features document reads back as given only when it is non-empty and parses.
TEST(DriverXmlAdditions, FeaturesData) {
    const std::string features = "<feature-response><feature-entry id=\"a\" state=\"ENABLED\"/></feature-response>";
    struct Case {
        const char* name;
        bool verifyZips;
        std::string features;
        const char* verify;
        bool hasFeatures;
    };
    const Case cases[] = {
        {"local modes with features", true, features, "true", true},
        {"empty features", true, "", "true", false},
        {"features not xml", false, "<feature-response", "<missing>", false},
    };
    for (const auto& c : cases) {
        std::string xml = "<DriverInfo><ProductInfo/></DriverInfo>";
        AddFeaturesDataToDriverXml(xml, "ja_JP", c.verifyZips, c.features);
        EXPECT_EQ(XmlValue(xml, "/DriverInfo/RequestInfo/uiDisplayLanguage"), "ja_JP") << c.name;
        EXPECT_EQ(XmlValue(xml, "/DriverInfo/RequestInfo/verifyZips"), c.verify) << c.name;
        EXPECT_EQ(XmlValue(xml, "/DriverInfo/RequestInfo/FeaturesData"), c.hasFeatures ? c.features : "<missing>")
            << c.name;
    }
}

TEST(DriverXmlAdditions, ConflictingProcessesOfSelectedProducts) {
    // Products built without a parent, each from one ProductInfo of type Ferrow with a single
    // conflicting process.
    SingleProductData a(nullptr), b(nullptr), c(nullptr);
    const std::string listOf = "<ConflictingProcesses><ConflictingProcess><Name>%</Name></ConflictingProcess>"
                               "</ConflictingProcesses>";
    auto product = [&](const std::string& code, const std::string& name) {
        // A copy, since replace changes the string and listOf is const; the '%' marks where the
        // process name goes.
        std::string s = listOf;
        return "<ProductInfo><InstallerType>Ferrow</InstallerType><QadraCode>" + code + "</QadraCode>" +
               s.replace(s.find('%'), 1, name) + "</ProductInfo>";
    };
    ASSERT_TRUE(a.initWithSuiteProductXML(product("A", "alpha")));
    ASSERT_TRUE(b.initWithSuiteProductXML(product("B", "beta")));
    ASSERT_TRUE(c.initWithSuiteProductXML(product("C", "gamma")));
    // With b unselected, the merged list holds only alpha and gamma, in the order the products
    // were given.
    b.setIsSelected("false");
    const std::string merged = MergeConflictingProcesses({&a, &b, &c});
    EXPECT_EQ(XmlValue(merged, "/ConflictingProcesses/ConflictingProcess[1]/Name"), "alpha") << merged;
    EXPECT_EQ(XmlValue(merged, "/ConflictingProcesses/ConflictingProcess[2]/Name"), "gamma") << merged;
    EXPECT_EQ(XmlValue(merged, "/ConflictingProcesses/ConflictingProcess[3]"), "<missing>") << merged;
    // No products give an empty ConflictingProcesses root. JoinMessageList puts "#@#" between
    // items and keeps an empty last item, which is where the trailing separator comes from.
    EXPECT_EQ(XmlValue(MergeConflictingProcesses({}), "/ConflictingProcesses"), "");
    EXPECT_EQ(JoinMessageList({"a", "b c", ""}), "a#@#b c#@#");
}

// An empty minimum version fails at once. A real one fails because the private root holds no KSIM
// library, which the log names.
TEST_F(PreferenceFilesTest, MinimumRuntimeClient) {
    LogCapture log;
    EXPECT_FALSE(CheckMinimumRuntimeClient(""));
    EXPECT_TRUE(log.contains("Minimum Supported Runtime Version found to be empty"));
    EXPECT_FALSE(CheckMinimumRuntimeClient("1.0.0.0"));
    EXPECT_TRUE(log.contains("KSIM Library missing at path: "));
}

} // namespace
