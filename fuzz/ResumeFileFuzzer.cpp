// Fuzzes the resume-file reader: the strict reader for a resume (layout taken from the first bytes)
// and the header-block parser. Any input must end in a clean yes or no; an accepted file must describe
// only possible segment counts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "download_engine/ZRMDFileManager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4) return 0;
    // Two bytes pick the layout: a length of 1..65535 segments' worth in small segments, so that the
    // records of short inputs line up with real layouts as well as with impossible ones.
    uint64_t segment = 1 + (data[0] % 64) * 1024;
    uint64_t length = static_cast<uint64_t>(data[1]) * segment + data[2] * 37;
    const uint8_t* image = data + 3;
    size_t imageSize = size - 3;

    ZRMDHeaderMap headers;
    std::vector<uint64_t> records;
    ResumeLayout layout{length, segment};
    if (ZRMDFileManager::parseResumeImage(image, imageSize, layout, headers, records)) {
        if (records.size() != layout.segmentCount()) std::abort();
        for (size_t i = 0; i < records.size(); ++i) {
            if (records[i] > layout.segmentLength(i)) std::abort();
        }
    }
    ZRMDHeaderMap parsed;
    ZRMDFileManager::populateHeadersDictFromHeadersXml(std::string(reinterpret_cast<const char*>(image), imageSize), parsed);
    return 0;
}
