/*
 * Turns a comma-separated fault spec into a Fault and keeps a mutex-guarded list of faults that
 * request handlers use up by path. ParseFault reads the first item as the kind and every later
 * item as an option. add appends in order, clear empties the list, and take walks the list in
 * order and hands back a copy of the first fault whose prefix, skip and count let it apply.
 */
#include "outside/services/FaultSwitch.h"

#include <cstdlib>

namespace tavix::services {
namespace {

bool toNumber(const std::string& text, uint64_t& out) {
    // Only plain digits are accepted, and at most 18 of them, so strtoull cannot overflow uint64;
    // a sign, a space or an empty value is refused.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18) return false;
    out = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

} // namespace

bool ParseFault(const std::string& spec, Fault& fault, std::string& error) {
    fault = Fault{};
    fault.text = spec;
    size_t start = 0;
    bool first = true;
    // Using <= also visits the empty item after a trailing comma, so "drop=5," fails as a bad
    // option.
    while (start <= spec.size()) {
        size_t comma = spec.find(',', start);
        if (comma == std::string::npos) comma = spec.size();
        std::string item = spec.substr(start, comma - start);
        start = comma + 1;
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq);
        // With no '=', the value is empty and never numeric, so a bare "status" fails while
        // "ignore_range" passes with value 0.
        std::string value = eq == std::string::npos ? std::string() : item.substr(eq + 1);
        uint64_t n = 0;
        bool numeric = toNumber(value, n);
        if (first) {
            first = false;
            struct Named {
                const char* name;
                Fault::Kind kind;
                bool needsValue;
            };
            static const Named kinds[] = {
                {"status", Fault::Kind::Status, true},       {"drop", Fault::Kind::Drop, true},
                {"stall", Fault::Kind::Stall, true},         {"short206", Fault::Kind::Short206, true},
                {"ignore_range", Fault::Kind::IgnoreRange, false}, {"etag_changed", Fault::Kind::EtagChanged, false},
                {"corrupt", Fault::Kind::Corrupt, true},
            };
            bool found = false;
            for (const auto& k : kinds) {
                if (key != k.name) continue;
                found = true;
                // A valueless kind still stores any numeric value it is given, for example
                // "ignore_range=7" stores 7.
                if (k.needsValue && !numeric) {
                    error = "fault " + key + " needs a number";
                    return false;
                }
                fault.kind = k.kind;
                fault.value = n;
            }
            if (!found) {
                error = "unknown fault: " + key;
                return false;
            }
        } else if (key == "path") {
            fault.path = value;
        } else if (key == "skip" && numeric) {
            fault.skip = n;
        } else if (key == "count" && numeric) {
            fault.count = static_cast<int64_t>(n);
        } else if (key == "retry_after" && numeric) {
            fault.retryAfter = static_cast<int>(n);
        } else if (key == "stall_ms" && numeric) {
            fault.stallMs = static_cast<int>(n);
        } else {
            error = "bad fault option: " + item;
            return false;
        }
        if (comma == spec.size()) break;
    }
    return true;
}

void FaultSwitch::add(const Fault& fault) {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(fault);
}

void FaultSwitch::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
}

Fault FaultSwitch::take(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& f : faults_) {
        // A count of 0 marks a used-up fault. An empty prefix matches every path, and the prefix
        // "/a" also matches "/abc".
        if (f.count == 0 || path.compare(0, f.path.size(), f.path) != 0) continue;
        // Each matching request uses up one skip, so skip=2 applies the fault from the third
        // matching request on.
        if (f.skip > 0) {
            --f.skip;
            continue;
        }
        // A count of -1 is never decremented, so the fault stays unlimited.
        if (f.count > 0) --f.count;
        return f;
    }
    return Fault{};
}

} // namespace tavix::services
