/*
 * Extracts a zip archive while it is still downloading. The downloader reports each written
 * segment through addSegmentInfo. A manager thread started by startManager waits until the
 * archive's tail and central directory are on disk, then lists the entries grouped by the segment
 * they start in. It hands each entry whose segments are all written to one of three helper
 * threads, and both the listing and the helper readers are held to written data through
 * WrittenUpTo. One atomic state ends every loop: a close request or a failure is seen by the
 * manager, the helpers and the unzip callback alike.
 */
#include "package_download/FileExtractManager.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>

#include "package_download/AssetGlobalData.h"
#include "package_download/LoggerBridge.h"
#include "utility/FileUtils.h"
#include "utility/Logger.h"

namespace orlex::PackageDownloadManager {

namespace {

constexpr const char* kComponent = "FileExtractManager";
// Entries are spread over this many helpers by entry number, and each helper opens the archive
// with its own reader.
constexpr int kHelperThreads = 3;
constexpr std::chrono::milliseconds kShortWait{10};
constexpr std::chrono::milliseconds kLongWait{100};
// File entries under this prefix get no parent folder made up front; the prefix is 9 characters
// long, which is what populateFileList compares.
constexpr const char* kResourceForkFolder = "__MACOSX/";

// The end of the stretch from begin (at most end) that the download has written, in whole segments:
// the zip reader keeps no byte beyond it.
uint64_t WrittenUpTo(FileExtractManager& extractor, uint64_t begin, uint64_t end) {
    const uint64_t segment = extractor.segmentSize();
    // Walks whole segments while the segment holding at is written. With segment 100, begin 150
    // and end 420, if segments 1 and 2 are written but 3 is not, at goes 150, 200, 300 and the
    // result is 300.
    uint64_t at = begin;
    while (at < end && extractor.checkAllSegmentsInRange(static_cast<int64_t>(at / segment),
                                                         static_cast<int64_t>(at / segment)))
        at = (at / segment + 1) * segment;
    return std::min(at, end);
}

} // namespace

// Starts in reset's not-started state, so isStopped is true before any initialize.
FileExtractManager::FileExtractManager(AssetGlobalData* data) : data_(data) { reset(); }

FileExtractManager::~FileExtractManager() {
    // The close comes before the join: the threads loop until the state shows a close or a
    // failure, so joining alone could wait as long as segments are missing.
    closeExtractor();
    joinThread();
}

void FileExtractManager::stop() {
    closeExtractor();
    joinThread();
}

void FileExtractManager::joinThread() {
    // With no thread there is nothing to wait for. The flag is cleared even when the wait fails,
    // so a later join does not wait on that thread again.
    if (!threadCreated_) return;
    int error = 0;
    if (!thread_.waitForFinish(&error))
        PDMLog(tavix::ERROR, kComponent, "Failed to wait for the extractor thread. Error Code : %d", error);
    threadCreated_ = false;
}

// Meant for when no thread runs: it empties the segment set and entry lists that run and the
// helpers read, which is why initialize closes and joins first.
void FileExtractManager::reset() {
    state_.store(EXTRACTOR_NOT_STARTED);
    segmentSize_.store(kDefaultSegmentSize);
    {
        std::lock_guard<std::mutex> guard(extractedLock_);
        extractedBytes_ = 0;
    }
    {
        std::lock_guard<std::mutex> guard(segmentsLock_);
        writtenSegments_.clear();
    }
    fileList_.clear();
    entries_.clear();
}

void FileExtractManager::initialize(const std::string& downloadURL, const std::string& folder,
                                    const std::string& fileName) {
    // A run before is stopped and joined first: reset empties what its threads read.
    closeExtractor();
    joinThread();
    reset();
    downloadURL_ = downloadURL;
    archivePath_ = folder;
    // The archive is read under the download's temporary name, the file name with .zrmdownload
    // appended.
    TavixUtils::FileUtils::AppendPath(archivePath_, fileName + ".zrmdownload");
}

bool FileExtractManager::createThread() {
    if (!thread_.createNativeThread(&FileExtractManager::ThreadProc, this)) return false;
    threadCreated_ = true;
    return true;
}

void FileExtractManager::startManager() {
    // A previous thread is joined before thread_ is reused for a new one.
    joinThread();
    // Copied here, on the caller's thread, so that the threads never read the workflow's data.
    if (data_) {
        runInput_.folder = data_->assetInfo().extractionLocation;
        runInput_.zipEntryMode = data_->assetInfo().zipEntryMode;
        runInput_.archiveSize = data_->progress().totalSize;
    }
    // Running from here on, so that a caller looking at the state right after the start never takes the
    // extractor for one that was never started.
    state_.store(EXTRACTOR_RUNNING);
    threadRunning_.store(true);
    // A thread that cannot be created leaves the extractor failed, not running, so no caller waits
    // on it.
    if (!createThread()) {
        threadRunning_.store(false);
        state_.store(EXTRACTOR_FAILED);
        PDMLog(tavix::ERROR, kComponent, "Could not start the overlapped extraction thread");
    }
}

bool FileExtractManager::isStopped() const {
    const int32_t s = state();
    // Both conditions are needed: ThreadProc clears threadRunning_ only after run returns, so a
    // requested close counts as stopped only once the thread has left.
    return (s == EXTRACTOR_CLOSE_REQUESTED || s == EXTRACTOR_NOT_STARTED) && !threadRunning_.load();
}

bool FileExtractManager::failIfStopped() {
    // Turns a stopped extractor into a failed one and reports whether it did.
    if (!isStopped()) return false;
    state_.store(EXTRACTOR_FAILED);
    return true;
}

void FileExtractManager::addSegmentInfo(uint64_t segmentIndex) {
    // Called on the download's threads while run and the helpers read the set, hence the lock.
    std::lock_guard<std::mutex> guard(segmentsLock_);
    writtenSegments_.insert(static_cast<int64_t>(segmentIndex));
}

bool FileExtractManager::allSegmentsWritten(int64_t last) {
    std::lock_guard<std::mutex> guard(segmentsLock_);
    // Counts the stored indexes in 0..last. With last 3 and the set {0,1,2,3,5}, four indexes fall
    // in range and four is last + 1, so every segment up to 3 is written.
    const auto begin = writtenSegments_.lower_bound(0);
    const auto end = writtenSegments_.upper_bound(last);
    return std::distance(begin, end) == last + 1;
}

bool FileExtractManager::checkAllSegmentsInRange(int64_t first, int64_t last) {
    // The lock is taken per index, so a long range does not hold off addSegmentInfo for its whole
    // length. An empty range (first > last) counts as written.
    for (int64_t n = first; n <= last; ++n) {
        std::lock_guard<std::mutex> guard(segmentsLock_);
        if (writtenSegments_.count(n) == 0) return false;
    }
    return true;
}

uint64_t FileExtractManager::extractedBytes() {
    std::lock_guard<std::mutex> guard(extractedLock_);
    return extractedBytes_;
}

ZLibCallbackAction FileExtractManager::unzipCallback(ZLibCBData* data) {
    auto* self = static_cast<FileExtractManager*>(data->userData);
    // A closed or failed extraction stops the entry being written (kind 1 fails it, kind 2 aborts it).
    if ((data->kind == 1 || data->kind == 2) && self->stopRequested()) return 1;
    // Kind 2 carries bytes written; their running sum is what extractedBytes returns.
    if (data->kind == 2) {
        std::lock_guard<std::mutex> guard(self->extractedLock_);
        self->extractedBytes_ += data->bytes;
    }
    return 0;
}

bool FileExtractManager::stopRequested() const {
    // FINISHED is not a stop: it is set only after the helpers are joined.
    const int32_t s = state();
    return s == EXTRACTOR_CLOSE_REQUESTED || s == EXTRACTOR_FAILED;
}

void FileExtractManager::ThreadProc(void* argument) {
    auto* self = static_cast<FileExtractManager*>(argument);
    self->run();
    // Cleared only after run returns, so isStopped never sees a thread that is still inside run.
    self->threadRunning_.store(false);
}

bool FileExtractManager::populateFileList(UnzipHandler& handler, const std::string& folder) {
    const uint64_t segment = segmentSize();
    // Any failure to read an entry's information or offset fails the whole listing.
    if (!handler.gotoFirstFile(nullptr)) return true;  // the directory was read on opening: no entries
    do {
        UZ_FileInfo info;
        if (!handler.getFileInfo(&info)) return false;
        const std::string name = info.name;
        // The Unix file-type bits equal to the symbolic-link type mark a link. A link flagged as a
        // folder is listed as an entry instead of being made as a folder.
        const bool isLink = (info.unixMode & 0170000) == 0120000;
        if (info.isFolder && !isLink) {
            // Folders are made while listing, confined to the destination as every write is.
            if (!handler.createEntryFolder(folder.c_str(), name.c_str(), info.unixMode)) {
                PDMLog(tavix::ERROR, kComponent, "Refusing the folder entry %s", name.c_str());
                return false;
            }
            continue;
        }
        const size_t slash = name.rfind('/');
        // The parent folder of a nested file is made only when the name passes isSafeEntryName and
        // does not start with the resource-fork prefix. A name with its only slash at index 0 gets
        // none.
        if (slash != std::string::npos && slash > 0 && name.compare(0, 9, kResourceForkFolder) != 0 &&
            UnzipHandler::isSafeEntryName(name))
            handler.createEntryFolder(folder.c_str(), name.substr(0, slash).c_str(), 0);
        auto entry = std::make_unique<LocalFileInfo>();
        if (!handler.getFileOffset(&entry->centralPosition, &entry->entryNumber)) return false;
        // Estimated end: the 30-byte fixed local header, the name and the compressed data, plus 16
        // for a data descriptor (flag bit 3); the extra field is left out here. With offset 990, a
        // 10-character name, 500 compressed bytes and segment 1000, end is 1530, giving end
        // segment 1 and start segment 0.
        uint64_t end = info.localHeaderOffset + 30 + std::char_traits<char>::length(info.name) + info.compressedSize;
        if (info.flags & 8) end += 16;
        entry->endSegment = static_cast<int64_t>(end / segment);
        // fileList_ holds non-owning pointers keyed by start segment; entries_ owns them for the
        // whole run.
        fileList_[static_cast<int64_t>(info.localHeaderOffset / segment)].entries.push_back(entry.get());
        entries_.push_back(std::move(entry));
    } while (handler.gotoNextFile(nullptr));
    return true;
}

bool FileExtractManager::entryReady(UnzipHandler& handler, LocalFileInfo& entry, int64_t startSegment) {
    // The estimated range must be written before the local header can be read at all.
    if (!checkAllSegmentsInRange(startSegment, entry.endSegment)) return false;
    if (entry.endFromLocalHeader) return true;
    // The fixed part of the local header is written: its extra field decides where the entry ends.
    uint64_t end = 0;
    if (!handler.gotoFile(entry.centralPosition, entry.entryNumber) || !handler.getEntryEndOffset(&end) || end == 0)
        return true;  // unreadable: handed out as estimated, the helper reports the failure
    entry.endFromLocalHeader = true;
    // end is one past the entry's last byte, hence end - 1. An end of 2000 with segment 1000 gives
    // segment 1, not 2.
    const int64_t endSegment = static_cast<int64_t>((end - 1) / segmentSize());
    // The end segment only grows; a shorter true end keeps the estimate.
    if (endSegment <= entry.endSegment) return true;
    entry.endSegment = endSegment;
    return checkAllSegmentsInRange(startSegment, entry.endSegment);
}

void FileExtractManager::run() {
    PDMLog(tavix::INFO, kComponent, "Starting the overlapped extraction.");
    // Local copies, so that a later reset or initialize on another thread does not change what
    // this run reads.
    const RunInput input = runInput_;
    const std::string archive = archivePath_;
    const uint64_t segment = segmentSize();
    UnzipHandler handler;
    handler.setZipEntryMode(input.zipEntryMode);
    handler.setWrittenCheck([this](uint64_t begin, uint64_t end) { return WrittenUpTo(*this, begin, end); });
    // An archive of 2500 bytes in segments of 1000 ends in segment 2. A zero size gives segment 0.
    const int64_t lastSegment = input.archiveSize ? static_cast<int64_t>((input.archiveSize - 1) / segment) : 0;
    bool archiveOpen = false;
    bool listOnDisk = false;
    bool listPopulated = false;
    auto finished = [this] {
        const int32_t s = state();
        return s == EXTRACTOR_CLOSE_REQUESTED || s == EXTRACTOR_FINISHED || s == EXTRACTOR_FAILED;
    };
    auto fail = [this](const char* why) {
        PDMLog(tavix::ERROR, kComponent, "%s", why);
        int32_t running = EXTRACTOR_RUNNING;
        state_.compare_exchange_strong(running, EXTRACTOR_FAILED);
    };
    while (!finished()) {
        // Read before the archive is: once every segment is written the file on disk is final, so what
        // cannot be opened, listed or handed out now never will be.
        const bool complete = allSegmentsWritten(lastSegment);
        // The central directory's end record sits at the archive's tail and may straddle the last
        // two segments, so both must be written before opening is tried.
        if (!checkAllSegmentsInRange(lastSegment, lastSegment) ||
            (lastSegment > 0 && !checkAllSegmentsInRange(lastSegment - 1, lastSegment - 1))) {
            std::this_thread::sleep_for(kLongWait);
            continue;
        }
        if (!archiveOpen && handler.openZip2(archive.c_str())) {
            PDMLog(tavix::INFO, kComponent, "zip central directory marker is downloaded.");
            archiveOpen = true;
        }
        if (archiveOpen && !listOnDisk) {
            const uint64_t central = handler.getcentralOffset();
            // The listing needs every segment from the central directory's start to the end of the
            // archive.
            if (checkAllSegmentsInRange(static_cast<int64_t>(central / segment), lastSegment)) {
                PDMLog(tavix::INFO, kComponent, "zip central directory and filelist are downloaded ");
                listOnDisk = true;
            }
        }
        if (!listOnDisk) {
            if (complete) {
                fail("The downloaded archive cannot be opened");
                break;
            }
            std::this_thread::sleep_for(kShortWait);
            continue;
        }
        if (!listPopulated) {
            if (!populateFileList(handler, input.folder)) {
                fail("zip file list could not be read");
                break;
            }
            listPopulated = true;
            PDMLog(tavix::INFO, kComponent, "zip file list is populated");
        }

        // The queues and helpers live only for this pass, which always ends the outer loop with a
        // break.
        Queue queues[kHelperThreads];
        std::vector<std::thread> helpers;
        for (Queue& queue : queues)
            helpers.emplace_back([this, &input, &queue] { helperThreadProc(input, queue); });

        bool allHandedOut = fileList_.empty();
        while (!allHandedOut && !stopRequested()) {
            std::this_thread::sleep_for(kShortWait);
            const bool archiveComplete = allSegmentsWritten(lastSegment);
            bool beyondEnd = false;
            allHandedOut = true;
            for (auto& [start, record] : fileList_) {
                if (record.allHandedOut) continue;
                record.allHandedOut = true;
                for (LocalFileInfo* entry : record.entries) {
                    if (entry->handedOut) continue;
                    if (!entryReady(handler, *entry, start)) {
                        record.allHandedOut = false;
                        allHandedOut = false;
                        // Once every segment is written, an entry that is still not ready can
                        // never become ready, so waiting longer would never end.
                        beyondEnd = beyondEnd || archiveComplete;
                        continue;
                    }
                    // An entry's queue depends only on its entry number, so one helper extracts
                    // it.
                    Queue& queue = queues[entry->entryNumber % kHelperThreads];
                    std::lock_guard<std::mutex> guard(queue.lock);
                    queue.items.push_back(entry);
                    entry->handedOut = true;
                }
            }
            if (beyondEnd) {
                fail("An entry of the downloaded archive ends beyond the archive");
                break;
            }
        }
        PDMLog(tavix::INFO, kComponent, "All are added and waiting for helper threads to complete");
        // A null item tells each helper that no more entries will come.
        for (Queue& queue : queues) {
            std::lock_guard<std::mutex> guard(queue.lock);
            queue.items.push_back(nullptr);
        }
        for (std::thread& helper : helpers) helper.join();
        PDMLog(tavix::INFO, kComponent, "All helper threads have completed");
        // The exchange succeeds only from RUNNING, so a failure or close request set meanwhile is
        // kept rather than overwritten by FINISHED.
        int32_t running = EXTRACTOR_RUNNING;
        state_.compare_exchange_strong(running, EXTRACTOR_FINISHED);
        break;
    }
    handler.closeZip();
}

void FileExtractManager::helperThreadProc(const RunInput& input, Queue& queue) {
    const std::string& folder = input.folder;
    // Each helper opens its own reader on the archive; a failure to open fails the whole
    // extraction.
    const std::string archive = archivePath_;
    PDMLog(tavix::INFO, kComponent, "Starting helper thread function for unzipping %s at %s", archive.c_str(),
           folder.c_str());
    UnzipHandler handler;
    handler.setZipEntryMode(input.zipEntryMode);
    handler.setWrittenCheck([this](uint64_t begin, uint64_t end) { return WrittenUpTo(*this, begin, end); });
    if (!handler.openZip2(archive.c_str())) {
        state_.store(EXTRACTOR_FAILED);
        PDMLog(tavix::ERROR, kComponent, "failed to open zip file %s in seperate thread", archive.c_str());
        return;
    }
    handler.setCallback(&FileExtractManager::unzipCallback, this);
    while (!stopRequested()) {
        LocalFileInfo* entry = nullptr;
        {
            std::lock_guard<std::mutex> guard(queue.lock);
            // Items are never removed: next moves past each item taken.
            if (queue.next < queue.items.size()) {
                entry = queue.items[queue.next++];
                if (!entry) break;
            }
        }
        if (!entry) {
            std::this_thread::sleep_for(kShortWait);
            continue;
        }
        auto extract = [&] {
            return handler.gotoFile(entry->centralPosition, entry->entryNumber) &&
                   handler.unzipFile(folder.c_str(), false, UnzipHandler::kEntryMode, true);
        };
        bool ok = extract();
        if (!ok && stopRequested()) break;  // stopped from outside, not the entry's fault
        // A failure not caused by a stop is retried once after the long wait.
        if (!ok) {
            std::this_thread::sleep_for(kLongWait);
            PDMLog(tavix::WARN, kComponent, "Error in extracting file position %lu numfile %lu with end segment %lu (retrying)",
                   static_cast<unsigned long>(entry->centralPosition), static_cast<unsigned long>(entry->entryNumber),
                   static_cast<unsigned long>(entry->endSegment));
            ok = extract();
        }
        entry->extracted.store(ok);
        if (!ok) {
            PDMLog(tavix::ERROR, kComponent, "Error in extracting file position %lu numfile %lu with end segment %lu",
                   static_cast<unsigned long>(entry->centralPosition), static_cast<unsigned long>(entry->entryNumber),
                   static_cast<unsigned long>(entry->endSegment));
            // One entry that cannot be extracted fails the run; stopRequested then ends the other
            // helpers and the hand-out loop.
            state_.store(EXTRACTOR_FAILED);
            break;
        }
    }
    // Symbolic links are made only after this helper's entries were written and only when nothing
    // failed.
    if (state() != EXTRACTOR_FAILED) handler.handleSymlinks();
    handler.closeZip();
    PDMLog(tavix::INFO, kComponent, "Ending helper thread function for unzipping");
}

} // namespace orlex::PackageDownloadManager
