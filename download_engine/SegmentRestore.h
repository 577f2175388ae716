// Rebuilds the segments of a resumed download from its resume records: complete segments are only
// counted, a partly written segment gets a buffer holding its bytes read back from the partial
// download file, and an untouched segment an empty one; the caller makes one download job per pending
// segment. A segment whose bytes cannot be read back in full makes the whole restore fail, and the
// caller starts afresh.
#pragma once

#include <cstdint>
#include <vector>

#include "download_engine/DLEFileUtil.h"
#include "download_engine/DLESegmentMemoryPool.h"
#include "download_engine/ZRMDFileManager.h"

struct RestoredSegment {
    uint64_t index = 0;
    uint64_t bytesOnDisk = 0;  // bytes already in the segment's buffer
};

struct SegmentRestoreResult {
    std::vector<RestoredSegment> pending;  // segments still to download, in index order
    std::vector<RestoredSegment> complete; // segments complete on disk (bytesOnDisk: their length)
    uint64_t bytesComplete = 0;            // bytes of the segments that are complete on disk
};

// bytesOnDisk: one count per segment, as ZRMDFileManager::loadForResume gives them. Segments are placed
// in pool (reserved with n + 1 slots) with their ranges starting at startAddress.
bool restoreSegmentsFromDisk(const ResumeLayout& layout, uint64_t startAddress, const std::vector<uint64_t>& bytesOnDisk,
                             DLEFileUtil& partialFile, DLESegmentMemoryPool& pool, SegmentRestoreResult& out);
