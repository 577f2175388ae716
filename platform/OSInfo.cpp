/*
 * Gathers Linux machine facts: uname gives the kernel release and machine name, os-release gives
 * the distribution's display name, and /proc/cpuinfo with cpufreq files in sysfs gives the
 * processor's name, physical cores and nominal frequency. The parsers take file text, not paths,
 * so tests can feed them text. A missing or unreadable file reads as empty text, which the parsers
 * treat as nothing found, so each reader moves on to its next source.
 */
#include "platform/OSInfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <utility>

namespace tavix::platform {

namespace {

// Yields an empty string, not an error, when the file cannot be opened or read.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

} // namespace

bool KernelRelease(std::string& out) {
    struct utsname u {};
    if (uname(&u) != 0) return false;
    out = u.release;
    return true;
}

bool MachineName(std::string& out) {
    struct utsname u {};
    if (uname(&u) != 0) return false;
    out = u.machine;
    return true;
}

std::string ParseOsReleasePrettyName(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 12, "PRETTY_NAME=") != 0) continue;
        std::string value = trim(line.substr(12));
        // Strips one matching pair of quotes only: "My OS 1" in double quotes gives My OS 1, while
        // a lone or mismatched quote stays.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        std::string unescaped;
        for (size_t i = 0; i < value.size(); ++i) {
            // A backslash is dropped and the character after it kept, so a\"b becomes a"b; a
            // trailing backslash stays. Only the first PRETTY_NAME line counts.
            if (value[i] == '\\' && i + 1 < value.size()) ++i;
            unescaped.push_back(value[i]);
        }
        return unescaped;
    }
    return {};
}

std::string OsPrettyName() {
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::string name = ParseOsReleasePrettyName(readFile(path));
        if (!name.empty()) return name;
    }
    return "Linux";
}

CpuFacts ParseCpuInfo(const std::string& text) {
    CpuFacts facts;
    std::istringstream lines(text);
    std::string line;
    // Hyperthread siblings share a (physical id, core id) pair, so distinct pairs count physical
    // cores: two sockets with core ids 0 to 3 each give 8.
    std::set<std::pair<std::string, std::string>> cores;  // (physical id, core id)
    std::string physical;
    int cpuCores = -1, processors = 0;
    double mhz = 0;
    while (std::getline(lines, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string key = trim(line.substr(0, colon));
        std::string value = trim(line.substr(colon + 1));
        if (key == "processor") {
            ++processors;
        } else if ((key == "model name" || key == "Model" || key == "cpu model") && facts.name.empty()) {
            facts.name = value;
        } else if (key == "physical id") {
            physical = value;
        } else if (key == "core id") {
            cores.insert({physical, value});
        } else if (key == "cpu cores" && cpuCores < 0) {
            cpuCores = atoi(value.c_str());
        } else if (key == "cpu MHz" && mhz == 0) {
            mhz = atof(value.c_str());
        }
    }
    // Preference order: distinct pairs, then the first cpu cores value, then the number of
    // processor lines; with none of these, cores stays -1.
    if (!cores.empty()) {
        facts.cores = static_cast<int>(cores.size());
    } else if (cpuCores > 0) {
        facts.cores = cpuCores;
    } else if (processors > 0) {
        facts.cores = processors;
    }
    // MHz to Hz, rounded to the nearest: 1995.3125 gives 1995312500.
    if (mhz > 0) facts.hertz = static_cast<uint64_t>(mhz * 1000000.0 + 0.5);
    return facts;
}

CpuFacts ReadCpuFacts() {
    CpuFacts facts = ParseCpuInfo(readFile("/proc/cpuinfo"));
    if (facts.cores < 0) {
        long n = sysconf(_SC_NPROCESSORS_CONF);
        if (n > 0) facts.cores = static_cast<int>(n);
    }
    // The nominal frequency where the kernel offers it (kHz), else what cpuinfo shows.
    for (const char* path : {"/sys/devices/system/cpu/cpu0/cpufreq/base_frequency",
                             "/sys/devices/system/cpu/cpu0/cpufreq/cpuinfo_max_freq"}) {
        std::string khz = trim(readFile(path));
        if (!khz.empty() && atoll(khz.c_str()) > 0) {
            // The sysfs value replaces any cpuinfo frequency: 2100000 kHz gives 2100000000 Hz.
            facts.hertz = static_cast<uint64_t>(atoll(khz.c_str())) * 1000ULL;
            break;
        }
    }
    return facts;
}

} // namespace tavix::platform
