/*
 * Wraps dlopen, dlsym and dlclose around one handle, taking the object's mutex in each call so
 * that loading, lookup and unloading from different threads see one consistent handle.
 */
#include "utility/NativeLibrary.h"

#include "utility/Logger.h"

#include <dlfcn.h>

namespace TavixUtils {

NativeLibrary::~NativeLibrary() {
    if (handle_) dlclose(handle_);
}

bool NativeLibrary::loadLibraryWithPath(const std::string& path) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (handle_) return true;
    // RTLD_NOW resolves every undefined symbol here, so a library with a missing dependency fails
    // now rather than at a later call.
    void* handle = dlopen(path.c_str(), RTLD_NOW);
    if (!handle) {
        const char* text = dlerror();
        LibLog(nullptr, tavix::WARN, "NativeLibrary", "Unable to load library at path: %s. Error: %s", path.c_str(),
               text ? text : "");
        return false;
    }
    handle_ = handle;
    return true;
}

void* NativeLibrary::getMethodHandle(const char* symbol) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!handle_ || !symbol) return nullptr;
    return dlsym(handle_, symbol);
}

bool NativeLibrary::unloadLibrary() {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!handle_) return false;
    // On a failed dlclose handle_ is kept, so isLoaded stays true and the destructor tries again.
    if (dlclose(handle_) != 0) return false;
    handle_ = nullptr;
    return true;
}

bool NativeLibrary::isLoaded() {
    std::lock_guard<std::mutex> guard(mutex_);
    return handle_ != nullptr;
}

} // namespace TavixUtils
