/*
 * Changes the calling thread's effective user, group and supplementary groups through raw system
 * calls, and lets ConsoleUserScope run a scope as the console user. switchTo saves the current
 * effective ids and groups, then sets the groups, the group and the user in that order, undoing
 * the earlier steps when a later one is refused. restore works in the reverse order, user first.
 * The switched_ flag makes a second switchTo fail and makes restore without a switch do nothing.
 */
#include "platform/ThreadIdentity.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace tavix::platform {

namespace {

long sysSetresuid(uid_t r, uid_t e, uid_t s) { return syscall(SYS_setresuid, r, e, s); }
long sysSetresgid(gid_t r, gid_t e, gid_t s) { return syscall(SYS_setresgid, r, e, s); }
long sysSetgroups(const std::vector<gid_t>& groups) {
    // An empty list passes a count of 0 and a null pointer, which clears every supplementary
    // group.
    return syscall(SYS_setgroups, groups.size(), groups.empty() ? nullptr : groups.data());
}

std::vector<gid_t> currentGroups() {
    // The first call with size 0 only returns the count. The second call fills the vector, which
    // is then cut to the count that call reports.
    long n = syscall(SYS_getgroups, 0, nullptr);
    if (n <= 0) return {};
    std::vector<gid_t> groups(static_cast<size_t>(n));
    n = syscall(SYS_getgroups, groups.size(), groups.data());
    if (n < 0) return {};
    groups.resize(static_cast<size_t>(n));
    return groups;
}

// An id of -1 tells the setres calls to leave that id alone, so only the effective id changes. The
// same value is passed for group ids.
constexpr uid_t kKeep = static_cast<uid_t>(-1);

} // namespace

uid_t ThreadEffectiveUid() { return static_cast<uid_t>(syscall(SYS_geteuid)); }
gid_t ThreadEffectiveGid() { return static_cast<gid_t>(syscall(SYS_getegid)); }

bool ThreadIdentity::switchTo(const UserAccount& account) {
    if (switched_) return false;
    oldEuid_ = ThreadEffectiveUid();
    oldEgid_ = ThreadEffectiveGid();
    oldGroups_ = currentGroups();
    std::vector<gid_t> groups = GroupsOfUser(account);
    // Groups first: changing them needs the privilege that the user change gives up.
    if (sysSetgroups(groups) != 0) return false;
    if (sysSetresgid(kKeep, account.gid, kKeep) != 0) {
        sysSetgroups(oldGroups_);
        return false;
    }
    if (sysSetresuid(kKeep, account.uid, kKeep) != 0) {
        sysSetresgid(kKeep, oldEgid_, kKeep);
        sysSetgroups(oldGroups_);
        return false;
    }
    switched_ = true;
    return true;
}

bool ThreadIdentity::restore() {
    if (!switched_) return true;
    // The flag is cleared before the calls, so after a refused restore the destructor does not try
    // again.
    switched_ = false;
    // The user first, so the group changes are allowed again.
    bool ok = sysSetresuid(kKeep, oldEuid_, kKeep) == 0;
    // Each call sits left of `&& ok`, so it runs even when an earlier step failed.
    ok = sysSetgroups(oldGroups_) == 0 && ok;
    ok = sysSetresgid(kKeep, oldEgid_, kKeep) == 0 && ok;
    return ok;
}

} // namespace tavix::platform

#include "platform/ConsoleUser.h"

namespace tavix::platform {

ConsoleUserScope::ConsoleUserScope() {
    UserAccount console;
    if (GetConsoleUser(console) != ConsoleState::User) return;
    uid_t current = ThreadEffectiveUid();
    if (console.uid == current) return;
    // saved_ is set only after a successful switch and stays -1 otherwise; the destructor of
    // identity_ switches back.
    if (identity_.switchTo(console)) saved_ = static_cast<int>(current);
}

} // namespace tavix::platform
