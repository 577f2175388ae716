// Stand-in for the crash-reporter framework that Setup starts in pipe mode. It reports nothing; it only
// records that it was started, in the file "started" beside the framework's library, so tests can see it.
#include <dlfcn.h>

#include <fstream>
#include <string>

namespace {

void Record(const char* what) {
    Dl_info info{};
    if (!dladdr(reinterpret_cast<const void*>(&Record), &info) || !info.dli_fname) return;
    std::string path = info.dli_fname;
    path = path.substr(0, path.rfind('/') + 1) + "started";
    std::ofstream(path, std::ios::app) << what << '\n';
}

} // namespace

extern "C" {

__attribute__((visibility("default"))) void OrlexCrashReporterInitialize(int a, int b, int c) {
    Record(("initialize " + std::to_string(a) + " " + std::to_string(b) + " " + std::to_string(c)).c_str());
}

__attribute__((visibility("default"))) void OrlexCrashReporterShowOnlyOnce() { Record("showOnlyOnce"); }

} // extern "C"
