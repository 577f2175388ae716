// Critical sections, auto-reset events, threads and loaded libraries.
#include "utility/EventUtils.h"
#include "utility/NativeCriticalSection.h"
#include "utility/NativeLibrary.h"
#include "utility/NativeThread.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <unistd.h>

using namespace TavixUtils;
using utility_tests::LogCapture;

namespace {

using Clock = std::chrono::steady_clock;

// Two enters need two leaves. The other thread's guard must stay blocked after the first leave;
// the 30 ms sleep gives it time to try before the check.
TEST(CriticalSection, NamedIsReentrantAndExcludesOtherThreadsUntilLastLeave) {
    NativeCriticalSection section("named");
    section.enter();
    section.enter();
    std::atomic<bool> entered{false};
    std::thread other([&] {
        AutoAcquireCriticalSection guard(section);
        entered = true;
    });
    section.leave();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(entered) << "one leave of two must keep the lock held";
    section.leave();
    other.join();
    EXPECT_TRUE(entered);
}

// Four threads each add 20000 under the guard, so any lost update shows up as a total below 80000.
TEST(CriticalSection, UnnamedSerialisesThreads) {
    NativeCriticalSection section;
    long counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 20000; ++i) {
                AutoAcquireCriticalSection guard(section);
                ++counter;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(counter, 80000);
}

// The event resets itself when a wait consumes the signal. A time-out of -1 waits without limit.
// -2 is rejected with kWaitFailed without consuming the signal.
TEST(Events, AutoResetAndKeptSignal) {
    Tavix_Event_t event = EventUtils::CreateEvnt();
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(EventUtils::WaitforEvent(event, 0), kWaitTimeout) << "created reset";
    EventUtils::SetEvnt(event);
    EXPECT_EQ(EventUtils::WaitforEvent(event, 0), kWaitSignaled) << "a signal before the wait is kept";
    EXPECT_EQ(EventUtils::WaitforEvent(event, 0), kWaitTimeout) << "the wait consumed it";
    EventUtils::SetEvnt(event);
    EventUtils::ResetEvnt(event);
    EXPECT_EQ(EventUtils::WaitforEvent(event, 0), kWaitTimeout);
    EventUtils::SetEvnt(event);
    EXPECT_EQ(EventUtils::WaitforEvent(event, -2), kWaitFailed) << "negative time-outs other than -1 are refused";
    EXPECT_EQ(EventUtils::WaitforEvent(event, -1), kWaitSignaled) << "the refused wait left the signal";
    EXPECT_EQ(EventUtils::DestroyEvent(event), 0);
}

// A timed wait that nobody signals lasts at least its time-out and leaves the event reset; one that a
// signal ends (given before it or while it waits) returns signalled and leaves the event reset too.
TEST(Events, TimedWaitLastsItsTimeOutAndLeavesEventReset) {
    Tavix_Event_t event = EventUtils::CreateEvnt();
    ASSERT_NE(event, nullptr);
    // Each time-out of 0, 1 and 60 ms must return kWaitTimeout no sooner than the time-out,
    // measured on the steady clock.
    for (long long timeout : {0LL, 1LL, 60LL}) {
        SCOPED_TRACE(timeout);
        auto start = Clock::now();
        EXPECT_EQ(EventUtils::WaitforEvent(event, timeout), kWaitTimeout);
        EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(timeout));
    }

    EventUtils::SetEvnt(event);
    EXPECT_EQ(EventUtils::WaitforEvent(event, 60), kWaitSignaled);
    EXPECT_EQ(EventUtils::WaitforEvent(event, 0), kWaitTimeout) << "the signalled timed wait left it reset";

    // Signalled while the timed wait runs: the waiter tells the signaller it is about to wait, and the
    // signal follows a moment later, most likely into the wait (either way it must end signalled).
    Tavix_Event_t waiting = EventUtils::CreateEvnt();
    ASSERT_NE(waiting, nullptr);
    // The `waiting` event is the handshake that the main thread is about to wait. The 20000 ms
    // limits make a broken event fail the test instead of hanging it.
    std::thread signaller([&] {
        if (EventUtils::WaitforEvent(waiting, 20000) != kWaitSignaled) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EventUtils::SetEvnt(event);
    });
    EventUtils::SetEvnt(waiting);
    EXPECT_EQ(EventUtils::WaitforEvent(event, 20000), kWaitSignaled);
    signaller.join();
    EXPECT_EQ(EventUtils::WaitforEvent(event, 0), kWaitTimeout) << "the signalled timed wait left it reset";
    EventUtils::DestroyEvent(waiting);
    EventUtils::DestroyEvent(event);
}

TEST(Events, SignalFromAnotherThreadReleasesUnlimitedWait) {
    Tavix_Event_t request = EventUtils::CreateEvnt();
    Tavix_Event_t answer = EventUtils::CreateEvnt();
    std::atomic<int> rounds{0};
    // A request/answer exchange over 200 rounds. The worker returns on any failed wait so that
    // join cannot hang.
    std::thread worker([&] {
        for (int i = 0; i < 200; ++i) {
            if (EventUtils::WaitforEvent(request, -1) != kWaitSignaled) return;
            ++rounds;
            EventUtils::SetEvnt(answer);
        }
    });
    for (int i = 0; i < 200; ++i) {
        EventUtils::SetEvnt(request);
        ASSERT_EQ(EventUtils::WaitforEvent(answer, 20000), kWaitSignaled);
    }
    worker.join();
    EXPECT_EQ(rounds, 200);
    EventUtils::DestroyEvent(request);
    EventUtils::DestroyEvent(answer);
}

// Each of the four calls must log a line with component "TavixEvents" at level 50. The text ends
// with a space after the function name.
TEST(Events, NullEventIsLoggedAndRefused) {
    LogCapture log;
    EventUtils::SetEvnt(nullptr);
    EventUtils::ResetEvnt(nullptr);
    EXPECT_EQ(EventUtils::WaitforEvent(nullptr, 0), kWaitFailed);
    EXPECT_EQ(EventUtils::DestroyEvent(nullptr), -1);
    for (const char* name : {"SetEvnt", "ResetEvnt", "WaitforEvent", "DestroyEvent"}) {
        std::string text = std::string("NULL Tavix_Event_t object passed in ") + name + " ";
        bool found = false;
        for (const auto& line : log.all())
            if (line.text == text && line.component == "TavixEvents" && line.level == 50) found = true;
        EXPECT_TRUE(found) << text;
    }
}

// Both events are created when the probe is built and destroyed with it. blockFd is the read end
// that BlockingProc waits on.
struct ThreadProbe {
    std::atomic<int> runs{0};
    Tavix_Event_t started = EventUtils::CreateEvnt();
    Tavix_Event_t finished = EventUtils::CreateEvnt();
    int blockFd = -1;
    ~ThreadProbe() {
        EventUtils::DestroyEvent(started);
        EventUtils::DestroyEvent(finished);
    }
};

// Signals `finished` when the procedure leaves, also by cancellation.
struct LeaveSignal {
    ThreadProbe* probe;
    ~LeaveSignal() { EventUtils::SetEvnt(probe->finished); }
};

void CountingProc(void* arg) {
    auto* probe = static_cast<ThreadProbe*>(arg);
    ++probe->runs;
}

// Reads until end of file, which only comes once the pipe's write end is closed. Until then the
// thread blocks in read.
void BlockingProc(void* arg) {
    auto* probe = static_cast<ThreadProbe*>(arg);
    LeaveSignal leave{probe};
    EventUtils::SetEvnt(probe->started);
    char byte;
    while (read(probe->blockFd, &byte, 1) != 0) {
    }
}

void ThrowingProc(void* arg) {
    ++static_cast<ThreadProbe*>(arg)->runs;
    throw std::runtime_error("boom");
}

// A null procedure must fail. The handle given back must match getHandle. After a successful join
// the handle returns to 0, and a second join reports false.
TEST(Threads, RunJoinAndErrors) {
    ThreadProbe probe;
    NativeThread thread(false);
    EXPECT_FALSE(thread.waitForFinish()) << "no thread yet";
    EXPECT_FALSE(thread.createNativeThread(nullptr, &probe));
    NativeThreadHandle handle = 0;
    ASSERT_TRUE(thread.createNativeThread(CountingProc, &probe, &handle));
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(thread.getHandle(), handle);
    int error = -1;
    EXPECT_TRUE(thread.waitForFinish(&error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(probe.runs, 1);
    EXPECT_EQ(thread.getHandle(), 0u);
    EXPECT_FALSE(thread.waitForFinish());
}

// The exception must not escape the thread: the join still succeeds and the message "boom" appears
// in a log line under "NativeThread".
TEST(Threads, ExceptionInProcedureIsLoggedNotFatal) {
    LogCapture log;
    ThreadProbe probe;
    NativeThread thread;
    ASSERT_TRUE(thread.createNativeThread(ThrowingProc, &probe));
    EXPECT_TRUE(thread.waitForFinish());
    EXPECT_EQ(probe.runs, 1);
    EXPECT_TRUE(log.contains("boom", "NativeThread"));
}

// Join waits for the procedure to end; cancel returns without waiting and the thread still ends.
TEST(Threads, JoinWaitsCancelDoesNot) {
    // For a join, the write end is closed first so BlockingProc sees end of file and returns. For
    // a cancel, it stays open, so only the cancellation can end the thread, and LeaveSignal's
    // destructor then reports that it left.
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel);
        ThreadProbe probe;
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        probe.blockFd = fds[0];
        NativeThread thread;
        ASSERT_TRUE(thread.createNativeThread(BlockingProc, &probe));
        ASSERT_EQ(EventUtils::WaitforEvent(probe.started, 20000), kWaitSignaled);
        if (!cancel) close(fds[1]);
        EXPECT_TRUE(thread.waitForFinish(nullptr, cancel));
        EXPECT_EQ(thread.getHandle(), 0u);
        // A join has already waited for the procedure, so `finished` is checked with no wait; a
        // cancel may still be unwinding, so it gets 20000 ms.
        EXPECT_EQ(EventUtils::WaitforEvent(probe.finished, cancel ? 20000 : 0), kWaitSignaled);
        close(fds[0]);
        if (cancel) close(fds[1]);
    }
}

TEST(NativeLibrary, LoadResolveKeepFirstAndUnload) {
    // TAVIX_TEST_PLUGIN is supplied as a macro, naming the built test plugin library that exports
    // tavix_test_plugin_answer.
    const std::string plugin = TAVIX_TEST_PLUGIN;
    NativeLibrary library;
    EXPECT_FALSE(library.isLoaded());
    EXPECT_EQ(library.getMethodHandle("tavix_test_plugin_answer"), nullptr);
    EXPECT_FALSE(library.unloadLibrary());
    ASSERT_TRUE(library.loadLibraryWithPath(plugin));
    // Once a library is loaded, another load call returns true and keeps the first library, so the
    // later symbol lookup still resolves from the plugin.
    EXPECT_TRUE(library.loadLibraryWithPath("/no/such/library.so")) << "a loaded library is kept";
    auto answer = reinterpret_cast<int (*)()>(library.getMethodHandle("tavix_test_plugin_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(library.getMethodHandle("no_such_symbol"), nullptr);
    EXPECT_TRUE(library.unloadLibrary());
    EXPECT_FALSE(library.isLoaded());
}

// The failure is logged at level 40 under "NativeLibrary", with the path and then the loader's own
// error text, which must mention the missing file.
TEST(NativeLibrary, FailedLoadIsLoggedWithLoaderError) {
    LogCapture log;
    NativeLibrary library;
    EXPECT_FALSE(library.loadLibraryWithPath("/no/such/library.so"));
    EXPECT_FALSE(library.isLoaded());
    bool found = false;
    for (const auto& line : log.all())
        if (line.component == "NativeLibrary" && line.level == 40 &&
            line.text.rfind("Unable to load library at path: /no/such/library.so. Error: ", 0) == 0 &&
            line.text.find("No such file") != std::string::npos)
            found = true;
    EXPECT_TRUE(found);
}

} // namespace
