/*
 * Runs work on the thread marked by MarkMainThread through idle sources of GLib's default context.
 * A waiting call blocks on a condition variable until its work has run. A posted call hands over a
 * heap copy that the destroy notify frees. Until MarkMainThread runs, every call is queued,
 * because no thread counts as main.
 */
#include "ui/MainThread.h"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace TavixUtils::UIUtils {

namespace {

std::atomic<bool> gMarked{false};
std::thread::id gMainThread;

struct Waiting {
    const std::function<void()>* work = nullptr;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
};

gboolean runWaiting(gpointer data) {
    auto* w = static_cast<Waiting*>(data);
    (*w->work)();
    // Setting finished under the lock wakes the waiter only after the work returned; w lives on
    // the waiter's stack until then.
    std::lock_guard<std::mutex> lock(w->mutex);
    w->finished = true;
    w->done.notify_all();
    return G_SOURCE_REMOVE;
}

gboolean runPosted(gpointer data) {
    auto* work = static_cast<std::function<void()>*>(data);
    (*work)();
    return G_SOURCE_REMOVE;
}

void deletePosted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

} // namespace

void MarkMainThread() {
    gMainThread = std::this_thread::get_id();
    gMarked.store(true, std::memory_order_release);
}

bool IsMainThread() {
    return gMarked.load(std::memory_order_acquire) && std::this_thread::get_id() == gMainThread;
}

void RunOnMainThreadAndWait(const std::function<void()>& work) {
    if (IsMainThread()) {
        work();
        return;
    }
    Waiting w;
    w.work = &work;
    // Same priority as posted work, so a waiting call never overtakes messages posted before it.
    g_idle_add_full(G_PRIORITY_DEFAULT, runWaiting, &w, nullptr);
    std::unique_lock<std::mutex> lock(w.mutex);
    w.done.wait(lock, [&] { return w.finished; });
}

void PostToMainThread(std::function<void()> work) {
    g_idle_add_full(G_PRIORITY_DEFAULT, runPosted, new std::function<void()>(std::move(work)), deletePosted);
}

} // namespace TavixUtils::UIUtils
