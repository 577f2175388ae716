/*
 * Holds the shared state of one download: the preferences, HTTP sessions, output and resume files,
 * an error queue, event handlers, job and segment pools, and per-worker records. initialize must
 * succeed first, because initializeFileDownload checks isInitialized_. initializeFileDownload then
 * probes the remote size (unless the client asked for a single stream), checks the requested byte
 * range, and either resumes from the ZRMD file or creates a fresh temporary file. Workers queue
 * download and serializer jobs, whose chunks reach disk through writeSegmentChunk, which also
 * updates the resume records. At the end the temporary file is renamed or gunzipped into place.
 * errorLock_ guards the last error, the error handler and the packet queue; interceptLock_ guards
 * the handler lists; recordLock_ guards the worker records and response headers.
 */
#include "download_engine/DownloadGlobalData.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cinttypes>
#include <ctime>
#include <thread>

#include "download_engine/DownloadJob.h"
#include "download_engine/FileSerializerJob.h"

#include "download_engine/dleLogger.h"
#include "download_engine/dleUtilities.h"

// outputFile_, errorHandler_ and resumeFile_ read the member timing_, not the moved-from
// parameter, so timing_ must be declared before them.
DownloadGlobalData::DownloadGlobalData(DLEFileSystem& fs, DownloadTiming timing)
    : fs_(&fs),
      timing_(std::move(timing)),
      outputFile_(fs, timing_.fileOpenRetry),
      errorHandler_(timing_.errorPolicy),
      resumeFile_(fs, timing_.fileOpenRetry) {
    errorLock_.init();
    interceptLock_.init();
    recordLock_.init();
}

DownloadGlobalData::~DownloadGlobalData() {
    // Jobs, files and segments are released before the sessions are closed and the three locks are
    // deleted.
    closeDownloadGlobalData();
    sessions_.close();
    errorLock_.deleteLock();
    interceptLock_.deleteLock();
    recordLock_.deleteLock();
}

// Sets isInitialized_ only when both steps succeed. Each failure leaves its reason in lastError_:
// an invalid-input error for bad preferences, or the sessions' own record.
bool DownloadGlobalData::initialize(const DLEInputStruct* input) {
    if (!preference_.init(input)) {
        setZAZErrorState(DLE_ERROR_INVALID_INPUT, "Input parameter structure contains invalid values as preference", 0,
                         true);
        dleLogger::logError("failed to init the pref of ZAZ");
        return false;
    }
    ErrorStruct record;
    // The sessions keep a pointer to preference_, so the preferences must be initialised before
    // this call.
    if (!sessions_.init(&preference_, record)) {
        DLELockGuard guard(errorLock_);
        lastError_ = record;
        dleLogger::logError("failed to init the http session");
        return false;
    }
    isInitialized_ = true;
    return true;
}

ErrorStruct DownloadGlobalData::lastError() const {
    DLELockGuard guard(errorLock_);
    return lastError_;
}

void DownloadGlobalData::setLastError(const ErrorStruct& record) {
    DLELockGuard guard(errorLock_);
    lastError_ = record;
}

// Overwrites only these four fields; any other field of lastError_, such as errorAction, keeps its
// previous value.
void DownloadGlobalData::setZAZErrorState(int32_t errorType, const std::string& message, int64_t extendedCode,
                                          bool isResumable) {
    DLELockGuard guard(errorLock_);
    lastError_.errorType = errorType;
    lastError_.errorMessage = message;
    lastError_.extendedErrorCode = extendedCode;
    lastError_.isResumable = isResumable;
}

// Maps a platform error code such as an errno value, with the path involved, into lastError_
// through the handler's static mapping.
void DownloadGlobalData::fileErrorIntoLastError(uint64_t code, const std::string& path) {
    DLELockGuard guard(errorLock_);
    DLEErrorHandler::getErrorPktFromPlatformErrorCodes(static_cast<int64_t>(code), lastError_, path);
}

// The remote size must be known before the range is validated and the local files are prepared,
// because both use remoteFileSize and bytesToDownload.
bool DownloadGlobalData::initializeFileDownload() {
    if (!isInitialized_) {
        dleLogger::logError("DownloadGlobalData::initializeFileDownload : not initialized");
        return false;
    }
    const DLEPrefStruct& prefs = preference_.preferences;
    // A client-requested single stream skips the size probe entirely. remoteFileSize stays 0, so
    // validation only accepts startAddress 0 with bytesToDownload 0, and bytesToDownload becomes
    // 0.
    if (prefs.isSingleStreamFileDownload) {
        clientSingleStream = true;
        remoteFileSize = 0;
        preference_.isSingleStreamEffective = true;
        responseHeaders["ETag"] = "";
        if (prefs.addCompressionHeader) {
            preference_.appendHeaderObject("Accept-Encoding", "gzip");
            dleLogger::logInfo("Preference: Preference is set for adding compression header");
        }
        dleLogger::logInfo("Preference: Client has set the preference for single stream download");
    } else if (!retrieveRemoteFileSize()) {
        return false;
    }
    if (prefs.noRetrialOnSpecificHTTPErrors) {
        preference_.noRetrialEffective = true;
        dleLogger::logInfo("Preference: Client has set the preference for No Retrial on Specific HTTP Errors");
    }
    // Both 0 and 60 leave maxRetryAfterEffective unchanged; any other value, for example 120,
    // replaces it.
    if (prefs.maxRetryAfterValue != 0 && prefs.maxRetryAfterValue != 60) {
        preference_.maxRetryAfterEffective = prefs.maxRetryAfterValue;
        dleLogger::logInfo("Preference: Client has set the preference for Max Retrial Value for Retry-After header "
                           "handling. Val = %" PRIu64,
                           prefs.maxRetryAfterValue);
    }
    if (!validateFilePartDownloadPreference()) return false;
    return prepareLocalFiles();
}

// Sets downloadStartAddress and bytesToDownload from the preferences. With size 1000: (0,0) gives
// 0/1000; (200,0) gives 200/800; (200,300) gives 200/300; (200,900) fails because 900 > 800;
// (1000,0) fails because the start is not inside the file.
bool DownloadGlobalData::validateFilePartDownloadPreference() {
    const uint64_t a = preference_.preferences.startAddress;
    const uint64_t b = preference_.preferences.bytesToDownload;
    const uint64_t size = remoteFileSize;
    dleLogger::logInfo("Validating preference for startAddress=%" PRIu64 " and bytesToDownload=%" PRIu64
                       " for fileSize=%" PRIu64,
                       a, b, size);
    if (a == 0 && b == 0) {
        downloadStartAddress = 0;
        bytesToDownload = size;
        return true;
    }
    // Without range support only the whole file is accepted, either as (0,0) above or as (0,size).
    if (preference_.isSingleStreamEffective) {
        if (a == 0 && b == size) {
            downloadStartAddress = 0;
            bytesToDownload = b;
            return true;
        }
        setZAZErrorState(DLE_ERROR_FILE_PART_UNSUPPORTED, "File part download is not supported by the server", 0, true);
        return false;
    }
    // A zero byte count means "to the end of the file", but only when the start lies inside it;
    // otherwise b is kept and the next check rejects the start.
    const uint64_t count = b == 0 && a < size ? size - a : b;
    // Comparing against size - a, which is computed only after a < size is known, avoids the
    // overflow that a + count could cause.
    if (a < size && count <= size - a) {
        downloadStartAddress = a;
        bytesToDownload = count;
        return true;
    }
    setZAZErrorState(DLE_ERROR_INVALID_INPUT, "File Part to be downloaded doesn't falls in the range of File size", 0,
                     true);
    return false;
}

// Records the six values that identify this download. validateZRMDHeaders compares the same keys
// on the next run, and any change forces a restart. Always returns true.
bool DownloadGlobalData::createZRMDHeadersMap(ZRMDHeaderMap& headers) const {
    headers.clear();
    headers[ZRMDFileManager::kKeyFileSize] = std::to_string(remoteFileSize);
    headers[ZRMDFileManager::kKeySegmentSize] = std::to_string(preference_.preferences.segmentSize);
    headers[ZRMDFileManager::kKeyETag] = currentETag();
    headers[ZRMDFileManager::kKeyServerPath] = preference_.serverFullPath;
    headers[ZRMDFileManager::kKeyStartAddress] = std::to_string(downloadStartAddress);
    headers[ZRMDFileManager::kKeyBytesToDownload] = std::to_string(bytesToDownload);
    return true;
}

// A missing key reads as an empty string. The parse result is ignored and parsed starts at 0, so a
// value that does not parse compares as whatever the parser leaves.
bool DownloadGlobalData::validateZRMDHeaders(const ZRMDHeaderMap& headers) const {
    auto text = [&](const char* key) {
        auto it = headers.find(key);
        return it == headers.end() ? std::string() : it->second;
    };
    auto number = [&](const char* key) {
        std::string value = text(key);
        uint64_t parsed = 0;
        dleUtilities::getInt64FromString(value.data(), value.size(), parsed);
        return parsed;
    };
    // A changed ETag or server URL means the remote content may differ, so the saved segments
    // cannot be trusted.
    if (text(ZRMDFileManager::kKeyETag) != currentETag() || text(ZRMDFileManager::kKeyServerPath) != preference_.serverFullPath) {
        dleLogger::logInfo("Either ETAG value or server URL is changed from the last download. Hence download will "
                           "resume from start again");
        return false;
    }
    if (number(ZRMDFileManager::kKeyFileSize) != remoteFileSize) {
        dleLogger::logInfo("File size has changed. Restarting the download");
        return false;
    }
    if (number(ZRMDFileManager::kKeySegmentSize) != preference_.preferences.segmentSize) {
        dleLogger::logInfo("segment size has changed. Restarting the download");
        return false;
    }
    if (number(ZRMDFileManager::kKeyBytesToDownload) != bytesToDownload) {
        dleLogger::logInfo("NoOfBytesToDownload has changed. Restarting the download");
        return false;
    }
    if (number(ZRMDFileManager::kKeyStartAddress) != downloadStartAddress) {
        dleLogger::logInfo("start address of downloading has changed now. Restarting the download");
        return false;
    }
    return true;
}

// Runs the checks as a chain, where each one runs only if the previous ones passed: open,
// validate, load headers and records, compare headers, then check the partial file. On any failure
// the records are cleared and the resume file is closed and deleted, so the caller starts fresh.
// The temporary file is left for prepareLocalFiles to reuse.
bool DownloadGlobalData::tryResume() {
    const std::string resumePath = resumeFilePath();
    resumeRecords_.clear();
    ZRMDHeaderMap headers;
    bool usable = resumeFile_.init(resumePath);
    if (!usable) dleLogger::logInfo("failed to init zrmd file in write mode.");
    if (usable && !resumeFile_.validateZRMDFile()) {
        dleLogger::logInfo("zrmd file is not valid. And download should begin from beginning.");
        usable = false;
    }
    if (usable && !resumeFile_.loadForResume(layout(), headers, resumeRecords_)) {
        dleLogger::logInfo("Failed to get the headers from the zrmd file.");
        usable = false;
    }
    if (usable && !validateZRMDHeaders(headers)) {
        dleLogger::logInfo("Headers are invalid in ZRMD file. The download would resume from start now.");
        usable = false;
    }
    // The bytes a record claims must be in the partial file: it keeps the whole length.
    struct stat st {};
    // lstat does not follow symlinks, so a link at the temporary path fails the S_ISREG test. For
    // example, a 500-byte file for an 800-byte download also fails.
    if (usable && (fs_->lstat(temporaryFilePath().c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
                   static_cast<uint64_t>(st.st_size) != bytesToDownload)) {
        dleLogger::logInfo("the partial download file does not have the length of the download. The download would "
                           "resume from start now.");
        usable = false;
    }
    if (!usable) {
        resumeRecords_.clear();
        resumeFile_.close();
        uint64_t code = 0;
        dleUtilities::deleteFile(resumePath, code, *fs_);
    }
    return usable;
}

// Resumes only when resume files are enabled, the download is segmented, and both the resume and
// temporary files exist. createJobsFromServer = !resuming then tells restoreSegmentsFromResumeFile
// whether there is anything to restore.
bool DownloadGlobalData::prepareLocalFiles() {
    const std::string tempPath = temporaryFilePath();
    const std::string resumePath = resumeFilePath();
    // These flags tell cleanupFileDownload what this call created, so it deletes only that.
    createdOutputFolder = false;
    preference_.createJobsFromServer = true;
    bool resuming = false;

    if (preference_.isResumeFileEnabled && !preference_.isSingleStreamEffective &&
        dleUtilities::isFilePresent(resumePath, *fs_) && dleUtilities::isFilePresent(tempPath, *fs_)) {
        resuming = tryResume();
        preference_.createJobsFromServer = !resuming;
    }

    if (!resuming) {
        const std::string& folder = preference_.outputFolder;
        // An empty folder name skips the directory check and creation.
        if (!folder.empty() && !dleUtilities::isDirectoryPresent(folder, *fs_)) {
            uint64_t code = 0;
            if (!dleUtilities::createDirectory(folder, code, *fs_)) {
                fileErrorIntoLastError(code, folder);
                dleLogger::logError("failed to create a dir - %s on local disk.", folder.c_str());
                return false;
            }
            createdOutputFolder = true;
        }

        createdOutputFile = false;
        if (!dleUtilities::isFilePresent(tempPath, *fs_)) {
            uint64_t code = 0;
            bool created = false;
            // Each attempt waits first and then tries, so the number of attempts is the size of
            // createFileWaits; an empty list makes no attempt and the method fails with code 0.
            for (size_t attempt = 0; attempt < timing_.createFileWaits.size() && !created; ++attempt) {
                std::this_thread::sleep_for(timing_.createFileWaits[attempt]);
                created = dleUtilities::createFile(tempPath, code, *fs_);
                if (!created) {
                    dleLogger::logWarn("Failed to create a file on local disk at %s. Try count: %d.", tempPath.c_str(),
                                       static_cast<int>(attempt + 1));
                }
            }
            if (!created) {
                fileErrorIntoLastError(code, tempPath);
                dleLogger::logError("failed to create a file on local disk at %s.", tempPath.c_str());
                return false;
            }
            createdOutputFile = true;
        }

        uint64_t code = 0;
        bool extended = false;
        // Unlike the create loop, this one sleeps after a failed attempt. Later attempts recreate
        // the file if a failed extension removed it. An empty extendFileWaits fails at once.
        for (size_t attempt = 0; attempt < timing_.extendFileWaits.size() && !extended; ++attempt) {
            uint64_t ignored = 0;
            // A failed attempt deletes the file; the next one starts from a new empty file.
            if (attempt > 0 && !dleUtilities::isFilePresent(tempPath, *fs_)) dleUtilities::createFile(tempPath, ignored, *fs_);
            extended = dleUtilities::extendFileSize(tempPath, code, bytesToDownload, false, *fs_);
            if (!extended) std::this_thread::sleep_for(timing_.extendFileWaits[attempt]);
        }
        if (!extended) {
            fileErrorIntoLastError(code, tempPath);
            uint64_t ignored = 0;
            // The temporary file is removed after the final failure, even if it existed before
            // this call.
            dleUtilities::deleteFile(tempPath, ignored, *fs_);
            dleLogger::logError("failed to extend the file size of %s upto %" PRIu64 ".", tempPath.c_str(),
                                bytesToDownload);
            return false;
        }

        // A fresh download replaces any old resume file with a new one holding the meta string and
        // headers for every full segment. Failures here only log warnings; the download goes on,
        // and writeSegmentChunk skips updates when the file did not initialise.
        if (preference_.isResumeFileEnabled && !preference_.isSingleStreamEffective) {
            uint64_t ignored = 0;
            resumeFile_.close();
            dleUtilities::deleteFile(resumePath, ignored, *fs_);
            if (!dleUtilities::createFile(resumePath, ignored, *fs_, ZRMDFileManager::kFileMode)) {
                dleLogger::logWarn("failed to create a file (%s) on local disk.", resumePath.c_str());
            } else if (!resumeFile_.init(resumePath)) {
                dleLogger::logWarn("failed to init zrmd file in write mode.");
            } else {
                ZRMDHeaderMap headers;
                if (!resumeFile_.writeZRMDMetaInfoString()) {
                    dleLogger::logWarn("Failed to write the meta information in the zrmd file");
                }
                createZRMDHeadersMap(headers);
                if (!resumeFile_.writeHeaders(headers, layout().fullSegments())) {
                    dleLogger::logWarn("Failed to write the zrmd headers in the file");
                }
            }
        }
    }

    // Runs on both the resume and the fresh path. The output file's error packet goes through
    // errorHandler_ under errorLock_ to build lastError_.
    if (!outputFile_.init(tempPath)) {
        InternalErrorPacket packet = outputFile_.getLastError();
        DLELockGuard guard(errorLock_);
        errorHandler_.processErrorPacket(packet);
        errorHandler_.getLastErrorPacket(lastError_);
        dleLogger::logError("failed to init the file handle for the output file");
        return false;
    }
    // bytesDownloaded is zeroed here, and restoreSegmentsFromResumeFile adds the restored bytes
    // afterwards, so this must run first.
    bytesDownloaded = 0;
    progressReserved = 0;
    downloadState = DLE_STATE_IDLE;
    DLELockGuard guard(errorLock_);
    errorHandler_.resetErrorStates();
    return true;
}

// out is zeroed first so that callers see an empty result on the early false return, which happens
// on a fresh download or with no open output file. On a restore failure the segments already taken
// from the pool are freed.
bool DownloadGlobalData::restoreSegmentsFromResumeFile(SegmentRestoreResult& out) {
    out = SegmentRestoreResult{};
    if (preference_.createJobsFromServer || !outputFile_.isOpen()) return false;
    if (!restoreSegmentsFromDisk(layout(), downloadStartAddress, resumeRecords_, outputFile_, segmentPool_, out)) {
        segmentPool_.freeAllAvailableSegment();
        return false;
    }
    bytesDownloaded += out.bytesComplete;
    return true;
}

// Writes part of a segment's buffer at its place in the local file, which begins at
// downloadStartAddress. Example: start 1000, segment at 1500, offset 200 gives file offset 700.
// The size test subtracts only after the offset is known to be within the buffer, so it cannot
// wrap.
bool DownloadGlobalData::writeSegmentChunk(const DataSegment& segment, uint64_t offsetInSegment, uint64_t size,
                                           InternalErrorPacket& error) {
    if (segment.startOffset < downloadStartAddress || !segment.data() || offsetInSegment > segment.bufferSize() ||
        size > segment.bufferSize() - offsetInSegment) {
        error = InternalErrorPacket{};
        error.type = ERROR_FILE_SYSTEM;
        error.code = kDLECodeFileSystem;
        error.message = "a chunk outside its segment cannot be written";
        return false;
    }
    const uint64_t fileOffset = segment.startOffset - downloadStartAddress + offsetInSegment;
    if (!outputFile_.writeSegment(fileOffset, segment.data() + offsetInSegment, size)) {
        error = outputFile_.getLastError();
        return false;
    }
    // Saves the end of this chunk within the segment as that segment's progress, so a resume
    // restarts the segment from there.
    if (preference_.isResumeFileEnabled && !preference_.isSingleStreamEffective && resumeFile_.isInitialised()) {
        resumeFile_.updateZRMDSegmentData(segment.index, offsetInSegment + size);
    }
    return true;
}

// The source is the final name once the state is COMPLETE, and the temporary name otherwise. The
// destination is the given name, or the final name when none is given. An existing destination is
// never overwritten and is reported as EEXIST.
bool DownloadGlobalData::renameTemporaryDownloadedFile(const std::string& name) {
    const std::string source = preference_.outputFolder + (downloadState == DLE_STATE_COMPLETE
                                                               ? preference_.finalFileName
                                                               : preference_.temporaryFileName);
    const std::string destination = preference_.outputFolder + (name.empty() ? preference_.finalFileName : name);
    // Builds the EEXIST record through the platform mapping and always returns false, so each use
    // reports failure.
    auto exists = [this](const std::string& path) {
        ErrorStruct record;
        DLEErrorHandler::getErrorPktFromPlatformErrorCodes(EEXIST, record, path);
        setLastError(record);
        return false;
    };
    if (dleUtilities::isFilePresent(destination, *fs_)) return exists(destination);
    // With overlapped extraction, success is reported after the existence check without any
    // rename.
    if (preference_.preferences.isOverlappedExtraction) return true;
    uint64_t code = 0;
    if (dleUtilities::renameFile(destination, source, code, *fs_)) return true;
    if (code == static_cast<uint64_t>(EEXIST)) return exists(destination);
    dleLogger::logError("Failed to rename file %s to %s with error code %lu.", source.c_str(), destination.c_str(),
                        static_cast<unsigned long>(code));
    fileErrorIntoLastError(code, source);
    return false;
}

// Stores the raw pointer under its event type in registration order. The same pointer added twice
// is called twice.
bool DownloadGlobalData::addDLEIntercept(IDleIntercept::InterceptType type, IDleIntercept* intercept) {
    if (!intercept) {
        setZAZErrorState(DLE_ERROR_INVALID_INPUT, "target object is null", 0, true);
        dleLogger::logWarn("DownloadGlobalData::addDLEIntercept : invalid param. intercept is null");
        return false;
    }
    DLELockGuard guard(interceptLock_);
    intercepts_[type].push_back(intercept);
    return true;
}

// Calls each handler for the type in registration order while holding interceptLock_. Returns the
// last result: 0 when none are registered, and -1 for a handler that threw. A result of -5 stops
// the remaining handlers.
int DownloadGlobalData::callIntercepts(IDleIntercept::InterceptType type, const void* data, unsigned int size) {
    DLELockGuard guard(interceptLock_);
    int result = 0;
    auto it = intercepts_.find(type);
    if (it == intercepts_.end()) return 0;
    for (IDleIntercept* intercept : it->second) {
        try {
            result = intercept->execute(type, data, size);
        } catch (...) {
            // A client's exception must not end an engine thread; the event counts as refused.
            dleLogger::logError("an event handler failed for event %d", static_cast<int>(type));
            result = -1;
        }
        if (result == -5) break;
    }
    return result;
}

// Packets are grouped by type; handleNextError later consumes one whole group at a time.
void DownloadGlobalData::addErrorPacket(const InternalErrorPacket& packet) {
    DLELockGuard guard(errorLock_);
    errorPackets_[packet.type].push_back(packet);
}

// Takes the group at begin() and feeds its packets to the handler until one yields PAUSE or FATAL.
// The whole group is then erased, so packets after the stopping one are dropped. kind is written
// only when some action results.
int DownloadGlobalData::handleNextError(ErrorStruct& record, InternalErrorTypes& kind) {
    DLELockGuard guard(errorLock_);
    if (errorPackets_.empty()) return DLE_ACTION_NONE;
    auto group = errorPackets_.begin();
    int action = DLE_ACTION_NONE;
    for (const InternalErrorPacket& packet : group->second) {
        action = errorHandler_.processErrorPacket(packet);
        errorHandler_.getLastErrorPacket(record);
        if (action == DLE_ACTION_PAUSE || action == DLE_ACTION_FATAL) break;
    }
    if (action != DLE_ACTION_NONE) kind = static_cast<InternalErrorTypes>(group->first);
    errorPackets_.erase(group);
    return action;
}

void DownloadGlobalData::removeErrorPacketsOfType(InternalErrorTypes kind) {
    DLELockGuard guard(errorLock_);
    errorPackets_.erase(kind);
}

// Counts packets over every type group.
size_t DownloadGlobalData::queuedErrorPackets() const {
    DLELockGuard guard(errorLock_);
    size_t count = 0;
    for (const auto& [kind, packets] : errorPackets_) count += packets.size();
    return count;
}

// Only single-stream downloads restart their byte count; segmented downloads keep what has already
// been counted.
void DownloadGlobalData::resetProgressIfSingleStream() {
    if (preference_.isSingleStreamEffective) bytesDownloaded = 0;
}

// If the output folder was created here, the whole folder is deleted and the method returns.
// Otherwise the temporary file is deleted only if this download created it, and the resume file is
// always deleted. Files are closed before deletion.
void DownloadGlobalData::cleanupFileDownload() {
    uint64_t code = 0;
    if (createdOutputFolder) {
        outputFile_.closeFile();
        resumeFile_.close();
        if (!dleUtilities::deleteDirectory(preference_.outputFolder, code, *fs_)) {
            dleLogger::logWarn("failed to clean up the created output directory - %s", preference_.outputFolder.c_str());
        }
        return;
    }
    dleLogger::logInfo("cleaning the output file");
    if (createdOutputFile) {
        outputFile_.closeFile();
        if (!dleUtilities::deleteFile(temporaryFilePath(), code, *fs_)) {
            dleLogger::logWarn("failed to delete the output file - %s", temporaryFilePath().c_str());
        }
    }
    resumeFile_.close();
    if (!dleUtilities::deleteFile(resumeFilePath(), code, *fs_)) dleLogger::logWarn("[WARN] failed to delete the zrmd file");
}

bool DownloadGlobalData::closeDownloadGlobalData() {
    // Jobs first: they point into the segment pool.
    jobPool_.clearAllQueues();
    // The serializer jobs that this count tracks were just cleared with the queues.
    bytesAwaitingWrite = 0;
    outputFile_.closeFile();
    resumeFile_.close();
    segmentPool_.freeAllAvailableSegment();
    // Clearing the flag means initialize must run again before another initializeFileDownload.
    // Always returns true.
    isInitialized_ = false;
    return true;
}

// ---- the remote file ----------------------------------------------------------------------------

bool DownloadGlobalData::retrieveRemoteFileSize() {
    // The result is cached, so a second call makes no request. A local error handler keeps retries
    // here from changing errorHandler_'s state.
    if (isRemoteSizeKnown) return true;
    HttpCommunicator transport(nullptr, nullptr, &timing_.transfer);
    DLEErrorHandler local(timing_.errorPolicy);
    if (!transport.init(&sessions_, &preference_)) {
        local.processErrorPacket(transport.getCurrentError());
        ErrorStruct record;
        local.getLastErrorPacket(record);
        setLastError(record);
        dleLogger::logError("failed to init the http downloader to get file Size");
        return false;
    }
    const auto start = std::chrono::steady_clock::now();
    for (int attempt = 0;; ++attempt) {
        uint64_t size = 0;
        if (transport.getRemoteFileSize(size)) {
            remoteFileSize = size;
            std::string etag;
            // The ETag is stored even when empty, and published to ETAG_RECEIVED handlers as
            // readable text.
            transport.getResponseHeader("ETag", etag);
            setResponseHeader("ETag", etag);
            if (etag.empty()) {
                dleLogger::logWarn("failed to retrieve the ETAG header from the head request");
            }
            std::string text = "The value of ETAG for the file is " + etag;
            callIntercepts(IDleIntercept::ETAG_RECEIVED, text.c_str(), static_cast<unsigned>(text.size()));
            isRemoteSizeKnown = true;
            // A zero size forces single stream. Otherwise a single stream is used exactly when the
            // server refuses byte ranges.
            if (size != 0) {
                preference_.isSingleStreamEffective = !transport.checkByteRangeAcceptanceByServer(size, false);
                dleLogger::logInfo("Inside retrieveRemoteFileSize. checkByteRangeAcceptanceByServer is completed . Setting "
                                   "isSingleStreamFileDownload preference to %d",
                                   preference_.isSingleStreamEffective ? 1 : 0);
            } else {
                dleLogger::logInfo("Zero file size obtained from server. Changing to single stream");
                preference_.isSingleStreamEffective = true;
            }
            return true;
        }
        const int action = local.processErrorPacket(transport.getCurrentError());
        ErrorStruct record;
        local.getLastErrorPacket(record);
        // Only a RETRY verdict retries; any other action stores the record and gives up.
        if (action != DLE_ACTION_RETRY) {
            setLastError(record);
            break;
        }
        dleLogger::logInfo("some intermittent error while fetching remote file size. Retrying now. Error code is %d and "
                           "error type is %d",
                           static_cast<int>(record.extendedErrorCode), record.errorType);
        std::this_thread::sleep_for(timing_.transfer.probeRetryWait);
        const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
        // Attempts count from 0 and the check follows a failed try, so at most five requests are
        // made, fewer if sizeProbeTotal runs out. Giving up this way forces the stored action to
        // PAUSE.
        if (attempt > 3 || elapsed >= timing_.transfer.sizeProbeTotal) {
            record.errorAction = DLE_ACTION_PAUSE;
            setLastError(record);
            dleLogger::logWarn("Retry Count: %d reached for retriving file size and total time taken in seconds is %d",
                               attempt + 1, static_cast<int>(elapsed.count()));
            break;
        }
    }
    dleLogger::logError("failed to retrieve the server file Size");
    return false;
}

// Read under recordLock_; empty when no ETag was stored.
std::string DownloadGlobalData::currentETag() const { return responseHeader("ETag"); }

std::string DownloadGlobalData::responseHeader(const std::string& name) const {
    DLELockGuard guard(recordLock_);
    auto it = responseHeaders.find(name);
    return it == responseHeaders.end() ? std::string() : it->second;
}

void DownloadGlobalData::setResponseHeader(const std::string& name, const std::string& value) {
    DLELockGuard guard(recordLock_);
    responseHeaders[name] = value;
}

// ---- jobs ---------------------------------------------------------------------------------------

bool DownloadGlobalData::createAndAddDownloadingJob(DataSegment* segment, uint32_t jobId, uint64_t bytesAlreadyDone,
                                                    bool atFront) {
    // On success the job pool holds the job. If initialisation or enqueueing fails, the job is
    // deleted here. atFront places it ahead of already queued download jobs.
    if (!segment) {
        dleLogger::logError("JobPoolContainer::createAndAddDownloadingJob : invalid param");
        return false;
    }
    auto* job = new (std::nothrow) DownloadJob(jobId);
    if (!job) return false;
    if (!job->initialize(this, segment, bytesAlreadyDone) ||
        !(atFront ? jobPool_.enqueueJobAtFront(job, DOWNLOAD_JOB) : jobPool_.enqueueJob(job, DOWNLOAD_JOB))) {
        delete job;
        return false;
    }
    return true;
}

// Example: 4 threads and a 1 MiB segment size give 8 MiB. A thread count of 0 is treated as 1.
uint64_t DownloadGlobalData::writeBacklogLimit() const {
    const uint64_t workers = preference_.preferences.threadCount ? preference_.preferences.threadCount : 1;
    return 2 * workers * preference_.preferences.segmentSize;
}

bool DownloadGlobalData::createAndAddSerializationJob(DataSegment* segment, uint32_t jobId, uint64_t offsetInSegment,
                                                      uint64_t size, uint64_t fileOffset, bool isLastChunk) {
    if (!segment) {
        dleLogger::logError("JobPoolContainer::createAndAddSerializationJob : invalid param");
        return false;
    }
    auto* job = new (std::nothrow) FileSerializerJob(jobId);
    if (!job) return false;
    // size and offsetInSegment are narrowed to 32 bits, so both must fit in uint32_t.
    if (!job->initialize(this, segment, fileOffset, static_cast<uint32_t>(size), static_cast<uint32_t>(offsetInSegment),
                         isLastChunk) ||
        !jobPool_.enqueueJob(job, SERIALIZER_JOB)) {
        delete job;
        return false;
    }
    // Counted only after the job is queued; closeDownloadGlobalData resets the count.
    bytesAwaitingWrite += size;
    return true;
}

// Marks a segment as having no bytes written, under the same conditions that writeSegmentChunk
// uses for updates.
void DownloadGlobalData::resetResumeRecord(uint64_t segmentIndex) {
    if (preference_.isResumeFileEnabled && !preference_.isSingleStreamEffective && resumeFile_.isInitialised())
        resumeFile_.updateZRMDSegmentData(segmentIndex, 0);
}

// ---- worker records -----------------------------------------------------------------------------

namespace {
// Wall-clock seconds from time(), not a steady clock.
int64_t nowSeconds() { return static_cast<int64_t>(time(nullptr)); }
} // namespace

// Replaces all records with empty ones keyed 0 to n-1.
void DownloadGlobalData::createThreadRecords(uint32_t n) {
    DLELockGuard guard(recordLock_);
    threadRecords_.clear();
    for (uint32_t i = 0; i < n; ++i) threadRecords_[i] = DownloadThreadRecord{};
}

void DownloadGlobalData::setDownloadThreadStartTime(uint32_t worker) {
    DLELockGuard guard(recordLock_);
    // operator[] creates a record for an unknown worker index instead of failing.
    DownloadThreadRecord& r = threadRecords_[worker];
    r.startTime = nowSeconds();
    // Zeroing the activity time means a restarted worker shows no activity until
    // setDownloadThreadActivity runs.
    r.lastActivityTime = 0;
    r.isActive = true;
}

void DownloadGlobalData::setDownloadThreadEndTime(uint32_t worker) {
    DLELockGuard guard(recordLock_);
    DownloadThreadRecord& r = threadRecords_[worker];
    r.endTime = nowSeconds();
    r.isActive = false;
}

void DownloadGlobalData::setDownloadThreadActivity(uint32_t worker) {
    DLELockGuard guard(recordLock_);
    threadRecords_[worker].lastActivityTime = nowSeconds();
}

void DownloadGlobalData::updateThreadDownloadWork(uint32_t worker, uint64_t bytes) {
    DLELockGuard guard(recordLock_);
    threadRecords_[worker].bytesDone += bytes;
}

// For segmented downloads, progress clears the handler's count of intermittent errors, under
// errorLock_.
void DownloadGlobalData::progressKept() {
    if (clientSingleStream) return;
    DLELockGuard guard(errorLock_);
    errorHandler_.resetIntermitentErrors();
}

// Returns a copy taken under the lock, so callers can read it without holding recordLock_.
std::map<uint32_t, DownloadThreadRecord> DownloadGlobalData::threadRecords() const {
    DLELockGuard guard(recordLock_);
    return threadRecords_;
}

// ---- the end of a download ----------------------------------------------------------------------

// The gzip body is decoded as a stream into a new file beside the destination, which is then moved
// into place without replacing anything; the temporary file is deleted either way.
bool DownloadGlobalData::unzipTemporaryDownloadedFile(const std::string& name) {
    const std::string& folder = preference_.outputFolder;
    const std::string source = folder + preference_.temporaryFileName;
    const std::string destination = folder + (name.empty() ? preference_.finalFileName : name);
    uint64_t ignored = 0;
    // An existing destination pauses the download with a resumable error, and the downloaded body
    // is deleted.
    if (dleUtilities::isFilePresent(destination, *fs_)) {
        ErrorStruct record;
        record.errorType = DLE_ERROR_FILE_EXISTS;
        record.errorMessage = "Failed to unzip the file as there is already another file with that name present";
        record.errorAction = DLE_ACTION_PAUSE;
        record.isResumable = true;
        setLastError(record);
        dleUtilities::deleteFile(source, ignored, *fs_);
        return false;
    }
    // Closes the engine's handle before the temporary file is read through its own descriptor.
    outputFile_.closeFile();
    const std::string partial = destination + ".gunzip";
    bool ok = false;
    // What went wrong, for the error record: a file operation's errno (with its path), or a body that
    // is no complete gzip stream.
    int fileError = 0;
    std::string failedPath;
    // O_NOFOLLOW refuses a symlink as the final path component, and O_EXCL makes the open fail if
    // a leftover .gunzip file exists. When both opens fail, the first errno is kept.
    int in = fs_->open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW, 0);
    if (in < 0) {
        fileError = errno;
        failedPath = source;
    }
    int out = fs_->open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (out < 0 && !fileError) {
        fileError = errno;
        failedPath = partial;
    }
    z_stream z{};
    // 16 + MAX_WBITS makes zlib expect a gzip header and trailer instead of a raw zlib stream.
    if (in >= 0 && out >= 0 && inflateInit2(&z, 16 + MAX_WBITS) == Z_OK) {
        std::vector<unsigned char> inBuf(1 << 16), outBuf(1 << 18);
        off_t readAt = 0, writeAt = 0;
        int rc = Z_OK;
        bool failed = false;
        bool streamEnd = false;
        while (!failed) {
            // Reads at an explicit offset in 64 KiB blocks; output is drained in 256 KiB blocks.
            ssize_t n = fs_->pread(in, inBuf.data(), inBuf.size(), readAt);
            if (n < 0) {
                fileError = errno;
                failedPath = source;
                failed = true;
                break;
            }
            // End of file leaves the loop. ok also needs streamEnd, so a truncated body fails with
            // no fileError and is reported as undecodable.
            if (n == 0) break;
            readAt += n;
            z.next_in = inBuf.data();
            z.avail_in = static_cast<uInt>(n);
            while (!failed) {
                if (streamEnd && z.avail_in > 0) {  // another gzip member follows
                    inflateReset(&z);
                    streamEnd = false;
                }
                if (streamEnd) break;
                z.next_out = outBuf.data();
                z.avail_out = static_cast<uInt>(outBuf.size());
                rc = inflate(&z, Z_NO_FLUSH);
                // Z_BUF_ERROR with no input left only means no progress was possible, so the next
                // block is read.
                if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // needs more input
                if (rc != Z_OK && rc != Z_STREAM_END) {
                    failed = true;
                    break;
                }
                const size_t produced = outBuf.size() - z.avail_out;
                const ssize_t written = produced ? fs_->pwrite(out, outBuf.data(), produced, writeAt) : 0;
                if (written != static_cast<ssize_t>(produced)) {
                    fileError = written < 0 ? errno : ENOSPC;  // a short write: no room left
                    failedPath = partial;
                    failed = true;
                    break;
                }
                writeAt += static_cast<off_t>(produced);
                // Loops back so that remaining input starts the next gzip member after a reset.
                if (rc == Z_STREAM_END) {
                    streamEnd = true;
                    continue;
                }
                // All input was used and the output block was not filled, so inflate holds nothing
                // more; a full block loops again to drain it.
                if (z.avail_in == 0 && z.avail_out != 0) break;
            }
        }
        inflateEnd(&z);
        ok = !failed && streamEnd;
    }
    if (out >= 0) fs_->close(out);
    if (in >= 0) fs_->close(in);
    // renameNoReplace fails if the destination appeared during decoding; its errno is then
    // reported against the destination.
    if (ok && fs_->renameNoReplace(partial.c_str(), destination.c_str()) != 0) {
        fileError = errno;
        failedPath = destination;
        ok = false;
    }
    if (ok) {
        dleLogger::logInfo("successfully unzipped the gzip response");
    } else {
        dleLogger::logError("Failed in Unzipping the gzipped http response");
        dleUtilities::deleteFile(partial, ignored, *fs_);
        // A file error is mapped through the platform codes with the path that failed.
        if (fileError != 0) {
            fileErrorIntoLastError(static_cast<uint64_t>(fileError), failedPath);
        } else {
            // The body is no complete gzip stream: nothing of it can be used, and the partial download is gone.
            ErrorStruct record;
            record.errorType = DLE_ERROR_HTTP;
            record.extendedErrorCode = Z_DATA_ERROR;
            record.errorMessage = "The gzip-encoded response could not be decoded";
            record.errorAction = DLE_ACTION_FATAL;
            record.isResumable = false;
            setLastError(record);
        }
    }
    dleUtilities::deleteFile(source, ignored, *fs_);
    return ok;
}
