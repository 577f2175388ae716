// Facts about the machine: the kernel release and machine name (uname), the distribution's name
// (PRETTY_NAME of os-release) and the processor (name, physical cores, nominal frequency from
// /proc/cpuinfo and cpufreq in sysfs). Linux has no translated processes.
#pragma once

#include <cstdint>
#include <string>

namespace tavix::platform {

// The oldest kernel the programs support (the minimum-OS check compares the kernel release with it).
inline constexpr const char* kMinimumKernelVersion = "4.18";

bool KernelRelease(std::string& out);  // e.g. "6.1.0-18-amd64"
bool MachineName(std::string& out);    // e.g. "x86_64"
// PRETTY_NAME of /etc/os-release (else /usr/lib/os-release); "Linux" when neither can be read.
std::string OsPrettyName();
std::string ParseOsReleasePrettyName(const std::string& text);

struct CpuFacts {
    std::string name;   // empty when unknown
    int cores = -1;     // physical cores; -1 when unknown
    uint64_t hertz = 0; // nominal frequency; 0 when unknown
};
CpuFacts ReadCpuFacts();
// From the text of /proc/cpuinfo alone (frequency from "cpu MHz").
CpuFacts ParseCpuInfo(const std::string& text);

} // namespace tavix::platform
