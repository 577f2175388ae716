/*
 * Default pause, resume and terminate transitions of a job's atomic state. Pause and resume refuse
 * a job that is terminating, stopped or completed, while terminate always succeeds.
 */
#include "download_engine/BaseJob.h"

#include "download_engine/dleLogger.h"

namespace {
bool ending(int32_t state) { return state == TERMINATING_STATE || state == STOPPED_STATE || state == COMPLETED_STATE; }
} // namespace

bool BaseJob::pauseJob() {
    int32_t state = jobState;
    if (ending(state)) {
        dleLogger::logTrace("BaseJob::pauseJob: job is either stopped or getting stopped");
        return false;
    }
    jobState = state == RUNNING_STATE ? PAUSE_REQUESTED_STATE : READY_STATE;
    return true;
}

bool BaseJob::resumeJob() {
    if (ending(jobState)) {
        dleLogger::logTrace("BaseJob::resumeJob : job is either stopped or getting stopped");
        return false;
    }
    jobState = RUNNING_STATE;
    return true;
}

bool BaseJob::terminateJob() {
    int32_t state = jobState;
    // A job that already finished settles as stopped; any other state, including running or
    // paused, is marked terminating.
    jobState = (state == STOPPED_STATE || state == COMPLETED_STATE) ? STOPPED_STATE : TERMINATING_STATE;
    return true;
}
