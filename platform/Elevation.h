// Running a program with administrator rights, the Linux way.
//
// A process that is root already runs the program directly. Any other process goes through the
// elevation tool (setting "elevation_tool", default /usr/bin/pkexec), which asks the user through the
// desktop's authentication agent under a polkit policy. Because such a tool only returns when the
// started program ends, the elevated program tells its starter that it runs by writing one readiness
// byte to its standard output (SignalElevatedStart); a dismissed prompt (exit 126) or a refusal or
// missing agent (127) ends the tool at once, so the caller learns of it without waiting for the
// program's own time-outs.
//
// An authorization that is asked without starting anything (AuthorizeAdministrator) goes to the
// system's authority (setting "helper_tool_authority", default /usr/bin/pkcheck) for a polkit action
// and this process, with user interaction allowed: the prompt is shown by the user's agent, and the
// authority keeps the answer as the action's policy says, for later questions about this process.
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace tavix::platform {

// Results of AuthorizeAdministrator, as the installer's authorization reports them.
enum : int {
    kAuthorizationSuccess = 0,
    kAuthorizationDenied = -60005,
    kAuthorizationCanceled = -60006,
};

// 0 when this process holds the administrator authorization for the polkit action: it is root, or the
// authority granted it (asking the user when needed). kAuthorizationCanceled when the user dismissed
// the prompt, else kAuthorizationDenied.
int AuthorizeAdministrator(const std::string& action);

// Elevation tool exit statuses that RunElevated passes on.
enum : int {
    kElevationDismissed = 126,
    kElevationRefused = 127,
};

// Starts program with args as root and does not wait for it to end. Root: started directly (standard
// output to /dev/null). Otherwise through the elevation tool, waiting up to readyTimeoutMs (-1: no
// limit) for the program's readiness byte. 0 when it runs, with its process id in *started when given
// (the elevation tool becomes the program, so this is the program's own process); otherwise the
// elevation tool's exit status (126 dismissed, 127 refused), or the program's own when it ended before
// it was ready, -1 when nothing could be started or no byte came in time (the attempt is then ended).
int RunElevated(const std::string& program, const std::vector<std::string>& args, int readyTimeoutMs,
                pid_t* started = nullptr);

// In the elevated program: when the elevation tool started it (the tool sets PKEXEC_UID) and standard
// output is a pipe, writes the readiness byte and points standard output at /dev/null so that nothing
// else reaches the starter. Otherwise nothing happens.
void SignalElevatedStart();

// The user on whose behalf this process runs: its own user when it is not root; as root, the caller
// the starter names (the privileged helper tool's LVHELPER_CALLER_UID, the elevation tool's PKEXEC_UID),
// else root. A root process takes these from its environment, which only a root starter sets.
uid_t RequestingUser();

// A folder (or, with wantFolder false, a regular file) a root process may take programs and data from
// on behalf of requester: it exists (links in the path resolved; the result in resolved), is owned by
// root or by requester, and neither group nor others may write it. False with the reason in why
// otherwise.
bool IsTrustedSource(const std::string& path, bool wantFolder, uid_t requester, std::string& resolved,
                     std::string& why);

} // namespace tavix::platform
