/*
 * Keeps one bridge, built on first use, and forwards each PDM message to its logger under the
 * "PDM" tag. When no logger is set, the message is dropped before the arguments are read.
 */
#include "package_download/LoggerBridge.h"

#include <cstdarg>

#include "utility/Logger.h"

LoggerBridge& LoggerBridge::GetInstance() {
    static LoggerBridge instance;
    return instance;
}

namespace orlex::PackageDownloadManager {

void PDMLog(int level, const char* component, const char* format, ...) {
    tavix::Logger* logger = LoggerBridge::GetInstance().getLoggerPtr();
    if (!logger) return;
    va_list args;
    va_start(args, format);
    logger->logit(level, "PDM", component, format, args);
    va_end(args);
}

} // namespace orlex::PackageDownloadManager
