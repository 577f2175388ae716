/*
 * Decides who is at the machine's screen: a configured "console_user" setting wins outright,
 * otherwise systemd-logind is asked about seat0's active session, then about this process's own
 * session. A user is reported only when the uid resolves to a known account.
 */
#include "platform/ConsoleUser.h"

#include "platform/PlatformLog.h"
#include "platform/PlatformSettings.h"

#include <systemd/sd-login.h>

#include <cstdlib>
#include <cstring>

namespace tavix::platform {

namespace {

// Frees the strings sd-login allocates on every return path, including early returns.
struct FreeString {
    char* p = nullptr;
    ~FreeString() { free(p); }
};

bool graphicalType(const char* type) {
    return type && (strcmp(type, "x11") == 0 || strcmp(type, "wayland") == 0 || strcmp(type, "mir") == 0);
}

ConsoleState fromUid(uid_t uid, UserAccount& out) {
    return LookupUserById(uid, out) ? ConsoleState::User : ConsoleState::None;
}

} // namespace

ConsoleState GetConsoleUser(UserAccount& out) {
    if (auto configured = PlatformSettings::instance().find("console_user")) {
        if (configured->empty() || *configured == "none") return ConsoleState::None;
        if (*configured == "loginwindow") return ConsoleState::LoginWindow;
        if (LookupUserByName(*configured, out)) return ConsoleState::User;
        // A configured name that resolves to no account yields None rather than falling through to
        // logind.
        Log(40, "ConsoleUser", "The configured console user %s is not a known user", configured->c_str());
        return ConsoleState::None;
    }

    FreeString session;
    uid_t uid = 0;
    if (sd_seat_get_active("seat0", &session.p, &uid) >= 0 && session.p) {
        FreeString cls, type;
        sd_session_get_class(session.p, &cls.p);
        sd_session_get_type(session.p, &type.p);
        if (cls.p && strcmp(cls.p, "greeter") == 0) return ConsoleState::LoginWindow;
        if (graphicalType(type.p)) return fromUid(uid, out);
    }
    FreeString own;
    // Reached when seat0 has no active session or it is non-graphical; pid 0 asks about the
    // calling process.
    if (sd_pid_get_session(0, &own.p) >= 0 && own.p && sd_session_get_uid(own.p, &uid) >= 0) return fromUid(uid, out);
    return ConsoleState::None;
}

} // namespace tavix::platform
