// A bundle's information read from an Info.plist text.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "install_db/NativeAppProvider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::map<std::string, std::string> info;
    InstallDb::ParseBundleInformation(std::string(reinterpret_cast<const char*>(data), size), "/opt/X.app", info);
    return 0;
}
