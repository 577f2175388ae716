// The package download manager's adapter over the download engine: one FileDownloader per workflow,
// set up for one file, driven tick by tick from the manager thread, closed, and set up again for the
// next file. It keeps its own state number, turns the engine's results and events into that state and
// into error fields, checks every downloaded segment against the validation data while it is still in
// memory, and tells the overlapped extractor of each written segment.
//
// Every FileDownloader of the process shares one engine library reference; the last one to go closes
// it. execute runs on the engine's threads: it writes only the atomic state, byte count and error
// fields (the error fields before the state, so a reader that sees 7 or 8 reads the matching error),
// and never calls back into the engine.
//
// Engine stopped: the engine reports some failures as resumable although its download has ended
// (a segment refused too often, a failure at the very end such as a final name that is taken). Such a
// download cannot be resumed in place, so an error whose action is fatal (or file changed), or a
// progress event whose state is "failed at end" or "stopped by error", moves the downloader to state 8
// while the error keeps the engine's resumable flag: a resume then closes it and sets up a new one.
//
// Validation data whose segment size lies outside the engine's segment range cannot be checked in
// memory; the file is then checked whole after the download (isAssetValid) and a mismatch is a
// segment validation failure (-60, not resumable).
//
// The engine's completion is not taken on trust: the finished file must have the validation data's
// size and every described segment must have passed its check in memory; otherwise (a server's file
// that ends early, segments of a download set up before this one) the whole file is checked. A file
// that fails is removed together with its resume file (-60, not resumable).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "download_engine/DownloadEngine.h"

class ValidatorBase;

namespace orlex::PackageDownloadManager {

// Receives the index of each segment the engine wrote to disk (the overlapped extractor).
class ISegmentWrittenSink {
public:
    virtual void addSegmentInfo(uint64_t segmentIndex) = 0;

protected:
    ~ISegmentWrittenSink() = default;
};

enum FileDownloaderState : int32_t {
    FD_STATE_NO_HANDLE = 0,
    FD_STATE_HANDLE_CREATED = 1,
    FD_STATE_INPUT_ACCEPTED = 2,
    FD_STATE_READY = 3,
    FD_STATE_DOWNLOADING = 4,
    FD_STATE_PAUSED = 5,
    FD_STATE_RESUMABLE_ERROR = 7,
    FD_STATE_FATAL_ERROR = 8,
    FD_STATE_COMPLETE = 9,
};

// The extended code reported when the engine could not even be reached (no library reference, no
// download handle): the engine's status of the failed call, error type -210 territory.
constexpr int32_t kFDErrorNoEngine = DLE_ERROR_JOB_CREATION;

class FileDownloader final : public IDleIntercept {
public:
    FileDownloader();
    ~FileDownloader();
    FileDownloader(const FileDownloader&) = delete;
    FileDownloader& operator=(const FileDownloader&) = delete;

    bool initialize(const std::string& url, const std::string& targetFolder, const std::string& targetFileName,
                    const std::string& headCallURL);
    void setDownloadPreferences(const DLEPrefStruct& preferences);
    void setValidator(ValidatorBase* validator);
    void setTotalSize(uint64_t size) { totalSize_.store(size); }
    void setExtractor(ISegmentWrittenSink* extractor) { extractor_ = extractor; }
    void setProxyCredentials(const std::string& userName, const std::string& password);

    bool performPreDownloadSteps();
    bool start();
    bool pause();
    bool resume();
    bool closeDownloader();

    float getProgressPercentage() const;
    int32_t getCurrentState() const { return state_.load(std::memory_order_acquire); }
    bool isDownloaderInitialized() const { return initialized_; }
    int32_t getErrorType() const { return errorType_.load(std::memory_order_acquire); }
    int64_t getExtendedErrorCode() const { return extendedErrorCode_.load(std::memory_order_acquire); }
    bool isErrorResumable() const { return errorResumable_.load(std::memory_order_acquire); }
    const std::string& getURL() const { return input_.serverfullpath; }
    // The path the finished file has (target folder joined with the target name); with overlapped
    // extraction the engine leaves the file under its temporary name (".zrmdownload" appended).
    std::string targetPath() const;
    // The segment size the engine uses: the validation data's when a validator is given, else the
    // preferred one, kept inside the engine's range.
    static uint64_t EffectiveSegmentSize(uint64_t preferred, ValidatorBase* validator);
    uint64_t getSegmentSize() const { return preferences_.segmentSize; }

    // After state 9: the file's size against the validation data's, and the whole file when not every
    // segment was checked in memory; false (error fields -60, not resumable, the file removed) when it
    // does not match.
    bool validateFinishedFile();

    // Engine events (engine threads).
    int execute(InterceptType type, const void* data, unsigned int size) override;

    // The number of FileDownloader objects that hold the shared engine library reference (tests).
    static int32_t libraryReferenceCount();

private:
    bool fetchErrorState(dle_status result);
    void setError(int32_t type, int64_t extended, bool resumable);
    bool acquireLibraryReference();
    void forgetCheckedSegments();
    void recordCheckedSegment(uint64_t index);
    bool everySegmentChecked();
    uint64_t describedSegments() const;  // the validator's segment count

    DLEFileDownloadHandle* handle_ = nullptr;
    DLEInputStruct input_;
    std::atomic<uint64_t> totalSize_{0};
    std::atomic<uint64_t> downloadedBytes_{0};
    bool initialized_ = false;
    bool usesByteRanges_ = false;
    std::atomic<int32_t> state_{FD_STATE_NO_HANDLE};
    DLEPrefStruct preferences_;
    ValidatorBase* validator_ = nullptr;
    bool validateInMemory_ = false;
    std::mutex checkedLock_;
    std::vector<bool> checkedSegments_;  // by segment index: passed its check in memory
    uint64_t checkedCount_ = 0;
    ISegmentWrittenSink* extractor_ = nullptr;
    std::atomic<int32_t> errorType_{0};
    std::atomic<int64_t> extendedErrorCode_{0};
    std::atomic<bool> errorResumable_{false};
    bool holdsLibraryReference_ = false;
};

} // namespace orlex::PackageDownloadManager
