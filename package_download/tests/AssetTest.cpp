// Assets and actions of a package manifest: reading the descriptions, the host rule, running the
// actions, unzipping a "ZIP" asset (three attempts, confined to its destination) and copying out a
// "DMG" asset (copied from where the image is really attached; only its own attachment detached).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "package_download/AssetBase.h"
#include "package_download/tests/PackageFixture.h"
#include "package_download/tests/ZipFixture.h"
#include "platform/DiskImage.h"
#include "platform/PlatformSettings.h"
#include "testing/TestSupport.h"
#include "utility/FileUtils.h"

using namespace orlex::PackageDownloadManager;
using testing_support::TempDir;

namespace {

// Uses lstat rather than stat, so a symlink counts as present even when its target is missing; an
// entry that escaped extraction is caught in whatever form it was written.
bool Exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// An empty type leaves out the asset_type element altogether, so the "no type" case tests a
// missing element, not an empty one.
std::string Asset(const std::string& type, const std::string& body) {
    return "<asset>" + (type.empty() ? std::string() : "<asset_type>" + type + "</asset_type>") + body + "</asset>";
}

// kPlain sets sequence 3 and size 100, which the DMG checks at the end of the first test expect
// back.
const std::string kPlain = "<sequence_no>3</sequence_no><asset_size>100</asset_size>";
const std::string kPath = "<asset_path>https://host.example/a.zip</asset_path>";
const std::string kValidation = "<validation_data>https://host.example/v.xml</validation_data>";

TEST(AssetDescription, FieldsAreReadInTheirOrderAndBadOnesRefused) {
    struct Case {
        const char* name;
        std::string xml;
        bool ok;
        std::string assetPath;
        std::string validationPath;
    };
    // Holds both type1 and type2, so a case can show which one the factory prefers when both are
    // given.
    const std::string both = "<validation_urls><type1>T1</type1><type2>T2</type2></validation_urls>";
    // Cases in which the expected paths show the order of preference. asset_rel_path beats
    // asset_path, joined to the base "CDN" as "CDN/r.zip". For validation, validation_data_rel_url
    // beats type2, type2 beats type1, and type1 beats plain validation_data. A sequence of " +7z"
    // is accepted, so leading blanks, a sign and trailing text are allowed. A lower-case type is
    // refused.
    const Case cases[] = {
        {"relative path wins", Asset("ZIP", kPlain + kValidation + "<asset_rel_path>/r.zip</asset_rel_path>" + kPath),
         true, "CDN/r.zip", "https://host.example/v.xml"},
        {"no path", Asset("ZIP", kPlain + kValidation), false, "", ""},
        {"type2 over type1", Asset("ZIP", kPlain + kPath + both), true, "https://host.example/a.zip", "T2"},
        {"type1 over plain", Asset("ZIP", kPlain + kPath + kValidation + "<validation_urls><type1>T1</type1></validation_urls>"),
         true, "https://host.example/a.zip", "T1"},
        {"relative validation over all",
         Asset("ZIP", kPlain + kPath + both + kValidation + "<validation_data_rel_url>/v</validation_data_rel_url>"), true,
         "https://host.example/a.zip", "CDN/v"},
        {"no validation", Asset("ZIP", kPlain + kPath), false, "", ""},
        {"size 0", Asset("ZIP", "<sequence_no>3</sequence_no><asset_size>0</asset_size>" + kPath + kValidation), false, "", ""},
        {"no size", Asset("ZIP", "<sequence_no>3</sequence_no>" + kPath + kValidation), false, "", ""},
        {"sequence without digits", Asset("ZIP", "<sequence_no>x1</sequence_no><asset_size>9</asset_size>" + kPath + kValidation),
         false, "", ""},
        {"sequence with blanks and sign", Asset("BINARY", "<sequence_no> +7z</sequence_no><asset_size>9</asset_size>" + kPath + kValidation),
         true, "https://host.example/a.zip", "https://host.example/v.xml"},
        {"type in lower case", Asset("zip", kPlain + kPath + kValidation), false, "", ""},
        {"no type", Asset("", kPlain + kPath + kValidation), false, "", ""},
        {"not XML", "<asset><asset_type>ZIP", false, "", ""},
        {"unknown action", Asset("ZIP", kPlain + kPath + kValidation +
                                 "<actions><action><name>run</name><sequence_no>1</sequence_no></action></actions>"),
         false, "", ""},
        {"action sequence 0", Asset("ZIP", kPlain + kPath + kValidation +
                                    "<actions><action><name>extract</name><sequence_no>0</sequence_no></action></actions>"),
         false, "", ""},
        {"action without name", Asset("ZIP", kPlain + kPath + kValidation +
                                      "<actions><action><sequence_no>1</sequence_no></action></actions>"),
         false, "", ""},
    };
    // Each case goes through a fresh create with the base "CDN".
    AssetFactory factory;
    for (const Case& c : cases) {
        std::unique_ptr<AssetBase> asset(factory.create(c.xml, "CDN"));
        // ASSERT_EQ ends the whole test at the first case accepted or refused wrongly; the case
        // name labels the failure.
        ASSERT_EQ(asset != nullptr, c.ok) << c.name;
        // Paths are checked only for accepted assets; a refused case has nothing more to compare.
        if (!asset) continue;
        EXPECT_EQ(asset->getAssetPath(), c.assetPath) << c.name;
        EXPECT_EQ(asset->getValidationDataPath(), c.validationPath) << c.name;
    }
    // With an empty base, the DMG asset still reports its type, sequence 3 and size 100 from
    // kPlain.
    std::unique_ptr<AssetBase> dmg(factory.create(Asset("DMG", kPlain + kPath + kValidation), ""));
    ASSERT_TRUE(dmg);
    EXPECT_EQ(dmg->getAssetType(), ASSET_TYPE_DMG);
    EXPECT_EQ(dmg->getSequenceNumber(), 3);
    EXPECT_EQ(dmg->getAssetSize(), 100);
}

TEST(AssetDescription, HostRuleRewritesSchemeAndHostOnly) {
    // PlatformSettings is a process-wide singleton. The Unset guard's destructor removes both
    // hosts even when an ASSERT returns early, so later tests never see them.
    auto& settings = tavix::platform::PlatformSettings::instance();
    settings.set("pdm_cdn_host", "cdn.maker.example");
    settings.set("pdm_staging_host", "files.maker.example");
    struct Unset {
        ~Unset() {
            tavix::platform::PlatformSettings::instance().unset("pdm_cdn_host");
            tavix::platform::PlatformSettings::instance().unset("pdm_staging_host");
        }
    } unset;
    // Expected results: plain http to the cdn host becomes https on "cdns.maker.example". http to
    // the staging host becomes https on the same host. https input is left unchanged. A lookalike
    // host with a suffix, or the host appearing only in the path, is left unchanged. Ports and
    // paths are kept as they are.
    const std::pair<std::string, std::string> cases[] = {
        {"http://cdn.maker.example/pkg/a.zip", "https://cdns.maker.example/pkg/a.zip"},
        // The path keeps its own "http" and the label: only scheme and host are the rule's.
        {"http://cdn.maker.example:8080/cdn/http-files/x", "https://cdns.maker.example:8080/cdn/http-files/x"},
        {"https://cdn.maker.example/pkg/a.zip", "https://cdn.maker.example/pkg/a.zip"},
        {"http://files.maker.example/http/a.zip", "https://files.maker.example/http/a.zip"},
        {"http://cdn.maker.example.evil/a.zip", "http://cdn.maker.example.evil/a.zip"},
        {"http://other.example/cdn.maker.example/a.zip", "http://other.example/cdn.maker.example/a.zip"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(AssetBase::ApplyHostRule(in), out) << in;
    AssetFactory factory;
    // Shows that the factory applies the host rule to asset_path when it creates the asset, not
    // only through the static call.
    std::unique_ptr<AssetBase> asset(
        factory.create(Asset("BINARY", kPlain + kValidation + "<asset_path>http://cdn.maker.example/a</asset_path>"), ""));
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->getAssetPath(), "https://cdns.maker.example/a");
}

// A compressed asset whose extract answers from a script, counting its calls.
class ScriptedAsset final : public CompressedAssetBase {
public:
    explicit ScriptedAsset(std::vector<int32_t> answers) : CompressedAssetBase(ASSET_TYPE_ZIP), answers_(std::move(answers)) {}
    // Returns the next scripted answer and counts the call. Once the script runs out, it returns 0
    // and still counts. For example, with three answers the fourth call returns 0 and calls()
    // becomes 4.
    int32_t extract() override { return calls_ < answers_.size() ? answers_[calls_++] : (++calls_, 0); }
    size_t calls() const { return calls_; }

private:
    std::vector<int32_t> answers_;
    size_t calls_ = 0;
};

// Each action is an extract of type 1 whose data holds key "k<n>" with a value, plus a pair with
// only a key and a pair with only a value. Duplicate sequence numbers come out as separate action
// elements.
std::string ActionsXml(const std::vector<int>& sequences) {
    std::string actions;
    for (int n : sequences)
        actions += "<action><name>extract</name><type>1</type><sequence_no>" + std::to_string(n) +
                   "</sequence_no><action_data><data><key>k" + std::to_string(n) + "</key><value>v</value></data>"
                   "<data><key>bare</key></data><data><value>no key</value></data></action_data></action>";
    return Asset("ZIP", kPlain + kPath + kValidation + "<actions>" + actions + "</actions>");
}

TEST(AssetActions, RunInOrderResumeInProgressAndStayFinished) {
    // Actions 5 and 2 (and a second 5 replacing the first): two actions, 2 first.
    ScriptedAsset asset({ACTION_IN_PROGRESS, ACTION_DONE, ACTION_DONE});
    // With sequences {5, 2, 5}, the second 5 replaces the first, which leaves two actions; they
    // run in ascending order, 2 then 5.
    ASSERT_TRUE(asset.initialize(ActionsXml({5, 2, 5})));
    EXPECT_EQ(asset.actionCount(), 2u);
    ActionType type = ACTION_TYPE_NONE;
    int64_t exitCode = -1;
    // The first answer (IN_PROGRESS) comes from action 2, and the run stops there after one call.
    EXPECT_EQ(asset.executeActions(type, exitCode), ACTION_IN_PROGRESS);  // action 2, in progress
    EXPECT_EQ(type, ACTION_TYPE_EXTRACT);
    // The run resumes at action 2 and takes the second answer (DONE), then runs action 5 with the
    // third answer (DONE): three calls in all.
    EXPECT_EQ(asset.executeActions(type, exitCode), ACTION_DONE);  // action 2 again, then action 5
    EXPECT_EQ(exitCode, 0);
    EXPECT_EQ(asset.calls(), 3u);
    // A finished run answers DONE without calling extract again, so the count stays at 3.
    EXPECT_EQ(asset.executeActions(type, exitCode), ACTION_DONE);  // finished: nothing runs again
    EXPECT_EQ(asset.calls(), 3u);

    // A failure answers 2; the next call starts the run from the first action.
    ScriptedAsset failing({ACTION_FAILED, ACTION_DONE, ACTION_DONE});
    ASSERT_TRUE(failing.initialize(ActionsXml({1, 2})));
    // FAILED comes from the first action after one call, and the second action is not reached.
    EXPECT_EQ(failing.executeActions(type, exitCode), ACTION_FAILED);
    EXPECT_EQ(failing.calls(), 1u);
    // The retry starts again at action 1 and takes answers two and three, so the total becomes 3
    // rather than 2.
    EXPECT_EQ(failing.executeActions(type, exitCode), ACTION_DONE);
    EXPECT_EQ(failing.calls(), 3u);

    // "extract" on a BINARY asset fails with the action's type.
    AssetFactory factory;
    std::unique_ptr<AssetBase> binary(factory.create(
        Asset("BINARY", kPlain + kPath + kValidation +
                            "<actions><action><name>extract</name><sequence_no>1</sequence_no></action></actions>"),
        ""));
    ASSERT_TRUE(binary);
    type = ACTION_TYPE_NONE;
    // A BINARY asset has nothing to extract: the action fails, and type still reports which action
    // it was.
    EXPECT_EQ(binary->executeActions(type, exitCode), ACTION_FAILED);
    EXPECT_EQ(type, ACTION_TYPE_EXTRACT);

    // Action data: pairs with a key, an absent value read as empty.
    ActionFactory actions;
    // The duplicate key "a" keeps both values, key "b" without a value reads as "", and the value
    // without a key is dropped. The multimap comparison is order-sensitive, so "1" must come
    // before "2".
    std::unique_ptr<ActionBase> action(actions.create(
        "<action><name>extract</name><sequence_no>4</sequence_no><action_data><data><key>a</key><value>1</value></data>"
        "<data><key>a</key><value>2</value></data><data><key>b</key></data><data><value>x</value></data>"
        "</action_data></action>"));
    ASSERT_TRUE(action);
    EXPECT_EQ(action->getSequenceNumber(), 4);
    std::multimap<std::string, std::string> expected{{"a", "1"}, {"a", "2"}, {"b", ""}};
    EXPECT_EQ(action->actionData(), expected);
}

TEST(ZipAsset, UnzipsIntoItsDestinationOrFailsAfterThreeAttempts) {
    TempDir dir;
    // c.txt is stored uncompressed, while b.txt sits in a subfolder that extraction must create.
    zipfixture::Archive good = zipfixture::Make(
        dir, "good.zip", R"({"entries":[{"name":"a/b.txt","data":"bee"},{"name":"c.txt","data":"sea","method":"store"}]})");
    zipfixture::Archive hostile = zipfixture::Make(
        dir, "hostile.zip", R"({"entries":[{"name":"ok.txt","data":"fine"},{"name":"../escaped.txt","data":"out"}]})");
    // Plain text with no zip records at all.
    dir.write("broken.zip", "not a zip archive at all");
    struct Case {
        const char* archive;
        int32_t result;
        int attempts;
    } cases[] = {{"good.zip", ACTION_DONE, 1}, {"broken.zip", ACTION_FAILED, 3}, {"hostile.zip", ACTION_FAILED, 3}};
    for (const Case& c : cases) {
        ZIPAsset asset;
        // The extra "inner" level means a single ".." in hostile.zip would land in
        // out-hostile.zip, still inside the temp dir, which the check below looks at.
        const std::string destination = dir.file(std::string("out-") + c.archive + "/inner");
        asset.setAssetRequiredPaths(dir.file(c.archive), destination);
        EXPECT_EQ(asset.extract(), c.result) << c.archive;
        EXPECT_EQ(asset.attempts(), c.attempts) << c.archive;
        std::string name;
        // After extract, no further folder name is offered, whether the extraction succeeded or
        // failed.
        EXPECT_FALSE(asset.getNextAvailableFolderName(name));
    }
    EXPECT_EQ(testing_support::ReadFile(dir.file("out-good.zip/inner/a/b.txt")), "bee");
    EXPECT_EQ(testing_support::ReadFile(dir.file("out-good.zip/inner/c.txt")), "sea");
    // Neither the folder one level up nor the temp root may hold the escaped entry.
    EXPECT_FALSE(Exists(dir.file("out-hostile.zip/escaped.txt")));
    EXPECT_FALSE(Exists(dir.file("escaped.txt")));
}

// ---- disk images ----------------------------------------------------------------------------------

std::string WhyNoImages() {
    // Returns why disk images can't be attached here, or an empty string when they can. It needs
    // root, mksquashfs, and either a writable loop-control or both squashfuse and a writable
    // /dev/fuse.
    if (geteuid() != 0) return "needs root: attaching disk images (loop devices, /dev/fuse)";
    if (access("/usr/bin/mksquashfs", X_OK) != 0) return "mksquashfs is missing";
    if (access("/dev/loop-control", W_OK) != 0 &&
        (access("/usr/bin/squashfuse", X_OK) != 0 || access("/dev/fuse", W_OK) != 0))
        return "neither loop devices nor squashfuse work here";
    return {};
}

// Matches the exact mount-point string against the system's list of mounted images.
bool IsAttached(const std::string& mountPoint) {
    for (const auto& m : tavix::platform::ListMountedImages())
        if (m.mountPoint == mountPoint) return true;
    return false;
}

class DiskImageAsset : public ::testing::Test {
protected:
    // GTEST_SKIP in SetUp skips the test body. The tree holds a text file, a 5000-byte file and a
    // relative symlink, so the copy-out comparison also covers links. The image is built by
    // tavix-mkimage with a 60-second limit.
    void SetUp() override {
        const std::string why = WhyNoImages();
        if (!why.empty()) GTEST_SKIP() << why;
        dir.write("tree/readme.txt", "inside the image");
        dir.write("tree/folder/data.bin", std::string(5000, 'd'));
        ASSERT_EQ(symlink("folder/data.bin", dir.file("tree/link").c_str()), 0);
        image = dir.file("package.dmg");
        auto r = testing_support::RunChild({testing_support::BinDir() + "/tavix-mkimage", dir.file("tree"), image},
                                           std::chrono::seconds(60));
        ASSERT_EQ(r.exitCode, 0) << r.output;
    }
    // Detaches only mounts the test attached itself and recorded; anything an asset attached must
    // be detached by the asset.
    void TearDown() override {
        for (const std::string& m : ownMounts) TavixUtils::FileUtils::UnmountDmgAtPath(m);
    }

    TempDir dir;
    std::string image;
    std::vector<std::string> ownMounts;
};

TEST_F(DiskImageAsset, CopiedOutAndDetachedWhenTheAssetGoes) {
    std::string mountPoint;
    {
        DMGAsset asset;
        asset.setAssetRequiredPaths(image, dir.file("out"));
        ASSERT_EQ(asset.extract(), ACTION_DONE);
        // The mount point is read while the asset is still alive; after the scope ends it can only
        // be checked from outside.
        mountPoint = asset.mountPoint();
        EXPECT_TRUE(IsAttached(mountPoint));
        EXPECT_EQ(pdm_fixture::ListTree(dir.file("out")), pdm_fixture::ListTree(dir.file("tree")));
    }
    EXPECT_FALSE(IsAttached(mountPoint));
    // Once the asset is gone, the image is detached and its mount-point folder is removed too.
    EXPECT_FALSE(Exists(mountPoint));

    // A destination that is a non-empty folder: the copy fails (four attempts), and the image this
    // asset attached is still detached when it goes.
    {
        DMGAsset asset;
        // "out" now holds the tree copied above, so copying into it fails; the image stays
        // attached only until this asset goes.
        asset.setAssetRequiredPaths(image, dir.file("out"));
        EXPECT_EQ(asset.extract(), ACTION_FAILED);
        mountPoint = asset.mountPoint();
        EXPECT_TRUE(IsAttached(mountPoint));
    }
    EXPECT_FALSE(IsAttached(mountPoint));
}

TEST_F(DiskImageAsset, ImageAttachedByOthersIsReadWhereItIsAndLeftAttached) {
    const std::string theirs = dir.file("their-mount");
    std::string got;
    bool mountedHere = false;
    // The test attaches the image itself at their-mount and records it, so TearDown detaches it.
    // The got and mountedHere outputs are not checked.
    ASSERT_TRUE(TavixUtils::FileUtils::MountDmgAtPath(image, theirs, got, mountedHere));
    ownMounts.push_back(theirs);
    {
        DMGAsset asset;
        asset.setAssetRequiredPaths(image, dir.file("copy"));
        ASSERT_EQ(asset.extract(), ACTION_DONE);
        // Shows that the asset reuses the existing attachment instead of attaching the image
        // again.
        EXPECT_EQ(asset.mountPoint(), theirs);
        EXPECT_EQ(pdm_fixture::ListTree(dir.file("copy")), pdm_fixture::ListTree(dir.file("tree")));
    }
    // Destroying the asset must not detach an image it did not attach.
    EXPECT_TRUE(IsAttached(theirs)) << "another user's attachment was detached";
}

} // namespace
