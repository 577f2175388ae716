// KSCommonUtils: stateless helpers of the installer core.
//
// - Folder tokens: a property bag is filled with the folders that bracketed tokens in a third-party
//   product's install command may name ("[UserDocuments]/x"). A token the folder resolver does not
//   know gets "<<ERROR>>", so expanding it later fails. Values already in the bag are never replaced.
// - Driver XML rebasing: product folders ("EsdDirectory") that do not exist as written are made
//   absolute against the folder of the driver XML file, so the install engine receives absolute paths.
// - Address allow-lists: an address is allowed when its scheme, host and port equal those of one
//   entry (an origin "https://host[:port]"; an entry with a path also requires the address's path to
//   lie below it). Addresses with user information, a malformed authority or anything other than a
//   plain host name or address are refused; an empty entry allows nothing; an empty list allows
//   nothing.
// - The public key that verifies the installer's metadata signatures.
#pragma once

#include <string>
#include <vector>

#include "utility/KSProperty.h"

class KSCommonUtils {
public:
    static bool AddPropertyForPathToken(KSProperty& bag, const std::string& token);
    // The 23 system and user folder tokens; always true.
    static bool LoadOSDeterminedProperties(KSProperty& bag);
    // "installLanguage" ("en_US" when empty), the 23 tokens, then "OrlexCommon", "OrlexProgramFiles"
    // and "_TavixHome"; always true.
    static bool LoadDeterminedProperties(KSProperty& bag);

    // folder := (parent folder of the real path of driverPath) joined with folder, in OS path form.
    static void getEsdAbsolutePath(const std::string& driverPath, std::string& folder);
    // Rebases the product's and the dependencies' "EsdDirectory" elements (see above); with
    // rebaseExisting also folders that exist. Text that is not XML is left unchanged.
    static void modifyRelativePathsInDriverXML(const std::string& driverPath, std::string& xml, bool rebaseExisting);

    static bool IsAllowListedUrl(const std::string& url, const std::vector<std::string>& allowList);

    // One line of Base64: the DER SubjectPublicKeyInfo of the RSA-3072 metadata key.
    static void getPublicKey(std::string& key);
};
