// The segments of one download, addressed by segment index. The pool owns the DataSegment objects;
// it keeps no free list, so memory is bounded by the segments in flight times the segment size. Every
// operation on the slots holds the pool lock for its whole run.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "download_engine/DLELock.h"
#include "download_engine/DataSegment.h"

class DLESegmentMemoryPool {
public:
    DLESegmentMemoryPool();
    ~DLESegmentMemoryPool();
    DLESegmentMemoryPool(const DLESegmentMemoryPool&) = delete;
    DLESegmentMemoryPool& operator=(const DLESegmentMemoryPool&) = delete;

    // Deletes every segment, then makes n empty slots.
    bool reserveSize(uint64_t n);
    // Grows (or shrinks) to n slots, keeping the segments of the slots that remain.
    bool createNewPool(uint64_t n);
    // Places a new empty segment (0, 0, 0) in slot i, deleting the one there.
    bool createAndGetSegmentFromPool(uint64_t i, DataSegment** out);
    // As above, doubling the pool first when i is just outside it.
    bool createNextSegmentInPool(uint64_t i, DataSegment** out);
    bool freeSegmentInPool(uint64_t i);
    void freeAllAvailableSegment();

    uint64_t slotCount() const;
    // The segment in slot i, or null.
    DataSegment* segmentAt(uint64_t i) const;

private:
    bool createAndGetLocked(uint64_t i, DataSegment** out);

    uint64_t slotCount_ = 0;
    std::vector<std::unique_ptr<DataSegment>> slots_;
    mutable DLELock lock_;
};
