// Folder validation rules and their codes, over a fake volume probe (mount-table facts as a test wants
// them) and over the real platform; and the platform helpers.
#include "ui/InstallFolderChooser.h"
#include "ui/PlatformHelpers.h"

#include "platform/SelfPath.h"
#include "testing/TestSupport.h"
#include "utility/Logger.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <sys/stat.h>

using namespace TavixUtils::UIUtils;
using tavix::platform::VolumeFacts;
using testing_support::TempDir;

namespace {

// One volume as the probe reports it for every folder below its mount point.
struct FakeVolume {
    // When false, the volume callback fails on every call; the cases expect code "3" outside the
    // home folder and "7" inside it.
    bool readable = true;
    std::string mountPoint = "/";
    std::string fsType = "ext4";
    std::string source = "/dev/sda1";
    bool removable = false;
    bool readOnly = false;
    bool flagsReadable = true;
    bool immutable = false;
    bool caseReadable = true;
    bool caseSensitive = true;
    bool caseUnsupported = false;
    bool readOnlyQueryFails = false;  // the second volume question fails
};

// Builds a probe whose callbacks all answer from a copy of v, whatever path they are asked about,
// and whose home folder is the given path.
InstallFolderProbe probeFor(const FakeVolume& v, const std::string& home) {
    // The counter is held through a shared pointer so that every copy of the volume callback
    // counts the same calls. With readOnlyQueryFails set, the first call raises it to 1 and
    // succeeds, and the second raises it to 2 and fails.
    auto calls = std::make_shared<int>(0);
    InstallFolderProbe p;
    p.volume = [v, calls](const std::string&, VolumeFacts& f) {
        // Because of the short-circuit, the counter only advances when the volume is readable and
        // readOnlyQueryFails is set.
        if (!v.readable || (v.readOnlyQueryFails && ++*calls > 1)) return false;
        f.mountPoint = v.mountPoint;
        f.fsType = v.fsType;
        f.source = v.source;
        f.removable = v.removable;
        f.readOnly = v.readOnly;
        // The network flag comes from the file system type through the real classifier, so the
        // cifs, nfs4, smb3, 9p and ceph cases also exercise that function.
        f.network = tavix::platform::IsNetworkFileSystem(v.fsType);
        return true;
    };
    // Never reports a folded name; the return value alone tells whether the flags could be read.
    p.itemFlags = [v](const std::string&, bool& immutable, bool& folded) {
        immutable = v.immutable;
        folded = false;
        return v.flagsReadable;
    };
    p.caseSensitive = [v](const std::string&, bool& s) {
        s = v.caseSensitive;
        return v.caseReadable;
    };
    p.caseSensitiveUnsupported = [v] { return v.caseUnsupported; };
    // Reports the fake mount point for every path and always returns 0.
    p.mountPointOf = [v](const std::string&, std::string& mp) {
        mp = v.mountPoint;
        return 0;
    };
    p.homeFolder = [home] { return home; };
    return p;
}

class FolderValidationTest : public ::testing::Test {
protected:
    // Puts back an empty probe after every test, so a later test is not answered by this test's
    // fake volume.
    void TearDown() override { SetInstallFolderProbeForTesting(InstallFolderProbe{}); }
    TempDir dir_{"tavix-ui-folder"};
};

TEST_F(FolderValidationTest, RulesGiveTheirCodesInOrder) {
    // Only folders below the temporary folder are used; creating inHome with mkdir -p also creates
    // home itself.
    const std::string home = dir_.path() + "/home/alice";
    const std::string inHome = home + "/Apps";
    // Differs from home only by a trailing "2", so a plain string-prefix test would take it as
    // inside home.
    const std::string sibling = dir_.path() + "/home/alice2";
    const std::string outside = dir_.path() + "/opt/apps";
    // The folders must exist, because a missing folder is its own case and fails with "7".
    for (const auto& d : {inHome, sibling, outside}) ASSERT_EQ(system(("mkdir -p '" + d + "'").c_str()), 0);
    // Starts from the default fixed, writable, case-sensitive ext4 volume and applies one change,
    // so each case differs from the plain one only where it says.
    auto with = [](auto change) {
        FakeVolume v;
        change(v);
        return v;
    };
    struct Case {
        const char* what;
        std::string path;
        FakeVolume volume;
        const char* code;  // "" when valid
    } cases[] = {
        {"plain fixed volume", outside, {}, ""},
        {"network type before every other rule", outside,
         with([](FakeVolume& v) { v.fsType = "cifs"; v.removable = true; v.immutable = true; }), "4"},
        {"NFS 4 share", outside, with([](FakeVolume& v) { v.fsType = "nfs4"; }), "4"},
        {"SMB 3 share", outside, with([](FakeVolume& v) { v.fsType = "smb3"; }), "4"},
        {"9p share", outside, with([](FakeVolume& v) { v.fsType = "9p"; }), "4"},
        {"Ceph", outside, with([](FakeVolume& v) { v.fsType = "ceph"; }), "4"},
        {"SSH file system", outside, with([](FakeVolume& v) { v.fsType = "fuse.sshfs"; v.source = "sshfs"; }), "4"},
        {"remote source //server/share", outside, with([](FakeVolume& v) { v.fsType = "fuse"; v.source = "//srv/share"; }), "4"},
        {"remote source host:/export", outside, with([](FakeVolume& v) { v.fsType = "fuse"; v.source = "srv:/export"; }), "4"},
        {"virtual file system is local", outside, with([](FakeVolume& v) { v.fsType = "overlay"; v.source = "overlay"; }), ""},
        {"removable outside home", outside, with([](FakeVolume& v) { v.removable = true; }), "3"},
        {"removable inside home", inHome, with([](FakeVolume& v) { v.removable = true; }), ""},
        // The home folder is compared on whole components: a sibling whose name extends it is outside.
        {"removable in a sibling of home", sibling, with([](FakeVolume& v) { v.removable = true; }), "3"},
        {"read-only outside home", outside, with([](FakeVolume& v) { v.readOnly = true; }), "3"},
        {"read-only inside home", inHome, with([](FakeVolume& v) { v.readOnly = true; }), "6"},
        {"unreadable volume outside home", outside, with([](FakeVolume& v) { v.readable = false; }), "3"},
        {"unreadable volume inside home", inHome, with([](FakeVolume& v) { v.readable = false; }), "7"},
        {"flags unreadable", outside, with([](FakeVolume& v) { v.flagsReadable = false; }), "7"},
        {"immutable", outside, with([](FakeVolume& v) { v.immutable = true; }), "6"},
        {"read-only state unreadable", outside, with([](FakeVolume& v) { v.readOnlyQueryFails = true; }), "7"},
        {"case sensitivity unreadable", outside, with([](FakeVolume& v) { v.caseReadable = false; }), "7"},
        {"case-sensitive where supported", outside, {}, ""},
        {"case-sensitive where refused", outside, with([](FakeVolume& v) { v.caseUnsupported = true; }), "5"},
        {"case-insensitive where refused", outside,
         with([](FakeVolume& v) { v.caseUnsupported = true; v.caseSensitive = false; }), ""},
        {"mount point", outside, with([&](FakeVolume& v) { v.mountPoint = outside; }), "1"},
        {"mount point with a trailing slash", outside + "/", with([&](FakeVolume& v) { v.mountPoint = outside; }), "1"},
        {"no path", "", {}, "7"},
        {"relative path", "opt/apps", {}, "7"},
        {"missing folder", outside + "/missing", {}, "7"},
    };
    // Every case installs its own probe before asking, so no answer from an earlier case carries
    // over.
    for (const auto& c : cases) {
        SetInstallFolderProbeForTesting(probeFor(c.volume, home));
        // A sentinel: a valid folder must leave the code untouched, and a rejected one must
        // overwrite it with the case's code.
        std::string code = "unchanged";
        bool ok = LVMOpenPanelDelegate::sharedDelegate()->isInstallableFile(c.path, code);
        // The shared delegate is finalized after each question, before the next probe is set.
        LVMOpenPanelDelegate::finalize();
        // A non-empty expected code means the folder must be rejected.
        if (*c.code) {
            EXPECT_FALSE(ok) << c.what;
            EXPECT_EQ(code, c.code) << c.what;
        } else {
            EXPECT_TRUE(ok) << c.what;
            EXPECT_EQ(code, "unchanged") << c.what;
        }
    }
}

// A plain file and a ".app" folder holding Contents/Info.plist are both rejected with code "7".
// restrictFileOrPackage accepts the plain temporary folder and refuses the package.
TEST_F(FolderValidationTest, FilesAndPackagesAreNotFolders) {
    std::string file = dir_.write("file.txt", "x");
    dir_.write("Tool.app/Contents/Info.plist", "<plist/>");
    std::string code;
    EXPECT_FALSE(checkIfFolderInstallable(file, code));
    EXPECT_EQ(code, "7");
    // Cleared so that the second check's code cannot be confused with the first.
    code.clear();
    EXPECT_FALSE(checkIfFolderInstallable(dir_.file("Tool.app"), code));
    EXPECT_EQ(code, "7");
    EXPECT_FALSE(LVMOpenPanelDelegate::sharedDelegate()->restrictFileOrPackage(dir_.file("Tool.app")));
    EXPECT_TRUE(LVMOpenPanelDelegate::sharedDelegate()->restrictFileOrPackage(dir_.path()));
    LVMOpenPanelDelegate::finalize();
    // An empty path is not checked at all.
    code = "kept";
    EXPECT_TRUE(checkIfFolderInstallable("", code));
    EXPECT_EQ(code, "kept");
}

// Earlier tests' TearDown leaves no fake probe, so these answers come from the machine's real
// mounts.
TEST_F(FolderValidationTest, RealVolumes) {
    std::string code;
    // The root folder is the mount point of its volume, so it is rejected with "1".
    EXPECT_FALSE(checkIfFolderInstallable("/", code));
    EXPECT_EQ(code, "1");
    code = "none";
    EXPECT_FALSE(checkIfFolderInstallable("/proc", code));  // the root of its own volume
    EXPECT_EQ(code, "1");
    // A folder of the test on the temporary volume (fixed and writable).
    code = "none";
    EXPECT_TRUE(checkIfFolderInstallable(dir_.path(), code));
    EXPECT_EQ(code, "none");
}

// Asking for zero bytes succeeds and fills in the free space, while asking for UINT64_MAX bytes
// cannot be met. A missing folder fails without touching the output, which is reset to 7
// beforehand to show that.
TEST(PlatformHelpers, DiskSpace) {
    TempDir dir("tavix-ui-space");
    uint64_t available = 7;
    EXPECT_TRUE(isDiskSpaceAvailable(dir.path(), 0, available));
    EXPECT_GT(available, 0u);
    EXPECT_FALSE(isDiskSpaceAvailable(dir.path(), UINT64_MAX, available));
    available = 7;
    EXPECT_FALSE(isDiskSpaceAvailable(dir.file("missing"), 0, available));
    EXPECT_EQ(available, 7u);
    EXPECT_TRUE(isTempAccessible());
}

// Expects the 8-4-4-4-12 layout: 36 characters, hyphens at offsets 8, 13, 18 and 23, and otherwise
// only digits and upper-case A to F, so lower-case hex fails. The two calls must also differ.
TEST(PlatformHelpers, UuidText) {
    std::string a, b;
    ASSERT_TRUE(zrmOSUtilities::utilGetUUIDString(a));
    ASSERT_TRUE(zrmOSUtilities::utilGetUUIDString(b));
    ASSERT_EQ(a.size(), 36u) << a;
    for (size_t i = 0; i < a.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) EXPECT_EQ(a[i], '-') << a;
        else EXPECT_TRUE(isdigit(static_cast<unsigned char>(a[i])) || (a[i] >= 'A' && a[i] <= 'F')) << a;
    }
    EXPECT_NE(a, b);
}

// The value is the base64 text of the first <string> element after the PackageData key. The second
// case shows that an earlier key is skipped and that a newline may sit between the key and the
// string.
TEST(PlatformHelpers, PackageDataFromTheImageText) {
    struct Case {
        std::string embedded;
        bool ok;
        std::string data;
    } cases[] = {
        {"<dict><key>PackageData</key><string>eyJhIjoxfQ==</string></dict>", true, "{\"a\":1}"},
        {"<key>Other</key><string>eA==</string><key>PackageData</key>\n<string>eA==</string>", true, "x"},
        {"<key>PackageData</key><integer>1</integer>", false, ""},           // no <string> after the key
        {"<key>PackageData</key><string>eA==", false, ""},                   // no end
        {"<string>eA==</string>", false, ""},                                // no key
        {"<key>PackageData</key><string>%%%not base64%%%</string>", false, ""},  // does not decode
    };
    for (const auto& c : cases) {
        // Only checked when extraction succeeds; what a failing call leaves in data is not
        // asserted.
        std::string data = "untouched";
        EXPECT_EQ(orlex::core::ExtractPackageData(c.embedded, data), c.ok) << c.embedded;
        if (c.ok) {
            EXPECT_EQ(data, c.data);
        }
    }
}

// The fake executable sits at Install.app/Contents/MacOS/Install, three levels below the bundle.
// So the self path is the bundle, and the self directory is the folder holding it.
TEST(PlatformHelpers, SelfPathAndTheTemporaryCopy) {
    TempDir dir("tavix-ui-self");
    std::string exe = dir.write("copy/Install.app/Contents/MacOS/Install", "x");
    tavix::platform::SetSelfExecutablePathForTesting(exe);
    std::string path, folder;
    EXPECT_TRUE(getAppSelfPath(path));
    EXPECT_EQ(path, dir.file("copy/Install.app"));
    EXPECT_TRUE(getAppSelfDirectory(folder));
    EXPECT_EQ(folder, dir.file("copy"));
    // Only the relaunched copy (a GUID folder directly in the temporary folder) is ever removed: a
    // program in any other folder, below /tmp or not, is not.
    EXPECT_FALSE(deleteSelfDirInTemp());
    // The folder must still exist after the refused removal.
    struct stat st {};
    EXPECT_EQ(stat(dir.file("copy").c_str(), &st), 0);
    tavix::platform::SetSelfExecutablePathForTesting("/usr/bin/true");
    EXPECT_FALSE(deleteSelfDirInTemp());
    // Clears the fake executable path so that other tests are not affected.
    tavix::platform::SetSelfExecutablePathForTesting("");
}

// With the silent flag, the message goes to standard output followed by a newline, and the title
// is not printed.
TEST(PlatformHelpers, SilentDialogWritesToStandardOutput) {
    ::testing::internal::CaptureStdout();
    showNativeDialog(true, "The installer cannot continue.", "ignored title");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "The installer cannot continue.\n");
}

} // namespace
