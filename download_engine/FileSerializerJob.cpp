/*
 * Turns one queued chunk into a positioned write through the shared download data, then updates
 * the counters that the supervisor reads: bytesAwaitingWrite for every chunk, and bytesDownloaded
 * and pendingSegments once per segment. initialize must succeed before execute, which otherwise
 * fails at once. Only the chunk marked last asks the SEGMENT_WRITTEN intercepts to judge the whole
 * segment.
 */
#include "download_engine/FileSerializerJob.h"

#include "download_engine/DataSegment.h"
#include "download_engine/DownloadGlobalData.h"
#include "download_engine/dleLogger.h"

bool FileSerializerJob::initialize(DownloadGlobalData* data, DataSegment* segment, uint64_t fileOffset, uint32_t size,
                                   uint32_t offsetInSegment, bool isLastChunk) {
    if (!data || !segment) {
        dleLogger::logError("FileSerializerJob::initialize : invalid parameters");
        return false;
    }
    downloadData_ = data;
    segment_ = segment;
    fileOffset_ = fileOffset;
    size_ = size;
    offsetInSegment_ = offsetInSegment;
    isLastChunk_ = isLastChunk;
    isInitialized_ = true;
    return true;
}

int FileSerializerJob::execute(unsigned) {
    if (!isInitialized_) return JOB_FAILED;
    jobState = RUNNING_STATE;
    // error_ is filled by writeSegmentChunk and kept in the job, so the queued packet describes
    // this write. On failure the counter update below is skipped, so bytesAwaitingWrite still
    // includes this chunk's size.
    if (!downloadData_->writeSegmentChunk(*segment_, offsetInSegment_, size_, error_)) {
        downloadData_->addErrorPacket(error_);
        dleLogger::logError("the fileS job (%d) failed to execute ", static_cast<int>(jobId));
        return JOB_FAILED;
    }
    downloadData_->bytesAwaitingWrite -= size_;
    if (isLastChunk_) {
        SegmentInterceptRecord record{segment_->size, segment_->index, segment_->data()};
        // Any nonzero result from the intercepts counts as a refusal of the segment.
        if (downloadData_->callIntercepts(IDleIntercept::SEGMENT_WRITTEN, &record, sizeof record) != 0) {
            InternalErrorPacket packet;
            packet.type = ERROR_SEGMENT_VALIDATION_FAILURE;
            packet.code = 417;
            packet.segmentIndex = segment_->index;
            downloadData_->addErrorPacket(packet);
            dleLogger::logWarn("failed to validate the segment (%d)", static_cast<int>(segment_->index));
            // The buffer is reset before the new job is queued, so the download starts from an
            // empty segment. bytesDownloaded and pendingSegments stay unchanged on this path, so
            // the segment still counts as outstanding.
            segment_->resetSegment();
            if (!downloadData_->createAndAddDownloadingJob(segment_, static_cast<uint32_t>(segment_->index), 0, true))
                dleLogger::logError("failed to create a new downloading job. Fatal Error");
            downloadData_->resetResumeRecord(segment_->index);
        } else {
            // Only a validated segment adds its full size and gives its pool slot back. The chunks
            // written before it only lowered bytesAwaitingWrite.
            downloadData_->bytesDownloaded += segment_->size;
            downloadData_->getSegmentPool().freeSegmentInPool(segment_->index);
            --downloadData_->pendingSegments;
        }
    }
    jobState = COMPLETED_STATE;
    return JOB_DONE;
}
