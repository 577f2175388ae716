/*
 * Reads accounts from the password database through the reentrant lookups, which fill a
 * caller-supplied buffer, and lists the groups an account belongs to. Both lookups share one retry
 * helper that grows the buffer whenever the system reports it as too small.
 */
#include "platform/UserAccounts.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

namespace tavix::platform {

namespace {

bool fill(struct passwd* pw, UserAccount& out) {
    if (!pw) return false;
    out.name = pw->pw_name ? pw->pw_name : "";
    out.uid = pw->pw_uid;
    out.gid = pw->pw_gid;
    out.home = pw->pw_dir ? pw->pw_dir : "";
    return true;
}

template <typename Lookup>
bool lookup(Lookup&& call, UserAccount& out) {
    // The buffer starts at 16 KiB and grows fourfold on each ERANGE. The six attempts use 16 KiB,
    // 64 KiB, 256 KiB, 1 MiB, 4 MiB and 16 MiB, then give up with false.
    std::vector<char> buf(16384);
    for (int tries = 0; tries < 6; ++tries) {
        struct passwd pw {};
        struct passwd* result = nullptr;
        int rc = call(&pw, buf.data(), buf.size(), &result);
        if (rc == ERANGE) {
            buf.resize(buf.size() * 4);
            continue;
        }
        // Return code 0 with a null result means no such account.
        if (rc != 0 || !result) return false;
        return fill(result, out);
    }
    return false;
}

} // namespace

bool LookupUserById(uid_t uid, UserAccount& out) {
    return lookup([uid](struct passwd* pw, char* b, size_t n, struct passwd** r) { return getpwuid_r(uid, pw, b, n, r); },
                  out);
}

bool LookupUserByName(const std::string& name, UserAccount& out) {
    if (name.empty()) return false;
    return lookup(
        [&name](struct passwd* pw, char* b, size_t n, struct passwd** r) { return getpwnam_r(name.c_str(), pw, b, n, r); },
        out);
}

std::vector<gid_t> GroupsOfUser(const UserAccount& account) {
    int count = 32;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    for (int tries = 0; tries < 8; ++tries) {
        int n = count;
        // When the array is too small, getgrouplist returns -1 and sets n to the count it needs.
        // The array then grows to n, or doubles when n is no larger.
        if (getgrouplist(account.name.c_str(), account.gid, groups.data(), &n) >= 0) {
            groups.resize(static_cast<size_t>(n));
            return groups;
        }
        count = n > count ? n : count * 2;
        groups.resize(static_cast<size_t>(count));
    }
    // After eight refusals, only the primary group is returned.
    return {account.gid};
}

} // namespace tavix::platform
