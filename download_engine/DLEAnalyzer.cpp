/*
 * Steers how many download workers are active from the measured download speed and the serializer
 * backlog. Each call to takeAdaptiveActionToOptimizeDownload samples the host's byte count into
 * ring windows (mean speed, mean of those means, and their variance) and raises an analytics
 * record. Once enough steps have passed since the last decision, it picks an action. A long
 * serializer queue means DAMP. Otherwise, when the speed is steady, the current mean is compared
 * with the mean at the previous decision. DAMP deactivates one worker and EXCITE activates one.
 * lastAction and referenceMean carry state between decisions.
 */
#include "download_engine/DLEAnalyzer.h"

#include <chrono>

#include "download_engine/dleLogger.h"

DLEAnalyzer::DLEAnalyzer(DLEAnalyzerHost* host, std::function<int64_t()> nowSeconds)
    : host_(host), now_(std::move(nowSeconds)) {
    // When no clock is injected, wall-clock seconds since the epoch are used.
    if (!now_) {
        now_ = [] {
            return static_cast<int64_t>(
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                    .count());
        };
    }
}

const char* DLEAnalyzer::getStringVal(int32_t action) {
    switch (action) {
    case DAMP: return "DAMP";
    case EXCITE: return "EXCITE";
    case PROBE_EXCITE: return "PROBE_EXCITE";
    case PROBE_DAMP: return "PROBE_DAMP";
    default: return "NOP";
    }
}

void DLEAnalyzer::sampleDLEState() {
    // The slot advances before it is written. sampleCount stops at kWindow, so the averages divide
    // by the number of filled slots.
    ringIndex = (ringIndex + 1) % kWindow;
    if (sampleCount < kWindow) ++sampleCount;
    sampleDownloadSpeed(sampleCount);
}

void DLEAnalyzer::sampleDownloadSpeed(int32_t samples) {
    const int64_t t = now_();
    const uint64_t b = host_ ? host_->bytesReceived() : 0;
    uint64_t speed = 0;
    // The first sample only records a baseline, and its slot gets speed 0. A later sample at the
    // same second also stores 0 and keeps the old baseline.
    if (lastSampleTime == 0) {
        lastSampleTime = t;
        lastSampleBytes = b;
    } else if (t > lastSampleTime) {
        // A byte count that went backwards (a restarted count) measures nothing.
        uint64_t delta = b >= lastSampleBytes ? b - lastSampleBytes : 0;
        // Integer speed in thousands of bytes per second. For example, 3,000,000 bytes over 2 s
        // gives 1,500,000 / 1000 = 1500.
        speed = (delta / static_cast<uint64_t>(t - lastSampleTime)) / 1000;
        lastSampleTime = t;
        lastSampleBytes = b;
    }
    const uint64_t n = samples > 0 ? static_cast<uint64_t>(samples) : 1;

    // Each running sum drops the value being overwritten, so it always covers only the last
    // kWindow samples.
    speedSum -= speedRing[ringIndex];
    speedRing[ringIndex] = speed;
    speedSum += speed;
    meanSpeed = speedSum / n;

    const uint64_t old = meanRing[ringIndex];
    meanSum -= old;
    meanSquareSum -= old * old;
    meanRing[ringIndex] = meanSpeed;
    meanSum += meanSpeed;
    meanSquareSum += meanSpeed * meanSpeed;
    meanOfMeans = meanSum / n;
    meanOfSquares = meanSquareSum / n;
    // Variance is computed as the mean of squares minus the square of the mean, over the windowed
    // mean speeds.
    variance = meanOfSquares - meanOfMeans * meanOfMeans;
}

adaptiveAction DLEAnalyzer::calculateNextAction(bool& valid) {
    isStable = false;
    speedActionSlot = NOP;
    // A serializer queue at or above kQueueLimit forces DAMP regardless of speed.
    if (host_ && host_->serializerQueueLength() >= kQueueLimit) {
        queueActionSlot = 0;
        lastAction = DAMP;
        valid = true;
        return DAMP;
    }
    queueActionSlot = 1;
    adaptiveAction result = getActionWithRespectToDownloadSpeed(valid);
    return valid ? result : NOP;
}

adaptiveAction DLEAnalyzer::getActionWithRespectToDownloadSpeed(bool& valid) {
    valid = false;
    // The speed counts as steady only if the variance is at most (meanOfMeans/10)². For example, a
    // meanOfMeans of 500 allows a variance of up to 2500.
    const uint64_t a = meanOfMeans / 10;
    if (variance > a * a) return NOP;
    isStable = true;

    const bool probing = lastAction == PROBE_EXCITE || lastAction == PROBE_DAMP;
    const uint64_t r = referenceMean;
    // The tolerance band is 10% of the reference, narrowed to 5% right after a probe. With r =
    // 1000, d = 100, so m = 1120 is a positive divergence.
    const uint64_t d = probing ? r / 20 : r / 10;
    const uint64_t m = meanSpeed;
    adaptiveAction result = NOP;

    if (r + d < m) {
        stabilityCount = 0;
        if (lastAction == DAMP || lastAction == PROBE_DAMP) {
            lastAction = DAMP;
            result = DAMP;
        } else if (lastAction == NOP || lastAction == EXCITE || lastAction == PROBE_EXCITE) {
            lastAction = EXCITE;
            result = EXCITE;
        }
        divergenceText = "Positive Divergence";
    } else if (m + d < r) {
        stabilityCount = 0;
        // Both tables are indexed by the action value itself, so they depend on the enum order
        // from DAMP to PROBE_DAMP.
        static const adaptiveAction results[] = {EXCITE, DAMP, DAMP, DAMP, EXCITE};
        static const adaptiveAction next[] = {EXCITE, DAMP, DAMP, NOP, NOP};
        if (lastAction >= DAMP && lastAction <= PROBE_DAMP) {
            result = results[lastAction];
            lastAction = next[lastAction];
        } else {
            result = NOP;
        }
        divergenceText = "negative Divergence";
    } else {
        // Consecutive steady NOP decisions are counted. After two, a probe is made, alternating
        // excite and damp through lastProbe.
        if (lastAction == NOP) {
            ++stabilityCount;
            dleLogger::logTrace("the stability count is %d", stabilityCount);
        } else {
            stabilityCount = 0;
        }
        switch (lastAction) {
        case NOP:
            if (stabilityCount >= 2) {
                stabilityCount = 0;
                if (lastProbe == PROBE_EXCITE) {
                    lastAction = lastProbe = PROBE_DAMP;
                    result = DAMP;
                    dleLogger::logTrace("probe damping the system - %d", static_cast<int>(m));
                } else {
                    lastAction = lastProbe = PROBE_EXCITE;
                    result = EXCITE;
                    dleLogger::logTrace("probe exciting the system - %d", static_cast<int>(m));
                }
            }
            break;
        case EXCITE:
            lastAction = NOP;
            break;
        case PROBE_EXCITE:
            // A probe excite that left the speed unchanged is undone with a damp.
            lastAction = NOP;
            result = DAMP;
            break;
        case DAMP:
        case PROBE_DAMP:
            lastAction = DAMP;
            result = DAMP;
            break;
        default:
            break;
        }
        divergenceText = "Equal Divergence";
    }
    // After every valid decision, the next comparison is made against the current mean.
    referenceMean = m;
    reportedAction = lastAction;
    valid = true;
    return result;
}

void DLEAnalyzer::sendAnalyticsData() {
    if (!host_) return;
    AdaptiveAnalyticsRecord record{meanSpeed,
                                   referenceMean,
                                   variance,
                                   getStringVal(reportedAction),
                                   getStringVal(speedActionSlot),
                                   getStringVal(queueActionSlot),
                                   divergenceText.c_str(),
                                   isStable};
    host_->raiseAdaptiveAnalytics(record);
}

void DLEAnalyzer::takeAdaptiveActionToOptimizeDownload(uint64_t& stepCount) {
    if (!host_) return;
    const uint64_t active = host_->activeWorkerCount();
    ++stepCount;
    sampleDLEState();
    sendAnalyticsData();
    if (!host_->isAdaptiveThreadControl()) return;
    // Decisions wait for more than active/4 + 4 steps. With 8 active workers, the 7th step
    // decides. The step count resets only when a decision is valid.
    if (stepCount <= active / 4 + 4) return;
    bool valid = false;
    adaptiveAction action = calculateNextAction(valid);
    if (!valid) return;
    stepCount = 0;
    if (action == DAMP) {
        if (active > 1) {
            host_->deactivateNextWorker();
            dleLogger::logInfo("decrementing the thread count. now the active thread count is %d",
                               static_cast<int>(host_->activeWorkerCount()));
        } else {
            // The last worker is never deactivated. Resetting to NOP stops repeated damping.
            lastAction = NOP;
        }
    } else if (action == EXCITE) {
        if (active < host_->workerLimit()) {
            host_->activateNextWorker();
            dleLogger::logInfo("incrementing the thread. now the active thread count is %d",
                               static_cast<int>(host_->activeWorkerCount()));
        } else {
            // At workerLimit nothing is added, and lastAction falls back to NOP.
            lastAction = NOP;
        }
    }
}
