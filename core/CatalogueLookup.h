// Catalogue lookup of the web-download install: which versions of the product and of its dependencies
// the maker's product catalogue offers for this machine, written into the current product and its
// driver XML (ESDMetaData::downloadProductOndraXML).
//
// Contract:
// - CatalogueRequestUrl builds the request address from the catalogue service address, the driver XML
//   (its "OndraChannel", "sti" when empty) and the platform text ("macarm64" adds that platform). The
//   address is not percent-encoded.
// - ApplyCatalogue chooses the product's version and platform and every dependency's version and
//   platform from the catalogue text and rewrites the driver XML text. A catalogue that does not parse
//   matches nothing; the driver XML is then given back as it was read. False only when the driver XML
//   itself does not parse (it is then left as it was).
// - The product's platform preference is "macuniversal", "macarm64" (only for the platform text
//   "macarm64"), "osx10-64"; the main product never takes "osx10". Of equal versions the earlier stays.
// - A dependency's code is read from "QADRACode" or "QadraCode".
// - The catalogue API key is the setting "catalogue_api_key" (the built-in key when unset); it goes
//   only into the request header and is never logged.
#pragma once

#include <string>

namespace orlex::core {

struct CatalogueChoice {
    bool productChosen = false;  // a version and platform were found and written
    std::string version;         // the chosen product version
    std::string platform;        // the chosen product platform
};

std::string CatalogueRequestUrl(const std::string& serviceUrl, const std::string& driverXml,
                                const std::string& platformText);

// isArmPlatformText: the platform text is "macarm64"; isArmOS: the OS architecture is ARM.
bool ApplyCatalogue(const std::string& catalogueXml, std::string& driverXml, const std::string& qadraCode,
                    const std::string& baseVersion, bool isArmPlatformText, bool isArmOS,
                    CatalogueChoice& choice);

std::string CatalogueApiKey();

} // namespace orlex::core
