// A small program for the installed-product tests: binds the KSPIM library from a folder the way
// Install does and asks whether a product is installed, so the library, the install database and the
// platform settings file beside this program all run as they do in the installer.
//
//   core_kspim_query FOLDER CODE VERSION PLATFORM LANGUAGE USERS [--removal-check]
//
// Prints "installed" or "not installed" and every log line; exit code 0. With --removal-check the
// question goes through the install database's registered query instead of the binding itself.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/CoreLog.h"
#include "core/KSPIMInterfaceHelper.h"
#include "install_db/ProductInstallationInfo.h"

namespace {

int PrintLine(int level, const char*, const char* component, const char*, const char*, const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::printf("log %d %s %s\n", level, component, text);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 7) {
        std::fprintf(stderr, "usage: %s FOLDER CODE VERSION PLATFORM LANGUAGE USERS [--removal-check]\n", argv[0]);
        return 2;
    }
    kLogMessageFnPtr = PrintLine;
    auto& helper = orlex::KSPIMInterfaceHelper::getInstance(argv[1]);
    bool installed = false;
    const int users = std::atoi(argv[6]);
    if (argc > 7 && std::string(argv[7]) == "--removal-check") {
        orlex::KSPIMInterfaceHelper::RegisterInstalledInLanguageQuery();
        installed = LVAppsLib::IsProductInstalledInLanguage(argv[2], argv[3], argv[4], argv[5], users);
    } else {
        installed = helper.isProductInstalledInLanguage(argv[2], argv[3], argv[4], argv[5], users);
    }
    std::printf("%s\n", installed ? "installed" : "not installed");
    return 0;
}
