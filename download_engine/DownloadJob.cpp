/*
 * Fetches one segment's byte range, or the whole body when the segment has no end or the download
 * is single-stream, into segment buffers and hands the bytes to the writer as serialization jobs
 * on DownloadGlobalData. Three counters track the buffer: segmentBytesDone_ is the number of bytes
 * in it, queuedBytes_ is the bytes already handed to the writer, and pendingBytes_ is the bytes
 * read but not yet handed over. initialize must run before execute. forceTerminateJob and pause
 * requests change jobState from outside, and the read loops check it through stateEndsLoop.
 * Failures become error packets on the shared queue, and execute maps them to its return code.
 */
#include "download_engine/DownloadJob.h"

#include <chrono>
#include <thread>

#include "download_engine/DLEErrorHandler.h"
#include "download_engine/DataSegment.h"
#include "download_engine/DownloadGlobalData.h"
#include "download_engine/dleLogger.h"

namespace {
// In the non-Vortane segment path, received bytes go to the writer once at least this much is
// pending. For example, three reads of 100 KiB make 300 KiB pending, so one 300 KiB chunk is
// queued.
constexpr uint64_t kPartialChunk = 0x40000;  // 256 KiB
}

DownloadJob::DownloadJob(uint32_t id) : BaseJob(id) {}

// Cancels any transfer still running, so no connection stays open after the job is gone.
DownloadJob::~DownloadJob() { transport_.cancelCurrentDownload(); }

// bytesAlreadyDone counts as both received and queued, so those bytes are never handed to the
// writer again. A null argument fails and leaves every field unchanged.
bool DownloadJob::initialize(DownloadGlobalData* data, DataSegment* segment, uint64_t bytesAlreadyDone) {
    if (!data || !segment) {
        dleLogger::logError("DownloadJob::initialize : invalid parameters");
        return false;
    }
    downloadData_ = data;
    segment_ = segment;
    segmentBytesDone_ = bytesAlreadyDone;
    queuedBytes_ = bytesAlreadyDone;
    pendingBytes_ = 0;
    transport_.setTiming(&data->timing().transfer);
    return true;
}

// For a job still running, the cancel makes a blocking read return, and TERMINATING ends the loop,
// so execute returns JOB_CANCELLED. isForceTerminated_ keeps the failure caused by this cancel off
// the error queue. A job that is already stopped or completed only becomes STOPPED. The method
// always returns true.
bool DownloadJob::forceTerminateJob() {
    const int32_t state = jobState;
    if (state != STOPPED_STATE && state != COMPLETED_STATE) {
        dleLogger::logInfo("forcing to terminate the download job (%d)", static_cast<int>(jobId));
        isForceTerminated_ = true;
        transport_.cancelCurrentDownload();
        jobState = TERMINATING_STATE;
    } else {
        jobState = STOPPED_STATE;
    }
    return true;
}

// Called at the start of every whole-file run, so its writes begin again at file offset 0 with
// empty segment info.
bool DownloadJob::reset() {
    segmentBytesDone_ = 0;
    pendingBytes_ = 0;
    queuedBytes_ = 0;
    if (segment_) segment_->resetSegmentInfo();
    isForceTerminated_ = false;
    return true;
}

// States set from outside that end both read loops; READY also ends them.
bool DownloadJob::stateEndsLoop() const {
    const int32_t s = jobState;
    return s == PAUSE_REQUESTED_STATE || s == READY_STATE || s == TERMINATING_STATE || s == STOPPED_STATE;
}

void DownloadJob::queueTransportError() { downloadData_->addErrorPacket(transport_.getCurrentError()); }

// The temporary file begins at downloadStartAddress, so file positions are relative to it. For
// example, start address 1,000,000, segment start 1,500,000 and chunk offset 4096 give 504,096. A
// segment that starts before the address is refused, because the unsigned subtraction would wrap.
bool DownloadJob::queueChunk(uint64_t offsetInSegment, uint64_t size, bool last) {
    if (segment_->startOffset < downloadData_->downloadStartAddress) return false;
    const uint64_t fileOffset = segment_->startOffset + offsetInSegment - downloadData_->downloadStartAddress;
    return downloadData_->createAndAddSerializationJob(segment_, jobId, offsetInSegment, size, fileOffset, last);
}

int DownloadJob::execute(unsigned workerIndex) {
    jobState = RUNNING_STATE;
    isForceTerminated_ = false;
    workerIndex_ = workerIndex;
    DLEPreference& preference = downloadData_->getDLEPreference();
    // A failed init only queues its error packet; the run continues.
    if (!transport_.init(&downloadData_->getSessions(), &preference)) queueTransportError();
    transport_.setExpectedETag(downloadData_->currentETag());

    // The bytes already done reach past endOffset. For example, start 0, end 1,048,575 and
    // 1,048,576 bytes done meet this test, so the whole segment is queued as one last chunk
    // without a request. If that queueing fails, the segment is cleared so that it is fetched
    // again from its first byte.
    if (segment_->endOffset != 0 && segment_->endOffset < segment_->startOffset + segmentBytesDone_) {
        dleLogger::logTrace("segment (%d)is already downloaded. marking it complete", static_cast<int>(jobId));
        jobState = STOPPED_STATE;
        if (queueChunk(0, segment_->size, true)) return JOB_DONE;
        segmentBytesDone_ = 0;
        segment_->resetSegmentInfo();
        transport_.cancelCurrentDownload();
        return JOB_FAILED;
    }

    downloadData_->setDownloadThreadStartTime(workerIndex);
    // An endOffset of 0 means the end is unknown, so the body is read as one open stream.
    const bool finished = (segment_->endOffset == 0 || preference.isSingleStreamEffective)
                              ? downloadAllPendingBytesForWholeFile()
                              : downloadAllPendingBytesForOneSegment();
    downloadData_->setDownloadThreadEndTime(workerIndex);
    if (finished) {
        jobState = COMPLETED_STATE;
        return JOB_DONE;
    }
    // jobState is read once, so the pause and cancel checks below act on the same value.
    const int32_t state = jobState;
    if (state == PAUSE_REQUESTED_STATE) {
        dleLogger::logInfo("the download job (%d) is PAUSED", static_cast<int>(jobId));
        jobState = STOPPED_STATE;
        transport_.cancelCurrentDownload();
        return JOB_PAUSED;
    }
    if (state == TERMINATING_STATE) {
        jobState = STOPPED_STATE;
        dleLogger::logInfo("the download job (%d) is cancelled", static_cast<int>(jobId));
        transport_.cancelCurrentDownload();
        return JOB_CANCELLED;
    }
    jobState = STOPPED_STATE;
    dleLogger::logWarn("the download job (%d) failed to execute. The job state is STOPPED_STATE ", static_cast<int>(jobId));
    // A fatal kind leaves the job in ERROR_STATE. A server back-off instead ends in PAUSED_STATE
    // and returns JOB_PAUSED, not JOB_FAILED.
    const InternalErrorTypes kind = transport_.getCurrentError().type;
    if (DLEErrorHandler::IsErrorCategoryFatal(kind)) {
        jobState = ERROR_STATE;
        dleLogger::logWarn("the download job (%d) failed to execute. The job state is ERROR_STATE ", static_cast<int>(jobId));
    }
    transport_.cancelCurrentDownload();
    if (kind == ERROR_HTTP_BACKOFF) {
        jobState = PAUSED_STATE;
        dleLogger::logWarn("the download job (%d) failed to execute. The job state is PAUSED_STATE ", static_cast<int>(jobId));
        return JOB_PAUSED;
    }
    return JOB_FAILED;
}

// The SEGMENT_DOWNLOADED intercepts see the segment's size, index and buffer. Any nonzero result
// queues a validation failure (code 417) for that index and clears the segment, so none of it is
// kept.
bool DownloadJob::callPostDownloadIntercept() {
    SegmentInterceptRecord record{segment_->size, segment_->index, segment_->data()};
    if (downloadData_->callIntercepts(IDleIntercept::SEGMENT_DOWNLOADED, &record, sizeof record) == 0) return true;
    InternalErrorPacket packet;
    packet.type = ERROR_SEGMENT_VALIDATION_FAILURE;
    packet.code = 417;
    packet.segmentIndex = segment_->index;
    downloadData_->addErrorPacket(packet);
    dleLogger::logWarn("download job: failed to validate the segment (%d)", static_cast<int>(segment_->index));
    segment_->resetSegmentInfo();
    return false;
}

bool DownloadJob::downloadAllPendingBytesForOneSegment() {
    DLEPreference& preference = downloadData_->getDLEPreference();
    // The range starts after the bytes already done, so a resumed segment asks only for its rest.
    if (!transport_.initHttpDownload(segment_->startOffset + segmentBytesDone_, segment_->endOffset)) {
        if (!isForceTerminated_) queueTransportError();
        dleLogger::logError("downloadAllPendingBytesForOneSegment: failed to init the http downloader for job(%d)",
                            static_cast<int>(jobId));
        return false;
    }
    // The buffer holds the whole segment, and each read lands at data() + segmentBytesDone_.
    if (!segment_->allocateSegmentBuffer(segment_->size)) return false;
    if (jobState == TERMINATING_STATE || jobState == STOPPED_STATE) return false;

    // Starts at 1, so the first pass takes no pause.
    uint64_t lastRead = 1;
    while (!stateEndsLoop()) {
        const bool vortane = preference.isVortaneDownload();
        // The read itself waits for data without spinning; the pause between reads is only taken when
        // the last read found nothing, so a fast connection is never held to one read per pause.
        if (!vortane && lastRead == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (downloadData_->bytesAwaitingWrite > downloadData_->writeBacklogLimit()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // the writer is behind: let it catch up
            continue;
        }
        // Bounds each read so that no more than the segment's size lands in its buffer.
        const uint64_t remaining = segment_->size - segmentBytesDone_;
        uint64_t got = 0;
        const int result = vortane ? transport_.downloadRemainingDataWithSize(segment_->data() + segmentBytesDone_, got, false,
                                                                              remaining, preference.preferences.partialChunkSize)
                                   : transport_.downloadRemainingData(segment_->data() + segmentBytesDone_, got, false, remaining);
        lastRead = got;
        if (got > 0) {
            downloadData_->setDownloadThreadActivity(workerIndex_);
            downloadData_->bytesReceived += got;
        }
        // A read failure after a cancel or a pause request is expected, so it is not queued as an
        // error.
        if (result == HttpCommunicator::READ_FAILED || result == HttpCommunicator::READ_NOT_INITIALIZED) {
            if (isForceTerminated_ || jobState == PAUSE_REQUESTED_STATE) return false;
            dleLogger::logWarn("error in downloading by job (%d)", static_cast<int>(jobId));
            queueTransportError();
            return false;
        }
        segmentBytesDone_ += got;
        pendingBytes_ += got;
        // Non-Vortane reads flush in 256 KiB chunks as they arrive. Vortane reads keep everything
        // in the buffer and queue the whole segment once, at the end.
        if (result == HttpCommunicator::HTTP_MORE_DATA_AVAILABLE) {
            if (!vortane && pendingBytes_ >= kPartialChunk) {
                if (!queueChunk(queuedBytes_, pendingBytes_, false)) {
                    dleLogger::logError("failed to create a partial serialization job for download job(%d)", static_cast<int>(jobId));
                    return false;
                }
                downloadData_->updateThreadDownloadWork(workerIndex_, pendingBytes_);
                queuedBytes_ += pendingBytes_;
                pendingBytes_ = 0;
            }
            continue;
        }
        // The response is complete. A segment counts only with every byte: a short answer is fetched again.
        if (segmentBytesDone_ != segment_->size) {
            InternalErrorPacket packet;
            packet.type = ERROR_HTTP_CONNECTION_ERR;
            packet.code = 206;
            packet.message = "The server ended the range before its last byte";
            downloadData_->addErrorPacket(packet);
            dleLogger::logWarn("job (%d) received %llu of %llu bytes of its segment", static_cast<int>(jobId),
                               static_cast<unsigned long long>(segmentBytesDone_),
                               static_cast<unsigned long long>(segment_->size));
            return false;
        }
        if (!callPostDownloadIntercept()) return false;
        // The last chunk is the unqueued tail, starting at queuedBytes_. For Vortane reads it is
        // the whole segment from offset 0.
        const bool queued = vortane ? queueChunk(0, segment_->size, true) : queueChunk(queuedBytes_, pendingBytes_, true);
        if (!queued) {
            dleLogger::logError("failed to create the last chunk serialization job for download job(%d)", static_cast<int>(jobId));
            return false;
        }
        downloadData_->updateThreadDownloadWork(workerIndex_, pendingBytes_);
        // Called only once the complete segment is handed over, in line with the rule stated on
        // progressKept.
        downloadData_->progressKept();
        return true;
    }
    return false;
}

bool DownloadJob::queueWholeFileBuffer(uint64_t index) {
    // Counted before it is queued: the writer may write it and count it off at once, and the count must
    // never touch 0 in between (the supervisor would take the download for finished).
    ++downloadData_->pendingSegments;
    // The buffer's index serves as the job id. pendingBytes_ bytes from the buffer start are
    // written at file offset queuedBytes_.
    if (downloadData_->createAndAddSerializationJob(segment_, static_cast<uint32_t>(index), 0, pendingBytes_, queuedBytes_,
                                                    true))
        return true;
    --downloadData_->pendingSegments;
    return false;
}

bool DownloadJob::createNewSegment(uint64_t index, uint64_t start) {
    DataSegment* segment = nullptr;
    const uint64_t size = downloadData_->getDLEPreference().preferences.segmentSize;
    // The pool supplies the segment for this index. Its start is the file position it will fill,
    // and its buffer always gets the full segmentSize. On failure segment_ keeps its old value.
    if (!downloadData_->getSegmentPool().createNextSegmentInPool(index, &segment) || !segment) {
        dleLogger::logError("DownloadJob::getNewSegment : failed to create a new segment");
        return false;
    }
    segment->init(start, size, index);
    if (!segment->allocateSegmentBuffer(size)) {
        dleLogger::logError("DownloadJob::getNewSegment : failed to create a new segment");
        return false;
    }
    segment_ = segment;
    return true;
}

bool DownloadJob::downloadAllPendingBytesForWholeFile() {
    using Clock = std::chrono::steady_clock;
    dleLogger::logTrace("Inside downloadAllPendingBytesForWholeFile API");
    reset();
    // A run after a failure starts again at byte 0 with new buffers: the old ones may still be queued
    // for writing, so they are left to the writer until it has written every one of them.
    while (downloadData_->pendingSegments > 1 && !stateEndsLoop()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (stateEndsLoop()) return false;
    // Every buffer of an earlier run is written now. The new body starts at byte 0 and may be shorter
    // than what the earlier run left in the file: the file starts empty again, so no old tail remains.
    DLEFileUtil& output = downloadData_->getFileUtilHandler();
    // Failing to empty the file queues the file handler's own error packet and ends the run.
    if (!output.truncate(0)) {
        downloadData_->addErrorPacket(output.getLastError());
        dleLogger::logError("failed to empty the output file for download job(%d)", static_cast<int>(jobId));
        return false;
    }
    // The request has no range, so the body is read from its first byte to its end.
    if (!transport_.initIndefiniteHttpDownload()) {
        queueTransportError();
        dleLogger::logError("failed to init the http downloader for download job(%d)", static_cast<int>(jobId));
        return false;
    }
    downloadData_->setDownloadThreadActivity(workerIndex_);
    uint64_t index = 0;
    // After reset queuedBytes_ is 0, so the first buffer covers file position 0.
    if (!createNewSegment(index, queuedBytes_)) return false;
    auto lastByte = Clock::now();
    const auto stallLimit = downloadData_->timing().transfer.singleStreamStall;

    uint64_t lastRead = 1;
    while (!stateEndsLoop()) {
        DLEPreference& preference = downloadData_->getDLEPreference();
        if (!preference.isVortaneDownload() && lastRead == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (downloadData_->bytesAwaitingWrite > downloadData_->writeBacklogLimit()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        uint64_t got = 0;
        // Each read is bounded by the space left in the current buffer.
        const int result = transport_.downloadRemainingData(segment_->data() + segmentBytesDone_, got, false,
                                                            segment_->bufferSize() - segmentBytesDone_);
        downloadData_->setDownloadThreadActivity(workerIndex_);
        lastRead = got;
        if (got > 0) {
            lastByte = Clock::now();
            downloadData_->bytesReceived += got;
        } else if (result != HttpCommunicator::READ_FAILED && Clock::now() - lastByte >= stallLimit) {
            dleLogger::logError("Inside downloadAllPendingBytesForWholeFile. Single stream call timed-out.");
            InternalErrorPacket packet;
            packet.type = ERROR_HTTP_TIMEOUT;
            packet.code = 60;
            packet.message = "Either the server is not responding or the network bandwidth is too low. Try after some time.";
            downloadData_->addErrorPacket(packet);
            return false;
        }
        if (result == HttpCommunicator::READ_FAILED || result == HttpCommunicator::READ_NOT_INITIALIZED) {
            if (isForceTerminated_ || jobState == PAUSE_REQUESTED_STATE) return false;
            queueTransportError();
            dleLogger::logError("fatal error in downloading by job (%d)", static_cast<int>(jobId));
            return false;
        }
        pendingBytes_ += got;
        segmentBytesDone_ += got;
        if (result == HttpCommunicator::HTTP_MORE_DATA_AVAILABLE) {
            // A full buffer is checked, queued and replaced. For example, with a segmentSize of 4
            // MiB, buffer 0 is queued at offset 0 and buffer 1 starts at file position 4 MiB.
            if (segmentBytesDone_ < segment_->bufferSize()) continue;
            if (!callPostDownloadIntercept()) return false;
            if (!queueWholeFileBuffer(index)) {
                dleLogger::logError("failed to create a partial serialization job");
                return false;
            }
            downloadData_->updateThreadDownloadWork(workerIndex_, pendingBytes_);
            queuedBytes_ += pendingBytes_;
            pendingBytes_ = 0;
            segmentBytesDone_ = 0;
            if (!createNewSegment(++index, queuedBytes_)) return false;
            continue;
        }
        // End of the stream: the last buffer (possibly empty) is checked and queued.
        segment_->size = pendingBytes_;
        if (!callPostDownloadIntercept()) return false;
        if (!queueWholeFileBuffer(index)) {
            dleLogger::logError("failed to create the last chunk serialization job");
            return false;
        }
        downloadData_->updateThreadDownloadWork(workerIndex_, pendingBytes_);
        downloadData_->progressKept();
        // The stream's ETag and Content-Encoding are copied into the shared response headers once
        // the last buffer is queued.
        std::string value;
        transport_.getResponseHeader("ETag", value);
        if (!value.empty()) {
            dleLogger::logInfo("ETAG header found in the single stream download.");
            downloadData_->setResponseHeader("ETag", value);
        }
        transport_.getResponseHeader("Content-Encoding", value);
        if (!value.empty()) {
            dleLogger::logInfo("Encoding found in the single stream download response header.");
            downloadData_->setResponseHeader("Content-Encoding", value);
        }
        // Releases the stream's own count, so pendingSegments can reach 0 once the writer has
        // written every buffer.
        --downloadData_->pendingSegments;
        return true;
    }
    return false;
}
