#include "download_engine/DLELock.h"

#include <cstdlib>

#include "download_engine/dleLogger.h"

namespace {

// The line is on disk once logged; the process then ends at once, without running static destructors
// under threads that may still be using them.
[[noreturn]] void endProcess(const char* line, int status) {
    dleLogger::logError("%s", line);
    std::_Exit(status);
}

} // namespace

void DLELock::init() {
    if (initialised_) return;
    if (pthread_mutex_init(&mutex_, nullptr) != 0) endProcess("Error initializing mutex", kExitInit);
    initialised_ = true;
}

void DLELock::acquireLock() {
    if (pthread_mutex_lock(&mutex_) != 0) endProcess("Error acquiring mutex", kExitAcquire);
}

void DLELock::freeLock() {
    if (pthread_mutex_unlock(&mutex_) != 0) endProcess("Error releasing mutex", kExitRelease);
}

void DLELock::deleteLock() {
    if (!initialised_) return;
    if (pthread_mutex_destroy(&mutex_) != 0) endProcess("Error deleting mutex", kExitDelete);
    initialised_ = false;
}
