// Per-thread change of the effective user. Linux keeps credentials per thread; the raw setresuid,
// setresgid and setgroups system calls change only the calling thread (the C library's wrappers would
// change every thread of the process). The real and saved ids stay, so a root process can switch back.
//
// One object switches at most once; its destructor (or restore) puts back the effective user, group and
// supplementary groups the thread had. Use it on one thread only.
#pragma once

#include "platform/UserAccounts.h"

#include <vector>

namespace tavix::platform {

class ThreadIdentity {
public:
    ThreadIdentity() = default;
    ~ThreadIdentity() { restore(); }
    ThreadIdentity(const ThreadIdentity&) = delete;
    ThreadIdentity& operator=(const ThreadIdentity&) = delete;

    // Makes the account the calling thread's effective user, with its group and supplementary groups.
    // False, with nothing changed, when the system refuses (for example when the thread is not root).
    bool switchTo(const UserAccount& account);
    bool switched() const { return switched_; }
    // Puts the previous identity back; false when that is refused. Does nothing when not switched.
    bool restore();

private:
    bool switched_ = false;
    uid_t oldEuid_ = 0;
    gid_t oldEgid_ = 0;
    std::vector<gid_t> oldGroups_;
};

// The calling thread's effective ids (per thread, through the system calls).
uid_t ThreadEffectiveUid();
gid_t ThreadEffectiveGid();

} // namespace tavix::platform

namespace tavix::platform {

// Switches the calling thread to the console user for a scope when there is one and it is not already
// the thread's effective user; puts the thread back at the end of the scope. A refused switch leaves the
// thread as it was, silently. Both the folder lookups' guard and the sign-in classes' guard use this.
class ConsoleUserScope {
public:
    ConsoleUserScope();
    ~ConsoleUserScope() = default;
    ConsoleUserScope(const ConsoleUserScope&) = delete;
    ConsoleUserScope& operator=(const ConsoleUserScope&) = delete;

    // The effective user id in force before the switch, -1 when no switch was made.
    int savedEffectiveUid() const { return saved_; }

private:
    int saved_ = -1;
    ThreadIdentity identity_;
};

} // namespace tavix::platform
