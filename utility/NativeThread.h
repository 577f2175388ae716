// One platform thread that runs a procedure with one argument. Every caller creates its threads
// joinable (constructor flag false) and joins them with waitForFinish; the destructor neither joins
// nor cancels, so the owner must have joined before.
//
// An exception that escapes the procedure is caught and logged on the thread (component
// "NativeThread"); it never ends the process. When waitForFinish cancels a thread, the thread is
// detached after the cancel request so its resources are returned when it ends.
#pragma once

#include <pthread.h>

namespace TavixUtils {

using NativeThreadProc = void (*)(void*);
// A thread handle; 0 means none.
using NativeThreadHandle = pthread_t;

struct NativeThreadData {
    NativeThreadData(NativeThreadProc procedure, void* argument) : procedure(procedure), argument(argument) {}
    NativeThreadProc procedure;
    void* argument;
};

class NativeThread {
public:
    explicit NativeThread(bool detached = false) : detached_(detached) {}
    ~NativeThread() = default;

    NativeThread(const NativeThread&) = delete;
    NativeThread& operator=(const NativeThread&) = delete;

    // Starts procedure(argument); false for a null procedure or when the thread cannot be created.
    // The new handle replaces any stored one and is written to handleOut when given.
    bool createNativeThread(NativeThreadProc procedure, void* argument, NativeThreadHandle* handleOut = nullptr);
    // Joins the thread (or, with cancel, asks it to cancel and returns without waiting when that
    // request succeeds). False when there is no thread or the join fails; error receives the join's
    // result code.
    bool waitForFinish(int* error = nullptr, bool cancel = false);
    NativeThreadHandle getHandle() const { return handle_; }

private:
    NativeThreadHandle handle_ = 0;
    bool hasThread_ = false;
    bool detached_;
};

} // namespace TavixUtils
