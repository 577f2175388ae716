// The owner of one dynamically loaded library: loads it once with every symbol bound at once, hands
// out symbol addresses and unloads it (at the latest when destroyed). Calls may come from any thread.
#pragma once

#include <mutex>
#include <string>

namespace TavixUtils {

class NativeLibrary {
public:
    NativeLibrary() = default;
    ~NativeLibrary();

    NativeLibrary(const NativeLibrary&) = delete;
    NativeLibrary& operator=(const NativeLibrary&) = delete;

    // True at once when a library is loaded already, whatever the path.
    bool loadLibraryWithPath(const std::string& path);
    // The symbol's address, or null when nothing is loaded or the symbol is missing.
    void* getMethodHandle(const char* symbol);
    // False when nothing is loaded or the unload fails (the library then stays loaded).
    bool unloadLibrary();
    bool isLoaded();

private:
    std::mutex mutex_;
    void* handle_ = nullptr;
};

} // namespace TavixUtils
