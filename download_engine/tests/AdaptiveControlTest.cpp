// Adaptive thread control: the decision table of the speed analysis, and speed series run through the
// supervisor's adaptive step against a simulated pool, with an injected whole-second clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "download_engine/DLEAnalyzer.h"

namespace {

// A download seen by the analyzer: workers, a serializer queue and the bytes received so far.
class SimulatedDownload : public DLEAnalyzerHost {
public:
    uint64_t bytesReceived() const override { return bytes; }
    uint64_t serializerQueueLength() const override { return queue; }
    uint64_t activeWorkerCount() const override { return active; }
    uint64_t workerLimit() const override { return limit; }
    bool isAdaptiveThreadControl() const override { return adaptive; }
    void activateNextWorker() override { ++active; }
    void deactivateNextWorker() override { --active; }
    void raiseAdaptiveAnalytics(const AdaptiveAnalyticsRecord& record) override {
        ++analyticsEvents;
        lastReportedAction = record.reportedAction;
        lastDivergence = record.divergence;
    }

    uint64_t bytes = 0;
    uint64_t queue = 0;
    uint64_t active = 6;
    uint64_t limit = 12;
    bool adaptive = true;
    int analyticsEvents = 0;
    std::string lastReportedAction;
    std::string lastDivergence;
};

// Runs steps one second apart; speedKBs gives the speed (1000 bytes per second) for the active count.
std::vector<uint64_t> RunSteps(SimulatedDownload& download, DLEAnalyzer& analyzer, int64_t& clock, int steps,
                               const std::function<uint64_t(uint64_t active)>& speedKBs) {
    std::vector<uint64_t> counts;
    uint64_t stepCount = 0;
    for (int i = 0; i < steps; ++i) {
        ++clock;
        download.bytes += speedKBs(download.active) * 1000;
        analyzer.takeAdaptiveActionToOptimizeDownload(stepCount);
        counts.push_back(download.active);
    }
    return counts;
}

struct Fixture {
    SimulatedDownload download;
    int64_t clock = 1000000;
    DLEAnalyzer analyzer{&download, [this] { return clock; }};
};

} // namespace

TEST(AdaptiveControl, SamplesMeasureSpeedInWholeSeconds) {
    Fixture f;
    struct Step {
        int64_t time;
        uint64_t bytes;
        uint64_t meanSpeed;
    };
    // First sample 0; 200 kB in a second; the same second again adds 0; 600 kB over two seconds.
    const Step steps[] = {{100, 0, 0}, {101, 200000, 100}, {101, 250000, 66}, {103, 800000, 125}};
    for (const Step& s : steps) {
        f.clock = s.time;
        f.download.bytes = s.bytes;
        f.analyzer.sampleDLEState();
        EXPECT_EQ(f.analyzer.meanSpeed, s.meanSpeed) << s.time;
    }
    EXPECT_EQ(f.analyzer.lastSampleBytes, 800000u);
    // The window holds eight samples: after eight more at a steady 50 kB/s the early speeds are gone,
    // after eight more also the means that still held them.
    for (int i = 0; i < 16; ++i) {
        f.clock += 1;
        f.download.bytes += 50000;
        f.analyzer.sampleDLEState();
        if (i == 7) {
            EXPECT_EQ(f.analyzer.meanSpeed, 50u);
            EXPECT_GT(f.analyzer.variance, 0u);
        }
    }
    EXPECT_EQ(f.analyzer.sampleCount, 8);
    EXPECT_EQ(f.analyzer.meanOfMeans, 50u);
    EXPECT_EQ(f.analyzer.variance, 0u);
}

// The speed decision for a stable window: (last action, reference, new mean, stability count, last
// probe) -> (result, new last action).
TEST(AdaptiveControl, SpeedDecisionTable) {
    const struct {
        int32_t last;
        uint64_t reference, mean;
        int32_t stability, lastProbe;
        adaptiveAction result;
        int32_t next;
        const char* divergence;
    } cases[] = {
        // Faster than the reference band.
        {EXCITE, 0, 100, 0, PROBE_EXCITE, EXCITE, EXCITE, "Positive Divergence"},
        {NOP, 100, 111, 0, PROBE_EXCITE, EXCITE, EXCITE, "Positive Divergence"},
        {PROBE_EXCITE, 100, 106, 0, PROBE_EXCITE, EXCITE, EXCITE, "Positive Divergence"},  // 5 % band after a probe
        {DAMP, 100, 120, 0, PROBE_EXCITE, DAMP, DAMP, "Positive Divergence"},
        {PROBE_DAMP, 100, 106, 0, PROBE_EXCITE, DAMP, DAMP, "Positive Divergence"},
        // Slower.
        {DAMP, 100, 89, 0, PROBE_EXCITE, EXCITE, EXCITE, "negative Divergence"},
        {NOP, 100, 89, 0, PROBE_EXCITE, DAMP, DAMP, "negative Divergence"},
        {EXCITE, 100, 89, 0, PROBE_EXCITE, DAMP, DAMP, "negative Divergence"},
        {PROBE_EXCITE, 100, 94, 0, PROBE_EXCITE, DAMP, NOP, "negative Divergence"},
        {PROBE_DAMP, 100, 94, 0, PROBE_EXCITE, EXCITE, NOP, "negative Divergence"},
        // Within the band.
        {EXCITE, 100, 110, 0, PROBE_EXCITE, NOP, NOP, "Equal Divergence"},
        {PROBE_EXCITE, 100, 95, 0, PROBE_EXCITE, DAMP, NOP, "Equal Divergence"},
        {DAMP, 100, 90, 0, PROBE_EXCITE, DAMP, DAMP, "Equal Divergence"},
        {PROBE_DAMP, 100, 105, 0, PROBE_EXCITE, DAMP, DAMP, "Equal Divergence"},
        {NOP, 100, 100, 0, PROBE_EXCITE, NOP, NOP, "Equal Divergence"},
        {NOP, 100, 100, 1, PROBE_EXCITE, DAMP, PROBE_DAMP, "Equal Divergence"},   // second equal: probe down
        {NOP, 100, 100, 1, PROBE_DAMP, EXCITE, PROBE_EXCITE, "Equal Divergence"}, // next probe goes up
    };
    for (const auto& c : cases) {
        Fixture f;
        f.analyzer.lastAction = c.last;
        f.analyzer.referenceMean = c.reference;
        f.analyzer.meanSpeed = c.mean;
        f.analyzer.meanOfMeans = c.mean;
        f.analyzer.variance = 0;
        f.analyzer.stabilityCount = c.stability;
        f.analyzer.lastProbe = c.lastProbe;
        bool valid = false;
        adaptiveAction result = f.analyzer.calculateNextAction(valid);
        SCOPED_TRACE(::testing::Message() << DLEAnalyzer::getStringVal(c.last) << " " << c.reference << "->" << c.mean);
        EXPECT_TRUE(valid);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(f.analyzer.lastAction, c.next);
        EXPECT_EQ(f.analyzer.reportedAction, c.next);
        EXPECT_EQ(f.analyzer.referenceMean, c.mean);
        EXPECT_EQ(f.analyzer.divergenceText, c.divergence);
        EXPECT_TRUE(f.analyzer.isStable);
    }
}

TEST(AdaptiveControl, UnstableWindowDecidesNothingButAFullQueueAlwaysDamps) {
    const struct {
        uint64_t meanOfMeans, variance, queue;
        bool valid;
        adaptiveAction result;
    } cases[] = {
        {100, 100, 0, true, EXCITE},   // deviation exactly 10 %: stable
        {100, 101, 0, false, NOP},     // above 10 %: no decision
        {100, 101, 500, false, NOP},
        {100, 101, 501, true, DAMP},   // the disk cannot keep up
        {100, 0, 501, true, DAMP},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.download.queue = c.queue;
        f.analyzer.meanOfMeans = 100;
        f.analyzer.meanSpeed = 100;
        f.analyzer.meanOfMeans = c.meanOfMeans;
        f.analyzer.variance = c.variance;
        bool valid = !c.valid;
        EXPECT_EQ(f.analyzer.calculateNextAction(valid), c.result) << c.variance << " " << c.queue;
        EXPECT_EQ(valid, c.valid);
        EXPECT_EQ(f.analyzer.queueActionSlot, c.queue >= 501 ? 0 : 1);
        if (!c.valid) {
            EXPECT_EQ(f.analyzer.referenceMean, 0u);
            EXPECT_EQ(f.analyzer.lastAction, EXCITE);
        }
    }
}

TEST(AdaptiveControl, WithoutAdaptiveControlOnlySamplesAndReports) {
    Fixture f;
    f.download.adaptive = false;
    f.download.queue = 1000;
    auto counts = RunSteps(f.download, f.analyzer, f.clock, 30, [](uint64_t active) { return 100 * active; });
    EXPECT_EQ(counts, std::vector<uint64_t>(30, 6));
    EXPECT_EQ(f.download.analyticsEvents, 30);
}

// floor(active / 4) + 5 steps before a decision: with 6 active workers the 6th step decides.
TEST(AdaptiveControl, DecisionsWaitForEnoughSamples) {
    const struct {
        uint64_t active;
        int firstDecisionStep;
    } cases[] = {{6, 6}, {1, 5}, {12, 8}};
    for (const auto& c : cases) {
        Fixture f;
        f.download.active = c.active;
        f.download.limit = 50;
        f.download.queue = 501;
        auto counts = RunSteps(f.download, f.analyzer, f.clock, c.firstDecisionStep, [](uint64_t) { return 100; });
        for (int i = 0; i + 1 < c.firstDecisionStep; ++i) EXPECT_EQ(counts[i], c.active) << "step " << i + 1;
        // One active worker is never damped; its decision turns into NOP.
        EXPECT_EQ(counts.back(), c.active > 1 ? c.active - 1 : 1u);
    }
}

// A speed that does not depend on the workers: one worker more at the first stable decision, then the
// probe takes one away, and since the speed stays the same the control keeps damping down to one. From
// there a probe upwards now and then adds a worker, and the next decision takes it away again.
TEST(AdaptiveControl, ConstantSpeedDampsDownToOneWorker) {
    Fixture f;
    auto counts = RunSteps(f.download, f.analyzer, f.clock, 200, [](uint64_t) { return 2000; });
    EXPECT_EQ(*std::max_element(counts.begin(), counts.end()), 7u);
    auto it = std::find(counts.begin(), counts.end(), 1u);
    ASSERT_NE(it, counts.end());
    int run = 0;
    for (; it != counts.end(); ++it) {
        ASSERT_LE(*it, 2u);
        run = *it == 2 ? run + 1 : 0;
        EXPECT_LE(run, 5);  // undone at the next decision: 2 / 4 + 5 steps later
    }
}

// A speed that grows with every worker: the controller keeps adding workers up to the limit and a
// probe downwards is undone.
TEST(AdaptiveControl, SpeedThatScalesWithWorkersFillsThePool) {
    Fixture f;
    auto counts = RunSteps(f.download, f.analyzer, f.clock, 400, [](uint64_t active) { return 500 * active; });
    EXPECT_EQ(counts.back(), 12u);
    for (uint64_t c : counts) EXPECT_LE(c, 12u);
}

// A disk that cannot keep up damps whatever the speed, one worker per decision.
TEST(AdaptiveControl, FullSerializerQueueDampsEveryDecision) {
    Fixture f;
    f.download.queue = 600;
    auto counts = RunSteps(f.download, f.analyzer, f.clock, 30, [](uint64_t active) { return 500 * active; });
    EXPECT_EQ(counts[5], 5u);   // step 6: 6 / 4 + 5
    EXPECT_EQ(counts[11], 4u);  // step 12: 5 / 4 + 5 more
    EXPECT_EQ(counts.back(), 1u);
}
