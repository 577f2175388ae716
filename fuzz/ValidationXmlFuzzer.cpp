// Validation data of arbitrary bytes: read through the factory; a validator that results checks the
// input itself as a file and as segments.
#include "package_download/ValidatorFactory.h"

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    char path[] = "/tmp/validationfuzz.XXXXXX";
    int fd = ::mkstemp(path);
    if (fd < 0) {
        return 0;
    }
    bool written = ::write(fd, data, size) == static_cast<ssize_t>(size);
    ::close(fd);
    if (written) {
        std::unique_ptr<ValidatorBase> validator(ValidatorFactory().createFromPath(path));
        if (validator) {
            validator->getFileSize();
            uint32_t segment = validator->getSegmentSize();
            for (uint32_t i = 0; i < 4; ++i) {
                size_t at = static_cast<size_t>(i) * segment;
                if (at < size) {
                    auto length = static_cast<uint32_t>(std::min<size_t>(segment, size - at));
                    validator->isSegmentValid(data + at, length, i);
                }
            }
            validator->isAssetValid(path);
        }
    }
    ::unlink(path);
    return 0;
}
