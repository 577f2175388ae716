// Code-signature check of a file whose bytes (and so its signature trailer) come from the fuzzer.
#include "platform/CodeSignature.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = "/tmp/tavix-fuzz-codesig-" + std::to_string(getpid());
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    tavix::platform::VerifyCode(path, "");
    unlink(path.c_str());
    return 0;
}
