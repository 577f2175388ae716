/*
 * Judges the parts of a third-party command: whether a program lies strictly inside an allowed
 * folder, whether an exit status is on the success list, and what the install's property bag
 * holds. The three functions share no state and report only through return values and
 * out-parameters.
 */
#include "workflow/ThirdPartyCommand.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include "core/KSCommonUtils.h"
#include "utility/StringUtils.h"

namespace orlex::workflow {

namespace {

bool Canonical(const std::string& path, std::string& out) {
    char buffer[PATH_MAX];
    // An empty path is refused before realpath runs. realpath also fails for a path that does not
    // exist, so missing files end here.
    if (path.empty() || !realpath(path.c_str(), buffer)) return false;
    out = buffer;
    return true;
}

} // namespace

bool ResolveProgramInsideFolder(const std::string& program, const std::string& folder, std::string& resolved) {
    std::string base, path;
    if (!Canonical(folder, base) || !Canonical(program, path)) return false;
    // The trailing slash makes the prefix test work on whole components: base "/opt/p/" does not
    // prefix "/opt/p2/x". The root "/" already ends in a slash.
    if (base != "/") base += "/";
    struct stat st{};
    // A path no longer than base cannot lie below it, so this also rejects the folder itself.
    if (path.size() <= base.size() || path.compare(0, base.size(), base) != 0) return false;
    // Only a regular file passes; a folder or device at a path below the folder is refused.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    resolved = path;
    return true;
}

bool IsAcceptedExitStatus(const std::vector<std::string>& successCodes, int64_t status) {
    if (successCodes.empty()) return true;
    for (const auto& code : successCodes)
        if (StringUtils::NativeStringToLong(code) == status) return true;
    return false;
}

void BuildThirdPartyProperties(KSProperty& bag, std::string& installLocation, const std::string& installLanguage,
                               const std::string& platform, const std::string& defaultInstallDir) {
    // Set before any property is added, so every later lookup and expansion in the bag ignores
    // letter case.
    bag.setIgnoreCase(true);
    bag.setProperty("installLanguage", installLanguage);
    if (installLocation.empty()) {
        // The 32-bit flag of the token loader has no effect on this platform.
        (void)platform;
        // The determined tokens are loaded before expand, so the bracketed default can resolve.
        // When a location is already given, they are never loaded.
        KSCommonUtils::LoadDeterminedProperties(bag);
        installLocation = bag.expand(defaultInstallDir.empty() ? std::string("[OrlexProgramFiles]") : defaultInstallDir);
    }
    bag.setProperty("installDir", installLocation);
}

} // namespace orlex::workflow
