/*
 * Tests of the logger and its central registry. Each test registers a recording target under an
 * identifier of its own on the shared LoggingCore singleton, logs through a Logger built with that
 * identifier, checks the recorded lines and unregisters the target. Only the library-sink test and
 * its sink function share the global string seen. The threaded test registers, unregisters and
 * deletes targets while writer threads keep logging through the same identifier.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "utility/LogTargetBase.h"
#include "utility/Logger.h"
#include "utility/tests/RecordingLog.h"

// Defined in a separately built library; the last test expects it to log one line per table slot,
// with the message "slot N".
extern "C" void abiclient_log_every_slot(tavix::Logger* logger);

namespace {

using utility_test::LoggedLine;
using utility_test::RecordingTarget;

TEST(Logger, NullArgumentsAndComponentOverride) {
    RecordingTarget target("logger-test-1");
    auto* core = tavix::LoggingCore::getInstance();
    ASSERT_TRUE(core->registerTarget(&target));
    // The last constructor argument becomes the default component, as the "Own" check at the end
    // of this test shows.
    tavix::Logger logger("logger-test-1", "1", "dom", "sub", "Own");

    // A null format string, or a null message with a component given, yields no line at all.
    logger.trace(nullptr);
    logger.logWarn("C", nullptr, "x");
    EXPECT_TRUE(target.lines().empty());

    // A null first text is still logged, and is recorded as an empty string.
    logger.warn(nullptr, "n=%d", 5);
    ASSERT_EQ(target.lines().size(), 1u);
    EXPECT_EQ(target.lines()[0].level, tavix::WARN);
    EXPECT_EQ(target.lines()[0].text1, "");
    EXPECT_EQ(target.lines()[0].message, "n=5");

    // An explicit component replaces the default one for this call only; the plain info call
    // afterwards falls back to "Own".
    logger.logInfo("Other", "a");
    logger.info("b");
    ASSERT_EQ(target.lines().size(), 3u);
    EXPECT_EQ(target.lines()[1].component, "Other");
    EXPECT_EQ(target.lines()[2].component, "Own");
    EXPECT_TRUE(core->unregisterTarget(&target));
}

TEST(LoggingCore, RegistrationRules) {
    auto* core = tavix::LoggingCore::getInstance();
    // refused is built with false as its third argument, and registerTarget rejects it; a Logger
    // on its identifier then reaches nothing.
    RecordingTarget a("logger-test-2"), b("logger-test-2"), refused("logger-test-3", tavix::TRACE, false);

    EXPECT_FALSE(core->registerTarget(nullptr));
    EXPECT_FALSE(core->registerTarget(&refused));
    tavix::Logger dropped("logger-test-3");
    dropped.info("nowhere");
    EXPECT_TRUE(refused.lines().empty());

    EXPECT_TRUE(core->registerTarget(&a));
    // Registering the same target again succeeds but does not raise its reference count above 1.
    EXPECT_TRUE(core->registerTarget(&a));
    EXPECT_EQ(a.getRefCount(), 1);
    EXPECT_TRUE(core->registerTarget(&b));

    tavix::Logger logger("logger-test-2");
    // Two targets under one identifier each receive the same formatted line.
    logger.log(tavix::ERROR, "t1", nullptr, "%s-%d", "same", 7);
    ASSERT_EQ(a.lines().size(), 1u);
    ASSERT_EQ(b.lines().size(), 1u);
    EXPECT_EQ(a.lines()[0].message, "same-7");
    EXPECT_EQ(b.lines()[0].message, "same-7");

    EXPECT_TRUE(core->unregisterTarget(&a));
    // unregistered() shows that the target's unregistration hook ran once.
    EXPECT_EQ(a.unregistered(), 1);
    EXPECT_FALSE(core->unregisterTarget(&a));  // no longer in the list
    EXPECT_TRUE(core->unregisterTarget(&b));
    EXPECT_TRUE(core->unregisterTarget(&b));  // identifier gone: nothing to do
}

// A target that notes any line it is handed after it was closed by its last unregistration.
class ClosingTarget : public tavix::LogTargetBase {
public:
    // The counters are held by reference, so their counts outlive each short-lived target.
    ClosingTarget(const char* id, std::atomic<int>& late, std::atomic<long>& written)
        : late_(late), written_(written) {
        setIdentifier(id);
    }
    bool SetStreamHandle(FILE*&) override { return true; }
    bool onRegisterTarget() override { return true; }
    // Marks the target closed, so any later writeLog call counts as late.
    bool onUnregisterTarget() override {
        closed_ = true;
        return true;
    }
    bool writeLog(int, const char*, const char*, const char*, const char*, const char*, const char*, const char*,
                  va_list*, uint64_t, bool) override {
        if (closed_) ++late_;
        ++lines_;  // a line handed to a freed target writes into freed memory here
        ++written_;
        return true;
    }
    void logHeader(int, const char*, const char*, const char*, const char*, const tavix::stLogHeader*,
                   bool) override {}

private:
    std::atomic<int>& late_;
    std::atomic<long>& written_;
    std::atomic<bool> closed_{false};
    std::atomic<long> lines_{0};
};

// Targets come and go while other threads log through their identifier (as the download engine's
// target does during a run): no line reaches a target after its unregistration returned, and the
// owner may delete it at once.
TEST(LoggingCore, TargetsComeAndGoWhileOtherThreadsLog) {
    auto* core = tavix::LoggingCore::getInstance();
    std::atomic<int> late{0};
    std::atomic<long> written{0};
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    // It is registered only in odd rounds, so even rounds empty and rebuild the identifier's entry
    // while odd rounds keep it alive between the two unregistrations.
    RecordingTarget steady("logger-test-race", tavix::NONE);  // keeps the identifier's entry alive at times
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w)
        writers.emplace_back([&] {
            tavix::Logger logger("logger-test-race");
            // The main thread waits for this counter to reach 3, so every writer holds its Logger
            // before the first round.
            ++started;
            while (!stop) logger.info("line %d", 1);
        });
    while (started < 3) std::this_thread::yield();
    // At least 400 rounds, and on until lines have reached the changing targets often enough.
    for (int round = 0; round < 400 || (written < 5000 && round < 200000); ++round) {
        auto first = std::make_unique<ClosingTarget>("logger-test-race", late, written);
        auto second = std::make_unique<ClosingTarget>("logger-test-race", late, written);
        ASSERT_TRUE(core->registerTarget(first.get()));
        if (round % 2) {
            ASSERT_TRUE(core->registerTarget(&steady));
        }
        ASSERT_TRUE(core->registerTarget(second.get()));
        std::this_thread::yield();
        ASSERT_TRUE(core->unregisterTarget(first.get()));
        // Deleting right after unregisterTarget returns is exactly what the test requires to be
        // allowed.
        first.reset();
        if (round % 2) {
            ASSERT_TRUE(core->unregisterTarget(&steady));
        }
        ASSERT_TRUE(core->unregisterTarget(second.get()));
        second.reset();
    }
    stop = true;
    for (auto& t : writers) t.join();
    // A nonzero count means a line reached a target after its unregistration hook had run.
    EXPECT_EQ(late, 0);
    EXPECT_GE(written, 5000) << "the writers hardly met the targets: the race was not exercised";
}

TEST(LoggingCore, SessionIdIsDecimalPid) {
    std::string id;
    // The session id is the process id written in decimal, with nothing added.
    tavix::LoggingCore::generateSessionId(id);
    EXPECT_EQ(id, std::to_string(getpid()));
}

// Written by RecordingSink and read by the SinkOrder test.
std::string seen;

// Formats into a 256-byte buffer, so vsnprintf truncates longer messages, then stores
// "module/component:message".
int RecordingSink(int, const char* module, const char* component, const char*, const char*, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char buf[256];
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    seen = std::string(module) + "/" + component + ":" + buf;
    return 0;
}

TEST(LibraryLog, SinkOrder) {
    // Clears any sink, so the call below has nowhere to go.
    TavixUtils::SetLogger(nullptr, nullptr);
    TavixUtils::LibLog(nullptr, tavix::INFO, "FileUtils", "dropped %d", 1);  // no sink: nothing happens

    TavixUtils::SetLogger(&RecordingSink, nullptr);
    // With no Logger given, the line goes to the sink under the module name "TavixUtils", giving
    // "TavixUtils/FileUtils:copied 3 files".
    TavixUtils::LibLog(nullptr, tavix::INFO, "FileUtils", "copied %d files", 3);
    EXPECT_EQ(seen, "TavixUtils/FileUtils:copied 3 files");

    RecordingTarget target("logger-test-4");
    ASSERT_TRUE(tavix::LoggingCore::getInstance()->registerTarget(&target));
    tavix::Logger own("logger-test-4");
    // With a Logger given, the line goes through that Logger's targets instead, and the component
    // name lands in text2.
    TavixUtils::LibLog(&own, tavix::DEBUG, "FileUtils", "own %s", "logger");
    ASSERT_EQ(target.lines().size(), 1u);
    EXPECT_EQ(target.lines()[0].text2, "FileUtils");
    EXPECT_EQ(target.lines()[0].message, "own logger");
    // The sink is cleared so later tests do not write into seen.
    TavixUtils::SetLogger(nullptr, nullptr);
    tavix::LoggingCore::getInstance()->unregisterTarget(&target);
}

// A separately built library that declares the logger's table itself reaches the right operation
// through each of the fourteen slots.
TEST(Logger, OutsideLibraryCallsEverySlot) {
    RecordingTarget target("logger-test-abi");
    ASSERT_TRUE(tavix::LoggingCore::getInstance()->registerTarget(&target));
    tavix::Logger logger("logger-test-abi", "7", "dom", "sub", "Own");
    abiclient_log_every_slot(&logger);
    ASSERT_TRUE(tavix::LoggingCore::getInstance()->unregisterTarget(&target));

    // Slots 0–5 use the default component, 6 and 7 carry two texts each, and 8–13 name their own
    // components "C8" to "C13".
    struct Expected {
        int level;
        const char* component;
        const char* text1;
        const char* text2;
    } expected[] = {
        {10, "Own", "", ""},   {20, "Own", "", ""},     {30, "Own", "", ""},     {40, "Own", "w", ""},
        {50, "Own", "e", ""},  {60, "Own", "f", ""},    {35, "Own", "l1", "l2"}, {45, "Own", "t1", "t2"},
        {10, "C8", "", ""},    {20, "C9", "", ""},      {30, "C10", "", ""},     {40, "C11", "w", ""},
        {50, "C12", "e", ""},  {60, "C13", "f", ""},
    };
    // Exactly one line per slot, in slot order, which the loop below relies on.
    ASSERT_EQ(target.lines().size(), std::size(expected));
    for (size_t slot = 0; slot < std::size(expected); ++slot) {
        const LoggedLine line = target.lines()[slot];
        EXPECT_EQ(line.message, "slot " + std::to_string(slot));
        EXPECT_EQ(line.level, expected[slot].level) << "slot " << slot;
        EXPECT_EQ(line.component, expected[slot].component) << "slot " << slot;
        EXPECT_EQ(line.text1, expected[slot].text1) << "slot " << slot;
        EXPECT_EQ(line.text2, expected[slot].text2) << "slot " << slot;
    }
}

} // namespace
