// The machine's operating system for the system-requirement check, platform strings and the user
// agent: its version (the kernel release numbers), its name (the distribution's name with the version),
// its bitness and whether the process runs translated (never, on Linux); and revealing a file in the
// desktop's file manager.
#pragma once

#include "utility/Logger.h"

#include <cstdint>
#include <map>
#include <string>

namespace TavixUtils {

class OSUtils {
public:
    struct OSVersion {
        int64_t major = 0;
        int64_t minor = 0;
        int64_t patch = 0;
    };
    enum OSBitness { kOSBitness32 = 32, kOSBitness64 = 64 };
    enum OSArchitecture { kOSArchitectureIntel = 1, kOSArchitectureARM = 2 };

    // The oldest supported system, as text (the kernel release on Linux).
    static const char* MinimumOSVersionString();

    // The kernel release's first three numbers (for example 6.1.0); false when it cannot be read.
    static bool GetCurrentOSVersion(OSVersion& version);
    // Split at "." (runs count as one); the first three pieces by their leading digits; missing
    // pieces 0. Always true.
    static bool GetOSVersionFromOSVersionString(const std::string& text, OSVersion& version);
    static bool GetOSVersionStringFromOSVersion(const OSVersion& version, std::string& text);
    // The distribution's name, a blank and the version "%ld.%ld.%ld". Always true.
    static bool GetCurrentOSName(const OSVersion& version, std::string& name);
    // -1 when a is older, 1 when newer, 0 when equal.
    static int CompareOSVersion(const OSVersion& a, const OSVersion& b);
    // 32 for a 32-bit machine name (i386 to i686, 32-bit ARM), else 64; false when uname fails.
    static bool GetCurrentOSBitness(OSBitness& bitness);
    // Always kOSArchitectureIntel: Linux runs no translated processes. Always true.
    static bool GetCurrentOSArchitecture(OSArchitecture& architecture);
    // Opens the folder holding the file in the desktop's file manager; true once asked.
    static bool OpenFileInFinder(const std::string& path);
};

namespace HardwareUtils {
class CPUUtils {
public:
    // Sets "name", "numberOfCores" and "frequencyInGHz" ("%.2lf"); a value that cannot be read is left
    // out; other entries stay. Always true.
    static bool GetCPUDetails(std::map<std::string, std::string>& details, tavix::Logger* logger = nullptr);
};
} // namespace HardwareUtils

} // namespace TavixUtils
