/*
 * Stores one slot per segment index in a vector of owning pointers, with slotCount_ kept equal to
 * the vector's size. Each public operation takes the pool lock, which the constructor creates and
 * the destructor deletes after freeing every segment. A downloader sizes the pool with reserveSize
 * or createNewPool. It then fills slots with createAndGetSegmentFromPool, or with
 * createNextSegmentInPool when the index may lie past the end, and empties them with
 * freeSegmentInPool.
 */
#include "download_engine/DLESegmentMemoryPool.h"

#include <new>

#include "download_engine/dleLogger.h"

DLESegmentMemoryPool::DLESegmentMemoryPool() { lock_.init(); }

DLESegmentMemoryPool::~DLESegmentMemoryPool() {
    freeAllAvailableSegment();
    lock_.deleteLock();
}

bool DLESegmentMemoryPool::reserveSize(uint64_t n) {
    DLELockGuard guard(lock_);
    // Every existing segment is destroyed first, so a failed resize leaves an empty pool with a
    // count of 0.
    slots_.clear();
    slotCount_ = 0;
    try {
        slots_.resize(static_cast<size_t>(n));
    } catch (const std::exception&) {
        slots_.clear();
        dleLogger::logWarn("failed to allocate memory of size (%d) in the segment Pool", static_cast<int>(n));
        return false;
    }
    slotCount_ = n;
    return true;
}

bool DLESegmentMemoryPool::createNewPool(uint64_t n) {
    DLELockGuard guard(lock_);
    try {
        // The first min(n, slotCount_) slots move into the new vector. When shrinking, the slots
        // beyond n are destroyed along with the old vector.
        std::vector<std::unique_ptr<DataSegment>> grown(static_cast<size_t>(n));
        for (uint64_t i = 0; i < n && i < slotCount_; ++i) grown[i] = std::move(slots_[i]);
        slots_ = std::move(grown);
    } catch (const std::exception&) {
        // On allocation failure the old slots and count stay as they were.
        return false;
    }
    slotCount_ = n;
    return true;
}

// The caller must hold the lock and have checked i. The new segment is allocated before the slot
// is touched, so a failed allocation leaves the old segment in place.
bool DLESegmentMemoryPool::createAndGetLocked(uint64_t i, DataSegment** out) {
    auto* segment = new (std::nothrow) DataSegment(0, 0, 0);
    if (!segment) return false;
    if (slots_[i]) slots_[i]->resetSegment();
    slots_[i].reset(segment);
    *out = segment;
    return true;
}

bool DLESegmentMemoryPool::createAndGetSegmentFromPool(uint64_t i, DataSegment** out) {
    DLELockGuard guard(lock_);
    if (i >= slotCount_) {
        dleLogger::logWarn("createAndGetSegmentFromPool : index (%d) out of bound (%d)", static_cast<int>(i),
                           static_cast<int>(slotCount_));
        return false;
    }
    if (!out) {
        dleLogger::logWarn("createAndGetSegmentFromPool: null param");
        return false;
    }
    return createAndGetLocked(i, out);
}

bool DLESegmentMemoryPool::createNextSegmentInPool(uint64_t i, DataSegment** out) {
    if (!out) {
        dleLogger::logWarn("createNextSegmentInPool: null param");
        return false;
    }
    // The count is read under the lock, which is then released. createNewPool takes the same lock
    // itself, so it must not be held around that call.
    uint64_t count = slotCount();
    // This doubles only once: with 8 slots, index 8 grows the pool to 16, but index 20 still fails
    // below. An empty pool doubles to 0.
    if (i >= count) createNewPool(count * 2);
    DLELockGuard guard(lock_);
    // The check is repeated under the lock, because the growth may have failed or fallen short, or
    // another thread may have resized the pool in between.
    if (i >= slotCount_) {
        dleLogger::logWarn("too big index for a basic pool");
        return false;
    }
    return createAndGetLocked(i, out);
}

bool DLESegmentMemoryPool::freeSegmentInPool(uint64_t i) {
    DLELockGuard guard(lock_);
    if (i >= slotCount_) {
        dleLogger::logWarn("freeSegmentInPool : index (%d) out of bound (%d)", static_cast<int>(i),
                           static_cast<int>(slotCount_));
        return false;
    }
    // The segment's buffer is released before the segment itself is deleted.
    if (slots_[i]) slots_[i]->resetSegment();
    slots_[i].reset();
    return true;
}

void DLESegmentMemoryPool::freeAllAvailableSegment() {
    DLELockGuard guard(lock_);
    slots_.clear();
    slots_.shrink_to_fit();
    slotCount_ = 0;
}

uint64_t DLESegmentMemoryPool::slotCount() const {
    DLELockGuard guard(lock_);
    return slotCount_;
}

DataSegment* DLESegmentMemoryPool::segmentAt(uint64_t i) const {
    DLELockGuard guard(lock_);
    // The pointer is still owned by the pool and is invalid once the slot is replaced, freed or
    // cleared.
    return i < slotCount_ ? slots_[i].get() : nullptr;
}
