/*
 * Decides whether outside code may be loaded. CheckLoadableCode always requires VerifyCode to
 * report a valid signature against the trust anchor. For a process whose effective user is root,
 * it first runs IsSafeCodeLocation, which walks from the file up to "/" and checks each entry's
 * link status, owner and mode with lstat.
 */
#include "platform/LoadableCode.h"

#include <sys/stat.h>
#include <unistd.h>

#include "platform/CodeSignature.h"

namespace tavix::platform {

bool IsSafeCodeLocation(const std::string& path, std::string& why) {
    if (path.empty() || path[0] != '/') {
        why = "not an absolute path: " + path;
        return false;
    }
    std::string current = path;
    bool isFile = true;
    // For "/opt/x/lib.so" the entries checked are lib.so, "/opt/x", "/opt" and "/", stopping at
    // the first that fails.
    for (;;) {
        struct stat st{};
        if (lstat(current.c_str(), &st) != 0) {
            why = "cannot inspect " + current;
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            why = "symbolic link in the path: " + current;
            return false;
        }
        // Only folders can be excused by the sticky bit; the file itself never is.
        bool sticky = !isFile && (st.st_mode & S_ISVTX);
        if (st.st_uid != 0) {
            why = "not owned by root: " + current;
            return false;
        }
        if ((st.st_mode & (S_IWGRP | S_IWOTH)) && !(sticky && st.st_uid == 0)) {
            why = "writable by group or others: " + current;
            return false;
        }
        if (current == "/") return true;
        auto slash = current.find_last_of('/');
        current = slash == 0 ? "/" : current.substr(0, slash);
        isFile = false;
    }
}

bool CheckLoadableCode(const std::string& path, std::string& why) {
    // The location check depends on the process's effective user, while the signature is checked
    // for every caller.
    if (geteuid() == 0 && !IsSafeCodeLocation(path, why)) return false;
    CodeSignCheck check = VerifyCode(path, CodeSignAnchorPath());
    if (check.status != CodeSignCheck::Status::Valid) {
        why = "code signature check failed: " + check.detail;
        return false;
    }
    return true;
}

} // namespace tavix::platform
