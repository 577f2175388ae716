// The pool that keeps the memory an install-database session hands out alive: every returned text,
// record, array and count is added here and freed all together when the session closes.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace PIMWrapper {

class MemoryManager {
public:
    MemoryManager() = default;
    ~MemoryManager() { destroyMemoryPool(); }
    MemoryManager(const MemoryManager&) = delete;
    MemoryManager& operator=(const MemoryManager&) = delete;

    // Takes ownership of a buffer obtained with malloc.
    void addToMemoryPool(void* buffer);
    // A new zero-filled buffer owned by the pool; null when memory runs out.
    void* allocate(size_t size);
    // A NUL-terminated copy of the text, owned by the pool; null when memory runs out.
    char* copyString(const std::string& text);
    void destroyMemoryPool();

private:
    std::vector<void*> buffers_;
};

// A NUL-terminated malloc copy of a text, of exactly its length plus one; null when memory runs out.
char* pimCopyString(const std::string& text);

} // namespace PIMWrapper
