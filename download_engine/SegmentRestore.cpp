/*
 * Walks the resume records once in index order. Segments already complete on disk are only
 * counted. Pending segments are taken from the memory pool and given their byte range, and a
 * partly written one is filled from the partial download file. A count above the segment's length,
 * a pool or buffer failure, or a short read ends the walk with false.
 */
#include "download_engine/SegmentRestore.h"

#include "download_engine/dleLogger.h"

bool restoreSegmentsFromDisk(const ResumeLayout& layout, uint64_t startAddress, const std::vector<uint64_t>& bytesOnDisk,
                             DLEFileUtil& partialFile, DLESegmentMemoryPool& pool, SegmentRestoreResult& out) {
    // out is cleared first. After a false return it may still hold the segments handled before the
    // failure.
    out = SegmentRestoreResult{};
    const uint64_t count = layout.segmentCount();
    if (!layout.valid() || bytesOnDisk.size() != count) return false;
    // One pool slot for each full segment, plus one for a possible shorter remainder segment.
    if (!pool.reserveSize(layout.fullSegments() + 1)) return false;
    dleLogger::logTrace("num of jobs to be created is %d", static_cast<int>(count));

    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t length = layout.segmentLength(i);
        const uint64_t done = bytesOnDisk[i];
        if (done > length) return false;  // a count no segment can have
        if (done == length) {
            dleLogger::logTrace("already downloaded bytes for segment %d is %d", static_cast<int>(i),
                                static_cast<int>(done));
            out.bytesComplete += done;
            out.complete.push_back({i, done});
            continue;
        }
        DataSegment* segment = nullptr;
        if (!pool.createAndGetSegmentFromPool(i, &segment)) return false;
        // Ranges are absolute. With startAddress 1000 and segmentSize 100, segment 2 starts at
        // 1200 and covers length bytes.
        segment->init(startAddress + i * layout.segmentSize, length, i);
        if (done > 0) {
            dleLogger::logTrace("partially downloaded bytes for segment %d is %d", static_cast<int>(i),
                                static_cast<int>(done));
            if (!segment->allocateSegmentBuffer(length)) return false;
            uint64_t got = 0;
            // The partial file is addressed from zero, not from startAddress, so segment i's bytes
            // start at i times segmentSize and only the done bytes are read.
            if (!partialFile.readSegment(i * layout.segmentSize, segment->data(), done, &got) || got != done) {
                dleLogger::logWarn("the partial download file holds fewer bytes of segment %d than recorded",
                                   static_cast<int>(i));
                return false;
            }
            segment->bytesDone = done;
        }
        out.pending.push_back({i, done});
    }
    dleLogger::logTrace("number of jobs created when resuming from disk  are %d", static_cast<int>(out.pending.size()));
    return true;
}
