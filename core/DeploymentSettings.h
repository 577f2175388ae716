// The values of the maker's deployment that the installer core uses: service hosts per environment,
// the probe address, the address allow-lists and the metadata public key. Each comes from the platform
// settings file under the key below; a missing key gives the built-in value. None of them is logged.
//
//   ondra_url_<PROD|STAGE|QE>       catalogue and feature service origin ("https://host[:port]")
//   ondra_cdn_url_<PROD|STAGE|QE>   content-delivery origin of the catalogue service
//   website_url                     the public web site home page of the network probe
//   package_storage_origins         comma list of package storage origins (eight built in)
//   admin_console_origins           comma list of administration console origins (five built in);
//                                   the first one replaces a console address outside the list
//   metadata_public_key             Base64 DER SubjectPublicKeyInfo of the metadata signing key
//   signin_intercept_prefix         the address the sign-in pages end at ("https://host/path/"): the
//                                   sign-in views act on every address that begins with it, and the
//                                   browser sign-in's redirect address is this one unless set apart
//
// An origin is "https://host" or "https://host:port" without a trailing "/". Blanks around list
// entries are dropped; an empty list entry allows nothing.
#pragma once

#include <string>
#include <vector>

namespace orlex::core {

// The three service environments of the address getters.
enum class ServiceEnvironment { Production, Stage, Test };

// "STG" and "STAGE" select stage, "QE" test, anything else production (exact letter case).
ServiceEnvironment ServiceEnvironmentFor(const std::string& environment);
// "PROD", "STAGE" or "QE": the suffix of the per-environment keys.
const char* ServiceEnvironmentKey(ServiceEnvironment environment);

std::string CatalogueOrigin(ServiceEnvironment environment);
std::string CatalogueCdnOrigin(ServiceEnvironment environment);
std::string WebsiteUrl();
std::vector<std::string> PackageStorageOrigins();
std::vector<std::string> AdminConsoleOrigins();
std::string MetadataPublicKey();
std::string SignInInterceptPrefix();

} // namespace orlex::core
