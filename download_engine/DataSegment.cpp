/*
 * Keeps a segment's byte range and its lazily allocated receive buffer. init recomputes the range
 * without touching the buffer. allocateSegmentBuffer creates the buffer once, and resetSegment
 * drops it along with the progress count.
 */
#include "download_engine/DataSegment.h"

#include <new>

#include "download_engine/dleLogger.h"

DataSegment::DataSegment(uint64_t start, uint64_t length, uint64_t segmentIndex) { init(start, length, segmentIndex); }

void DataSegment::init(uint64_t start, uint64_t length, uint64_t segmentIndex) {
    startOffset = start;
    size = length;
    index = segmentIndex;
    // The end offset is inclusive: start 100 with length 50 gives 149. A zero length gives 0
    // rather than start - 1.
    endOffset = length ? start + length - 1 : 0;
}

bool DataSegment::allocateSegmentBuffer(uint64_t n) {
    // An existing buffer is kept even if it is smaller than the size asked for.
    if (buffer) return true;
    if (n == 0) n = size;
    buffer.reset(new (std::nothrow) unsigned char[n]);
    if (!buffer) {
        dleLogger::logError("failed to allocate memory for segment buffer of size - %d", static_cast<int>(n));
        return false;
    }
    bufferSize_ = n;
    return true;
}

void DataSegment::resetSegment() {
    bytesDone = 0;
    buffer.reset();
    bufferSize_ = 0;
}
