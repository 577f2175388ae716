// Auto-reset events for one waiting thread at a time. An event is handed out as an opaque pointer
// (Tavix_Event_t); one SetEvnt releases one wait: the wait in progress or, when nobody waits yet, the
// next wait to come (a signal given before the wait is kept). Every wait, also a timed-out one,
// leaves the event reset.
//
// Timed waits run on the monotonic clock against one deadline taken when the wait starts, so a wait
// never lasts longer than its time-out, also across spurious wake-ups or a change of the wall clock.
// Time-outs are -1 (no limit) or zero and above; any other negative value is refused with
// kWaitFailed and the event is left as it was.
#pragma once

#include <pthread.h>

using Tavix_Event_t = void*;

namespace TavixUtils {

enum : int {
    kWaitSignaled = 0,
    kWaitTimeout = 1,
    kWaitFailed = 2,
};

class TavixEventsIntl {
public:
    TavixEventsIntl();
    ~TavixEventsIntl();

    TavixEventsIntl(const TavixEventsIntl&) = delete;
    TavixEventsIntl& operator=(const TavixEventsIntl&) = delete;

    // Initialises the mutex and the condition; 0 or the platform error number.
    int CreateEvntIntl();
    void SetEvntIntl();
    void ResetEvntIntl();
    // Time-out in milliseconds, -1 without limit; kWaitSignaled, kWaitTimeout or kWaitFailed.
    int WaitforEvntIntl(long long timeoutMs);
    // Destroys the mutex and the condition (safe to call more than once).
    void CloseHandleIntl();

private:
    pthread_mutex_t mutex_;
    pthread_cond_t condition_;
    int notSignalled_ = 0; // 0 signalled, 1 reset
    bool initialised_ = false;
};

class EventUtils {
public:
    // A new event in the reset state, or null.
    static Tavix_Event_t CreateEvnt();
    static void SetEvnt(Tavix_Event_t event);
    static void ResetEvnt(Tavix_Event_t event);
    static int WaitforEvent(Tavix_Event_t event, long long timeoutMs);
    // Frees the event: 0, or -1 for a null event.
    static int DestroyEvent(Tavix_Event_t event);
};

} // namespace TavixUtils
