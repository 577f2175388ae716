// orlex::KSPIMInterfaceHelper: the process-wide binding of Install to the KSPIM install-engine library,
// used to ask whether a product is installed in a language.
//
// Contract:
// - The first getInstance(folder) loads "<folder>/KSPIM.dylib" (empty folder: "KSBox/KSPIM.dylib" two
//   levels above the running bundle; when no file is there, the desktop-common folder's
//   "KSBox/KSPIM.dylib"). The library is loaded only after it passes the code-signature check (and,
//   for a root process, the ownership check); later calls ignore the folder. The binding is never
//   unloaded. A helper is returned also when nothing could be loaded.
// - isProductInstalledInLanguage is true only when the engine answers result 0 with a non-zero status;
//   every failure is false with a line at level 40 (component "KSPIMInterfaceHelper").
// - RegisterInstalledInLanguageQuery hands the question to the install database's removal check.
#pragma once

#include <mutex>
#include <string>

#include "core/KSPIMInstallInterface.h"
#include "utility/NativeLibrary.h"

namespace orlex {

class KSPIMInterfaceHelper {
public:
    enum eUsers : int { kSameUserContext = 0, kAllUsers = 1 };

    static KSPIMInterfaceHelper& getInstance(const std::string& folder);

    bool isProductInstalledInLanguage(const std::string& qadraCode, const std::string& version,
                                      const std::string& platform, const std::string& language, int users);

    // The request document the query sends (exposed for tests).
    static std::string BuildRequest(const std::string& qadraCode, const std::string& version,
                                    const std::string& platform, const std::string& language, int users);
    // The path the binding loads for a folder (exposed for tests).
    static std::string LibraryPathFor(const std::string& folder);

    bool isLoaded() const { return loaded_; }
    const std::string& libraryPath() const { return libraryPath_; }

    // Registers this process's binding (with the default locations) as the install database's
    // installed-in-language question.
    static void RegisterInstalledInLanguageQuery();

private:
    explicit KSPIMInterfaceHelper(const std::string& folder);
    KSPIMInterfaceHelper(const KSPIMInterfaceHelper&) = delete;
    KSPIMInterfaceHelper& operator=(const KSPIMInterfaceHelper&) = delete;

    TavixUtils::NativeLibrary library_;
    void* entryPoints_[kspim::kInstallEntryPointCount] = {};
    bool loaded_ = false;
    std::string libraryPath_;
};

} // namespace orlex
