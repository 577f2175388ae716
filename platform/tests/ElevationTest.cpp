// What a root process started on someone's behalf trusts: whom it serves, and the folders and files it
// takes programs from.
#include "platform/Elevation.h"

#include "testing/TestSupport.h"
#include "testing/NeedsRoot.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace {

using namespace tavix::platform;

TEST(ElevationTest, RequestingUserComesFromTheStarter) {
    // Without root, the environment is not consulted and the real uid is expected.
    if (geteuid() != 0) {
        EXPECT_EQ(RequestingUser(), getuid());
        return;
    }
    struct Case {
        const char* tool;
        const char* pkexec;
        uid_t expected;
    };
    // LVHELPER_CALLER_UID wins over PKEXEC_UID, so the pair (1234, 77) gives 1234. A non-numeric
    // "x1" gives 0. An empty tool value gives way to PKEXEC_UID, so ("", "5") gives 5. With
    // neither variable set, the result is 0.
    for (const Case& c : {Case{nullptr, nullptr, 0}, Case{"1234", nullptr, 1234}, Case{nullptr, "77", 77},
                          Case{"1234", "77", 1234}, Case{"x1", nullptr, 0}, Case{"", "5", 5}}) {
        // Both variables are set or cleared on every case, so no value carries over from the case
        // before.
        for (const auto& [name, value] : {std::pair{"LVHELPER_CALLER_UID", c.tool}, std::pair{"PKEXEC_UID", c.pkexec}}) {
            if (value)
                setenv(name, value, 1);
            else
                unsetenv(name);
        }
        EXPECT_EQ(RequestingUser(), c.expected) << (c.tool ? c.tool : "-") << " " << (c.pkexec ? c.pkexec : "-");
    }
    // Clearing both variables keeps them from reaching later tests in the same process.
    unsetenv("LVHELPER_CALLER_UID");
    unsetenv("PKEXEC_UID");
}

TEST(ElevationTest, TrustedSourcesAreTheRequestersOrRootsAndWritableByNobodyElse) {
    // Root is needed to chown the folders and files to other accounts.
    TAVIX_SKIP_UNLESS_ROOT("gives folders other owners");
    testing_support::TempDir dir("elevation");
    struct Case {
        const char* name;
        uid_t owner;
        mode_t mode;
        bool folder;
        uid_t requester;
        bool trusted;
    };
    // A source is trusted when it belongs to root, or to the requester, and no group or other
    // account can write it. That is why a folder of 65534 is refused for requester 0, and a root
    // folder with mode 0775 is refused even for root.
    const Case cases[] = {
        {"root-folder", 0, 0755, true, 1000, true},
        {"users-folder", 65534, 0755, true, 65534, true},
        {"other-users-folder", 65534, 0755, true, 1000, false},
        {"users-folder-for-root", 65534, 0755, true, 0, false},
        {"group-writable", 0, 0775, true, 0, false},
        {"world-writable", 65534, 0757, true, 65534, false},
        {"root-file", 0, 0755, false, 0, true},
        {"writable-file", 0, 0666, false, 0, false},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file(c.name);
        if (c.folder)
            ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
        else
            dir.write(c.name, "x");
        // The group is set to the same id as the owner.
        ASSERT_EQ(chown(path.c_str(), c.owner, c.owner), 0);
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        std::string resolved, why;
        // why holds the reason for a refusal and is printed when the expectation fails.
        EXPECT_EQ(IsTrustedSource(path, c.folder, c.requester, resolved, why), c.trusted) << c.name << ": " << why;
        // The wrong kind is never trusted.
        EXPECT_FALSE(IsTrustedSource(path, !c.folder, c.requester, resolved, why)) << c.name;
    }
    // A link is resolved: what counts is where it leads, and that is what the caller is given.
    ASSERT_EQ(symlink(dir.file("root-folder").c_str(), dir.file("link").c_str()), 0);
    std::string resolved, why;
    // The link to root-folder is trusted for root, and resolved receives the target's path, not
    // the link's.
    EXPECT_TRUE(IsTrustedSource(dir.file("link"), true, 0, resolved, why));
    EXPECT_EQ(resolved, dir.file("root-folder"));
    ASSERT_EQ(symlink(dir.file("world-writable").c_str(), dir.file("bad-link").c_str()), 0);
    // A link to a trusted-looking name is still refused when its target is world-writable; a
    // missing path is refused too.
    EXPECT_FALSE(IsTrustedSource(dir.file("bad-link"), true, 65534, resolved, why));
    EXPECT_FALSE(IsTrustedSource(dir.file("missing"), true, 0, resolved, why));
}

} // namespace
