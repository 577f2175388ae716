// The main thread of the window: the thread that started the toolkit (MarkMainThread) and runs its
// loop. Every window, view and dialog is touched only there. Other threads hand work to it:
// RunOnMainThreadAndWait runs the work there and returns when it is done (at once, inline, when called
// on the main thread); PostToMainThread queues it without waiting, and queued work runs in the order
// it was posted. Waiting is safe only because the main thread never waits for another thread.
#pragma once

#include <functional>

namespace TavixUtils::UIUtils {

// Records the calling thread as the main thread (the shell calls it before the loop starts).
void MarkMainThread();
bool IsMainThread();

void RunOnMainThreadAndWait(const std::function<void()>& work);
void PostToMainThread(std::function<void()> work);

} // namespace TavixUtils::UIUtils
