// Disk-image trailer: any 512-byte block and any file size, then the embedded data of a whole file.
#include "platform/DiskImage.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint64_t offset = 0, length = 0;
    if (tavix::platform::ParseImageTrailer(data + (size >= 512 ? size - 512 : 0), size >= 512 ? 512 : size, size,
                                           offset, length)) {
        if (offset + length > size - 512) abort();  // the checked fields must lie inside the file
    }
    char path[] = "/tmp/fuzz-image-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 0;
    ssize_t written = write(fd, data, size);
    close(fd);
    if (written == static_cast<ssize_t>(size)) {
        std::string text;
        if (tavix::platform::ReadImageEmbeddedData(path, text) == 0 && text.size() > size) abort();
    }
    unlink(path);
    return 0;
}
