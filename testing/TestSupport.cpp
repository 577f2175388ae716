/*
 * Shared test helpers: temporary folders that remove themselves, file reading, hashing and
 * corruption, and running child programs with a time-out, either with captured output, as another
 * account, or held alive after a set-up step. It also checks whether an account can reach a folder
 * path, and copies sanitizer option files to a folder that other accounts can read.
 */
#include "testing/TestSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testing_support {

namespace fs = std::filesystem;

TempDir::TempDir(const std::string& prefix) {
    const char* base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset; mkdtemp replaces the six X's and creates the folder with
    // mode 0700.
    std::string templ = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // Make every folder writable again first, so tests that removed permissions still clean up.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // Symlinks are skipped, so chmod never follows one out of the folder.
        if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0700);
    }
    // Errors go into ec, so cleanup failures are ignored instead of thrown from the destructor.
    fs::remove_all(path_, ec);
}

std::string TempDir::file(const std::string& relative) const { return path_ + "/" + relative; }

std::string TempDir::write(const std::string& relative, const std::string& content) const {
    fs::path p = file(relative);
    // Missing parent folders are created, so nested relative paths such as a/b/c work.
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary);
    out << content;
    return p.string();
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string Sha256OfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives the word missing, which can never equal a 64-character
    // hex digest.
    if (!in) return "missing";
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    std::vector<char> buf(1 << 16);
    // Reads in 64 KiB blocks; the last read sets failbit, but its partial count is still hashed.
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        if (in.gcount() > 0) EVP_DigestUpdate(ctx, buf.data(), static_cast<size_t>(in.gcount()));
    }
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, digest, &n);
    EVP_MD_CTX_free(ctx);
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned i = 0; i < n; ++i) {
        hex += kHex[digest[i] >> 4];
        hex += kHex[digest[i] & 15];
    }
    return hex;
}

bool FlipByte(const std::string& path, size_t offset) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    char c = 0;
    if (!f.seekg(static_cast<std::streamoff>(offset)) || !f.read(&c, 1)) return false;
    // XOR with 0x5a always changes the byte, and a second call at the same offset restores it; an
    // offset past the end returns false.
    c = static_cast<char>(c ^ 0x5a);
    return static_cast<bool>(f.seekp(static_cast<std::streamoff>(offset)).write(&c, 1));
}

void WriteRandomFile(const std::string& path, size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes) c = static_cast<char>(gen());
    std::ofstream(path, std::ios::binary) << bytes;
}

ChildResult RunChild(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                     const std::string& input) {
    ChildResult result;
    if (argv.empty()) return result;
    int outPipe[2], inPipe[2];
    // Both pipes are close-on-exec; the dup2 actions give the child copies on 0, 1 and 2 without
    // that flag, so the child keeps no other pipe ends.
    if (pipe2(outPipe, O_CLOEXEC) != 0) return result;
    if (pipe2(inPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its copies of the child's ends at once, so the read end reports end of
    // file once every writer in the child has gone.
    close(outPipe[1]);
    close(inPipe[0]);
    if (rc != 0) {
        close(outPipe[0]);
        close(inPipe[1]);
        return result;
    }
    result.started = true;
    // SIGPIPE is ignored for the whole process, so writing input to a child that has already
    // exited returns an error instead of killing the test.
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty()) {
        ssize_t ignored = write(inPipe[1], input.data(), input.size());
        (void)ignored;
    }
    close(inPipe[1]);

    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // On time-out the child is killed and marked as timed out; waitpid below still reaps it.
        if (left.count() <= 0) {
            result.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        pollfd pfd{outPipe[0], POLLIN, 0};
        int n = poll(&pfd, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        // A zero from poll is a time-out, and the loop checks the deadline again.
        if (n <= 0) continue;
        ssize_t got = read(outPipe[0], buf, sizeof buf);
        // End of file (every writer closed) or a read error ends collection.
        if (got <= 0) break;
        result.output.append(buf, static_cast<size_t>(got));
    }
    close(outPipe[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // exitCode and signal keep their defaults when the case that sets them does not apply.
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

int RunAsNobody(const std::function<int()>& body, int timeoutSeconds) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // Supplementary groups and the group are dropped before the user, because after setuid the
        // process may no longer change them; exit code 90 reports a failed switch.
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(90);
        _exit(body());
    }
    // Polls every 10 ms, so timeoutSeconds*100 checks cover the time-out; -2 means the body ended
    // by a signal, and -1 a failed fork or a time-out.
    for (int i = 0; i < timeoutSeconds * 100; ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
        usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

std::string FolderClosedTo(const std::string& path, uid_t uid, gid_t gid) {
    std::string closed;
    // Walks from the absolute path up to the root and returns the first folder that cannot be
    // stat'ed; otherwise it returns the highest folder whose search bit for this account is clear
    // or that is not a folder. For /tmp/a/b with only /tmp closed, the result is /tmp.
    for (fs::path dir = fs::absolute(path); !dir.empty(); dir = dir.parent_path()) {
        struct stat st {};
        if (stat(dir.c_str(), &st) != 0) return dir.string();
        // Only one class of bits applies: owner if the uid matches, else group if the gid matches
        // (supplementary groups are not considered), else others.
        const mode_t bit = st.st_uid == uid ? S_IXUSR : st.st_gid == gid ? S_IXGRP : S_IXOTH;
        if ((st.st_mode & bit) == 0 || !S_ISDIR(st.st_mode)) closed = dir.string();
        // The root is its own parent, which ends the walk.
        if (dir == dir.parent_path()) break;
    }
    return closed;
}

SanitizerOptionCopies::SanitizerOptionCopies() : dir_("tavix-sanitizer-options") {
    // The folder is opened to others (0755), so a child running as another account can read the
    // copies.
    chmod(dir_.path().c_str(), 0755);
    int copies = 0;
    for (const char* variable : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const char* value = getenv(variable);
        if (!value) continue;
        // Options are separated by ':' (or white space, or ','); a file option's value is a path.
        std::string rewritten;
        std::string text = value;
        size_t at = 0;
        // Using <= lets a trailing separator yield one last empty option, which is skipped below.
        while (at <= text.size()) {
            size_t end = text.find_first_of(": ,\t\n", at);
            if (end == std::string::npos) end = text.size();
            std::string option = text.substr(at, end - at);
            at = end + 1;
            if (option.empty()) continue;
            const size_t eq = option.find('=');
            const std::string key = option.substr(0, eq);
            if (eq != std::string::npos && (key == "suppressions" || key == "include" || key == "include_if_exists")) {
                const std::string original = option.substr(eq + 1);
                // Copies are numbered so that files with the same name do not collide:
                // suppressions=/x/supp.txt becomes suppressions=<folder>/1-supp.txt.
                const std::string copy =
                    dir_.file(std::to_string(++copies) + "-" + fs::path(original).filename().string());
                std::error_code ec;
                fs::copy_file(original, copy, ec);
                if (!ec) chmod(copy.c_str(), 0644);
                option = key + "=" + copy;
            }
            // Options are joined again with ':', whatever separator they had before.
            rewritten += (rewritten.empty() ? "" : ":") + option;
        }
        environment_.push_back(std::string(variable) + "=" + rewritten);
    }
}

std::string BinDir() { return TAVIX_BIN_DIR; }

HoldingChild::HoldingChild(const std::function<bool()>& setUp) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        close(fds[0]);
        // The child runs setUp, reports y or n over the pipe, then sleeps until it is killed, so
        // whatever setUp acquired stays held.
        char answer = setUp() ? 'y' : 'n';
        if (write(fds[1], &answer, 1) != 1) _exit(1);
        for (;;) pause();
    }
    close(fds[1]);
    char answer = 0;
    struct pollfd p{fds[0], POLLIN, 0};
    // ready_ is true only if fork succeeded and the child answered y within 20 s; a child that
    // dies first closes the pipe, and read returns 0.
    ready_ = pid_ > 0 && poll(&p, 1, 20000) == 1 && read(fds[0], &answer, 1) == 1 && answer == 'y';
    close(fds[0]);
}

bool HoldingChild::kill() {
    if (pid_ <= 0) return false;
    ::kill(pid_, SIGKILL);
    int status = 0;
    pid_t reaped;
    while ((reaped = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    // True only if this call reaped the child and the child died from a signal.
    const bool killed = reaped == pid_ && WIFSIGNALED(status);
    pid_ = -1;
    return killed;
}

} // namespace testing_support
