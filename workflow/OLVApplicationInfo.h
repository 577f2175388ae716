// The applications list of the package service, as the helper instance reads it for the web-download
// install: the desktop-app installer library on offer (application "ZODIRO") and the desktop
// application's own entry (application "Lumivex").
//
// Contract:
// - parseApplicationInfoXML accepts a list with exactly two applications, every package of which has an
//   `assetSize`; it needs the ZODIRO package's version and manifest URL and the Lumivex entry. A manifest
//   URL beginning with "/" gets the list's secure CDN text in front, joined as it stands. On false the
//   fields may hold part of the list.
// - The Lumivex entry is kept as a document of its own with the list's `cdn` element as its last child.
// - assetSize is decimal or, with "0x", hexadecimal; the total is over every package of both
//   applications.
#pragma once

#include <cstdint>
#include <string>

class OLVApplicationInfo {
public:
    bool parseApplicationInfoXML(const std::string& xml);

    std::string version;          // first package version of ZODIRO
    std::string manifestURL;      // first package manifest URL of ZODIRO
    std::string applicationXML;   // the Lumivex entry with the list's cdn element
    std::string productVersion;   // the Lumivex version
    int64_t totalAssetSize = 0;   // sum of every package's assetSize
};
