// The pipe link between real processes: our bridge against a second process running the same bridge
// (tavix_pipe_peer) and against an independent reader and writer of the packet format in Python, on
// real FIFOs in /tmp under fresh names that the tests remove again.
#include "utility/CommBridgeImpl.h"
#include "utility/EventUtils.h"

#include "platform/PlatformSettings.h"
#include "testing/TestSupport.h"
#include "testing/NeedsRoot.h"
#include "PipeMessage.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <random>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Declared here so that posix_spawn can hand each child the test process's own environment.
extern char** environ;

using CommunicationBridge::CBPacket;
using utility_tests::Message;
using TavixUtils::EventUtils;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPatience = 20000; // ms: a bound for waits that end by an event, never reached when all is well

// Builds a name of five upper-case hex groups of 8, 4, 4, 4 and 12 digits (36 characters, within
// the 40-byte buffer) from random_device. Each test's FIFO paths in /tmp are then new, so
// leftovers of an earlier run cannot be mistaken for them.
std::string FreshLinkName() {
    std::random_device random;
    char text[40];
    snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%08X%04X", random(), random() & 0xffff, random() & 0xffff,
             random() & 0xffff, random(), random() & 0xffff);
    return text;
}

// A process started without a shell, killed and reaped when the test is done with it.
class Child {
public:
    // The char pointers point into the caller's argv strings, which outlive the spawn call.
    // args[0] is used as a path with no PATH search, so it must be a full path. On failure pid_
    // stays -1, so started() is false and the destructor kills nothing.
    explicit Child(const std::vector<std::string>& argv) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = -1;
    }
    // SIGKILL followed by a blocking reap leaves no zombie. After a successful wait(), pid_ is
    // already -1 and nothing is sent.
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            reap(0);
        }
    }
    bool started() const { return pid_ > 0; }
    // Only sends the signal. The status is collected by a later wait(), which then gives 128 + 9 =
    // 137.
    void kill9() { kill(pid_, SIGKILL); }
    // The exit code, 128 + signal, or -1 when it did not end in time (it is then killed).
    int wait(int timeoutMs = kPatience) {
        // Polls every 5 ms with WNOHANG rather than blocking, so a hung child ends the wait at the
        // deadline instead of hanging the test.
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (pid_ > 0) {
            // reap gives -1 while the child is still running (waitpid returns 0), so the loop goes
            // on.
            int code = reap(WNOHANG);
            if (code != -1) return code;
            if (Clock::now() > deadline) {
                kill(pid_, SIGKILL);
                reap(0);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // Reached only when the child was already reaped before this call.
        return -1;
    }

private:
    int reap(int flags) {
        int status = 0;
        pid_t r;
        // waitpid is retried when a signal interrupts it; any other failure falls through as a
        // mismatch below.
        while ((r = waitpid(pid_, &status, flags)) < 0 && errno == EINTR) {
        }
        // Neither a still-running child (0) nor an error changes pid_, so a later wait or the
        // destructor still targets it.
        if (r != pid_) return -1;
        pid_ = -1;
        // A normal exit with 3 gives 3. A child killed by SIGKILL (9) gives 137, which is what
        // PeerKilledMidStreamIsReported expects.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    pid_t pid_ = -1;
};

// Adapter with the callback signature initCommBridge takes. The bridge calls it with event_, which
// wakes next() early.
void SetEvent(void* event) { EventUtils::SetEvnt(event); }

class CommBridgeTest : public ::testing::Test {
protected:
    void SetUp() override {
        name_ = FreshLinkName();
        event_ = EventUtils::CreateEvnt();
    }
    // Runs even after a failed test, so the FIFOs of this name never outlive it.
    void TearDown() override {
        unlink(out().c_str());
        unlink(in().c_str());
        EventUtils::DestroyEvent(event_);
    }
    std::string out() const { return "/tmp/" + name_ + "_OUT"; }
    std::string in() const { return "/tmp/" + name_ + "_IN"; }

    // Context 1 with this test's name, the SetEvent callback and the fixture's event; the bridge's
    // return code is passed through.
    int connect(CommBridgeImpl& bridge, bool wait = true, int timeoutMs = kPatience) {
        return bridge.initCommBridge(1, name_, wait, timeoutMs, SetEvent, event_);
    }
    // The next queued packet; false when none came in time or the bridge answered -4.
    bool next(CommBridgeImpl& bridge, CBPacket& packet) {
        // A return of 1 means connected but nothing queued yet. The loop then waits up to 100 ms
        // on the event and reads again. Any other code, such as -4, ends it at once with false.
        auto deadline = Clock::now() + std::chrono::milliseconds(kPatience);
        for (;;) {
            int rc = bridge.CBReadPacket(packet);
            if (rc == 0) return true;
            if (rc != 1 || Clock::now() > deadline) return false;
            EventUtils::WaitforEvent(event_, 100);
        }
    }
    // Gives up silently at the deadline; the following connect or assertion then reports the
    // failure.
    void waitForFifos() {
        auto deadline = Clock::now() + std::chrono::milliseconds(kPatience);
        while ((access(out().c_str(), F_OK) != 0 || access(in().c_str(), F_OK) != 0) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // lstat is used so that a link at the path is examined itself, not followed. A failed ASSERT
    // returns only from this helper.
    void expectPrivateFifos() {
        for (const auto& path : {out(), in()}) {
            struct stat st{};
            ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
            EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
            EXPECT_EQ(st.st_uid, geteuid());
        }
    }

    std::string name_;
    Tavix_Event_t event_ = nullptr;
    // Nobody at the screen, whatever machine runs the tests (a root process would hand its FIFOs over).
    tavix::platform::ScopedSetting noConsole_{"console_user", "none"};
};

TEST_F(CommBridgeTest, TwoProcessesExchangePacketsUpToTheLargestInEitherOrder) {
    // Both start orders are tried. Either the peer makes the FIFOs and we connect to them, or our
    // connect makes them and waits on a thread (it blocks until a peer comes) while the peer is
    // started.
    for (bool peerFirst : {true, false}) {
        SCOPED_TRACE(peerFirst);
        CommBridgeImpl bridge;
        int rc = -100;
        std::unique_ptr<Child> peer;
        if (peerFirst) {
            peer = std::make_unique<Child>(std::vector<std::string>{TAVIX_PIPE_PEER, "3", name_});
            waitForFifos();
            rc = connect(bridge);
        } else {
            std::thread connecting([&] { rc = connect(bridge); });
            waitForFifos();
            peer = std::make_unique<Child>(std::vector<std::string>{TAVIX_PIPE_PEER, "3", name_});
            connecting.join();
        }
        ASSERT_TRUE(peer->started());
        ASSERT_EQ(rc, 0);
        expectPrivateFifos();
        // A second connect on a connected bridge answers 5 and leaves the link as it is.
        EXPECT_EQ(connect(bridge), 5) << "already connected";

        CBPacket packet;
        // With nothing read, the packet's kind and secondWord are expected to be 65535.
        EXPECT_EQ(bridge.CBReadPacket(packet), 1) << "connected, nothing queued";
        EXPECT_EQ(packet.kind, 65535);
        EXPECT_EQ(packet.secondWord, 65535);

        // A text of kMaxPacketLength - 1 bytes is the largest accepted; its length field is text
        // size + 1, exactly kMaxPacketLength. One byte more returns 2 and sends nothing, so the
        // echoes below skip it.
        std::string largest(CommunicationBridge::kMaxPacketLength - 1, 'x');
        largest.front() = 'A';
        largest.back() = 'Z';
        ASSERT_EQ(bridge.CBWritePacket(Message("hello")), 0);
        ASSERT_EQ(bridge.CBWritePacket(Message(largest)), 0);
        EXPECT_EQ(bridge.CBWritePacket(Message(largest + "!")), 2) << "one byte too long is not sent";
        ASSERT_EQ(bridge.CBWritePacket(Message("after")), 0);
        // The peer answers "largest" with its own text of the largest size, framed by '<' and '>'
        // as checked below.
        ASSERT_EQ(bridge.CBWritePacket(Message("largest")), 0);
        for (const std::string& expected : {std::string("hello"), largest, std::string("after")}) {
            ASSERT_TRUE(next(bridge, packet));
            EXPECT_EQ(packet.kind, 10);
            EXPECT_EQ(packet.secondWord, 65535);
            EXPECT_EQ(packet.length, expected.size() + 1);
            EXPECT_TRUE(packet.text == expected) << "echo of a text of " << expected.size() << " bytes";
        }
        ASSERT_TRUE(next(bridge, packet));
        EXPECT_EQ(packet.text.size(), CommunicationBridge::kMaxPacketLength - 1);
        EXPECT_EQ(packet.text.front(), '<');
        EXPECT_EQ(packet.text.back(), '>');

        // "quit" is answered by "bye". The peer then ends the link, which arrives as a kind 4
        // packet; afterwards reading and writing answer -4, while closeBridge still gives 0.
        ASSERT_EQ(bridge.CBWritePacket(Message("quit")), 0);
        ASSERT_TRUE(next(bridge, packet));
        EXPECT_EQ(packet.text, "bye");
        ASSERT_TRUE(next(bridge, packet)) << "the peer's end is reported";
        EXPECT_EQ(packet.kind, 4);
        EXPECT_EQ(packet.text, "Pipe is closed on other end or is invalid");
        EXPECT_EQ(bridge.CBReadPacket(packet), -4);
        EXPECT_EQ(bridge.CBWritePacket(Message("late")), -4);
        EXPECT_EQ(bridge.closeBridge(), 0);
        EXPECT_EQ(peer->wait(), 0);
    }
}

TEST_F(CommBridgeTest, PeerKilledMidStreamIsReported) {
    Child peer({TAVIX_PIPE_PEER, "3", name_});
    ASSERT_TRUE(peer.started());
    CommBridgeImpl bridge;
    ASSERT_EQ(connect(bridge), 0);
    ASSERT_EQ(bridge.CBWritePacket(Message("stream")), 0);
    CBPacket packet;
    // After "stream" the peer keeps sending "packet <i>"; at least the first 50 arrive in order
    // before it is killed.
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(next(bridge, packet));
        ASSERT_EQ(packet.text, "packet " + std::to_string(i));
    }
    peer.kill9();
    EXPECT_EQ(peer.wait(), 128 + SIGKILL);
    // Whatever the reader had taken in comes first, then the end of the link.
    do {
        ASSERT_TRUE(next(bridge, packet)) << "the broken link must be reported";
    } while (packet.kind == 10);
    EXPECT_EQ(packet.kind, 4);
    EXPECT_EQ(packet.text, "Pipe is closed on other end or is invalid");
    EXPECT_EQ(bridge.CBReadPacket(packet), -4);
    EXPECT_EQ(bridge.closeBridge(), 0);
}

TEST_F(CommBridgeTest, CloseWhileReaderWaitsReturnsAndQueuesNothing) {
    Child peer({TAVIX_PIPE_PEER, "3", name_});
    ASSERT_TRUE(peer.started());
    CommBridgeImpl bridge;
    ASSERT_EQ(connect(bridge), 0);
    // Make sure the reader is past the peer's start and waits for a packet that will not come.
    ASSERT_EQ(bridge.CBWritePacket(Message("ping")), 0);
    CBPacket packet;
    ASSERT_TRUE(next(bridge, packet));
    // Closing while the reader waits must not queue the closure packet, so the next read is -4 at
    // once.
    EXPECT_EQ(bridge.closeBridge(), 0);
    EXPECT_EQ(bridge.CBReadPacket(packet), -4) << "a reader stopped by closing queues nothing";
    EXPECT_EQ(peer.wait(), 3) << "the peer sees the link end";
    // The same bridge connects again under the same name (the FIFOs are reused).
    Child second({TAVIX_PIPE_PEER, "3", name_});
    ASSERT_EQ(connect(bridge), 0);
    ASSERT_EQ(bridge.CBWritePacket(Message("quit")), 0);
    ASSERT_TRUE(next(bridge, packet));
    EXPECT_EQ(packet.text, "bye");
    EXPECT_EQ(second.wait(), 0);
}

TEST_F(CommBridgeTest, DestroyingAnOpenBridgeStopsItsReader) {
    Child peer({TAVIX_PIPE_PEER, "3", name_});
    {
        CommBridgeImpl bridge;
        ASSERT_EQ(connect(bridge), 0);
        // One round trip first: our connect can return before the peer has opened its write end, and a
        // peer still connecting when we go would wait out its own connect time instead.
        ASSERT_EQ(bridge.CBWritePacket(Message("ping")), 0);
        CBPacket echo;
        ASSERT_TRUE(next(bridge, echo));
    }
    // Leaving the scope destroys the open bridge; the peer must see the link end and exit with 3.
    EXPECT_EQ(peer.wait(), 3);
}

// A second implementation of the format, so a layout error on both ends cannot cancel out.
TEST_F(CommBridgeTest, IndependentPeerReadsAndWritesTheSamePackets) {
    testing_support::ChildResult result;
    std::thread python([&] {
        result = testing_support::RunChild({"/usr/bin/env", "python3", TAVIX_PIPE_PEER_PY, name_, "echo"},
                                           std::chrono::milliseconds(kPatience));
    });
    waitForFifos(); // the Python side makes the FIFOs
    CommBridgeImpl bridge;
    int rc = connect(bridge);
    // When connecting fails the exchange is skipped, but python is still joined before the
    // assertion. An ASSERT returning with the thread unjoined would end the process.
    if (rc == 0) {
        expectPrivateFifos();
        std::string largest(CommunicationBridge::kMaxPacketLength - 4, 'y'); // "py:" + text still fits
        // A multi-byte UTF-8 text, an empty text and the largest text that still fits after the
        // Python side's "py:" prefix.
        for (const std::string& text : {std::string("h\xC3\xA9llo"), std::string(), largest}) {
            ASSERT_EQ(bridge.CBWritePacket(Message(text)), 0);
            CBPacket packet;
            ASSERT_TRUE(next(bridge, packet));
            EXPECT_EQ(packet.kind, 10);
            EXPECT_EQ(packet.secondWord, 65535);
            EXPECT_TRUE(packet.text == "py:" + text) << text.size();
        }
        ASSERT_EQ(bridge.CBWritePacket(Message("quit")), 0);
        CBPacket bye;
        ASSERT_TRUE(next(bridge, bye));
        EXPECT_EQ(bye.text, "bye");
        bridge.closeBridge();
    }
    python.join();
    ASSERT_EQ(rc, 0) << result.output;
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

// In "oversize" mode the Python side sends a header announcing more than the largest packet. The
// bridge must report this as the kind 4 end of link.
TEST_F(CommBridgeTest, HeaderAnnouncingTooMuchEndsTheLink) {
    testing_support::ChildResult result;
    std::thread python([&] {
        result = testing_support::RunChild({"/usr/bin/env", "python3", TAVIX_PIPE_PEER_PY, name_, "oversize"},
                                           std::chrono::milliseconds(kPatience));
    });
    waitForFifos();
    CommBridgeImpl bridge;
    int rc = connect(bridge);
    CBPacket packet;
    bool reported = false;
    if (rc == 0 && bridge.CBWritePacket(Message("go")) == 0 && next(bridge, packet))
        reported = packet.kind == 4 && packet.text == "Pipe is closed on other end or is invalid";
    // Closing and joining come before any ASSERT, so the thread is always joined.
    bridge.closeBridge();
    python.join();
    ASSERT_EQ(rc, 0) << result.output;
    EXPECT_TRUE(reported) << packet.kind << " " << packet.text;
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

// Each case puts something other than a private FIFO of this user at one of the two paths. A
// non-waiting connect must return -4 and leave that object as it was: same inode and mode, so it
// was neither replaced nor re-moded.
TEST_F(CommBridgeTest, RefusesWhatIsNotAPrivateFifoOfTheUser) {
    testing_support::TempDir dir;
    const std::string ownFifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(ownFifo.c_str(), 0600), 0);
    struct Case {
        const char* what;
        bool needsRoot;
        std::function<void(const std::string&)> make;
    } cases[] = {
        {"FIFO of another user", true,
         [](const std::string& p) {
             ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
             // Changing the owner to uid and gid 65534 needs root, so this case is skipped for
             // other users.
             ASSERT_EQ(chown(p.c_str(), 65534, 65534), 0);
         }},
        {"FIFO open to the group", false,
         [](const std::string& p) {
             ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
             ASSERT_EQ(chmod(p.c_str(), 0660), 0);
         }},
        {"symbolic link to a FIFO", false,
         [&](const std::string& p) { ASSERT_EQ(symlink(ownFifo.c_str(), p.c_str()), 0); }},
        {"hard link to a FIFO", false, [&](const std::string& p) { ASSERT_EQ(link(ownFifo.c_str(), p.c_str()), 0); }},
        {"regular file", false,
         [](const std::string& p) {
             int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
             ASSERT_NE(fd, -1);
             close(fd);
         }},
    };
    for (const auto& c : cases) {
        for (bool writeSide : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (writeSide ? " at the write path" : " at the read path"));
            if (c.needsRoot && geteuid() != 0) continue;
            const std::string target = writeSide ? out() : in();
            c.make(target);
            struct stat before{};
            ASSERT_EQ(lstat(target.c_str(), &before), 0);
            CommBridgeImpl bridge;
            EXPECT_EQ(connect(bridge, false, 0), -4);
            struct stat after{};
            ASSERT_EQ(lstat(target.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            EXPECT_EQ(after.st_mode, before.st_mode);
            CBPacket packet;
            EXPECT_EQ(bridge.CBReadPacket(packet), -4);
            // Cleared before the next case, which creates its object at the same paths.
            unlink(out().c_str());
            unlink(in().c_str());
        }
    }
}

// A root helper creating the FIFOs gives them to the console user, whose side must accept them; root
// accepts them too.
TEST_F(CommBridgeTest, RootHandsItsFifosToTheConsoleUser) {
    TAVIX_SKIP_UNLESS_ROOT("the FIFOs are handed to another account, the console user");
    // Overrides the fixture's "none", so the root side hands its FIFOs over; ownership is then
    // checked as uid 65534.
    tavix::platform::ScopedSetting console("console_user", "nobody");
    CommBridgeImpl launched;
    int launchedRc = -100;
    // The launched side uses context 3 without a callback, and only starts once the launching
    // side's FIFOs exist.
    std::thread second([&] {
        waitForFifos();
        launchedRc = launched.initCommBridge(3, name_, true, kPatience, nullptr, nullptr);
    });
    CommBridgeImpl launching;
    int rc = connect(launching);
    second.join();
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(launchedRc, 0);
    for (const auto& path : {out(), in()}) {
        struct stat st{};
        ASSERT_EQ(lstat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u) << path;
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    ASSERT_EQ(launched.CBWritePacket(Message("to the parent")), 0);
    CBPacket packet;
    ASSERT_TRUE(next(launching, packet));
    EXPECT_EQ(packet.text, "to the parent");
    // Closing the launched side makes the launching side read the end-of-link text.
    EXPECT_EQ(launched.closeBridge(), 0);
    ASSERT_TRUE(next(launching, packet));
    EXPECT_EQ(packet.text, "Pipe is closed on other end or is invalid");
    EXPECT_EQ(launching.closeBridge(), 0);
}

TEST_F(CommBridgeTest, BadNamesAndContextsAreRefused) {
    struct Case {
        int context;
        std::string name;
    } cases[] = {
        {1, ""}, {1, "../etc/x"}, {1, "AB/CD"}, {1, "G0"}, {1, std::string(65, 'A')}, {0, name_}, {5, name_},
    };
    for (const auto& c : cases) {
        CommBridgeImpl bridge;
        EXPECT_EQ(bridge.initCommBridge(c.context, c.name, false, 0, nullptr, nullptr), -7)
            << c.context << " " << c.name;
    }
    EXPECT_NE(access(out().c_str(), F_OK), 0);
    CommBridgeImpl unconnected;
    CBPacket packet;
    // A bridge that never connected answers -4 to reads and writes, and 0 to closing.
    EXPECT_EQ(unconnected.CBReadPacket(packet), -4);
    EXPECT_EQ(unconnected.CBWritePacket(Message("x")), -4);
    EXPECT_EQ(unconnected.closeBridge(), 0);
}

TEST_F(CommBridgeTest, WaitingForAnAbsentPeerEndsAfterItsAttempts) {
    struct Case {
        bool wait;
        int timeoutMs;
        int minimumMs; // attempts x 500 ms
    } cases[] = {{true, 1000, 1000}, {true, 400, 0}, {false, 0, 500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeoutMs);
        CommBridgeImpl bridge;
        auto start = Clock::now();
        EXPECT_EQ(connect(bridge, c.wait, c.timeoutMs), 4);
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(c.minimumMs));
        expectPrivateFifos();
    }
}

} // namespace
