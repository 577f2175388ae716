// Digests: ours (whole below 1 MiB, sampled above) against sha256sum and md5sum on the same files.
// Prints the time of each and the ratio (tool time / our time). The sampled digest reads a bounded
// number of 4096-byte samples, so its ratio grows with the file's size; the whole-file case compares
// like with like.
//
//   bench_digest [FOLDER]   (default: a folder under /tmp, removed afterwards)
#include "utility/CryptUtils.h"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double runTool(const char* tool, const std::string& file) {
    auto start = std::chrono::steady_clock::now();
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        freopen("/dev/null", "w", stdout);
        execl(tool, tool, file.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return seconds(std::chrono::steady_clock::now() - start);
}

double runOurs(const std::string& file, int type) {
    auto start = std::chrono::steady_clock::now();
    uint64_t size = 0;
    unsigned char* digest = nullptr;
    uint32_t len = 0;
    TavixUtils::CryptUtils::getFileHash(file, size, digest, len, type);
    delete[] digest;
    return seconds(std::chrono::steady_clock::now() - start);
}

} // namespace

int main(int argc, char** argv) {
    std::string folder = argc > 1 ? argv[1] : "/tmp/tavix-bench-digest-" + std::to_string(getpid());
    std::filesystem::create_directories(folder);
    struct Input {
        const char* name;
        size_t size;
    };
    const Input inputs[] = {{"900 KiB (whole)", 900u << 10}, {"50 MiB (sampled)", 50u << 20}, {"500 MiB (sampled)", 500u << 20}};
    printf("%-20s %-8s %10s %10s %8s\n", "file", "digest", "ours s", "tool s", "ratio");
    for (const auto& in : inputs) {
        std::string file = folder + "/input";
        {
            std::ofstream out(file, std::ios::binary);
            std::vector<char> block(1 << 20);
            for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(rand());
            for (size_t left = in.size; left > 0;) {
                size_t n = std::min(left, block.size());
                out.write(block.data(), static_cast<std::streamsize>(n));
                left -= n;
            }
        }
        runTool("/usr/bin/sha256sum", file);  // warm the page cache
        for (int type : {4, 0}) {
            double ours = runOurs(file, type);
            double tool = runTool(type == 4 ? "/usr/bin/sha256sum" : "/usr/bin/md5sum", file);
            printf("%-20s %-8s %10.4f %10.4f %8.1f\n", in.name, type == 4 ? "SHA-256" : "MD5", ours, tool,
                   ours > 0 ? tool / ours : 0.0);
        }
        std::filesystem::remove(file);
    }
    if (argc <= 1) std::filesystem::remove_all(folder);
    return 0;
}
