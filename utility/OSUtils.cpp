/*
 * Answers the OS questions from the platform layer's kernel release, machine name, distribution
 * name and CPU facts, turning text into numbers and back. GetCurrentOSVersion strips the release's
 * suffix and hands the rest to the string parser, while the name and string builders print the
 * same three numbers.
 */
#include "utility/OSUtils.h"

#include "platform/OSInfo.h"
#include "platform/Spawn.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace TavixUtils {

const char* OSUtils::MinimumOSVersionString() { return tavix::platform::kMinimumKernelVersion; }

bool OSUtils::GetCurrentOSVersion(OSVersion& version) {
    std::string release;
    if (!tavix::platform::KernelRelease(release)) return false;
    // "6.1.0-18-amd64": the numbers before the first character that is neither digit nor ".".
    size_t end = release.find_first_not_of("0123456789.");
    return GetOSVersionFromOSVersionString(release.substr(0, end), version);
}

bool OSUtils::GetOSVersionFromOSVersionString(const std::string& text, OSVersion& version) {
    std::vector<std::string> pieces;
    size_t pos = 0;
    // A trailing dot leaves pos equal to text.size(), so <= lets the loop run once more and stop
    // when pos passes the end; empty pieces between dots are skipped, so "6..1" gives the pieces 6
    // and 1.
    while (pos <= text.size()) {
        size_t dot = text.find('.', pos);
        if (dot == std::string::npos) dot = text.size();
        if (dot > pos) pieces.push_back(text.substr(pos, dot - pos));
        pos = dot + 1;
    }
    int64_t* fields[3] = {&version.major, &version.minor, &version.patch};
    // atol reads leading digits, so a piece like "1rc" gives 1 and a piece without digits gives 0.
    for (size_t i = 0; i < 3; ++i) *fields[i] = i < pieces.size() ? atol(pieces[i].c_str()) : 0;
    return true;
}

bool OSUtils::GetOSVersionStringFromOSVersion(const OSVersion& version, std::string& text) {
    text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
    return true;
}

bool OSUtils::GetCurrentOSName(const OSVersion& version, std::string& name) {
    char buf[96];
    snprintf(buf, sizeof buf, "%ld.%ld.%ld", static_cast<long>(version.major), static_cast<long>(version.minor),
             static_cast<long>(version.patch));
    name = tavix::platform::OsPrettyName() + " " + buf;
    return true;
}

int OSUtils::CompareOSVersion(const OSVersion& a, const OSVersion& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    return 0;
}

bool OSUtils::GetCurrentOSBitness(OSBitness& bitness) {
    std::string machine;
    if (!tavix::platform::MachineName(machine)) return false;
    // Any machine name not listed, including x86_64 and aarch64, counts as 64-bit.
    static const char* const k32Bit[] = {"i386", "i486", "i586", "i686", "armv6l", "armv7l", "armv7hl"};
    bitness = kOSBitness64;
    for (const char* m : k32Bit)
        if (machine == m) bitness = kOSBitness32;
    return true;
}

bool OSUtils::GetCurrentOSArchitecture(OSArchitecture& architecture) {
    architecture = kOSArchitectureIntel;
    return true;
}

bool OSUtils::OpenFileInFinder(const std::string& path) {
    tavix::platform::RevealInFileManager(path);
    return true;
}

bool HardwareUtils::CPUUtils::GetCPUDetails(std::map<std::string, std::string>& details, tavix::Logger*) {
    tavix::platform::CpuFacts facts = tavix::platform::ReadCpuFacts();
    // The three keys are removed first, so a value that cannot be read now leaves no stale entry
    // from an earlier call.
    details.erase("name");
    details.erase("numberOfCores");
    details.erase("frequencyInGHz");
    if (!facts.name.empty()) details["name"] = facts.name;
    if (facts.cores > 0) details["numberOfCores"] = std::to_string(facts.cores);
    if (facts.hertz > 0) {
        char buf[32];
        // Hertz to gigahertz with two decimals: 2,400,000,000 Hz gives "2.40".
        snprintf(buf, sizeof buf, "%.2lf", static_cast<double>(facts.hertz) / 1000000000.0);
        details["frequencyInGHz"] = buf;
    }
    return true;
}

} // namespace TavixUtils
