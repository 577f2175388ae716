// Zip reading and extraction of arbitrary bytes: the archive is written to a temporary file, every
// entry is described and located, then the whole archive is extracted into a temporary folder, as
// plain entries or (first byte odd) as LZMA2 entries. Nothing may be written outside that folder.
#include "package_download/UnzipHandler.h"

#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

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
