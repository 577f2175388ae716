// Zip reading and extraction of arbitrary bytes: the archive is written to a temporary file, every
// entry is described and located, then the whole archive is extracted into a temporary folder, as
// plain entries or (first byte odd) as LZMA2 entries. Nothing may be written outside that folder.
// File entries' data goes to memory (the handler's data sink: every check still runs) unless bits 1
// and 2 of the first byte are both set, so that a quarter of the inputs also exercise the file output.
#include "package_download/UnzipHandler.h"

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

struct DiscardingSink : UnzipDataSink {
    bool write(const unsigned char*, size_t) override { return true; }
};

int RemoveOne(const char* path, const struct stat*, int, struct FTW*) {
    return ::remove(path);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char folder[] = "/tmp/zipfuzz.XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        return 0;
    }
    std::string archive = std::string(folder) + "/in.zip";
    std::string destination = std::string(folder) + "/out/inner";
    if (FILE* f = std::fopen(archive.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
        UnzipHandler handler;
        handler.setTiming({1, 0});
        handler.setLzmaSizeLimit(16u << 20);
        handler.setZipEntryMode(size > 0 && (data[0] & 1) ? 1 : 0);
        DiscardingSink sink;
        if (size == 0 || (data[0] & 6) != 6) {
            handler.setDataSink(&sink);
        }
        if (handler.openZip(archive.c_str())) {
            handler.getcentralOffset();
            UZ_FileInfo info;
            uint64_t end = 0;
            for (bool more = handler.gotoFirstFile(nullptr); more; more = handler.gotoNextFile(nullptr)) {
                handler.getFileInfo(&info);
                handler.getEntryEndOffset(&end);
            }
            handler.unzipTo(destination.c_str(), false, UnzipHandler::kEntryMode);
            handler.closeZip();
        }
    }
    ::nftw(folder, RemoveOne, 16, FTW_DEPTH | FTW_PHYS);
    return 0;
}
