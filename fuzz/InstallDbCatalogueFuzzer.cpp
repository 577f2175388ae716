// The product map read from a cached catalogue text: any text, any exclusion values.
#include <cstddef>
#include <cstdint>
#include <string>

#include "install_db/ProductInstallationInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (int type : {0, 1, 2}) {
        LVAppsLib::ProductMap products;
        LVAppsLib::ProductInstallationInfo::productCodesFromCatalogue(text, type == 2, type, products);
    }
    return 0;
}
