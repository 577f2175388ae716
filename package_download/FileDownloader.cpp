/*
 * Wraps one engine download for the workflow states. initialize records the URL and target and
 * takes a reference on the process-wide engine library. performPreDownloadSteps walks the handle
 * through creation, input and size lookup, and start, pause, resume and closeDownloader drive it.
 * The engine reports back through execute, which writes the atomic state, error and byte counters
 * and the mutex-guarded record of checked segments. With a validator set, segments are checked in
 * memory as they arrive when the segment sizes line up, and validateFinishedFile decides at the
 * end whether the whole file must be read again.
 */
#include "package_download/FileDownloader.h"

#include <unistd.h>

#include <mutex>

#include "package_download/LoggerBridge.h"
#include "package_download/ValidatorBase.h"
#include "utility/FileUtils.h"
#include "utility/Logger.h"
#include "utility/NativeCriticalSection.h"

namespace orlex::PackageDownloadManager {

namespace {

constexpr const char* kComponent = "FileDownloader";
// Range in bytes (64 KiB to 4 MiB) into which EffectiveSegmentSize clamps segment sizes.
constexpr uint64_t kEngineMinSegment = 0x10000;
constexpr uint64_t kEngineMaxSegment = 0x400000;

// The process-wide engine library reference and the number of FileDownloader objects that hold it.
struct LibraryReference {
    TavixUtils::NativeCriticalSection lock{"PDMWorkflowManager::FileDownloader::zazLibRef"};
    DLELibraryStruct* zazLibRef = nullptr;
    int32_t numberOfZAZLibraryReference = 0;
};

// A function-local static, built on first use, so every FileDownloader shares one reference and
// one count.
LibraryReference& Library() {
    static LibraryReference reference;
    return reference;
}

} // namespace

FileDownloader::FileDownloader() = default;

// Each object gives back its own reference at most once. The last one out closes the library
// reference, so the library stays open while any downloader holds it.
FileDownloader::~FileDownloader() {
    closeDownloader();
    LibraryReference& library = Library();
    TavixUtils::AutoAcquireCriticalSection guard(library.lock);
    if (!holdsLibraryReference_) return;
    holdsLibraryReference_ = false;
    if (--library.numberOfZAZLibraryReference == 0 && library.zazLibRef) {
        closeDLELibRef(library.zazLibRef);
        library.zazLibRef = nullptr;
    }
}

int32_t FileDownloader::libraryReferenceCount() {
    LibraryReference& library = Library();
    TavixUtils::AutoAcquireCriticalSection guard(library.lock);
    return library.numberOfZAZLibraryReference;
}

// Creates the library reference on first need, with DLE_STATUS_ALREADY counted as success. This
// object is counted at most once, so repeated initialize calls do not raise the count. On failure
// a non-resumable error is recorded with the engine status as its extended code.
bool FileDownloader::acquireLibraryReference() {
    LibraryReference& library = Library();
    TavixUtils::AutoAcquireCriticalSection guard(library.lock);
    if (!library.zazLibRef) {
        const dle_status result = createDLELibRef(library.zazLibRef);
        if (result != DLE_STATUS_SUCCESS && result != DLE_STATUS_ALREADY) {
            PDMLog(tavix::ERROR, kComponent, "Could not create the download engine library reference: %d", result);
            library.zazLibRef = nullptr;
            setError(kFDErrorNoEngine, result, false);
            return false;
        }
    }
    if (!holdsLibraryReference_) {
        holdsLibraryReference_ = true;
        ++library.numberOfZAZLibraryReference;
    }
    return true;
}

// Only records the target and takes the library reference. No engine handle exists until
// performPreDownloadSteps.
bool FileDownloader::initialize(const std::string& url, const std::string& targetFolder,
                                const std::string& targetFileName, const std::string& headCallURL) {
    input_.serverfullpath = url;
    input_.targetDirectory = targetFolder;
    input_.targetFileName = targetFileName;
    input_.serverfullpathForHeadCall = headCallURL;
    return acquireLibraryReference();
}

void FileDownloader::setDownloadPreferences(const DLEPrefStruct& preferences) {
    const uint64_t segmentSize = preferences_.segmentSize;
    preferences_ = preferences;
    // The validation data decides the segment size while a validator is set.
    if (validator_) preferences_.segmentSize = segmentSize;
}

// Setting a new validator forgets the segments checked against the old one. For example, a 32 KiB
// validation segment is clamped to 64 KiB, so in-memory checks are off and the whole file is read
// at the end. A 1 MiB segment stays 1 MiB and is checked segment by segment.
void FileDownloader::setValidator(ValidatorBase* validator) {
    if (validator == validator_) return;
    validator_ = validator;
    forgetCheckedSegments();
    validateInMemory_ = false;
    if (!validator) return;
    const uint64_t wanted = validator->getSegmentSize();
    // The engine keeps its segments inside its own range: only when the validation data's segments fit
    // do the engine's segments coincide with them, and only then can a segment be checked in memory.
    const uint64_t effective = EffectiveSegmentSize(preferences_.segmentSize, validator);
    preferences_.segmentSize = effective;
    validateInMemory_ = effective == wanted;
    if (!validateInMemory_)
        PDMLog(tavix::WARN, kComponent, "Validation segment size %llu is outside the engine's range; the file is checked after the download",
               static_cast<unsigned long long>(wanted));
}

void FileDownloader::setProxyCredentials(const std::string& userName, const std::string& password) {
    preferences_.proxyUserName = userName;
    preferences_.proxyPassword = password;
    if (handle_) {
        const dle_status result = handle_->setPreference(preferences_);
        if (result != DLE_STATUS_SUCCESS)
            PDMLog(tavix::WARN, kComponent, "The engine did not take the preferences: %d", result);
    }
}

// Three separate stores. A reader between them can see a mix of the old and the new error.
void FileDownloader::setError(int32_t type, int64_t extended, bool resumable) {
    errorType_.store(type, std::memory_order_release);
    extendedErrorCode_.store(extended, std::memory_order_release);
    errorResumable_.store(resumable, std::memory_order_release);
}

// Returns true on success. Otherwise it records the handle's last error if there is one, or else
// the status itself, and returns false.
bool FileDownloader::fetchErrorState(dle_status result) {
    if (result == DLE_STATUS_SUCCESS) return true;
    ErrorStruct error;
    if (handle_ && handle_->getLastError(error) == DLE_STATUS_SUCCESS && error.errorType != DLE_ERROR_NONE) {
        setError(error.errorType, error.extendedErrorCode, error.isResumable);
    } else {
        // A refusal that left no engine error behind: the status itself is the extended code.
        setError(kFDErrorNoEngine, result, false);
    }
    return false;
}

// Picks up from the stage already reached. A state at or past READY returns at once, a created
// handle skips creation, and an accepted input skips the init. A retry after a failed size lookup
// therefore does not register the intercepts or send the input again.
bool FileDownloader::performPreDownloadSteps() {
    int32_t state = state_.load(std::memory_order_acquire);
    if (state >= FD_STATE_READY) {
        initialized_ = true;
        return true;
    }
    if (state == FD_STATE_NO_HANDLE) {
        LibraryReference& library = Library();
        dle_status result;
        {
            TavixUtils::AutoAcquireCriticalSection guard(library.lock);
            // The handle is created under the library lock, so the last destructor cannot close
            // the library reference in the meantime.
            result = library.zazLibRef ? createFileDownloader(library.zazLibRef, handle_) : DLE_STATUS_INVALID_PARAM;
        }
        if (result != DLE_STATUS_SUCCESS || !handle_) {
            PDMLog(tavix::ERROR, kComponent, "Could not create the engine's downloader: %d", result);
            handle_ = nullptr;
            setError(kFDErrorNoEngine, result, false);
            return false;
        }
        state = FD_STATE_HANDLE_CREATED;
        state_.store(state, std::memory_order_release);
    }
    if (state == FD_STATE_HANDLE_CREATED) {
        input_.isResumeFileEnabled = true;
        input_.preferences = preferences_;
        // All four intercept types are delivered to execute on this object.
        for (InterceptType type : {DOWNLOAD_PROGRESS, SEGMENT_DOWNLOADED, SEGMENT_WRITTEN, DOWNLOAD_ERROR})
            handle_->registerIntercept(type, this);
        if (!fetchErrorState(handle_->initFileDownloader(input_))) return false;
        state = FD_STATE_INPUT_ACCEPTED;
        state_.store(state, std::memory_order_release);
    }
    // A single-stream download skips the size lookup. totalSize_ stays 0 and getProgressPercentage
    // reads 0.
    if (!preferences_.isSingleStreamFileDownload) {
        unsigned long long size = 0;
        bool ranges = false;
        if (!fetchErrorState(handle_->getFileSize(size, ranges))) return false;
        totalSize_.store(size);
        usesByteRanges_ = ranges;
    }
    state_.store(FD_STATE_READY, std::memory_order_release);
    initialized_ = true;
    return true;
}

bool FileDownloader::start() {
    if (!initialized_ || !handle_) return false;
    // The state moves first: the engine's first events may arrive before startDownload returns.
    state_.store(FD_STATE_DOWNLOADING, std::memory_order_release);
    const dle_status result = handle_->startDownload();
    if (result == DLE_STATUS_SUCCESS) return true;
    fetchErrorState(result);
    // Falls back to READY only if nothing, such as an error intercept, has moved the state in the
    // meantime.
    int32_t expected = FD_STATE_DOWNLOADING;
    state_.compare_exchange_strong(expected, FD_STATE_READY);
    return false;
}

bool FileDownloader::pause() {
    if (!initialized_ || !handle_) {
        PDMLog(tavix::WARN, kComponent, "FileDownload is not initialized. So, cannot pause it");
        return false;
    }
    if (fetchErrorState(handle_->pauseDownload())) {
        state_.store(FD_STATE_PAUSED, std::memory_order_release);
        PDMLog(tavix::INFO, kComponent, "Download Paused");
        return true;
    }
    PDMLog(tavix::WARN, kComponent, "Could not pause the download");
    return false;
}

bool FileDownloader::resume() {
    if (!initialized_ || !handle_) {
        PDMLog(tavix::WARN, kComponent, "Download could not be resumed isInitialize=false");
        return false;
    }
    // As in start, the state moves before the call. A failure then sets the error state that
    // matches the recorded resumability.
    state_.store(FD_STATE_DOWNLOADING, std::memory_order_release);
    if (fetchErrorState(handle_->resumeDownload())) {
        PDMLog(tavix::INFO, kComponent, "Download Resumed");
        return true;
    }
    state_.store(isErrorResumable() ? FD_STATE_RESUMABLE_ERROR : FD_STATE_FATAL_ERROR, std::memory_order_release);
    PDMLog(tavix::WARN, kComponent, "Download could not be resumed");
    return false;
}

// Returns false only when nothing was ever set up. Otherwise the engine handle is closed and freed
// and every counter and check is reset, so the next performPreDownloadSteps starts again from
// handle creation. The library reference is kept until destruction.
bool FileDownloader::closeDownloader() {
    if (!initialized_ && state_.load() == FD_STATE_NO_HANDLE && !handle_) return false;
    if (handle_) {
        handle_->closeDownloader();
        closeFileDownloader(handle_);
    }
    handle_ = nullptr;
    initialized_ = false;
    forgetCheckedSegments();
    state_.store(FD_STATE_NO_HANDLE, std::memory_order_release);
    totalSize_.store(0);
    downloadedBytes_.store(0);
    return true;
}

// 25 of 200 bytes gives 12.5. A zero total or a closed downloader gives 0.
float FileDownloader::getProgressPercentage() const {
    const uint64_t total = totalSize_.load();
    if (!initialized_ || total == 0) return 0.0f;
    return static_cast<float>(downloadedBytes_.load()) * 100.0f / static_cast<float>(total);
}

std::string FileDownloader::targetPath() const {
    std::string path = input_.targetDirectory;
    TavixUtils::FileUtils::AppendPath(path, input_.targetFileName);
    // During overlapped extraction, the engine writes to the name with this suffix.
    if (preferences_.isOverlappedExtraction) path += ".zrmdownload";
    return path;
}

uint64_t FileDownloader::EffectiveSegmentSize(uint64_t preferred, ValidatorBase* validator) {
    uint64_t size = validator ? validator->getSegmentSize() : preferred;
    if (size < kEngineMinSegment) size = kEngineMinSegment;
    if (size > kEngineMaxSegment) size = kEngineMaxSegment;
    return size;
}

void FileDownloader::forgetCheckedSegments() {
    std::lock_guard<std::mutex> guard(checkedLock_);
    checkedSegments_.clear();
    checkedCount_ = 0;
}

// Ceiling division: 10 MiB plus one byte in 1 MiB segments gives 11. A zero segment size gives 0,
// which everySegmentChecked treats as not checked.
uint64_t FileDownloader::describedSegments() const {
    const uint64_t size = static_cast<uint64_t>(validator_->getFileSize());
    const uint64_t segment = validator_->getSegmentSize();
    return segment == 0 ? 0 : (size + segment - 1) / segment;
}

// Indexes past the described count are ignored. The bitmap grows on first use, and a segment
// reported twice is counted once.
void FileDownloader::recordCheckedSegment(uint64_t index) {
    const uint64_t wanted = describedSegments();
    if (index >= wanted) return;
    std::lock_guard<std::mutex> guard(checkedLock_);
    if (checkedSegments_.size() < wanted) checkedSegments_.resize(wanted, false);
    if (checkedSegments_[index]) return;
    checkedSegments_[index] = true;
    ++checkedCount_;
}

bool FileDownloader::everySegmentChecked() {
    const uint64_t wanted = describedSegments();
    std::lock_guard<std::mutex> guard(checkedLock_);
    return wanted != 0 && checkedCount_ == wanted;  // each index below wanted is counted once
}

bool FileDownloader::validateFinishedFile() {
    if (!validator_) return true;
    const std::string path = targetPath();
    // The engine's completion says only that every range it asked for arrived: the file must have the
    // described size and every described segment must have passed its check. Segments checked in
    // memory are not read again; when some were not (data outside the engine's segment range, or
    // segments of a download before this one), the whole file is checked.
    uint64_t size = 0;
    bool valid = false;
    if (validateInMemory_ && everySegmentChecked())
        valid = TavixUtils::FileUtils::GetFileSize(path, size) &&
                static_cast<int64_t>(size) == validator_->getFileSize();
    else
        valid = validator_->isAssetValid(path);
    if (valid) return true;
    PDMLog(tavix::ERROR, kComponent, "The downloaded file does not match its validation data");
    setError(DLE_ERROR_SEGMENT_VALIDATION, 0, false);
    // Not resumable: nothing of the bad file is kept, neither it nor the engine's record of its ranges.
    ::unlink(path.c_str());
    ::unlink((path + ".zrmd").c_str());
    return false;
}

int FileDownloader::execute(InterceptType type, const void* data, unsigned int size) {
    // Returns -7 for missing or empty data and -5 for a segment that fails its check. Records
    // shorter than their struct are ignored with 0.
    if (!data || size == 0) return -7;
    switch (type) {
    case SEGMENT_DOWNLOADED: {
        if (size < sizeof(SegmentInterceptRecord) || !validator_ || !validateInMemory_) return 0;
        const auto* record = static_cast<const SegmentInterceptRecord*>(data);
        // isSegmentValid takes 32-bit values, so a size or index beyond that range is refused
        // rather than cut down.
        if (record->segmentSize > UINT32_MAX || record->segmentIndex > UINT32_MAX) return -5;
        if (validator_->isSegmentValid(record->buffer, static_cast<uint32_t>(record->segmentSize),
                                       static_cast<uint32_t>(record->segmentIndex))) {
            recordCheckedSegment(record->segmentIndex);
            return 0;
        }
        PDMLog(tavix::WARN, kComponent, "Segment %d of size %d is Invalid", static_cast<int>(record->segmentIndex),
               static_cast<int>(record->segmentSize));
        return -5;
    }
    case SEGMENT_WRITTEN:
        if (size >= sizeof(SegmentInterceptRecord) && extractor_)
            extractor_->addSegmentInfo(static_cast<const SegmentInterceptRecord*>(data)->segmentIndex);
        return 0;
    case DOWNLOAD_ERROR: {
        if (size < sizeof(ErrorStruct)) return 0;
        const auto* error = static_cast<const ErrorStruct*>(data);
        setError(error->errorType, error->extendedErrorCode, error->isResumable);
        // A resumable error still counts as fatal when the engine's action is FATAL or
        // FILE_CHANGED.
        const bool stopped = error->errorAction == DLE_ACTION_FATAL || error->errorAction == DLE_ACTION_FILE_CHANGED;
        if (error->isResumable && !stopped) {
            PDMLog(tavix::WARN, kComponent,
                   "A user retryable error has occured while downloading the file. errotType = %d extendedErrorCode = %d",
                   error->errorType, static_cast<int>(error->extendedErrorCode));
            state_.store(FD_STATE_RESUMABLE_ERROR, std::memory_order_release);
        } else {
            PDMLog(tavix::ERROR, kComponent, "Fatal error has occured. errotType = %d extendedErrorCode = %d",
                   error->errorType, static_cast<int>(error->extendedErrorCode));
            state_.store(FD_STATE_FATAL_ERROR, std::memory_order_release);
        }
        return 0;
    }
    case DOWNLOAD_PROGRESS: {
        if (size < sizeof(ProgressInterceptRecord)) return 0;
        const auto* progress = static_cast<const ProgressInterceptRecord*>(data);
        // Only COMPLETE and the two ending states change the state. Other progress events update
        // the byte count alone.
        downloadedBytes_.store(progress->bytesDownloaded);
        if (progress->downloadState == DLE_STATE_COMPLETE) {
            state_.store(FD_STATE_COMPLETE, std::memory_order_release);
        } else if (progress->downloadState == DLE_STATE_FAILED_AT_END ||
                   progress->downloadState == DLE_STATE_STOPPED_BY_ERROR) {
            // The engine's download has ended; only a new one can go on.
            state_.store(FD_STATE_FATAL_ERROR, std::memory_order_release);
        }
        return 0;
    }
    default:
        return 0;
    }
}

} // namespace orlex::PackageDownloadManager
