// Overlapped extraction: unpacks a zip archive while the download engine is still writing it. The
// engine writes segments in any order into its temporary file (already at full size) and reports each
// written segment (addSegmentInfo, on the engine's threads). The extractor thread waits until the
// segments holding the end-of-central-directory record and the central directory are written, lists
// the entries (creating the folders as it goes), and hands each file entry to one of three helper
// threads (entry number mod 3) once every segment of the entry is written; each helper extracts with
// its own UnzipHandler, so every rule of UnzipHandler.h (names, links, limits, CRC) holds here too.
//
// States: 0 not started, 1 close requested, 2 running, 3 finished, 4 failed. An entry that fails while
// the extraction goes on is tried once more after 100 ms; a second failure, an unsafe folder entry or an archive a helper cannot
// open fails the extraction and the other helpers stop at their next check.
//
// Segments: segment n covers the bytes [n x size, (n + 1) x size) with the download's own segment size
// (setSegmentSize), so the numbers the engine reports mean the same bytes here. An entry's last byte
// is first estimated from the central directory; once those segments are written, the local header is
// read (its extra field is not in the central directory: an LZMA2 entry always has one) and the
// entry waits for every segment up to its real end, data descriptor included.
//
// Ending: closeExtractor (or the destructor) sets state 1; the extractor and the helpers stop at their
// next check (10 or 100 ms), and an entry being written is abandoned at its next chunk. stop closes
// and joins. A restart (initialize) first joins the thread of the run before. Nothing waits for ever on
// a closed extractor: isStopped tells a caller that the extractor was closed and its thread has ended,
// so it will never finish on its own.
//
// A complete archive always ends the run: once every segment of the archive is written, the file is
// final, so an archive that still cannot be opened or listed, or an entry that still is not handed out
// (its range passes the archive's end), fails the extraction (state 4) instead of being waited for.
//
// Reads go through the buffered I/O of ZipFileIO.h, which keeps only bytes of segments reported written.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "package_download/FileDownloader.h"
#include "package_download/UnzipHandler.h"
#include "utility/NativeThread.h"

namespace orlex::PackageDownloadManager {

class AssetGlobalData;

enum ExtractorState : int32_t {
    EXTRACTOR_NOT_STARTED = 0,
    EXTRACTOR_CLOSE_REQUESTED = 1,
    EXTRACTOR_RUNNING = 2,
    EXTRACTOR_FINISHED = 3,
    EXTRACTOR_FAILED = 4,
};

struct LocalFileInfo {
    uint64_t centralPosition = 0;
    uint64_t entryNumber = 0;
    int64_t endSegment = 0;
    bool endFromLocalHeader = false;  // endSegment counts the local header's extra field
    std::atomic<bool> extracted{false};
    bool handedOut = false;
};

class FileExtractManager : public ISegmentWrittenSink {
public:
    // The extractor reads the extraction folder, the zip entry mode and the archive's size (the progress
    // record's totalSize) from the workflow's data.
    explicit FileExtractManager(AssetGlobalData* data);
    virtual ~FileExtractManager();
    FileExtractManager(const FileExtractManager&) = delete;
    FileExtractManager& operator=(const FileExtractManager&) = delete;

    // Stops and joins a run before, forgets every segment and entry, and takes the archive: the
    // engine's temporary file, folder/fileName + ".zrmdownload".
    void initialize(const std::string& downloadURL, const std::string& folder, const std::string& fileName);
    // Reads this file instead (a complete archive already on disk); call after initialize.
    void setArchivePath(const std::string& path) { archivePath_ = path; }
    void setSegmentSize(uint64_t size) { segmentSize_.store(size ? size : kDefaultSegmentSize); }
    uint64_t segmentSize() const { return segmentSize_.load(); }
    void startManager();
    void closeExtractor() { state_.store(EXTRACTOR_CLOSE_REQUESTED); }
    // Closes the extractor and joins its thread (the helpers are joined by it).
    void stop();
    void addSegmentInfo(uint64_t segmentIndex) override;
    bool checkAllSegmentsInRange(int64_t first, int64_t last);

    int32_t state() const { return state_.load(); }
    bool isFinished() const { return state() == EXTRACTOR_FINISHED || state() == EXTRACTOR_FAILED; }
    // Closed (or never started) with no thread running: it will never finish by itself.
    bool isStopped() const;
    // Marks a stopped extractor failed (state 4); false when it is running or finished.
    bool failIfStopped();
    uint64_t extractedBytes();
    const std::string& archivePath() const { return archivePath_; }

    static constexpr uint64_t kDefaultSegmentSize = 2097152;

protected:
    virtual bool createThread();

private:
    struct StartSegmentRecord {
        bool allHandedOut = false;
        std::vector<LocalFileInfo*> entries;
    };
    struct RunInput {
        std::string folder;
        int32_t zipEntryMode = -1;
        uint64_t archiveSize = 0;
    };
    struct Queue {
        std::mutex lock;
        std::vector<LocalFileInfo*> items;  // null: the end marker
        size_t next = 0;
    };

    void reset();
    void joinThread();
    // Every segment from 0 to last is written.
    bool allSegmentsWritten(int64_t last);
    static void ThreadProc(void* argument);
    void run();
    bool populateFileList(UnzipHandler& handler, const std::string& folder);
    bool entryReady(UnzipHandler& handler, LocalFileInfo& entry, int64_t startSegment);
    void helperThreadProc(const RunInput& input, Queue& queue);
    static ZLibCallbackAction unzipCallback(ZLibCBData* data);
    bool stopRequested() const;

    AssetGlobalData* data_;
    std::atomic<int32_t> state_{EXTRACTOR_NOT_STARTED};
    std::atomic<uint64_t> segmentSize_{kDefaultSegmentSize};
    std::mutex extractedLock_;
    uint64_t extractedBytes_ = 0;
    std::mutex segmentsLock_;
    std::set<int64_t> writtenSegments_;
    std::map<int64_t, StartSegmentRecord> fileList_;
    std::vector<std::unique_ptr<LocalFileInfo>> entries_;
    std::string downloadURL_;
    RunInput runInput_;
    std::string archivePath_;
    TavixUtils::NativeThread thread_;
    std::atomic<bool> threadRunning_{false};  // the thread procedure has not returned
    bool threadCreated_ = false;              // created and not yet joined
};

} // namespace orlex::PackageDownloadManager
