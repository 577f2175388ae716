/*
 * Supplies the deployment's service addresses, address allow-lists and metadata key, each read
 * from the platform settings under its key. A built-in value is used when the key is absent. The
 * per-environment getters build their key from ServiceEnvironmentKey and pick their built-in value
 * by the environment's position in the enum.
 */
#include "core/DeploymentSettings.h"

#include "core/MetadataKey.h"
#include "platform/PlatformSettings.h"
#include "utility/StringUtils.h"

namespace orlex::core {

namespace {

// Returns builtIn when the platform settings have no value under key.
std::string Setting(const std::string& key, const std::string& builtIn) {
    return tavix::platform::PlatformSettings::instance().get(key, builtIn);
}

// A present key replaces the whole built-in list; its comma-separated pieces are each trimmed of
// surrounding blanks.
std::vector<std::string> List(const std::string& key, const std::vector<std::string>& builtIn) {
    auto value = tavix::platform::PlatformSettings::instance().find(key);
    if (!value) return builtIn;
    std::vector<std::string> pieces;
    StringUtils::SplitStrings(pieces, *value, ",");
    for (auto& p : pieces) p = StringUtils::Trim(p);
    return pieces;
}

} // namespace

// Matching is exact and case-sensitive, so "stage" or "qe" yields Production.
ServiceEnvironment ServiceEnvironmentFor(const std::string& environment) {
    if (environment == "STG" || environment == "STAGE") return ServiceEnvironment::Stage;
    if (environment == "QE") return ServiceEnvironment::Test;
    return ServiceEnvironment::Production;
}

// Production falls to the default branch, as would any other value.
const char* ServiceEnvironmentKey(ServiceEnvironment environment) {
    switch (environment) {
    case ServiceEnvironment::Stage: return "STAGE";
    case ServiceEnvironment::Test: return "QE";
    default: return "PROD";
    }
}

std::string CatalogueOrigin(ServiceEnvironment environment) {
    static const char* const builtIn[] = {"https://ondra.orlex.com", "https://ondra-stage.orlex.com",
                                          "https://ondra-qe.orlex.com"};
    // The built-in arrays follow the enum's order (Production 0, Stage 1, Test 2). Stage, for
    // instance, reads "ondra_url_STAGE" and falls back to entry 1.
    return Setting(std::string("ondra_url_") + ServiceEnvironmentKey(environment),
                   builtIn[static_cast<int>(environment)]);
}

std::string CatalogueCdnOrigin(ServiceEnvironment environment) {
    static const char* const builtIn[] = {"https://cdn-ondra.orlex.com", "https://cdn-ondra-stage.orlex.com",
                                          "https://cdn-ondra-qe.orlex.com"};
    return Setting(std::string("ondra_cdn_url_") + ServiceEnvironmentKey(environment),
                   builtIn[static_cast<int>(environment)]);
}

std::string SignInInterceptPrefix() {
    return Setting("signin_intercept_prefix", "https://signin.orlex.com/installer/done/");
}

std::string WebsiteUrl() { return Setting("website_url", "https://www.orlex.com"); }

std::vector<std::string> PackageStorageOrigins() {
    // Production, stage, test and development storage, each through its standard and its accelerated
    // endpoint.
    return List("package_storage_origins",
                {"https://packages.orlex.com", "https://packages-accel.orlex.com", "https://packages-stage.orlex.com",
                 "https://packages-stage-accel.orlex.com", "https://packages-qe.orlex.com",
                 "https://packages-qe-accel.orlex.com", "https://packages-dev.orlex.com",
                 "https://packages-dev-accel.orlex.com"});
}

std::vector<std::string> AdminConsoleOrigins() {
    // Production, stage and test consoles, then the package service's development and production hosts.
    return List("admin_console_origins",
                {"https://adminconsole.orlex.com", "https://adminconsole-stage.orlex.com",
                 "https://adminconsole-qe.orlex.com", "https://custompkg-dev.orlex.com",
                 "https://custompkg.orlex.com"});
}

// The key text comes from the settings when present, otherwise from kBuiltInMetadataPublicKey.
std::string MetadataPublicKey() { return Setting("metadata_public_key", kBuiltInMetadataPublicKey); }

} // namespace orlex::core
