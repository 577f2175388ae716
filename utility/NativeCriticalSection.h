// In-process locks: a critical section (re-entrant when it has a name, a plain mutex when it has
// none) and a scoped guard that holds one for the life of a block.
#pragma once

#include <mutex>
#include <string>

namespace TavixUtils {

class NativeCriticalSection {
public:
    // A non-empty name makes the lock re-entrant for the thread that holds it; the name is only a
    // label (two sections with one name are two independent locks). An empty name gives a plain
    // mutex that the holding thread must not enter again.
    explicit NativeCriticalSection(const std::string& name = std::string());
    ~NativeCriticalSection();

    NativeCriticalSection(const NativeCriticalSection&) = delete;
    NativeCriticalSection& operator=(const NativeCriticalSection&) = delete;

    // Waits as long as needed.
    void enter();
    void leave();

    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::recursive_mutex recursive_;
    bool plain_;
    std::mutex mutex_;
};

class AutoAcquireCriticalSection {
public:
    explicit AutoAcquireCriticalSection(NativeCriticalSection& section) : section_(section) { section_.enter(); }
    ~AutoAcquireCriticalSection() { section_.leave(); }

    AutoAcquireCriticalSection(const AutoAcquireCriticalSection&) = delete;
    AutoAcquireCriticalSection& operator=(const AutoAcquireCriticalSection&) = delete;

private:
    NativeCriticalSection& section_;
};

} // namespace TavixUtils
