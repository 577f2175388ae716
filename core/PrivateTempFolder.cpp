/*
 * Makes a private folder in the constructor and removes it in the destructor. An empty path_ marks
 * a failed construction, and the destructor then does nothing.
 */
#include "core/PrivateTempFolder.h"

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/CoreLog.h"
#include "utility/FileUtils.h"

namespace orlex::core {

PrivateTempFolder::PrivateTempFolder(const char* component) : component_(component) {
    std::string temp;
    if (!TavixUtils::FileUtils::GetDirectoryPath(TavixUtils::FileUtils::kTemp, temp) || temp.empty()) {
        CoreLog(50, component_, "The temporary folder is unknown");
        return;
    }
    // mkdtemp needs a writable pattern that ends in six X characters. For example, "/tmp" becomes
    // "/tmp/XXXXXX", and mkdtemp rewrites it in place to the name it made.
    if (temp.back() != '/') temp += '/';
    std::vector<char> pattern(temp.begin(), temp.end());
    for (char c : std::string("XXXXXX")) pattern.push_back(c);
    pattern.push_back('\0');
    if (!mkdtemp(pattern.data())) {
        CoreLog(50, component_, "Could not make a folder in %s: %s", temp.c_str(), std::strerror(errno));
        return;
    }
    path_ = pattern.data();
    CoreLog(30, component_, "Working folder: %s", path_.c_str());
}

PrivateTempFolder::~PrivateTempFolder() {
    if (path_.empty()) return;
    // The folder goes with its content. A failure is only logged, since a destructor cannot report
    // it.
    if (!TavixUtils::FileUtils::DeleteDirectoryAtPath(path_, true))
        CoreLog(40, component_, "Could not remove the working folder %s", path_.c_str());
}

} // namespace orlex::core
