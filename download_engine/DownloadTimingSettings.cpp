/*
 * Builds a DownloadTiming from its defaults and overrides one field for each platform setting that
 * holds a positive integer. A missing key reads as 0, so that field keeps its default.
 */
#include "download_engine/DownloadTimingSettings.h"

#include "platform/PlatformSettings.h"

namespace {

// The setting's value when it is a positive number.
bool positiveSetting(const char* key, long long& value) {
    value = tavix::platform::PlatformSettings::instance().getInt(key, 0);
    return value > 0;
}

} // namespace

DownloadTiming DownloadTimingFromSettings() {
    DownloadTiming timing;
    long long value = 0;
    // One back-off key sets the base of both the first and the later back-offs and clears both
    // spreads, so every back-off waits exactly that long. For example, a value of 2 makes each
    // back-off wait 2 s.
    if (positiveSetting("dle_backoff_seconds", value)) {
        timing.errorPolicy.firstBackoffBaseSeconds = static_cast<uint64_t>(value);
        timing.errorPolicy.firstBackoffSpread = 0;
        timing.errorPolicy.laterBackoffBaseSeconds = static_cast<uint64_t>(value);
        timing.errorPolicy.laterBackoffSpread = 0;
    }
    if (positiveSetting("dle_rename_retry_ms", value)) timing.transfer.renameRetryWait = std::chrono::milliseconds(value);
    if (positiveSetting("dle_dead_connection_seconds", value))
        timing.transfer.deadConnection = std::chrono::seconds(value);
    if (positiveSetting("dle_single_stream_stall_seconds", value))
        timing.transfer.singleStreamStall = std::chrono::seconds(value);
    if (positiveSetting("dle_read_wait_ms", value)) timing.transfer.readWait = std::chrono::milliseconds(value);
    if (positiveSetting("dle_dropped_connection_pause_ms", value))
        timing.transfer.droppedConnectionPause = std::chrono::milliseconds(value);
    return timing;
}
