// Starting and stopping other programs: a program with arguments (optionally waiting for its exit
// status), the same as the console user from an elevated process, an application through the
// desktop's opener, a URL in the default browser; and killing every running instance of a program.
//
// Programs are started with an explicit argument list, never through a shell. A child that is not
// waited for never stays behind as a zombie. A child started as the console user runs completely as that
// user (groups, group, user), without changing the identity of this process. Killing by name or prefix
// never kills the calling process, and kills with a signal rather than a command.
#pragma once

#include "utility/Logger.h"

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

namespace TavixUtils {

class ProcessUtils {
public:
    // Error codes of LaunchProcess (written only on failure).
    enum LaunchError : uint64_t {
        kLaunchEmptyPath = 1,
        kLaunchMissingProgram = 2,
        kLaunchNoTask = 3,
        kLaunchFailed = 4,
        kLaunchWaitFailed = 5,
    };

    // Waits of the bring-to-front search; tests shorten them.
    struct Timing {
        int bringToFrontSearchMs = 5000;
        int bringToFrontPollMs = 10;
    };
    static void SetTiming(const Timing& timing);

    static bool LaunchProcess(const std::string& program, const std::vector<std::string>& args, uint64_t& errorCode,
                              bool wait, int& exitStatus, bool bringToFront, tavix::Logger* logger = nullptr);
    static bool LaunchProcessDeElevated(const std::string& program, const std::vector<std::string>& args,
                                        uint64_t& errorCode, bool wait, int& exitStatus, bool bringToFront,
                                        tavix::Logger* logger = nullptr);
    // Starts an application (a bundle, a program, or a name the desktop's opener knows) with the
    // arguments; does not wait; true.
    static bool LaunchAppViaOpen(const std::string& application, const std::vector<std::string>& args,
                                 tavix::Logger* logger = nullptr);
    // With addParams, "mv=product" and "mv2=ruza" are added to the query first. False for an empty URL.
    static bool OpenURL(const std::string& url, bool addParams);
    static int32_t KillAllProcessInstancesEx(const std::string& programName, std::string& failedName,
                                             const std::string& pathPrefix, bool matchByPrefix,
                                             tavix::Logger* logger = nullptr);
    static int32_t KillAllProcessInstances(const std::string& programName, const std::string& pathPrefix,
                                           bool matchByPrefix, tavix::Logger* logger = nullptr);
    static bool isCurrentProcess64bit();
};

// The executable path of a process; false (with out empty) when it cannot be read.
bool getProcessNameFromPID(pid_t pid, std::string& out);

} // namespace TavixUtils
