// A working folder of one step below the temporary folder, which goes with the step.
//
// The folder is made with mkdtemp (a fresh name, mode 0700, owned by the effective user), so nobody
// else can put or swap anything in it, and it is removed with its content when the object ends: on
// every way out of the step that made it, a thrown failure included. Its path is logged when it is
// made (level 30, the owner's component), so a run's log names every such folder it made.
#pragma once

#include <string>

namespace orlex::core {

class PrivateTempFolder {
public:
    explicit PrivateTempFolder(const char* component);
    ~PrivateTempFolder();
    PrivateTempFolder(const PrivateTempFolder&) = delete;
    PrivateTempFolder& operator=(const PrivateTempFolder&) = delete;

    // The folder's path; empty when it could not be made.
    const std::string& path() const { return path_; }

private:
    const char* component_;
    std::string path_;
};

} // namespace orlex::core
