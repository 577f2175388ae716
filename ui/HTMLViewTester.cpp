/*
 * Finds the optional page test library, checks it with the loadable-code check, loads it and binds
 * its two entry points. After a successful load, registerHTMLView forwards each page view to the
 * library; before that, or after a failed load, it does nothing.
 */
#include "ui/HTMLViewTester.h"

#include "platform/LoadableCode.h"
#include "utility/FileUtils.h"
#include "utility/Logger.h"

namespace TavixUtils::UIUtils {

namespace {
const char* const kComponent = "HTMLViewTester";
}

bool HTMLViewTester::load(int argc, char** argv, const std::string& folder) {
    std::string dir = folder;
    // An empty folder means the kOrlexCommon folder. If that folder cannot be resolved, the
    // library counts as absent and nothing is logged.
    if (dir.empty() && !FileUtils::GetDirectoryPath(FileUtils::kOrlexCommon, dir)) return false;
    std::string path = dir + "/" + kHTMLViewTesterFileName;
    if (!FileUtils::PathExists(path)) return false;
    std::string why;
    // The check runs before loading, so a refused file's code never runs. Only refusals, load
    // failures and missing entry points are logged; a missing file is not.
    if (!tavix::platform::CheckLoadableCode(path, why)) {
        LibLog(nullptr, 40, kComponent, "Page test library %s refused: %s", path.c_str(), why.c_str());
        return false;
    }
    if (!library_.loadLibraryWithPath(path)) {
        LibLog(nullptr, 40, kComponent, "Page test library %s cannot be loaded", path.c_str());
        return false;
    }
    auto initialize = reinterpret_cast<void (*)(int, char**)>(library_.getMethodHandle("initializeTester"));
    auto registerView = reinterpret_cast<void (*)(const char*, HtmlView*)>(library_.getMethodHandle("registerHTMLView"));
    // Both entry points must exist. If either is missing, the library is unloaded again and
    // registerView_ stays null, so loaded() reports false.
    if (!initialize || !registerView) {
        LibLog(nullptr, 40, kComponent, "Page test library %s lacks its entry points", path.c_str());
        library_.unloadLibrary();
        return false;
    }
    LibLog(nullptr, 30, kComponent, "Page test library loaded from %s", path.c_str());
    initialize(argc, argv);
    // Set only after initialize has run, so views reach only an initialised library.
    registerView_ = registerView;
    return true;
}

void HTMLViewTester::registerHTMLView(const std::string& name, HtmlView* view) {
    if (registerView_) registerView_(name.c_str(), view);
}

} // namespace TavixUtils::UIUtils
