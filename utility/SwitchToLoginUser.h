// Scoped switch of the calling thread to the console user, around lookups and writes of the user's own
// folders. Only the calling thread changes identity (platform/ThreadIdentity.h); the switch is also
// taken under one process-wide re-entrant lock, so switches never overlap, and a thread already inside a
// switch may open another (that one finds the user already in force and switches nothing).
#pragma once

#include "platform/ThreadIdentity.h"
#include "utility/NativeCriticalSection.h"

#include <cstdint>
#include <memory>

namespace TavixUtils {

class SwitchToLoginUser {
public:
    SwitchToLoginUser();
    ~SwitchToLoginUser();
    SwitchToLoginUser(const SwitchToLoginUser&) = delete;
    SwitchToLoginUser& operator=(const SwitchToLoginUser&) = delete;

    // The effective user id before the switch, -1 when no switch was made.
    int32_t previousEffectiveUid() const { return previousEuid_; }

private:
    AutoAcquireCriticalSection hold_;  // "SwitchToLoginUserCriticalSection", one per process
    int32_t previousEuid_ = -1;
    std::unique_ptr<tavix::platform::ConsoleUserScope> scope_;
};

} // namespace TavixUtils
