// The request side of the privileged helper tool, kept apart from its socket and process handling so
// that the checks on what a peer sends can be tested and fuzzed on their own: the action document of a
// "createProcess" request and the rules its arguments and dependencies must follow.
#pragma once

#include <string>
#include <vector>

namespace tavix::helpertool {

struct Dependency {
    bool folder = false;
    std::string source;       // absolute
    std::string destination;  // relative to the run folder
};

struct CreateProcessRequest {
    std::string processPath;
    std::vector<std::string> args;
    bool wait = false;
    std::vector<Dependency> dependencies;
};

// Reply error codes.
enum : int {
    kErrorMalformed = 1,
    kErrorNotAllowed = 3,
    kErrorStaging = 4,
    kErrorSignature = 5,
    kErrorStart = 6,
    kErrorDependency = 7,
    kErrorAuthorizationCanceled = 8,
    kErrorAuthorizationDenied = 9,
    kErrorCallerNotInstaller = 10,
};

// 0, or kErrorMalformed when the document is not a createProcess action, kErrorDependency when a
// dependency lacks its source or destination.
int ParseCreateProcess(const std::string& xml, CreateProcessRequest& out);

// The installer's own arguments only: one "--pipename=" with a name of letters, digits and "-", and at
// most one "--sourcePath=" with an absolute path on one line.
bool AllowedArguments(const std::vector<std::string>& args);

// A destination below the run folder that neither names nor enters the staged bundle (bundleName is
// the bundle's folder name inside the run folder): plain relative components only.
bool AllowedDestination(const std::string& destination, const std::string& bundleName);

// An absolute path without empty, "." or ".." components that lies below folder (itself such a path).
bool LiesBelow(const std::string& path, const std::string& folder);

// The "<output>" reply document.
std::string Reply(bool success, long long code);

} // namespace tavix::helpertool
