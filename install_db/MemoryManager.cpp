/*
 * Each buffer the pool hands out comes from malloc or calloc and is recorded in buffers_.
 * destroyMemoryPool frees all of them at once, and the destructor calls it.
 */
#include "install_db/MemoryManager.h"

#include <cstdlib>
#include <cstring>

namespace PIMWrapper {

char* pimCopyString(const std::string& text) {
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (!copy) return nullptr;
    std::memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    return copy;
}

void MemoryManager::addToMemoryPool(void* buffer) {
    // A failed allocation arrives here as null and is not recorded, so the caller still sees null.
    if (!buffer) return;
    try {
        buffers_.push_back(buffer);
    } catch (...) {
        std::free(buffer);
        throw;
    }
}

void* MemoryManager::allocate(size_t size) {
    // A zero size is raised to 1, so null always means memory ran out.
    void* buffer = std::calloc(1, size ? size : 1);
    addToMemoryPool(buffer);
    return buffer;
}

char* MemoryManager::copyString(const std::string& text) {
    char* copy = pimCopyString(text);
    addToMemoryPool(copy);
    return copy;
}

void MemoryManager::destroyMemoryPool() {
    for (void* buffer : buffers_) std::free(buffer);
    buffers_.clear();
}

} // namespace PIMWrapper
