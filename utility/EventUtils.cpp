/*
 * Implements the auto-reset event as one flag guarded by a pthread mutex and a condition variable
 * that runs on the monotonic clock, and wraps it in functions that take an opaque handle.
 * CreateEvnt allocates an instance, initialises it and puts it in the reset state. SetEvnt clears
 * the flag and wakes one waiter while holding the mutex. WaitforEvent blocks until the flag is
 * clear or the deadline passes, then sets the flag again on every way out, which is what makes the
 * event reset itself. DestroyEvent deletes the instance, and its destructor tears down the mutex
 * and the condition.
 */
#include "utility/EventUtils.h"

#include "utility/Logger.h"

#include <cerrno>
#include <ctime>
#include <new>

namespace TavixUtils {
namespace {

constexpr const char* kEventsComponent = "TavixEvents";
constexpr const char* kIntlComponent = "TavixEventsIntl";

// now + ms on the monotonic clock, saturating far in the future instead of overflowing.
timespec DeadlineAfter(long long ms) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Callers only pass ms of zero or more, so ms % 1000 stays in 0..999. The cap keeps now.tv_sec
    // plus seconds within time_t.
    constexpr long long kMaxSeconds = 100LL * 365 * 24 * 3600;
    long long seconds = ms / 1000;
    if (seconds > kMaxSeconds) seconds = kMaxSeconds;
    long long nanos = now.tv_nsec + (ms % 1000) * 1000000LL;
    timespec deadline{};
    // Nanoseconds above one second carry into tv_sec. For example, now = 5 s + 900,000,000 ns and
    // ms = 2500 give seconds 2 and nanos 1,400,000,000, so the deadline is 8 s + 400,000,000 ns.
    deadline.tv_sec = now.tv_sec + static_cast<time_t>(seconds + nanos / 1000000000LL);
    deadline.tv_nsec = static_cast<long>(nanos % 1000000000LL);
    return deadline;
}

} // namespace

TavixEventsIntl::TavixEventsIntl() = default;

TavixEventsIntl::~TavixEventsIntl() { CloseHandleIntl(); }

int TavixEventsIntl::CreateEvntIntl() {
    // A second call on an initialised instance does nothing, so the mutex is never initialised
    // twice.
    if (initialised_) return 0;
    int rc = pthread_mutex_init(&mutex_, nullptr);
    if (rc != 0) {
        LibLog(nullptr, tavix::ERROR, kIntlComponent, "Failed to initialise the Mutex");
        return rc;
    }
    pthread_condattr_t attr;
    rc = pthread_condattr_init(&attr);
    if (rc == 0) {
        // pthread_cond_timedwait reads its deadline on the condition's clock; this must match the
        // CLOCK_MONOTONIC deadline that DeadlineAfter builds.
        rc = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        if (rc == 0) rc = pthread_cond_init(&condition_, &attr);
        pthread_condattr_destroy(&attr);
    }
    if (rc != 0) {
        LibLog(nullptr, tavix::ERROR, kIntlComponent, "Failed to initialise the Condition Variable");
        // The mutex is torn down again so that initialised_ stays false with nothing left to
        // destroy, and CloseHandleIntl then skips both objects.
        pthread_mutex_destroy(&mutex_);
        return rc;
    }
    initialised_ = true;
    return 0;
}

void TavixEventsIntl::SetEvntIntl() {
    pthread_mutex_lock(&mutex_);
    // The flag changes under the mutex, so a waiter that is between testing the flag and going to
    // sleep cannot miss the signal.
    notSignalled_ = 0;
    pthread_cond_signal(&condition_);
    pthread_mutex_unlock(&mutex_);
}

void TavixEventsIntl::ResetEvntIntl() {
    pthread_mutex_lock(&mutex_);
    notSignalled_ = 1;
    pthread_mutex_unlock(&mutex_);
}

int TavixEventsIntl::WaitforEvntIntl(long long timeoutMs) {
    // The refusal comes before the mutex is taken, so the flag is left as it was.
    if (timeoutMs < -1) return kWaitFailed;
    int result = kWaitSignaled;
    pthread_mutex_lock(&mutex_);
    // An event that is already signalled returns kWaitSignaled at once; the flag is reset below.
    if (notSignalled_ != 0) {
        const bool limited = timeoutMs != -1;
        const timespec deadline = limited ? DeadlineAfter(timeoutMs) : timespec{};
        for (;;) {
            int rc = limited ? pthread_cond_timedwait(&condition_, &mutex_, &deadline)
                             : pthread_cond_wait(&condition_, &mutex_);
            if (notSignalled_ == 0) {
                // The flag is tested before the time-out, so a SetEvnt that arrives at the
                // deadline still counts as signalled.
                result = (rc == 0 || rc == ETIMEDOUT) ? kWaitSignaled : kWaitFailed;
                break;
            }
            if (rc == ETIMEDOUT) {
                result = kWaitTimeout;
                break;
            }
            if (rc != 0 && rc != EINTR) {
                result = kWaitFailed;
                break;
            }
            // A spurious wake-up: wait on towards the same deadline.
        }
    }
    // Every path that took the lock resets the flag, also a time-out or a failure.
    notSignalled_ = 1;
    pthread_mutex_unlock(&mutex_);
    return result;
}

void TavixEventsIntl::CloseHandleIntl() {
    // Guarded by initialised_, so the destructor after a failed CreateEvntIntl, or a second call,
    // destroys nothing.
    if (!initialised_) return;
    pthread_cond_destroy(&condition_);
    pthread_mutex_destroy(&mutex_);
    initialised_ = false;
}

Tavix_Event_t EventUtils::CreateEvnt() {
    // With nothrow, a failed allocation gives null instead of an exception; the delete below does
    // nothing on null.
    auto* event = new (std::nothrow) TavixEventsIntl();
    if (event && event->CreateEvntIntl() == 0) {
        // notSignalled_ starts at 0, which means signalled, so a new event has to be reset
        // explicitly.
        event->ResetEvntIntl();
        return event;
    }
    delete event;
    LibLog(nullptr, tavix::WARN, kEventsComponent, "Failed in CreateEvnt");
    return nullptr;
}

void EventUtils::SetEvnt(Tavix_Event_t event) {
    if (!event) {
        LibLog(nullptr, tavix::ERROR, kEventsComponent, "NULL Tavix_Event_t object passed in SetEvnt ");
        return;
    }
    static_cast<TavixEventsIntl*>(event)->SetEvntIntl();
}

void EventUtils::ResetEvnt(Tavix_Event_t event) {
    if (!event) {
        LibLog(nullptr, tavix::ERROR, kEventsComponent, "NULL Tavix_Event_t object passed in ResetEvnt ");
        return;
    }
    static_cast<TavixEventsIntl*>(event)->ResetEvntIntl();
}

int EventUtils::WaitforEvent(Tavix_Event_t event, long long timeoutMs) {
    if (!event) {
        LibLog(nullptr, tavix::ERROR, kEventsComponent, "NULL Tavix_Event_t object passed in WaitforEvent ");
        return kWaitFailed;
    }
    return static_cast<TavixEventsIntl*>(event)->WaitforEvntIntl(timeoutMs);
}

int EventUtils::DestroyEvent(Tavix_Event_t event) {
    if (!event) {
        LibLog(nullptr, tavix::ERROR, kEventsComponent, "NULL Tavix_Event_t object passed in DestroyEvent ");
        return -1;
    }
    // The handle must not be used after this, not even by a thread still waiting on it.
    delete static_cast<TavixEventsIntl*>(event);
    return 0;
}

} // namespace TavixUtils
