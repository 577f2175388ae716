// Whether the maker's desktop application may be removed: not while a product that depends on it is
// still installed. The answer comes from the cached product catalogue ("ondra" in the shared Tavix
// folder), the install database, the legacy install database and the native-application provider.
//
// The decision fails open, on purpose: a missing or unreadable catalogue, a missing database or a
// failed product query counts as "no such product installed", so CanUninstallMirel answers true when
// nothing can be read. Callers rely on the desktop application being removable on a machine where the
// records are gone. An unexpected internal failure (an exception) is not such a case: it answers false.
//
// Whether the install engine has a product installed in a language is the installer core's question to
// its engine library; the core registers it with SetInstalledInLanguageQuery at start-up. Until one is
// registered the answer is "not installed", as it is when the engine library cannot be loaded.
//
// Catalogue values put into a lookup expression (the "UninstallExclusion" ids) are written as literals
// that cannot end early, whatever quotes they hold.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "install_db/InstallDb.h"

namespace tavix {
class Logger;
}

namespace LVAppsLib {

// How a catalogue product is installed.
enum ProductPackageType : int {
    PACKAGE_TYPE_NATIVE_APPLICATION = 0,  // a plain application bundle
    PACKAGE_TYPE_LEGACY_PAYLOAD = 1,      // recorded in the legacy install database
    PACKAGE_TYPE_ENGINE_PRODUCT = 2,      // recorded in the install database
};

// The catalogue filter of getProductCodes.
enum ProductType : int {
    PRODUCT_TYPE_REGULAR = 1,    // neither marked for automatic installation nor with an install condition
    PRODUCT_TYPE_AUTOMATIC = 2,  // marked for automatic installation, or with an install condition
};

// Ordered by product code, then version (byte order); the platform takes no part in the order.
struct ProductID {
    std::string productCode;
    std::string version;
    std::string platform;
    bool operator<(const ProductID& other) const {
        return productCode != other.productCode ? productCode < other.productCode : version < other.version;
    }
};
using ProductMap = std::map<ProductID, ProductPackageType>;

// (product code, version, platform, language, users: 0 same user context, 1 all users) -> installed.
using InstalledInLanguageQuery =
    std::function<bool(const std::string&, const std::string&, const std::string&, const std::string&, int)>;
void SetInstalledInLanguageQuery(InstalledInLanguageQuery query);

class ProductInstallationInfo {
public:
    ProductInstallationInfo();
    ~ProductInstallationInfo();
    ProductInstallationInfo(const ProductInstallationInfo&) = delete;
    ProductInstallationInfo& operator=(const ProductInstallationInfo&) = delete;

    ProductMap getProductCodes(bool excludeStiChannel, int productType);
    // 0 not installed, 2 installed; for a legacy payload its stored install state.
    int isProductInstalled(const ProductID& product, int packageType);
    std::string getCachedOndraXml();

    const char* pimSession() const { return pimSession_; }

    static KSProcessorFamily platformToProcessorFamilyEnum(const std::string& platform);
    static std::string getPlatformForProduct(const char* sessionId, const KSProdRefStruct* product);
    // The product map of a catalogue text; false when the text is not an XML document.
    static bool productCodesFromCatalogue(const std::string& catalogue, bool excludeStiChannel, int productType,
                                          ProductMap& products);
    // The lookup expression that selects the platforms of the wanted catalogue products.
    static std::string productQuery(bool excludeStiChannel, int productType, const std::vector<std::string>& exclusions);

private:
    PdbSessionRef legacySession_ = nullptr;
    const char* pimSession_ = nullptr;
    std::string catalogue_;
};

// True when the desktop application may be removed. `logger` is an optional tavix::Logger for the
// decision's own lines.
bool CanUninstallMirel(void* logger);

// The engine's answer through the registered query (false when none is registered).
bool IsProductInstalledInLanguage(const std::string& code, const std::string& version, const std::string& platform,
                                  const std::string& language, int users);

} // namespace LVAppsLib
