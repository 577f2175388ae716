// The system's code-signing tool: checks and displays the code signatures of files and bundles.
//
//   codesign --verbose --verify -R=anchor trusted PATH
//       prints "PATH: valid on disk", "PATH: satisfies its Designated Requirement" and
//       "PATH: explicit requirement satisfied", or the line of the first check that fails; exit 0 when
//       every check passed, else 1.
//   codesign -dvv PATH
//       prints the signature's details, with one "Authority=NAME" line per certificate, leaf first.
//
// The trust anchor is the `codesign_anchor` platform setting of this program, or the file given
// with --anchor-file=FILE (the checking program passes its own). Usage errors exit with 2.
#include "platform/CodeSignature.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int usage() {
    fprintf(stderr,
            "Usage: codesign [--anchor-file=FILE] --verbose --verify -R=anchor trusted PATH\n"
            "       codesign [--anchor-file=FILE] -dvv PATH\n");
    return 2;
}

const char* verifyFailure(const tavix::platform::CodeSignCheck& c) {
    using S = tavix::platform::CodeSignCheck::Status;
    switch (c.status) {
    case S::NotSigned: return "code object is not signed at all";
    case S::SignatureInvalid: return "invalid signature (code or signature have been modified)";
    case S::ResourcesModified: return "a sealed resource is missing or invalid";
    case S::RequirementFailed: return "does not satisfy its designated Requirement";
    case S::NotTrusted: return "test-requirement: code failed to satisfy specified code requirement(s)";
    default: return nullptr;
    }
}

} // namespace

int main(int argc, char** argv) {
    bool verify = false, display = false;
    std::string requirement, anchor, path;
    bool anchorGiven = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--verify" || a == "-v") {
            verify = true;
        } else if (a == "--verbose") {
        } else if (a == "-dvv" || a == "-d" || a == "--display") {
            display = true;
        } else if (a.rfind("-R=", 0) == 0) {
            requirement = a.substr(3);
        } else if (a == "-R" && i + 1 < argc) {
            requirement = argv[++i];
        } else if (a.rfind("--anchor-file=", 0) == 0) {
            anchor = a.substr(14);
            anchorGiven = true;
        } else if (!a.empty() && a[0] == '-') {
            return usage();
        } else if (path.empty()) {
            path = a;
        } else {
            return usage();
        }
    }
    if (path.empty() || verify == display) return usage();
    if (!requirement.empty() && requirement != "anchor trusted") {
        fprintf(stderr, "%s: unsupported requirement: %s\n", path.c_str(), requirement.c_str());
        return 2;
    }
    if (!anchorGiven) anchor = tavix::platform::CodeSignAnchorPath();

    tavix::platform::CodeSignCheck check = tavix::platform::VerifyCode(path, anchor);
    using S = tavix::platform::CodeSignCheck::Status;
    if (check.status == S::Error) {
        printf("%s: %s\n", path.c_str(), check.detail.c_str());
        return 1;
    }
    if (display) {
        if (check.status == S::NotSigned || check.status == S::SignatureInvalid) {
            printf("%s: %s\n", path.c_str(), check.detail.c_str());
            return 1;
        }
        printf("Executable=%s\n", path.c_str());
        std::string base = path;
        while (base.size() > 1 && base.back() == '/') base.pop_back();
        size_t slash = base.rfind('/');
        printf("Identifier=%s\n", slash == std::string::npos ? base.c_str() : base.c_str() + slash + 1);
        for (const auto& name : check.authorities) printf("Authority=%s\n", name.c_str());
        return 0;
    }

    if (check.validOnDisk) printf("%s: valid on disk\n", path.c_str());
    if (check.satisfiesDesignatedRequirement) printf("%s: satisfies its Designated Requirement\n", path.c_str());
    if (check.status == S::Valid) {
        if (!requirement.empty()) printf("%s: explicit requirement satisfied\n", path.c_str());
        return 0;
    }
    printf("%s: %s\n", path.c_str(), verifyFailure(check));
    if (check.detail != verifyFailure(check)) printf("In detail: %s\n", check.detail.c_str());
    return 1;
}
