// Command-line driver of the zip extractor, for benchmarks and manual checks.
//
//   unzip_driver [--lzma2] [--flatten] ARCHIVE DESTINATION
//
// Extracts every entry of ARCHIVE into DESTINATION with UnzipHandler (--lzma2: every file entry holds a
// raw LZMA2 stream). Exit code 0 on success; 1 with the handler's error code on standard error otherwise;
// 2 for wrong arguments.
#include "package_download/UnzipHandler.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

int main(int argc, char** argv) {
    bool lzma2 = false;
    bool flatten = false;
    int i = 1;
    for (; i < argc && std::strncmp(argv[i], "--", 2) == 0; ++i) {
        if (std::strcmp(argv[i], "--lzma2") == 0) {
            lzma2 = true;
        } else if (std::strcmp(argv[i], "--flatten") == 0) {
            flatten = true;
        } else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    if (argc - i != 2 || argv[i + 1][0] == '\0') {
        std::fprintf(stderr, "usage: %s [--lzma2] [--flatten] ARCHIVE DESTINATION\n", argv[0]);
        return 2;
    }
    // The extractor takes folder paths as given; a bare relative name would count as an existing folder.
    std::string destination = argv[i + 1];
    if (destination.front() != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) == nullptr) {
            std::perror("getcwd");
            return 1;
        }
        destination = std::string(cwd) + "/" + destination;
    }
    UnzipHandler handler;
    handler.setZipEntryMode(lzma2 ? 1 : 0);
    if (!handler.unzip(argv[i], destination.c_str(), flatten, UnzipHandler::kEntryMode)) {
        std::fprintf(stderr, "extraction failed: %d\n", handler.lastError());
        return 1;
    }
    return 0;
}
