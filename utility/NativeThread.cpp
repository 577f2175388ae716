/*
 * Starts a pthread on a heap record of the procedure and its argument, which the new thread owns
 * and frees, and later joins or cancels that thread. createNativeThread stores the handle and
 * marks it present; waitForFinish clears both only when the join or the cancel request succeeds,
 * so a failed join leaves the thread joinable for another try.
 */
#include "utility/NativeThread.h"

#include "utility/Logger.h"

#include <cxxabi.h>
#include <exception>
#include <memory>
#include <new>

namespace TavixUtils {
namespace {

// Cancellation unwinds the thread with abi::__forced_unwind, which must be rethrown; its handler binds
// a reference to no object, which the null-reference check would report.
__attribute__((no_sanitize("null"))) void* ThreadEntry(void* raw) {
    // The thread owns the record from here; unique_ptr frees it on return and during
    // cancellation's unwind.
    std::unique_ptr<NativeThreadData> data(static_cast<NativeThreadData*>(raw));
    try {
        data->procedure(data->argument);
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (const std::exception& e) {
        LibLog(nullptr, tavix::ERROR, "NativeThread", "Thread procedure ended with an exception: %s", e.what());
    } catch (...) {
        LibLog(nullptr, tavix::ERROR, "NativeThread", "Thread procedure ended with an unknown exception");
    }
    return nullptr;
}

} // namespace

bool NativeThread::createNativeThread(NativeThreadProc procedure, void* argument, NativeThreadHandle* handleOut) {
    if (!procedure) return false;
    // Every failure path below deletes the record here, because no thread exists to take it.
    auto* data = new (std::nothrow) NativeThreadData(procedure, argument);
    if (!data) return false;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) {
        delete data;
        return false;
    }
    pthread_attr_setdetachstate(&attr, detached_ ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
    pthread_t thread{};
    int rc = pthread_create(&thread, &attr, ThreadEntry, data);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete data;
        return false;
    }
    handle_ = thread;
    hasThread_ = true;
    if (handleOut) *handleOut = thread;
    return true;
}

bool NativeThread::waitForFinish(int* error, bool cancel) {
    if (!hasThread_) return false;
    // When the cancel request fails, the code falls through to a plain join.
    if (cancel && pthread_cancel(handle_) == 0) {
        // Not waited for; detaching returns its resources when it ends.
        if (!detached_) pthread_detach(handle_);
        handle_ = 0;
        hasThread_ = false;
        return true;
    }
    int rc = pthread_join(handle_, nullptr);
    if (error) *error = rc;
    if (rc != 0) return false;
    handle_ = 0;
    hasThread_ = false;
    return true;
}

} // namespace TavixUtils
