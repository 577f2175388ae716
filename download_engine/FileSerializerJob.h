// One chunk of a segment buffer to be written at its place in the temporary file, on the serializer
// worker. The chunk's resume record is raised only after its bytes are on disk; the last chunk of a
// segment raises SEGMENT_WRITTEN and frees the segment, or, when the callback refuses it, queues the
// segment for a new download with its resume record set back to 0.
#pragma once

#include <cstdint>

#include "download_engine/BaseJob.h"
#include "download_engine/InternalErrorPacket.h"

class DownloadGlobalData;
class DataSegment;

class FileSerializerJob : public BaseJob {
public:
    explicit FileSerializerJob(uint32_t id) : BaseJob(id) {}

    bool initialize(DownloadGlobalData* data, DataSegment* segment, uint64_t fileOffset, uint32_t size,
                    uint32_t offsetInSegment, bool isLastChunk);
    int execute(unsigned workerIndex) override;
    bool forceTerminateJob() override { return true; }
    bool reset() override { return true; }

private:
    DownloadGlobalData* downloadData_ = nullptr;
    DataSegment* segment_ = nullptr;
    bool isInitialized_ = false;
    uint32_t offsetInSegment_ = 0;
    uint32_t size_ = 0;
    uint64_t fileOffset_ = 0;
    bool isLastChunk_ = false;
    InternalErrorPacket error_;
};
