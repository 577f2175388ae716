/*
 * Exercises the disk-image helpers of FileUtils: reading data stored behind a 512-byte trailer,
 * attaching real squashfs images by loop device or squashfuse, finding an attached image from its
 * mount point, device or the running program's path, and detaching it again. makeImage builds real
 * images with mksquashfs and AppendImageTrailer, while writeTrailer forges trailers by hand so
 * range checks can be tested without tools. Tests that need root, tools or devices skip with the
 * reason instead of passing. The fixture resets PlatformSettings around every test, and TearDown
 * unmounts whatever is still listed in mounted_, so a failed assertion after a mount does not
 * leave an image attached.
 */
#include "utility/FileUtils.h"

#include "platform/DiskImage.h"
#include "platform/PlatformSettings.h"
#include "platform/SelfPath.h"
#include "utility/tests/RecordingLog.h"

#include "testing/TestSupport.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

using TavixUtils::FileUtils;

namespace {

// Image tests build or skip only on whether this fixed path is executable; PATH is not searched.
const char* kMksquashfs = "/usr/bin/mksquashfs";

// Wraps the given base64 text in a minimal plist under PackageData, the exact text the
// embedded-data test expects to read back byte for byte.
std::string packageDataPlist(const std::string& base64) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n"
           "<key>PackageData</key>\n<string>" + base64 + "</string>\n</dict></plist>\n";
}

// A squashfs image of a small tree (with a bundle inside) carrying the data in its trailer.
bool makeImage(const testing_support::TempDir& dir, const std::string& name, const std::string& data, std::string& image) {
    // Returns false instead of failing, so each caller chooses between skipping and asserting.
    if (access(kMksquashfs, X_OK) != 0) return false;
    std::string tree = dir.file(name + "-tree");
    // Writing a nested file creates the tree's folders, including the Install.app layout whose
    // executable attachFindAndDetach later sets as the running program's path.
    dir.write(name + "-tree/Install.app/Contents/MacOS/Install", "binary");
    dir.write(name + "-tree/readme.txt", "inside the image");
    image = dir.file(name + ".img");
    // -noappend makes mksquashfs write a fresh image over any file of that name; the child gets at
    // most 60 seconds.
    auto r = testing_support::RunChild({kMksquashfs, tree, image, "-quiet", "-noappend", "-no-progress"},
                                       std::chrono::seconds(60));
    // The caller gets a usable image only when both the build and the trailer append succeed.
    return r.exitCode == 0 && tavix::platform::AppendImageTrailer(image, data) == 0;
}

// Writes prefix followed by a zeroed 512-byte trailer whose bytes 216..223 hold offset and
// 224..231 hold length, most significant byte first. Example: offset 10 leaves bytes 216..222 at
// zero and puts 10 in byte 223.
void writeTrailer(const std::string& path, const std::string& prefix, uint64_t offset, uint64_t length) {
    unsigned char trailer[512] = {};
    for (int i = 0; i < 8; ++i) {
        // The shift 56 - 8*i takes the top byte first: i = 0 stores bits 56..63 and i = 7 stores
        // bits 0..7.
        trailer[216 + i] = static_cast<unsigned char>(offset >> (56 - 8 * i));
        trailer[224 + i] = static_cast<unsigned char>(length >> (56 - 8 * i));
    }
    // The temporary ofstream is flushed and closed at the end of this statement, before the caller
    // reads the file.
    std::ofstream(path, std::ios::binary) << prefix << std::string(reinterpret_cast<char*>(trailer), 512);
}

// Fixture shared by every test in this file; each test gets its own temporary folder and recorded
// log.
class DiskImageTest : public ::testing::Test {
protected:
    void SetUp() override { tavix::platform::PlatformSettings::instance().reset(); }
    // Unmounting here covers tests that abort after a mount; the self-path override is cleared so
    // a later test sees the real executable path.
    void TearDown() override {
        for (const auto& mp : mounted_) FileUtils::UnmountDmgAtPath(mp);
        tavix::platform::PlatformSettings::instance().reset();
        tavix::platform::SetSelfExecutablePathForTesting("");
    }
    void attachFindAndDetach(const char* method);

    testing_support::TempDir dir_{"images"};
    utility_test::RecordedLog log_{"images-test", true};
    // Mount points attached and not yet detached; attachFindAndDetach pushes right after a
    // successful mount and pops after its own unmount, so nothing is unmounted twice.
    std::vector<std::string> mounted_;
};

TEST_F(DiskImageTest, EmbeddedDataThroughTheTrailer) {
    std::string image;
    if (!makeImage(dir_, "pkg", packageDataPlist("eyJhIjoxfQ=="), image)) GTEST_SKIP() << "mksquashfs is missing";
    // Prefilled so the comparison proves the call overwrote the output.
    std::string text = "stale";
    ASSERT_TRUE(FileUtils::GetEmbeddedDataFromDMG(image, text));
    EXPECT_EQ(text, packageDataPlist("eyJhIjoxfQ=="));
    // The log shows that reading the embedded data went through mounting the image.
    EXPECT_TRUE(log_.target().contains("Mounted DMG path : " + image));
}

// The image tool's package data comes back out as the JSON it was given.
TEST_F(DiskImageTest, ImageToolEmbedsPackageData) {
    if (access(kMksquashfs, X_OK) != 0) GTEST_SKIP() << "mksquashfs is missing";
    dir_.write("tree/file", "content");
    // The JSON holds a non-ASCII character and a number, so the comparison below checks that the
    // tool's base64 round trip keeps every byte.
    std::string json = "{\"products\":[{\"code\":\"X\u00e9\"}],\"n\":1234567}";
    std::string jsonFile = dir_.write("package.json", json);
    std::string image = dir_.file("tool.img");
    // The image tool is taken from the test binaries' folder and given the tree, the output image
    // and the JSON file.
    auto r = testing_support::RunChild({testing_support::BinDir() + "/tavix-mkimage", dir_.file("tree"), image,
                                        "--package-data", jsonFile},
                                       std::chrono::seconds(60));
    ASSERT_EQ(r.exitCode, 0) << r.output;
    std::string text;
    ASSERT_TRUE(FileUtils::GetEmbeddedDataFromDMG(image, text));
    auto key = text.find("<key>PackageData</key>");
    ASSERT_NE(key, std::string::npos) << text;
    auto open = text.find("<string>", key);
    auto close = text.find("</string>", open);
    ASSERT_TRUE(open != std::string::npos && close != std::string::npos);
    // open + 8 skips the "<string>" tag, and close - open - 8 is the length of the text between
    // the tags.
    std::string base64 = text.substr(open + 8, close - open - 8);
    std::string decoded;
    ASSERT_TRUE(StringUtils::DecodeBase64Data(base64.c_str(), static_cast<int>(base64.size()), decoded));
    EXPECT_EQ(decoded, json);

    // With only a tree and no output or package data, the tool must exit with code 2.
    auto bad = testing_support::RunChild({testing_support::BinDir() + "/tavix-mkimage", dir_.file("tree")},
                                         std::chrono::seconds(60));
    EXPECT_EQ(bad.exitCode, 2);
}

TEST_F(DiskImageTest, TrailerFieldsAreCheckedAgainstTheFile) {
    // Each case writes these 1000 bytes followed by a trailer, so an accepted range must satisfy
    // offset + length <= 1000 without wrapping. Example: 990 + 20 = 1010 reaches into the trailer;
    // 10 + (2^64 - 6) wraps to 4 in 64-bit arithmetic and must still be refused, as must (2^64 -
    // 3) + 8, which wraps to 5.
    const std::string body(1000, 'x');
    struct {
        const char* name;
        uint64_t offset, length;
        bool ok;
        std::string expected;
    } cases[] = {
        {"inside", 10, 5, true, "xxxxx"},
        {"empty", 0, 0, true, ""},
        {"up to the trailer", 0, 1000, true, body},
        {"into the trailer", 990, 20, false, ""},
        {"offset past the end", 5000, 1, false, ""},
        {"length wraps around", 10, ~0ull - 5, false, ""},
        {"offset wraps around", ~0ull - 2, 8, false, ""},
    };
    for (const auto& c : cases) {
        std::string path = dir_.file(c.name);
        writeTrailer(path, body, c.offset, c.length);
        // Prefilled so a refused case can be checked to leave the output untouched.
        std::string text = "stale";
        EXPECT_EQ(FileUtils::GetEmbeddedDataFromDMG(path, text), c.ok) << c.name;
        EXPECT_EQ(text, c.ok ? c.expected : "stale") << c.name;
    }
    std::string nul = dir_.file("nul");
    // Built with an explicit length of 5 so the NUL byte stays inside the string.
    writeTrailer(nul, std::string("ab\0cd", 5), 0, 5);
    std::string text;
    ASSERT_TRUE(FileUtils::GetEmbeddedDataFromDMG(nul, text));
    EXPECT_EQ(text, "ab");  // up to the first NUL

    // Five bytes cannot hold a 512-byte trailer, and the failure is logged as a trailer pointing
    // outside the file.
    std::string tiny = dir_.write("tiny", "short");
    EXPECT_FALSE(FileUtils::GetEmbeddedDataFromDMG(tiny, text));
    EXPECT_TRUE(log_.target().contains("The disk image trailer of " + tiny + " points outside the file"));
    // A file that cannot be opened fails with a different message than a bad trailer.
    EXPECT_FALSE(FileUtils::GetEmbeddedDataFromDMG(dir_.file("missing"), text));
    EXPECT_TRUE(log_.target().contains("Unable to read DMG file from path: " + dir_.file("missing")));
}

// Why a way of attaching cannot be tried here; empty when it can.
std::string whyNotAttachable(const std::string& method) {
    // Root is checked first, then mksquashfs, then the devices or tools the chosen method needs;
    // any nonempty reason makes the caller skip.
    if (geteuid() != 0) return "needs root: attaching disk images (loop devices, /dev/fuse)";
    if (access(kMksquashfs, X_OK) != 0) return "mksquashfs is missing";
    if (method == "loop" && access("/dev/loop-control", W_OK) != 0) return "no loop devices here (/dev/loop-control)";
    if (method == "fuse" && access("/usr/bin/squashfuse", X_OK) != 0) return "squashfuse is missing";
    if (method == "fuse" && access("/dev/fuse", W_OK) != 0) return "/dev/fuse is missing";
    return {};
}

// Attaching, finding and detaching a real image with one way of attaching. A way that cannot be tried
// here skips its test with the reason, so a run that tested nothing never shows as a pass.
void DiskImageTest::attachFindAndDetach(const char* method) {
    std::string image;
    ASSERT_TRUE(makeImage(dir_, "app", packageDataPlist("e30="), image));
    // Selects the attach method through the disk_image_attach setting for the rest of this
    // function.
    tavix::platform::ScopedSetting how("disk_image_attach", method);
    std::string mp = dir_.file(std::string("mnt-") + method);
    std::string got;
    bool here = false;
    ASSERT_TRUE(FileUtils::MountDmgAtPath(image, mp, got, here, log_.logger()));
    // Recorded immediately after the mount so TearDown detaches it if a later assertion returns
    // early.
    mounted_.push_back(mp);
    EXPECT_EQ(got, mp);
    EXPECT_TRUE(here);
    EXPECT_EQ(testing_support::ReadFile(mp + "/readme.txt"), "inside the image");
    // The missing entry and the failing mkdir together show the mounted image cannot be written.
    EXPECT_NE(access((mp + "/new").c_str(), F_OK), 0);
    EXPECT_EQ(mkdir((mp + "/new").c_str(), 0755), -1);  // read-only

    // Attached already: the second mount finds the first.
    std::string again;
    bool hereAgain = true;
    // The same image spelled through app-tree/.. and a different target folder: the mount fails,
    // the existing mount point is returned, and hereAgain becomes false because the image is not
    // attached at the asked path.
    ASSERT_TRUE(FileUtils::MountDmgAtPath(dir_.file("app-tree/../app.img"), dir_.file("other"), again, hereAgain,
                                          log_.logger()));
    EXPECT_EQ(again, mp);
    EXPECT_FALSE(hereAgain);
    EXPECT_TRUE(log_.target().contains("NOTE Failed to mount the package dmg. checking if already mounted..."));

    std::string fromMount, fromDevice;
    ASSERT_TRUE(FileUtils::GetDmgPathFromMountPath(mp, fromMount));
    EXPECT_EQ(fromMount, image);
    // For the entry at mp that has a device, lookup by device path must give the same image as
    // lookup by mount point.
    for (const auto& m : tavix::platform::ListMountedImages()) {
        if (m.mountPoint != mp || m.device.empty()) continue;
        ASSERT_TRUE(FileUtils::GetDmgPathFromMountPath(m.device, fromDevice));
        EXPECT_EQ(fromDevice, image);
    }

    // The running program inside the image finds its image and its data.
    tavix::platform::SetSelfExecutablePathForTesting(mp + "/Install.app/Contents/MacOS/Install");
    std::string selfImage, selfMount;
    // With an empty first argument, the image and mount point are found from the program path set
    // above.
    ASSERT_TRUE(FileUtils::GetSelfDmgPath("", selfImage, selfMount));
    EXPECT_EQ(selfImage, image);
    EXPECT_EQ(selfMount, mp);
    selfImage = "stale";
    // Passing the mount point directly also resolves the image; the stale value proves it was
    // overwritten.
    ASSERT_TRUE(FileUtils::GetSelfDmgPath(mp, selfImage, selfMount));
    EXPECT_EQ(selfImage, image);
    tavix::platform::SetSelfExecutablePathForTesting(dir_.file("elsewhere/Install.app/Contents/MacOS/Install"));
    // A program path outside any mount fails and clears the image path.
    EXPECT_FALSE(FileUtils::GetSelfDmgPath("", selfImage, selfMount));
    EXPECT_EQ(selfImage, "");

    ASSERT_TRUE(FileUtils::UnmountDmgAtPath(mp, log_.logger()));
    // Removed after the explicit unmount so TearDown does not try it again.
    mounted_.pop_back();
    EXPECT_FALSE(FileUtils::GetDmgPathFromMountPath(mp, fromMount));
    EXPECT_FALSE(FileUtils::UnmountDmgAtPath(mp, log_.logger()));
    // The second unmount of the same path fails and logs an error.
    EXPECT_TRUE(log_.target().contains("Error Failed to unmount"));
}

TEST_F(DiskImageTest, AttachFindAndDetachByLoopDevice) {
    std::string why = whyNotAttachable("loop");
    // Skipping with the reason keeps a machine without loop devices from reporting a pass.
    if (!why.empty()) GTEST_SKIP() << why;
    attachFindAndDetach("loop");
}

TEST_F(DiskImageTest, AttachFindAndDetachBySquashfuse) {
    std::string why = whyNotAttachable("fuse");
    if (!why.empty()) GTEST_SKIP() << why;
    attachFindAndDetach("fuse");
}

// Not an image, and not attached anywhere: no mount point.
TEST_F(DiskImageTest, NotAnImageIsNotAttached) {
    // 8192 bytes of 'z' are not a squashfs image, so mounting fails, clears got, and no existing
    // mount can be found.
    std::string notImage = dir_.write("plain.img", std::string(8192, 'z'));
    std::string got = "stale";
    bool here = true;
    EXPECT_FALSE(FileUtils::MountDmgAtPath(notImage, dir_.file("mnt-bad"), got, here, log_.logger()));
    EXPECT_EQ(got, "");
    // An empty mount path resolves to no image.
    EXPECT_FALSE(FileUtils::GetDmgPathFromMountPath("", got));
}

} // namespace
