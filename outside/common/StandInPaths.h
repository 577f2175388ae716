// Path checks shared by the stand-ins that place or run files for a caller (the privileged helper tool,
// the engine stand-ins).
#pragma once

#include <string>

namespace tavix::standin {

// A relative path whose components are all plain names: not empty, no "/" at the start, no empty, "."
// or ".." component, so it stays below whatever folder it is joined to.
inline bool IsSafeRelativePath(const std::string& path) {
    if (path.empty() || path[0] == '/') return false;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        start = end + 1;
    }
    return true;
}

} // namespace tavix::standin
