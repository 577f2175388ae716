// Adaptive thread control: from the measured download speed, decides whether one more download worker
// should run (EXCITE), one should stop (DAMP), or the count stays (NOP). It keeps the last eight speed
// samples, acts only on a stable window (the spread of the window means within 10 % of their mean),
// compares the new mean with the one after the previous decision, and probes in alternating directions
// when the speed has stayed level. A serializer queue of 501 jobs or more always damps (the disk cannot
// keep up). Speeds are in units of 1000 bytes per second, whole-second clock; the clock is injected.
//
// The analyzer reaches its download through DLEAnalyzerHost (bytes received, queue length, the worker
// pool, the analytics event), so it runs the same against the real manager and a test's host.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

enum adaptiveAction : int32_t { DAMP = 0, NOP = 1, EXCITE = 2, PROBE_EXCITE = 3, PROBE_DAMP = 4 };

// The ADAPTIVE_ANALYTICS payload; the texts are valid only during the event.
struct AdaptiveAnalyticsRecord {
    uint64_t meanSpeed;
    uint64_t referenceMean;
    uint64_t variance;
    const char* reportedAction;
    const char* speedAction;
    const char* queueAction;
    const char* divergence;
    bool isStable;
};

class DLEAnalyzerHost {
public:
    virtual uint64_t bytesReceived() const = 0;
    virtual uint64_t serializerQueueLength() const = 0;
    virtual uint64_t activeWorkerCount() const = 0;
    // The preference's worker count: the most workers that may run.
    virtual uint64_t workerLimit() const = 0;
    virtual bool isAdaptiveThreadControl() const = 0;
    virtual void activateNextWorker() = 0;
    virtual void deactivateNextWorker() = 0;
    virtual void raiseAdaptiveAnalytics(const AdaptiveAnalyticsRecord& record) = 0;

protected:
    ~DLEAnalyzerHost() = default;
};

class DLEAnalyzer {
public:
    // nowSeconds: the clock in whole seconds since the epoch (the system clock when empty).
    explicit DLEAnalyzer(DLEAnalyzerHost* host, std::function<int64_t()> nowSeconds = {});

    void sampleDLEState();
    void sampleDownloadSpeed(int32_t samples);
    adaptiveAction calculateNextAction(bool& valid);
    adaptiveAction getActionWithRespectToDownloadSpeed(bool& valid);
    void setLastAction(adaptiveAction action) { lastAction = action; }
    void sendAnalyticsData();
    // One adaptive step of the supervisor: sample, report, and with adaptive control act on a valid
    // decision once at least floor(active / 4) + 5 samples were taken since the last one.
    // stepCount: the manager's count of steps since the last valid decision.
    void takeAdaptiveActionToOptimizeDownload(uint64_t& stepCount);

    static const char* getStringVal(int32_t action);

    static constexpr uint64_t kQueueLimit = 501;
    static constexpr int32_t kWindow = 8;

    int32_t lastAction = EXCITE;
    int32_t ringIndex = 7;
    int32_t sampleCount = 0;
    int32_t reportedAction = NOP;
    int32_t speedActionSlot = NOP;
    int32_t queueActionSlot = 1;
    uint64_t speedRing[kWindow] = {};
    uint64_t meanRing[kWindow] = {};
    int64_t lastSampleTime = 0;
    std::string divergenceText;
    bool isStable = false;
    uint64_t lastSampleBytes = 0;
    uint64_t speedSum = 0;
    uint64_t meanSpeed = 0;
    uint64_t meanSum = 0;
    uint64_t meanSquareSum = 0;
    uint64_t meanOfMeans = 0;
    uint64_t meanOfSquares = 0;
    uint64_t variance = 0;
    uint64_t referenceMean = 0;
    int32_t stabilityCount = 0;
    int32_t lastProbe = PROBE_EXCITE;

private:
    DLEAnalyzerHost* host_;
    std::function<int64_t()> now_;
};
