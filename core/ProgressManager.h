// ProgressManager: turns the progress reports of an installation into the one overall percentage and
// the minutes-left range the view shows ("updateProgress"), and in the web-download mode the download
// percentage into the download start and end usage events.
//
// Reports come from the product being installed (product progress, core progress -1) and from the
// core component, the desktop application installed before the product (core progress, product
// progress -1); -1 for both reports that nothing has progressed yet. The core component's share of the
// overall percentage depends on the product family and on whether the core component really had to be
// installed:
//                      already installed   installed now
//   family product           0.05              0.3
//   other product            0.02              0.1
// All arithmetic is in single precision; "truncated" converts towards zero. The percentage sent never
// goes down, and the minutes-left bounds (both even) never grow during a run, also across the
// products of a suite. Both minutes-left values are 0 during the first 30 seconds.
//
// Message data of "updateProgress" (a message-data map, keys in byte order): "productName",
// "totalProducts", "currProdInProgress", "productProgress" (not in the package-download mode),
// "progress", "minutesLeftMin", "minutesLeftMax", "isSuite", "isCoreComponentInstalling".
// Reports in the helper's mode are dropped.
//
// Decisions of this implementation:
// - Reports arrive on the workflow thread and on the pipe listener thread; one lock makes each report
//   (fields, arithmetic and the message it sends) one step, so the percentage sent never goes down
//   even when two reports meet.
// - The clock and the analytics events can be replaced (Hooks) so tests control time and see events.
#pragma once

#include "core/ApplicationMode.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class ContextAnalytics;
class ESDMetaData;
class MessageGateway;

class ProgressManager {
public:
    // Replaceable parts; an empty function means the real one.
    struct Hooks {
        // The present time in whole seconds.
        std::function<int64_t()> now;
        // Instead of ContextAnalytics::sendEvent with the event code.
        std::function<void(int eventCode)> analyticsEvent;
    };

    ProgressManager(ApplicationMode mode, MessageGateway* gateway, ContextAnalytics* analytics,
                    ESDMetaData* productModel);
    ~ProgressManager() = default;
    ProgressManager(const ProgressManager&) = delete;
    ProgressManager& operator=(const ProgressManager&) = delete;

    void setHooks(Hooks hooks);

    // One report; sends "updateProgress" to the view (nothing in the helper's mode).
    void normalizeAndUpdateProgress(int productProgress, int coreProgress, const std::string& progressData);
    // The download start and end usage events from a report's message data (web-download mode only).
    void trackProgressForAnalytics(const std::string& progressData);

    // The highest percentage sent so far.
    int highestProgress() const;

private:
    int64_t presentTime() const;
    void sendEvent(int eventCode);
    void trackProgressForAnalyticsLocked(const std::string& progressData);

    ApplicationMode mode_;
    ContextAnalytics* analytics_;
    MessageGateway* gateway_;
    ESDMetaData* productModel_;
    int64_t startTime_ = 0;
    int lowestMinimum_ = 10000;
    int lowestMaximum_ = 10002;
    float coreShare_ = 0.3f;
    bool coreNotYetSeen_ = true;
    int lastDownloadPercentage_ = -1;
    int highestProgress_ = 0;
    Hooks hooks_;
    mutable std::mutex lock_;
};
