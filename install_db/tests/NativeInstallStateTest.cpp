// The install state of a native application: matching by identifier and version prefix, copies in the
// Trash, lookups by document type, and the folder provider over real bundles.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "install_db/InstallDb.h"
#include "install_db/NativeAppProvider.h"
#include "install_db/tests/DbFixtures.h"

using namespace install_db_test;
using InstallDb::NativeInstallState;

namespace {

using Info = std::map<std::string, std::string>;

// Both lookups ignore their argument and return every bundle path in the order given. Each lookup
// also records which question was asked, so tests can check whether the identifier or the
// extension route was taken. Bundle information adds ApplicationBundlePath, as the folder provider
// does. emplace keeps an entry of that name that the bundle already has.
class FakeProvider : public InstallDb::NativeAppProvider {
public:
    std::vector<std::pair<std::string, Info>> bundles;  // path and information, in lookup order
    std::vector<std::string> asked;

    std::vector<std::string> applicationsWithIdentifier(const std::string& id) override {
        asked.push_back("identifier " + id);
        return paths();
    }
    std::vector<std::string> applicationsForDocumentExtension(const std::string& extension) override {
        asked.push_back("extension " + extension);
        return paths();
    }
    bool bundleInformation(const std::string& path, Info& info) override {
        for (const auto& [p, i] : bundles) {
            if (p == path) {
                info = i;
                info.emplace("ApplicationBundlePath", path);
                return true;
            }
        }
        return false;
    }

private:
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (const auto& bundle : bundles) out.push_back(bundle.first);
        return out;
    }
};

// The struct is zeroed first. Its text fields point to the caller's strings. bundlePath starts as
// "stale", so an unchanged path shows the state call never wrote it.
NativeProductInfo request(const char* id, const char* version, const char* extension = nullptr) {
    NativeProductInfo info;
    std::memset(&info, 0, sizeof info);
    info.bundleIdentifier = id;
    info.bundleVersion = version;
    info.documentExtension = extension;
    std::strcpy(info.bundlePath, "stale");
    return info;
}

// Writes a minimal property list that wraps the given entries in one dict.
void writeBundle(const std::string& bundle, const std::string& entries) {
    std::filesystem::create_directories(bundle + "/Contents");
    std::ofstream(bundle + "/Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n" << entries
        << "</dict>\n</plist>\n";
}

} // namespace

// Versions are matched as text prefixes, so "12.10" matches a wanted "12.1", while an installed
// "12", shorter than the wanted "12.1", does not. The short version string is used only when the
// version is empty or missing. Copies under a trash folder are skipped, and a later copy elsewhere
// is chosen. When nothing matches, the path becomes empty rather than staying "stale".
TEST(NativeInstallState, VersionsMatchByPrefixAndCopiesInTheTrashDoNotCount) {
    struct Case {
        const char* name;
        const char* wanted;
        std::vector<std::pair<std::string, Info>> bundles;
        bool installed;
        const char* path;
    } cases[] = {
        {"longer installed version", "12.1", {{"/opt/A.app", {{"CFBundleIdentifier", "com.x"}, {"CFBundleVersion", "12.1.3"}}}}, true, "/opt/A.app"},
        {"12.10 starts with 12.1", "12.1", {{"/opt/A.app", {{"CFBundleIdentifier", "com.x"}, {"CFBundleVersion", "12.10"}}}}, true, "/opt/A.app"},
        {"shorter installed version", "12.1", {{"/opt/A.app", {{"CFBundleIdentifier", "com.x"}, {"CFBundleVersion", "12"}}}}, false, ""},
        {"short version string when the version is empty", "3.2",
         {{"/opt/A.app", {{"CFBundleIdentifier", "com.x"}, {"CFBundleVersion", ""}, {"CFBundleShortVersionString", "3.2.1"}}}}, true, "/opt/A.app"},
        {"short version string when the version is missing", "3.2",
         {{"/opt/A.app", {{"CFBundleIdentifier", "com.x"}, {"CFBundleShortVersionString", "3.2"}}}}, true, "/opt/A.app"},
        {"a different version is not rescued by the short version", "3.2",
         {{"/opt/A.app", {{"CFBundleIdentifier", "com.x"}, {"CFBundleVersion", "4.0"}, {"CFBundleShortVersionString", "3.2"}}}}, false, ""},
        {"other identifier", "1", {{"/opt/A.app", {{"CFBundleIdentifier", "com.y"}, {"CFBundleVersion", "1"}}}}, false, ""},
        {"only copy in the Trash", "1",
         {{"/home/u/.Trash/A.app", {{"CFBundleIdentifier", "com.x"}, {"CFBundleVersion", "1"}}}}, false, ""},
        {"only copy in this platform's Trash", "1",
         {{"/home/u/.local/share/Trash/files/A.app", {{"CFBundleIdentifier", "com.x"}, {"CFBundleVersion", "1"}}}}, false, ""},
        {"second copy outside the Trash", "1",
         {{"/Volumes/V/.Trashes/501/A.app", {{"CFBundleIdentifier", "com.x"}, {"CFBundleVersion", "1"}}},
          {"/opt/apps/A.app", {{"CFBundleIdentifier", "com.x"}, {"CFBundleVersion", "1.5"}}}}, true, "/opt/apps/A.app"},
    };
    for (const Case& c : cases) {
        FakeProvider provider;
        provider.bundles = c.bundles;
        NativeProductInfo info = request("com.x", c.wanted);
        ASSERT_EQ(NativeInstallState(&info, provider), 0) << c.name;
        EXPECT_EQ(info.installed, c.installed) << c.name;
        EXPECT_STREQ(info.bundlePath, c.path) << c.name;
        if (c.installed) {
            // The parent folder path is the bundle path with its last part removed.
            EXPECT_EQ(std::filesystem::path(c.path).parent_path().string(), info.parentFolderPath) << c.name;
        }
        // Without an extension, only the identifier lookup is asked, and only once.
        EXPECT_EQ(provider.asked, std::vector<std::string>{"identifier com.x"}) << c.name;
    }
}

TEST(NativeInstallState, DocumentTypeLookupAndBadArguments) {
    FakeProvider provider;
    provider.bundles = {{"/opt/A.app", {{"CFBundleIdentifier", "com.x"}, {"CFBundleVersion", "1"}}}};
    NativeProductInfo info = request("com.x", "1", "pdf");
    ASSERT_EQ(NativeInstallState(&info, provider), 0);
    EXPECT_TRUE(info.installed);
    // When an extension is given, the extension lookup replaces the identifier lookup entirely.
    EXPECT_EQ(provider.asked, std::vector<std::string>{"extension pdf"});

    NativeProductInfo bad = request("com.x", nullptr);
    bad.installed = true;
    // A null version gives 1, and the struct is left as it came in: installed stays true and the
    // path stays "stale".
    EXPECT_EQ(NativeInstallState(&bad, provider), 1);
    EXPECT_TRUE(bad.installed);
    EXPECT_STREQ(bad.bundlePath, "stale");
    NativeProductInfo noId = request(nullptr, "1");
    // The variant without a provider refuses a missing identifier, or a missing struct, with 1.
    EXPECT_EQ(nrGetNative_InstallState(&noId), 1);
    EXPECT_EQ(nrGetNative_InstallState(nullptr), 1);
}

TEST(NativeInstallState, FolderProviderFindsConfiguredBundlesOnly) {
    ScopedInstallDb env;
    const std::string apps = env.makeFolder("apps");
    writeBundle(apps + "/Editor.app",
                "<key>CFBundleIdentifier</key><string>com.maker.editor</string>\n"
                "<key>CFBundleVersion</key><string>5.1.2</string>\n"
                "<key>CFBundleDocumentTypes</key><array><dict><key>CFBundleTypeExtensions</key>"
                "<array><string>txt</string><string>md</string></array></dict></array>\n"
                "<key>LSMinimumSystemVersion</key><integer>10</integer>\n");
    writeBundle(apps + "/Utilities/Viewer.app", "<key>CFBundleIdentifier</key><string>com.maker.viewer</string>\n"
                                                "<key>CFBundleShortVersionString</key><string>2.0</string>\n");
    // This folder has no Info.plist, so the provider cannot read it as a bundle.
    std::filesystem::create_directories(apps + "/Broken.app");

    NativeProductInfo unconfigured = request("com.maker.editor", "5");
    // Before any folders are configured, the lookup still returns 0, with the application not
    // installed.
    ASSERT_EQ(nrGetNative_InstallState(&unconfigured), 0);
    EXPECT_FALSE(unconfigured.installed);

    env.config().nativeApplicationFolders = {apps};
    // Changing the configuration object has no effect until apply passes it to the install
    // database.
    env.apply();
    struct Case {
        const char* id;
        const char* version;
        const char* extension;
        const char* bundle;
    } cases[] = {
        {"com.maker.editor", "5.1", nullptr, "Editor.app"},
        {"com.maker.editor", "5.1", "md", "Editor.app"},
        {"com.maker.editor", "5.1", "doc", ""},
        {"com.maker.viewer", "2", nullptr, "Viewer.app"},
        {"com.maker.viewer", "3", nullptr, ""},
    };
    for (const Case& c : cases) {
        NativeProductInfo info = request(c.id, c.version, c.extension);
        ASSERT_EQ(nrGetNative_InstallState(&info), 0);
        EXPECT_EQ(info.installed, *c.bundle != 0) << c.id << " " << c.version;
        // When nothing is found the path is empty, and its file name is the empty string the case
        // expects.
        EXPECT_EQ(std::filesystem::path(info.bundlePath).filename().string(), c.bundle) << c.id;
    }
    std::map<std::string, std::string> map;
    InstallDb::FolderNativeAppProvider provider({apps});
    ASSERT_TRUE(provider.bundleInformation(apps + "/Editor.app", map));
    // The integer-valued entry is left out of the map, while the path entry is added.
    EXPECT_EQ(map.count("LSMinimumSystemVersion"), 0u);
    EXPECT_EQ(map["ApplicationBundlePath"], apps + "/Editor.app");
    EXPECT_FALSE(provider.bundleInformation(apps + "/Broken.app", map));
}
