// Helpers of the resume-file tests: an independent writer of resume files (Python 3's struct module,
// run as a child) and a download state prepared against the local disk, without a network.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "download_engine/DownloadGlobalData.h"
#include "testing/TestSupport.h"

namespace resume_test {

// Writes a resume file as the format defines it, from Python: magic line, one "%20d\n" record per
// entry of records (segment index -> bytes), the header block at 39 + 21 * (length / segment).
inline void WriteResumeFileWithPython(const std::string& path, uint64_t length, uint64_t segment,
                                      const std::map<uint64_t, uint64_t>& records,
                                      const std::map<std::string, std::string>& headers) {
    static const char* script = R"PY(
import struct, sys
out, length, seg, recs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
headers = [a.split('=', 1) for a in sys.argv[5:]]
n = length // seg
buf = bytearray(39 + 21 * n)
struct.pack_into('18sc', buf, 0, b'Orlex_Download_001', b'\n')
for item in filter(None, recs.split(',')):
    i, v = (int(x) for x in item.split(':'))
    struct.pack_into('20sc', buf, 18 + 21 * i, str(v).rjust(20).encode(), b'\n')
entries = sorted((k.encode(), v.encode()) for k, v in headers)
block = b'<headers>' + b''.join(b'@START@' + k + b'{|}' + v + b'@END@' for k, v in entries) + b'</headers>'
with open(out, 'wb') as f:
    f.write(bytes(buf) + block)
)PY";
    std::string recs;
    for (const auto& [index, bytes] : records) recs += std::to_string(index) + ":" + std::to_string(bytes) + ",";
    std::vector<std::string> argv{"/usr/bin/python3", "-c", script, path, std::to_string(length), std::to_string(segment), recs};
    for (const auto& [key, value] : headers) argv.push_back(key + "=" + value);
    auto result = testing_support::RunChild(argv, std::chrono::seconds(20));
    ASSERT_TRUE(result.started && !result.timedOut && result.exitCode == 0) << result.output;
}

constexpr uint64_t MiB = 1024 * 1024;

// Input of a download of url into folder with the given segment size.
inline DLEInputStruct MakeInput(const std::string& folder, uint64_t segmentSize, const std::string& url = "https://h/dir/file.bin") {
    DLEInputStruct input;
    input.serverfullpath = url;
    input.targetDirectory = folder;
    input.preferences.segmentSize = segmentSize;
    return input;
}

inline DownloadTiming FastTiming() {
    DownloadTiming timing;
    timing.createFileWaits = {std::chrono::milliseconds(0), std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
    timing.extendFileWaits = {std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::milliseconds(1),
                              std::chrono::milliseconds(1)};
    timing.fileOpenRetry = std::chrono::milliseconds(1);
    return timing;
}

// Sets what the size probe would have found and runs the preparation of a start.
inline bool Prepare(DownloadGlobalData& data, uint64_t remoteSize, const std::string& etag) {
    data.remoteFileSize = remoteSize;
    data.isRemoteSizeKnown = true;
    data.responseHeaders["ETag"] = etag;
    return data.initializeFileDownload();
}

// The header map a download of url with these facts writes.
inline std::map<std::string, std::string> Headers(uint64_t size, uint64_t segment, const std::string& etag,
                                                  const std::string& url = "https://h/dir/file.bin") {
    return {{"DOWNLOAD_START_ADDRESS", "0"},           {"ETAG", etag},
            {"FILE_SIZE", std::to_string(size)},       {"NO_Of_BYTES_TO_DOWNLOAD", std::to_string(size)},
            {"SEGMENT_SIZE", std::to_string(segment)}, {"SERVER_PATH", url}};
}

} // namespace resume_test
