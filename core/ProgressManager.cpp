/*
 * Turns each progress report into the view's "updateProgress" message under one lock.
 * normalizeAndUpdateProgress weighs product and core progress by the mode, derives a minutes-left
 * range from the elapsed time, keeps the highest percentage, and sends the values as message data
 * through the gateway. For product-side reports it then passes the report's data to
 * trackProgressForAnalyticsLocked, which in the web-download mode turns the download percentage
 * into start and end events. The start time, core share, minute bounds and last download
 * percentage persist across reports and are only touched under the lock.
 */
#include "core/ProgressManager.h"

#include "core/ContextParts.h"
#include "core/ESDMetaData.h"
#include "core/MessageData.h"
#include "core/MessageGateway.h"
#include "utility/StringUtils.h"
#include "utility/XMLParser1.h"

#include <algorithm>
#include <ctime>
#include <map>

namespace {

// The core component's share: low when it was already installed, high when it is installed now.
struct Shares {
    float low;
    float high;
};

Shares SharesFor(const ESDMetaData* model) {
    // A missing product model counts as a family product, so it takes 0.05 and 0.3.
    const bool nonFamily = model && model->getIsNonLV();
    return nonFamily ? Shares{0.02f, 0.1f} : Shares{0.05f, 0.3f};
}

constexpr int kDownloadStartEvent = 7; // PRODUCT_DOWNLOAD_START
constexpr int kDownloadEndEvent = 8;   // PRODUCT_DOWNLOAD_END

} // namespace

ProgressManager::ProgressManager(ApplicationMode mode, MessageGateway* gateway, ContextAnalytics* analytics,
                                 ESDMetaData* productModel)
    : mode_(mode), analytics_(analytics), gateway_(gateway), productModel_(productModel) {}

void ProgressManager::setHooks(Hooks hooks) {
    std::lock_guard<std::mutex> guard(lock_);
    hooks_ = std::move(hooks);
}

int ProgressManager::highestProgress() const {
    std::lock_guard<std::mutex> guard(lock_);
    return highestProgress_;
}

int64_t ProgressManager::presentTime() const {
    // Called only with lock_ held, and setHooks replaces hooks_ under the same lock.
    return hooks_.now ? hooks_.now() : static_cast<int64_t>(std::time(nullptr));
}

void ProgressManager::sendEvent(int eventCode) {
    // A test hook replaces the analytics call entirely; with neither a hook nor analytics, the
    // event is dropped.
    if (hooks_.analyticsEvent) {
        hooks_.analyticsEvent(eventCode);
        return;
    }
    if (analytics_) analytics_->sendEvent(eventCode);
}

void ProgressManager::normalizeAndUpdateProgress(int productProgress, int coreProgress,
                                                 const std::string& progressData) {
    // Checked before the lock, so reports in the helper's mode return at once; the switch repeats
    // the return for the same mode.
    if (mode_ == ESDHelperMode) return;
    std::lock_guard<std::mutex> guard(lock_);

    const int64_t now = presentTime();
    // The first report starts the clock for the minutes-left estimate.
    if (startTime_ == 0) startTime_ = now;
    // A core report from 6 to 99 shows the core component really being installed, so a later 100
    // takes the high share. A first report of 100 means it was already installed.
    if (coreProgress >= 6 && coreProgress <= 99) coreNotYetSeen_ = false;

    bool isSuite = false;
    bool coreInstalling = false;
    const Shares shares = SharesFor(productModel_);
    SingleProductData* current = productModel_ ? productModel_->getCurrentProduct() : nullptr;

    // The weighted core-component report of modes 0, 4 and 5.
    auto coreOverall = [&]() {
        // For a family product, a core report of 100 seen first gives 0.05*100 = 5, and a core
        // report of 50 gives 0.3*50 = 15. The weight is kept in coreShare_ for the product reports
        // that follow.
        const float weight = (coreProgress == 100 && coreNotYetSeen_) ? shares.low : shares.high;
        coreShare_ = weight;
        coreInstalling = true;
        return static_cast<int>(weight * static_cast<float>(coreProgress));
    };

    int overall = 0;
    switch (mode_) {
    case ESDProductMode:
    case ZeltInstallMode:
        if (coreProgress != -1) {
            overall = coreOverall();
        } else if (productProgress != -1) {
            // Product progress fills the range above the core share: with coreShare_ 0.3 and
            // product 50, 0.7*50 + 30 = 65.
            overall = static_cast<int>((1.0f - coreShare_) * static_cast<float>(productProgress) + coreShare_ * 100.0f);
        }
        if (current) current->progress.store(overall);
        break;
    case ESDUninstallMode:
    case ESDUpdateMode:
        // These modes have no core component, so the product's own percentage is the overall one.
        overall = productProgress;
        if (current) current->progress.store(overall);
        break;
    case ESDSuiteMode:
        isSuite = true;
        if (coreProgress != -1) {
            overall = coreOverall();
        } else {
            // The current product's report is stored first, so the sum below includes it.
            if (current && productProgress != -1) current->progress.store(productProgress);
            int sum = 0;
            if (productModel_) {
                for (const auto& product : *productModel_) {
                    // Within 0..100 before the conversion, which would overflow on a wild weight.
                    const float share = static_cast<float>(product->progress.load()) * product->progressWeight.load();
                    // Each product adds its progress times its weight, clamped to 0..100 and
                    // truncated.
                    sum += share > 0.0f ? static_cast<int>(share < 100.0f ? share : 100.0f) : 0;
                }
            }
            // The core share is truncated to whole percent before it is added: with 0.3 and a sum
            // of 40, 0.7*40 + 30 = 58.
            overall = static_cast<int>((1.0f - coreShare_) * static_cast<float>(sum) +
                                       static_cast<float>(static_cast<int>(coreShare_ * 100.0f)));
        }
        break;
    case PellarPackageDownloadMode:
        // The download percentage is taken as it is; the product model is not used for it.
        overall = productProgress;
        break;
    case ESDHelperMode:
        return;
    }

    // Minutes left: even bounds that only shrink; nothing during the first 30 seconds.
    int minutesMin = 0;
    int minutesMax = 0;
    const int64_t elapsed = now - startTime_;
    // No estimate until 31 seconds have passed and the percentage reaches twenty times the core
    // share, which is 6 with a share of 0.3.
    if (elapsed >= 31 && overall >= static_cast<int>(coreShare_ * 20.0f)) {
        // Example: after 60 seconds at 25 percent, 75*60/25 = 180, plus 60 gives 240 seconds. Then
        // 240*1.1/60*0.5 = 2.2 truncates to 2, so the range is 4 to 6 minutes.
        float secondsLeft =
            overall >= 1 ? static_cast<float>(100 - overall) * static_cast<float>(elapsed) / static_cast<float>(overall)
                         : 6000000.0f;
        secondsLeft += 60.0f;
        const int half = static_cast<int>(secondsLeft * 1.1f / 60.0f * 0.5f);
        const int candidateMin = 2 * half;
        const int candidateMax = 2 * half + 2;
        // A bound only moves down: a larger estimate is ignored, so the range can only narrow or
        // fall during the run.
        if (candidateMin <= lowestMinimum_) lowestMinimum_ = candidateMin;
        if (candidateMax <= lowestMaximum_) lowestMaximum_ = candidateMax;
        minutesMin = lowestMinimum_;
        minutesMax = lowestMaximum_;
    }

    // The message carries the highest overall value so far, so a lower report does not move the
    // view's percentage back.
    highestProgress_ = std::max(overall, highestProgress_);
    const int progress = highestProgress_;

    std::map<std::string, std::string> values;
    if (mode_ != PellarPackageDownloadMode) {
        const size_t selected = productModel_ ? productModel_->getSelectedProductCount() : 0;
        const size_t inProgress =
            productModel_ ? productModel_->getCompletedProductCount() + productModel_->getSkippedProductCount() + 1 : 1;
        values["productName"] = current ? current->getName() : std::string();
        values["totalProducts"] = std::to_string(selected);
        values["currProdInProgress"] = std::to_string(inProgress);
        values["productProgress"] = std::to_string(current ? current->progress.load() : 0);
    }
    values["progress"] = std::to_string(progress);
    values["minutesLeftMin"] = std::to_string(minutesMin);
    values["minutesLeftMax"] = std::to_string(minutesMax);
    values["isSuite"] = isSuite ? "true" : "false";
    values["isCoreComponentInstalling"] = coreInstalling ? "true" : "false";
    std::string data;
    getMessageXMLForData(data, values);
    if (gateway_) gateway_->sendMessage(VIEW, "updateProgress", data);

    // Analytics only look at product-side reports; a core report's data is not examined. The lock
    // is already held here, hence the Locked variant.
    if (!coreInstalling && !progressData.empty()) trackProgressForAnalyticsLocked(progressData);
}

void ProgressManager::trackProgressForAnalytics(const std::string& progressData) {
    std::lock_guard<std::mutex> guard(lock_);
    trackProgressForAnalyticsLocked(progressData);
}

void ProgressManager::trackProgressForAnalyticsLocked(const std::string& progressData) {
    // Only the web-download mode tracks downloads.
    if (mode_ != ZeltInstallMode) return;
    TavixUtils::XMLParser1 parser;
    if (!parser.initWithXMLString(progressData)) return;
    std::string text;
    void* node = parser.getNodeForXQuery("/messageData/ProgressData/MsgData/downloadPercentage");
    // The percentage is taken from the downloadPercentage element of the report's message data; a
    // missing or empty element ends the call with no event.
    if (!node || !parser.getNodeXMLString(node, text) || text.empty()) return;
    const int percentage = StringUtils::NativeStringToInt(text);
    // lastDownloadPercentage_ starts at -1, so the first positive report sends the start event,
    // and a later report at or below 0 allows another one. The end event fires when 100 follows
    // any value up to 99, so a repeated 100 sends it once.
    if (percentage > 0 && lastDownloadPercentage_ < 1) sendEvent(kDownloadStartEvent);
    if (percentage == 100 && lastDownloadPercentage_ <= 99) sendEvent(kDownloadEndEvent);
    lastDownloadPercentage_ = percentage;
}
