/*
 * Decides whether the desktop application may be removed by asking three sources whether any
 * dependent product is installed. The constructor opens a legacy session (existing file only) and
 * a read-only install-database session; a session that fails to open stays null, and every later
 * check reads a null session as "not installed". getProductCodes turns the cached catalogue into a
 * ProductMap through an XPath built by productQuery, and isProductInstalled routes each entry to
 * its source by package type. CanUninstallMirel checks the regular catalogue products first, then
 * every top-level product in the install database. The installed-in-language query is one
 * process-wide value, guarded by queryLock.
 */
#include "install_db/ProductInstallationInfo.h"

#include <cstdarg>
#include <cstring>
#include <mutex>
#include <vector>

#include "install_db/InstallDbConfig.h"
#include "utility/FileUtils.h"
#include "utility/Logger.h"
#include "utility/StringUtils.h"
#include "utility/XMLParser1.h"

namespace LVAppsLib {

namespace {

constexpr const char* kComponent = "LVAppsLib";
constexpr int kAllUsers = 1;
constexpr int kLegacyReadWrite = 6;  // read-write, the file must already exist

std::mutex& queryLock() {
    static std::mutex lock;
    return lock;
}

InstalledInLanguageQuery& installedQuery() {
    static InstalledInLanguageQuery query;
    return query;
}

// One line with source "TavixUtils" and component "LVAppsLib"; failure lines (level 50) carry the
// function name as their second text. Through `own` when given, else the process-wide log function,
// else the process-wide logger.
void logLine(tavix::Logger* own, int level, const char* function, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// The va_list is passed straight to a Logger; the function pointer instead gets text that is
// already formatted.
void logLine(tavix::Logger* own, int level, const char* function, const char* format, ...) {
    if (level < tavix::ERROR) function = "";
    va_list args;
    va_start(args, format);
    if (own) {
        own->_sendToRegisteredTarget(level, "", function, kComponent, format, args);
    } else if (tavixUtilsLogMessageFnPtr) {
        // A va_list can be read only once, so the length pass runs on a copy and `args` stays
        // fresh for the writing pass.
        va_list copy;
        va_copy(copy, args);
        const int n = vsnprintf(nullptr, 0, format, copy);
        va_end(copy);
        // A negative length (a formatting error) gives an empty text. The write size counts the
        // terminator, which lands in the string's own terminating slot.
        std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
        if (n > 0) vsnprintf(text.data(), text.size() + 1, format, args);
        // Passing "%s" keeps any '%' in the formatted text from being read as a format directive a
        // second time.
        tavixUtilsLogMessageFnPtr(level, "TavixUtils", kComponent, "", function, "%s", text.c_str());
    } else if (tavixUtilsLogger) {
        tavixUtilsLogger->_sendToRegisteredTarget(level, "", function, kComponent, format, args);
    }
    va_end(args);
}

// A value as an XPath 1.0 string literal, whatever quotes it holds.
std::string xpathLiteral(const std::string& value) {
    if (value.find('"') == std::string::npos) return "\"" + value + "\"";
    if (value.find('\'') == std::string::npos) return "'" + value + "'";
    // Both quote kinds occur, so every double quote becomes a separate single-quoted piece.
    // Example: a"b'c gives concat("a", '"', "b'c"). The value holds at least one double quote, so
    // at least one ", " is appended and the resize below never underflows.
    std::string out = "concat(";
    size_t start = 0;
    while (true) {
        const size_t quote = value.find('"', start);
        const std::string piece = value.substr(start, quote == std::string::npos ? std::string::npos : quote - start);
        if (!piece.empty()) out += "\"" + piece + "\", ";
        if (quote == std::string::npos) break;
        out += "'\"', ";
        start = quote + 1;
    }
    out.resize(out.size() - 2);
    return out + ")";
}

// A meta value that counts: the lookup succeeded and gave a text.
bool metaValue(const char* sessionId, const KSProdRefStruct* product, const char* key, std::string& value,
               int& status) {
    // `status` always receives the lookup result, so callers can log it even when no value counts;
    // `value` is emptied on failure or null text.
    char* text = nullptr;
    status = pimDbGetProductMetaInfoC(sessionId, product->qadraCode, product->productVersion, product->processorFamily,
                                      key, &text);
    value = status == PIMDB_SUCCESS && text ? text : "";
    return status == PIMDB_SUCCESS && text;
}

bool isTrue(const char* sessionId, const KSProdRefStruct* product, const char* key) {
    // Only the exact lower-case text "true" counts; a failed lookup reads as false.
    std::string value;
    int status = 0;
    return metaValue(sessionId, product, key, value, status) && value == "true";
}

} // namespace

// Replaces the query under the lock, so a concurrent reader sees either the old or the new
// function, never a half-assigned one.
void SetInstalledInLanguageQuery(InstalledInLanguageQuery query) {
    std::lock_guard<std::mutex> guard(queryLock());
    installedQuery() = std::move(query);
}

bool IsProductInstalledInLanguage(const std::string& code, const std::string& version, const std::string& platform,
                                  const std::string& language, int users) {
    // Copies the query under the lock and calls it outside, so a slow engine call never holds the
    // lock. An empty function answers false.
    InstalledInLanguageQuery query;
    {
        std::lock_guard<std::mutex> guard(queryLock());
        query = installedQuery();
    }
    return query ? query(code, version, platform, language, users) : false;
}

// The two sessions are independent: either may fail while the other works. The legacy open never
// creates pdb.db; a missing file is logged as Product_PDB_NOT_FOUND.
ProductInstallationInfo::ProductInstallationInfo() {
    const int legacy = pdbOpenSessionNoCreate(&legacySession_, kLegacyReadWrite);
    if (legacy != PDB_SUCCESS) {
        legacySession_ = nullptr;
        logLine(nullptr, tavix::ERROR, "ProductInstallationInfo",
                legacy == PDB_NOT_FOUND ? "Product_PDB_NOT_FOUND" : "Product_OPEN_PDB_FAILED");
    }
    const int pim = pimDbCreateSession(&pimSession_, DB_OPEN_READ_ONLY);
    if (pim != PIMDB_SUCCESS) {
        pimSession_ = nullptr;
        logLine(nullptr, tavix::ERROR, "ProductInstallationInfo", "pimDbCreateSession returned error = %d", pim);
    }
}

// Closes only the sessions that opened; a failed close is only logged.
ProductInstallationInfo::~ProductInstallationInfo() {
    if (legacySession_ && pdbCloseSession(legacySession_) != PDB_SUCCESS)
        logLine(nullptr, tavix::ERROR, "~ProductInstallationInfo", "Failed to close the pdb session.");
    if (pimSession_ && pimDbCloseSession(pimSession_) != PIMDB_SUCCESS)
        logLine(nullptr, tavix::ERROR, "~ProductInstallationInfo", "Failed to close the pimdb session.");
}

std::string ProductInstallationInfo::getCachedOndraXml() {
    // Only a non-empty text is cached, so an empty or failed read is retried on the next call.
    if (!catalogue_.empty()) return catalogue_;
    try {
        std::string path = InstallDb::SharedTavixFolder();
        // The file is "ondra" in the shared folder. Every failure returns an empty text rather
        // than throwing.
        if (path.empty() || !TavixUtils::FileUtils::AppendPath(path, "ondra") ||
            !TavixUtils::FileUtils::PathExists(path)) {
            logLine(nullptr, tavix::ERROR, "getCachedOndraXml", "cached ondraXml doest not exists");
            return {};
        }
        std::string text;
        if (!TavixUtils::FileUtils::LoadContentOfFileAtPath(path, text)) {
            logLine(nullptr, tavix::ERROR, "getCachedOndraXml", "unable to read ondra xml from the shared location");
            return {};
        }
        catalogue_ = text;
        return catalogue_;
    } catch (const std::exception& e) {
        logLine(nullptr, tavix::ERROR, "getCachedOndraXml", "exception while reading the ondra xml: %s", e.what());
        return {};
    }
}

std::string ProductInstallationInfo::productQuery(bool excludeStiChannel, int productType,
                                                  const std::vector<std::string>& exclusions) {
    // Example: no sti filter, a productType that is neither REGULAR nor AUTOMATIC, and exclusions
    // {x, y} give /channels/channel/products/product[(@id != "x") and (@id !=
    // "y")]/platforms/platform.
    std::string query = "/channels/channel";
    if (excludeStiChannel) query += "[@name!='sti']";
    query += "/products/product";
    if (productType == PRODUCT_TYPE_AUTOMATIC) {
        query += "[custom-data/custom-entry[@key='autoInstall']/value='true' or "
                 "custom-data/custom-entry[@key='installCondition']]";
    } else if (productType == PRODUCT_TYPE_REGULAR) {
        query += "[(not(custom-data/custom-entry[@key='autoInstall']) or "
                 "custom-data/custom-entry[@key='autoInstall'][value!='true']) and "
                 "(not(custom-data/custom-entry[@key='installCondition']))]";
    }
    // Exclusions go through xpathLiteral, so catalogue ids with quotes cannot end the literal
    // early.
    if (!exclusions.empty()) {
        query += "[";
        for (size_t i = 0; i < exclusions.size(); ++i) {
            if (i) query += " and ";
            query += "(@id != " + xpathLiteral(exclusions[i]) + ")";
        }
        query += "]";
    }
    return query + "/platforms/platform";
}

ProductMap ProductInstallationInfo::getProductCodes(bool excludeStiChannel, int productType) {
    ProductMap products;
    // The map is empty on failure: productCodesFromCatalogue fails only before adding anything.
    if (!productCodesFromCatalogue(getCachedOndraXml(), excludeStiChannel, productType, products))
        logLine(nullptr, tavix::ERROR, "getProductCodes", "failed to initialize xmlparser using the ondra xml");
    return products;
}

bool ProductInstallationInfo::productCodesFromCatalogue(const std::string& catalogue, bool excludeStiChannel,
                                                        int productType, ProductMap& products) {
    TavixUtils::XMLParser1 parser;
    if (!parser.initWithXMLString(catalogue)) return false;
    std::vector<std::string> exclusions;
    // Exclusions come from every channel, even when the sti channel itself is filtered out below.
    parser.stringValueListForXQuery(
        "/channels/channel/custom-data/custom-entry[@key=\"UninstallExclusion\"]/value", exclusions);
    int platformCount = 0;
    void* platforms = parser.getNodeListForXQuery(productQuery(excludeStiChannel, productType, exclusions),
                                                  &platformCount);
    for (int p = 0; platforms && p < platformCount; ++p) {
        void* platform = parser.getNodeAtIndexFromNodeList(platforms, p);
        const std::string platformId = parser.getAttrsMapOfNode(platform)["id"];
        int childCount = 0;
        void* children = parser.getChildrenNodeList(platform, &childCount);
        for (int c = 0; children && c < childCount; ++c) {
            void* child = parser.getNodeAtIndexFromNodeList(children, c);
            std::string tag;
            // Only element children with a tag are read, and entries without a productCode are
            // skipped.
            if (!parser.getNodeTag(child, tag) || tag.empty()) continue;
            std::map<std::string, std::string> attributes = parser.getAttrsMapOfNode(child);
            const std::string& code = attributes["productCode"];
            if (code.empty()) continue;
            if (code == "orlexCode_NonFerrow" && attributes["packageType"] == "ksPackage") {
                const std::string& packageCode = attributes["packageCode"];
                // packageCode loses its first and last character, so a shorter code would make
                // that length underflow. Example: "{ABC-1.0-win64-x}" splits into four pieces,
                // giving platform "win64"; "{ABC-1.0-win64}" gives three, so the platform
                // element's id is used instead.
                if (packageCode.size() < 2) continue;
                std::vector<std::string> pieces;
                StringUtils::SplitStrings(pieces, packageCode.substr(1, packageCode.size() - 2), "-");
                if (pieces.size() < 3) continue;
                // The key ignores platform, so a second entry with the same code and version only
                // overwrites the package type and keeps the first entry's platform.
                products[ProductID{pieces[0], pieces[1], pieces.size() == 4 ? pieces[2] : platformId}] =
                    PACKAGE_TYPE_ENGINE_PRODUCT;
            } else if (code == "orlexCode_NonFerrow") {
                // A native application is keyed by bundle id and version with an empty platform.
                products[ProductID{attributes["bundleID"], attributes["bundleVersion"], ""}] =
                    PACKAGE_TYPE_NATIVE_APPLICATION;
            } else {
                products[ProductID{code, "", ""}] = PACKAGE_TYPE_LEGACY_PAYLOAD;
            }
        }
    }
    return true;
}

KSProcessorFamily ProductInstallationInfo::platformToProcessorFamilyEnum(const std::string& platform) {
    // Case-insensitive; anything other than the 32-bit or arm64 names, including an empty text,
    // maps to 64-bit.
    const std::string upper = StringUtils::ToUpper(platform);
    if (upper == "WIN32" || upper == "32") return PROCESSOR_FAMILY_32BIT;
    if (upper == "WINARM64") return PROCESSOR_FAMILY_ARM64;
    return PROCESSOR_FAMILY_64BIT;
}

std::string ProductInstallationInfo::getPlatformForProduct(const char* sessionId, const KSProdRefStruct* product) {
    char* platform = nullptr;
    // A stored platform value wins. Otherwise the name is derived from the family; for example,
    // PROCESSOR_FAMILY_ARM64 gives "macarm64".
    if (pimDbGetProductMetaInfo(sessionId, product->qadraCode, product->productVersion, product->processorFamily,
                                PRODUCT_META_PLATFORM, &platform) == PIMDB_SUCCESS &&
        platform)
        return platform;
    switch (product->processorFamily) {
    case PROCESSOR_FAMILY_ARM64: return "macarm64";
    case PROCESSOR_FAMILY_32BIT: return "osx10";
    default: return "osx10-64";
    }
}

int ProductInstallationInfo::isProductInstalled(const ProductID& product, int packageType) {
    switch (packageType) {
    case PACKAGE_TYPE_ENGINE_PRODUCT: {
        if (!pimSession_) return 0;
        const KSProcessorFamily family = platformToProcessorFamilyEnum(product.platform);
        // Starts outside the accepted range, so a status the lookup never sets cannot count as
        // installed; only 1 and 2 count.
        KSInstallStatus status = 3;
        const int result = pimDbGetProductInstallStatus(pimSession_, product.productCode.c_str(),
                                                        product.version.c_str(), family, &status);
        // A missing record answers 0 silently; any other lookup error is logged and also answers
        // 0.
        if (result == PIMDB_NOT_FOUND) return 0;
        if (result != PIMDB_SUCCESS) {
            logLine(nullptr, tavix::ERROR, "isProductInstalled", "pimDbGetProductInstallStatus returned error = %d",
                    result);
            return 0;
        }
        if (status != 1 && status != 2) return 0;
        char* uwp = nullptr;
        const int uwpStatus = pimDbGetProductMetaInfoC(pimSession_, product.productCode.c_str(),
                                                       product.version.c_str(), family, "isUWPProduct", &uwp);
        // A failed UWP lookup reads as not UWP, so the product counts on its install status alone.
        const std::string uwpText = uwpStatus == PIMDB_SUCCESS && uwp ? uwp : "";
        if (uwpText == "true") {
            // A UWP product must also be reported installed for all users in any language by the
            // registered query.
            if (!IsProductInstalledInLanguage(product.productCode, product.version, product.platform, "", kAllUsers))
                return 0;
            logLine(nullptr, tavix::DEBUG, "isProductInstalled",
                    "Inside isProductInstalled | UWP product is installed on machine. Qadra Code %s | Prod Version %s "
                    "| Platform %s",
                    product.productCode.c_str(), product.version.c_str(), product.platform.c_str());
        }
        logLine(nullptr, tavix::DEBUG, "isProductInstalled",
                "Inside isProductInstalled | Returning Status as installed for product with Qadra Code: %s | Prod "
                "Version: %s | Platform: %s. Error occurred %d or Value of isUWPProductStr: %s ",
                product.productCode.c_str(), product.version.c_str(), product.platform.c_str(), uwpStatus,
                uwpText.c_str());
        return 2;
    }
    case PACKAGE_TYPE_LEGACY_PAYLOAD: {
        if (!legacySession_) return 0;
        int state = 0;
        // The stored legacy state is returned as is and is not mapped onto 0 or 2.
        if (pdbGetInstallState(legacySession_, product.productCode.c_str(), &state) != PDB_SUCCESS) return 0;
        return state;
    }
    case PACKAGE_TYPE_NATIVE_APPLICATION: {
        NativeProductInfo info;
        // Every field the code does not set stays zero for the native lookup.
        std::memset(&info, 0, sizeof info);
        info.bundleIdentifier = product.productCode.c_str();
        info.bundleVersion = product.version.c_str();
        // Installed only when the lookup returns 0 and sets the installed flag.
        if (nrGetNative_InstallState(&info) == 0 && info.installed) {
            logLine(nullptr, tavix::DEBUG, "isProductInstalled",
                    "Inside isProductInstalled | NONFERROW product is installed on machine. bundleID %s | bundle "
                    "Version %s",
                    product.productCode.c_str(), product.version.c_str());
            return 2;
        }
        return 0;
    }
    default: return 0;
    }
}

bool CanUninstallMirel(void* logger) {
    auto* own = static_cast<tavix::Logger*>(logger);
    try {
        logLine(own, tavix::DEBUG, "CanUninstallMirel", "Inside CanUninstallMirel");
        // Constructed inside the try, so an exception from opening or querying also answers false.
        // Its destructor closes the sessions on every return.
        ProductInstallationInfo info;
        for (const auto& [product, type] : info.getProductCodes(false, PRODUCT_TYPE_REGULAR)) {
            const int installed = info.isProductInstalled(product, type);
            // 1 or 2 blocks removal; a legacy payload's stored state can be either.
            if (installed == 1 || installed == 2) return false;
        }
        logLine(own, tavix::DEBUG, "CanUninstallMirel", "Inside CanUninstallMirel |No Ondra products installed.");

        const char* session = info.pimSession();
        if (session) {
            KSProdRefStruct** products = nullptr;
            int* count = nullptr;
            pimDbGetAllTopLevelProducts(session, &products, &count);  // a failure reads as an empty list
            // Counts as zero unless both the list and the count were set.
            const int n = products && count ? *count : 0;
            logLine(own, tavix::DEBUG, "CanUninstallMirel", "Inside CanUninstallMirel | No. of Product(s) found:: %d", n);
            for (int i = 0; i < n; ++i) {
                const KSProdRefStruct* product = products[i];
                if (!product) continue;
                // Products marked non-LV never block removal.
                if (isTrue(session, product, "isNonLVProduct")) continue;
                std::string uwpText;
                int uwpStatus = 0;
                metaValue(session, product, "isUWPProduct", uwpText, uwpStatus);
                const std::string platform = ProductInstallationInfo::getPlatformForProduct(session, product);
                // A UWP product that the registered query does not report installed for all users
                // is skipped.
                if (uwpText == "true") {
                    if (!IsProductInstalledInLanguage(product->qadraCode, product->productVersion, platform, "",
                                                      kAllUsers))
                        continue;
                    logLine(own, tavix::DEBUG, "CanUninstallMirel",
                            "Inside CanUninstallMirel | UWP product is installed on machine. Qadra Code %s | Prod "
                            "Version %s | Platform %s",
                            product->qadraCode, product->productVersion, platform.c_str());
                }
                // Products marked autoInstall or isSelfReference are logged and skipped; neither
                // blocks removal.
                if (isTrue(session, product, "autoInstall")) {
                    logLine(own, tavix::DEBUG, "CanUninstallMirel",
                            "Inside CanUninstallMirel | AutoInstall product is installed on machine. Qadra Code %s | "
                            "Prod Version %s | Platform %s",
                            product->qadraCode, product->productVersion, platform.c_str());
                    continue;
                }
                std::string selfReference;
                int selfStatus = 0;
                if (metaValue(session, product, "isSelfReference", selfReference, selfStatus) &&
                    selfReference == "true") {
                    logLine(own, tavix::DEBUG, "CanUninstallMirel",
                            "Inside CanUninstallMirel | SelfReference product is installed on machine. Qadra Code %s "
                            "| Prod Version %s | Platform %s",
                            product->qadraCode, product->productVersion, platform.c_str());
                    continue;
                }
                logLine(own, tavix::DEBUG, "CanUninstallMirel",
                        "Inside CanUninstallMirel | Cannot proceed with uninstallation. Error occurred %d or Value of "
                        "isUWPProductStr: %s ",
                        selfStatus, uwpText.c_str());
                // The first remaining product ends the loop and blocks removal.
                return false;
            }
        }
        logLine(own, tavix::DEBUG, "CanUninstallMirel", "Inside CanUninstallMirel | Uninstallation can proceed.");
        return true;
    } catch (const std::exception& e) {
        // An internal failure is not a missing record: the application is kept.
        logLine(own, tavix::ERROR, "CanUninstallMirel", "Inside CanUninstallMirel | exception: %s", e.what());
        return false;
    }
}

} // namespace LVAppsLib
