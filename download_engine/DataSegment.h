// One segment of a download: a consecutive byte range of the remote file and the buffer its bytes are
// received into. The buffer exists only while the segment is in flight. A segment is used by one
// download job at a time, or by the writer jobs of its chunks (disjoint ranges of the buffer).
#pragma once

#include <cstdint>
#include <memory>

class DataSegment {
public:
    DataSegment(uint64_t startOffset, uint64_t size, uint64_t index);

    // Sets the range again; the buffer and bytesDone stay.
    void init(uint64_t startOffset, uint64_t size, uint64_t index);
    // n 0 means size. True at once when a buffer exists (no reallocation).
    bool allocateSegmentBuffer(uint64_t n = 0);
    void resetSegmentInfo() { bytesDone = 0; }
    void resetSegment();

    unsigned char* data() { return buffer.get(); }
    const unsigned char* data() const { return buffer.get(); }
    // Bytes the buffer holds (0 without a buffer).
    uint64_t bufferSize() const { return buffer ? bufferSize_ : 0; }

    uint64_t size = 0;    // 0 for the placeholder of a whole-file download
    uint64_t index = 0;   // pool slot, job id and resume record number
    std::unique_ptr<unsigned char[]> buffer;
    uint64_t startOffset = 0;  // offset of the first byte in the remote file
    uint64_t endOffset = 0;    // offset of the last byte, 0 when size is 0
    uint64_t bytesDone = 0;    // bytes restored into the buffer from the partial file on resume

private:
    uint64_t bufferSize_ = 0;
};
