// Shared test support: temporary folders that clean up after themselves, files of random bytes and
// their digests, and child processes run with a time-out and always reaped.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace testing_support {

// A folder made with mkdtemp below /tmp (or $TMPDIR), removed with everything in it on destruction.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "tavix-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    // path()/relative
    std::string file(const std::string& relative) const;
    // Writes a file (creating parent folders) and returns its full path.
    std::string write(const std::string& relative, const std::string& content) const;

private:
    std::string path_;
};

std::string ReadFile(const std::string& path);
// Lower-case hexadecimal SHA-256 of a file's bytes; "missing" when it cannot be read.
std::string Sha256OfFile(const std::string& path);
// Writes size pseudo-random bytes (the same for the same seed).
void WriteRandomFile(const std::string& path, size_t size, unsigned seed);
// Changes one byte of a file in place (a tampered copy of signed code); false when it cannot.
bool FlipByte(const std::string& path, size_t offset);

struct ChildResult {
    bool started = false;
    bool timedOut = false;
    int exitCode = -1;   // valid when the child exited
    int signal = 0;      // the signal that ended it, 0 when it exited
    std::string output;  // standard output and standard error, interleaved
};

// Runs argv[0] with argv (no shell), optional standard input text, and a time-out after which the
// child is killed with SIGKILL. The child is always reaped.
ChildResult RunChild(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                     const std::string& input = {});

// A forked child that runs setUp (taking a lock, say), tells the parent whether it succeeded, then
// waits to be killed: for tests of what another process keeps (setUp's own locals end when it returns,
// so what must stay taken is allocated and left to the child's end). ready() is setUp's answer, false also
// when the child could not start or gave no answer within 20 s. kill() (also on destruction) ends it
// with SIGKILL and reaps it; true when it died by the signal.
class HoldingChild {
public:
    explicit HoldingChild(const std::function<bool()>& setUp);
    ~HoldingChild() { kill(); }
    HoldingChild(const HoldingChild&) = delete;
    HoldingChild& operator=(const HoldingChild&) = delete;
    bool ready() const { return ready_; }
    bool kill();

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// Runs body in a forked child that has dropped to uid and gid 65534 ("nobody", no supplementary
// groups); the child's exit status is body's result (90 when it could not drop). -1 on a time-out (the
// child is then killed), -2 when it ended by a signal. The child is always reaped.
int RunAsNobody(const std::function<int()>& body, int timeoutSeconds);

// The topmost folder on the way to path (path included) that the account uid/gid may not pass, going
// by the permission bits (owner, group, others; not that account's other groups); empty when none.
std::string FolderClosedTo(const std::string& path, uid_t uid, gid_t gid);

// For a program of the build that a test runs as another account: a temporary folder (TempDir) that
// every account can reach (mode 0755, removed with everything in it), holding copies of the files
// named by this process's sanitizer option variables (ASAN_OPTIONS, UBSAN_OPTIONS, TSAN_OPTIONS,
// LSAN_OPTIONS: suppressions=, include=, include_if_exists=), which may lie in a checkout closed to that
// account. environment() gives those variables for the child ("NAME=value", as SpawnOptions::environment
// takes them), naming the copies instead; it is empty when no such variable is set.
class SanitizerOptionCopies {
public:
    SanitizerOptionCopies();
    const std::vector<std::string>& environment() const { return environment_; }

private:
    TempDir dir_;
    std::vector<std::string> environment_;
};

// The folder holding the built programs (build/bin), for end-to-end tests.
std::string BinDir();

} // namespace testing_support
