// Running a program with administrator rights, the Linux way.
//
// A process that is root already runs the program directly. Any other process goes through the
// elevation tool (setting "elevation_tool", default /usr/bin/pkexec), which asks the user through the
// desktop's authentication agent under a polkit policy. Because such a tool only returns when the
// started program ends, the elevated program tells its starter that it runs by writing one readiness
// byte to its standard output (SignalElevatedStart); a dismissed prompt (exit 126) or a refusal or
// missing agent (127) ends the tool at once, so the caller learns of it without waiting for the
// program's own time-outs.
#pragma once

#include <string>
#include <vector>

namespace tavix::platform {

// Results of AuthorizeAdministrator, as the installer's authorization reports them.
enum : int {
    kAuthorizationSuccess = 0,
    kAuthorizationDenied = -60005,
    kAuthorizationCanceled = -60006,
};

// 0 when this process may start programs as root: it is root, or the elevation tool granted it
// (the tool runs /bin/true). kAuthorizationCanceled when the user dismissed the prompt, else
// kAuthorizationDenied.
int AuthorizeAdministrator();

// Starts program with args as root and does not wait for it to end. Root: started directly (standard
// output to /dev/null). Otherwise through the elevation tool, waiting up to readyTimeoutMs (-1: no
// limit) for the program's readiness byte. 0 when it runs; otherwise the elevation tool's exit status
// (126 dismissed, 127 refused), -1 when nothing could be started or no byte came in time (the attempt
// is then ended).
int RunElevated(const std::string& program, const std::vector<std::string>& args, int readyTimeoutMs);

// In the elevated program: when the elevation tool started it (the tool sets PKEXEC_UID) and standard
// output is a pipe, writes the readiness byte and points standard output at /dev/null so that nothing
// else reaches the starter. Otherwise nothing happens.
void SignalElevatedStart();

} // namespace tavix::platform
