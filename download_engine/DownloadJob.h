// The download job of one segment: one range request for the segment's missing bytes, read into the
// segment's buffer and handed to the serializer in chunks of at least 256 KiB (or, with the vortane
// pattern, as one chunk once the whole segment arrived and passed its check). For a download without
// byte ranges or of unknown size the one job reads the whole response, buffer after buffer.
//
// A segment counts as received only when all its bytes arrived: a response that ends early fails
// the job (connection error) and the segment is fetched again from its first byte. Failures become
// error packets of the download; the job only chooses its result (see BaseJob.h).
#pragma once

#include <cstdint>

#include "download_engine/BaseJob.h"
#include "download_engine/HttpCommunicator.h"

class DownloadGlobalData;
class DataSegment;

class DownloadJob : public BaseJob {
public:
    explicit DownloadJob(uint32_t id);
    ~DownloadJob() override;

    bool initialize(DownloadGlobalData* data, DataSegment* segment, uint64_t bytesAlreadyDone);
    int execute(unsigned workerIndex) override;
    bool forceTerminateJob() override;
    bool reset() override;

private:
    bool downloadAllPendingBytesForOneSegment();
    bool downloadAllPendingBytesForWholeFile();
    bool callPostDownloadIntercept();
    bool queueChunk(uint64_t offsetInSegment, uint64_t size, bool last);
    // Queues the whole-file run's current buffer for writing as segment index, counted as pending.
    bool queueWholeFileBuffer(uint64_t index);
    bool createNewSegment(uint64_t index, uint64_t start);
    bool stateEndsLoop() const;
    void queueTransportError();

    std::atomic<bool> isForceTerminated_{false};
    unsigned workerIndex_ = 0;
    DownloadGlobalData* downloadData_ = nullptr;
    DataSegment* segment_ = nullptr;
    uint64_t segmentBytesDone_ = 0;
    HttpCommunicator transport_;
    uint64_t pendingBytes_ = 0;
    uint64_t queuedBytes_ = 0;
};
