/*
 * Tests ThreadIdentity, which switches only the calling thread to another user's uid and gid and
 * returns it to root when the object goes out of scope or restore is called. The first test runs a
 * second thread in lockstep through a mutex, condition variable and stage counter. It shows that
 * the second thread stays root while the first is switched, and that ids and group count are back
 * afterwards. The second test shows that a switched thread is refused a switch to root and is left
 * unchanged by the refusal.
 */
#include "platform/ThreadIdentity.h"
#include "platform/tests/TestUser.h"

#include "testing/TestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace tavix::platform;

namespace {

// The switch belongs to one thread: another thread keeps running as root meanwhile.
TEST(ThreadIdentityTest, SwitchesOnlyTheCallingThread) {
    UserAccount user;
    if (!platform_test::EnsureTestUser(user)) GTEST_SKIP() << "needs root and a second user";
    testing_support::TempDir dir("identity");
    chmod(dir.path().c_str(), 0777);
    ASSERT_EQ(mkdir(dir.file("private").c_str(), 0700), 0);

    // The number of supplementary groups, compared once the switch ends to show the group list was
    // restored.
    int groupsBefore = getgroups(0, nullptr);
    std::mutex m;
    std::condition_variable cv;
    int stage = 0;
    // Starts at a non-root value, so the check below fails if the other thread never records its
    // uid.
    uid_t otherThreadUid = 12345;
    std::thread other([&] {
        std::unique_lock<std::mutex> lock(m);
        // The other thread reads its uid only at stage 1, which the main thread sets while still
        // switched.
        cv.wait(lock, [&] { return stage == 1; });
        otherThreadUid = ThreadEffectiveUid();
        stage = 2;
        cv.notify_all();
    });

    {
        ThreadIdentity identity;
        ASSERT_TRUE(identity.switchTo(user));
        EXPECT_EQ(ThreadEffectiveUid(), user.uid);
        EXPECT_EQ(ThreadEffectiveGid(), user.gid);
        std::string file = dir.file("made-as-user");
        int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
        struct stat st {};
        ASSERT_EQ(stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, user.uid);
        EXPECT_EQ(st.st_gid, user.gid);
        // Root's files are out of reach while switched.
        int denied = open(dir.file("private/file").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
        EXPECT_LT(denied, 0);
        EXPECT_EQ(errno, EACCES);
        if (denied >= 0) close(denied);
        {
            std::lock_guard<std::mutex> lock(m);
            stage = 1;
        }
        cv.notify_all();
        std::unique_lock<std::mutex> lock(m);
        // Waiting for stage 2 keeps the switch in place until the other thread has read its uid.
        cv.wait(lock, [&] { return stage == 2; });
    }
    other.join();
    EXPECT_EQ(otherThreadUid, 0u);
    // Leaving the block ended the switch, so the main thread is root again.
    EXPECT_EQ(ThreadEffectiveUid(), 0u);
    EXPECT_EQ(ThreadEffectiveGid(), 0u);
    EXPECT_EQ(getgroups(0, nullptr), groupsBefore);
}

TEST(ThreadIdentityTest, RefusedSwitchChangesNothing) {
    UserAccount user;
    if (!platform_test::EnsureTestUser(user)) GTEST_SKIP() << "needs root and a second user";
    UserAccount rootAccount;
    ASSERT_TRUE(LookupUserById(0, rootAccount));
    // A separate thread keeps the test's main thread out of any switch.
    std::thread worker([&] {
        ThreadIdentity first;
        ASSERT_TRUE(first.switchTo(user));
        // From the user, going to root again is refused and leaves the thread as it is.
        ThreadIdentity second;
        // A thread running as the user cannot regain root through a second switch, and the refusal
        // leaves second unswitched.
        EXPECT_FALSE(second.switchTo(rootAccount));
        EXPECT_FALSE(second.switched());
        EXPECT_EQ(ThreadEffectiveUid(), user.uid);
        // restore on the first switch brings the thread back to root.
        EXPECT_TRUE(first.restore());
        EXPECT_EQ(ThreadEffectiveUid(), 0u);
    });
    worker.join();
}

} // namespace
