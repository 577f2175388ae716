/*
 * Fills property bags with resolved folder paths, rewrites product folder elements in driver XML
 * against the driver file's folder, and checks addresses against origin entries. Every folder
 * loader goes through AddPropertyForPathToken, so a value already in the bag wins and an
 * unresolved token gets the error marker. Address checks run ParseOrigin on the address and on
 * each entry, then compare scheme, host, port and path prefix. Driver XML rebasing calls
 * getEsdAbsolutePath for each element it rewrites, and the text is written back only if the parser
 * can serialise it.
 */
#include "core/KSCommonUtils.h"

#include <climits>
#include <cstdlib>

#include "core/DeploymentSettings.h"
#include "utility/FileUtils.h"
#include "utility/FolderResolver.h"
#include "utility/StringUtils.h"
#include "utility/XMLParser1.h"

namespace {

// Marker stored for a token the folder resolver cannot expand, so the bag still holds a value for
// it.
constexpr const char* kErrorValue = "<<ERROR>>";

const char* const kOSTokens[] = {
    "Common",        "ProgramFiles",       "SharedApplicationData", "SharedDocuments",   "Utilities",
    "StartMenu",     "StartMenuSubFolder", "FontsFolder",           "System32Folder",    "UserRoamingAppData",
    "UserHome",      "UserDocuments",      "UserLocalAppData",      "UserFavorites",     "UserPictures",
    "UserTemplates", "UserDesktop",        "SharedDesktop",         "Library",           "LibraryPreferences",
    "ScriptingAdditions", "UserPreferences", "UserCommon",
};

// Scheme, host and port of an absolute http(s) address, and its path ("" when none).
struct Origin {
    std::string scheme;
    std::string host;
    int port = 0;
    std::string path;
};

bool HostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool ParseOrigin(const std::string& url, Origin& out) {
    auto colon = url.find("://");
    if (colon == std::string::npos || colon == 0) return false;
    out.scheme = StringUtils::ToLower(url.substr(0, colon));
    if (out.scheme != "https" && out.scheme != "http") return false;
    size_t start = colon + 3;
    // The authority ends at the first '/', '?' or '#'; the rest, query and fragment included, is
    // kept as the path.
    size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    out.path = end == std::string::npos ? std::string() : url.substr(end);
    // User information ("allowed@elsewhere") and back-slashes change what the host is: refused.
    if (authority.empty() || authority.find_first_of("@\\") != std::string::npos) return false;
    std::string host = authority;
    out.port = out.scheme == "https" ? 443 : 80;
    // A bracketed host keeps its brackets; what follows ']' must be empty or a ':' port, so
    // "[::1]x" fails.
    if (host.front() == '[') {
        auto close = host.find(']');
        if (close == std::string::npos) return false;
        std::string rest = host.substr(close + 1);
        host = host.substr(0, close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return false;
            authority = rest;  // the port part
        } else {
            authority.clear();
        }
        if (host.find_first_not_of("[]0123456789abcdefABCDEF:.") != std::string::npos) return false;
    } else {
        // The text after the first ':' is the port part, e.g. "h:8080" leaves host "h" and port
        // part ":8080".
        auto portColon = host.find(':');
        authority = portColon == std::string::npos ? std::string() : host.substr(portColon);
        host = host.substr(0, portColon);
        host = StringUtils::ToLower(host);
        if (host.empty() || host.front() == '.' || host.back() == '.') return false;
        for (char c : host)
            if (!HostCharacter(c)) return false;
    }
    // At most five digits, valued 1..65535, are accepted, so "h:", "h:0" and "h:70000" all fail.
    if (!authority.empty()) {
        std::string digits = authority.substr(1);
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos)
            return false;
        out.port = std::atoi(digits.c_str());
        if (out.port <= 0 || out.port > 65535) return false;
    }
    out.host = StringUtils::ToLower(host);
    return true;
}

// The address's path lies below the entry's path (at a "/" boundary); an entry without a path allows
// every path.
bool PathAllowed(const std::string& entryPath, const std::string& path) {
    // With entry "/docs/" the prefix is "/docs", so "/docs", "/docs/x" and "/docs?q" pass but
    // "/docsx" does not; an entry path holding '?' or '#' allows nothing.
    std::string prefix = entryPath;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    if (prefix.empty()) return true;
    if (prefix.find_first_of("?#") != std::string::npos) return false;
    if (path.compare(0, prefix.size(), prefix) != 0) return false;
    return path.size() == prefix.size() || path[prefix.size()] == '/' || path[prefix.size()] == '?' ||
           path[prefix.size()] == '#';
}

} // namespace

// A token already in the bag returns true unresolved; otherwise the native folder path is stored,
// or the marker with false.
bool KSCommonUtils::AddPropertyForPathToken(KSProperty& bag, const std::string& token) {
    std::string existing;
    if (bag.getProperty(token, existing)) return true;
    FileSystemPath folder;
    if (FolderResolver::ExpandPathKey(token, folder)) {
        bag.setProperty(token, folder.AsNative());
        return true;
    }
    bag.setProperty(token, kErrorValue);
    return false;
}

bool KSCommonUtils::LoadOSDeterminedProperties(KSProperty& bag) {
    // Per-token failures are ignored; the marker stays and the loader still reports success.
    for (const char* token : kOSTokens) AddPropertyForPathToken(bag, token);
    return true;
}

bool KSCommonUtils::LoadDeterminedProperties(KSProperty& bag) {
    std::string language;
    if (!bag.getProperty("installLanguage", language) || language.empty()) bag.setProperty("installLanguage", "en_US");
    LoadOSDeterminedProperties(bag);
    for (const char* token : {"OrlexCommon", "OrlexProgramFiles", "_TavixHome"}) AddPropertyForPathToken(bag, token);
    return true;
}

void KSCommonUtils::getEsdAbsolutePath(const std::string& driverPath, std::string& folder) {
    std::string base = driverPath;
    char resolved[PATH_MAX];
    // When realpath fails, for example on a missing file, the path is used as given.
    if (::realpath(driverPath.c_str(), resolved)) base = resolved;
    TavixUtils::FileUtils::GetParentDirectory(base);
    TavixUtils::FileUtils::AppendPath(base, folder);
    TavixUtils::FileUtils::ConvertPathToOSPath(base);
    folder = base;
}

void KSCommonUtils::modifyRelativePathsInDriverXML(const std::string& driverPath, std::string& xml,
                                                   bool rebaseExisting) {
    TavixUtils::XMLParser1 parser;
    if (!parser.initWithXMLString(xml)) return;
    void* productInfo = parser.getNodeForXQuery("/DriverInfo/ProductInfo");
    // A relative folder names a place beside the driver file, whatever the working folder holds; an
    // absolute one is rebased only when it does not exist (or when asked to).
    auto rebase = [&](const std::string& value) {
        // Empty or relative values are always rebased; an absolute one only with rebaseExisting or
        // when it does not exist.
        return rebaseExisting || value.empty() || value.front() != '/' || !TavixUtils::FileUtils::PathExists(value);
    };
    std::string folder;
    if (productInfo && parser.stringValueForXQuery("/DriverInfo/ProductInfo/EsdDirectory", folder) &&
        !folder.empty() && rebase(folder)) {
        parser.deleteNode(parser.getNodeForXQuery("/DriverInfo/ProductInfo/EsdDirectory"));
        getEsdAbsolutePath(driverPath, folder);
        parser.addChildToNode("EsdDirectory", folder, productInfo);
    }
    int dependencies = 0;
    void* list = parser.getNodeListForXQuery("/DriverInfo/ProductInfo/Dependencies/Dependency", &dependencies);
    for (int i = 0; list && i < dependencies; ++i) {
        void* dependency = parser.getNodeAtIndexFromNodeList(list, i);
        int count = 0;
        void* children = parser.getChildrenNodeList(dependency, &count);
        for (int j = 0; children && j < count; ++j) {
            void* child = parser.getNodeAtIndexFromNodeList(children, j);
            std::string tag, value;
            if (!parser.getNodeTag(child, tag) || tag != "EsdDirectory") continue;
            parser.getNodeValueAtIndexFromNodeList(children, j, value);
            if (!rebase(value)) continue;
            getEsdAbsolutePath(driverPath, value);
            void* replacement = nullptr;
            // The replacement is made before the original is deleted, so a failed creation leaves
            // the element as it was.
            if (!parser.createNodeWithNameAndValue("EsdDirectory", value, replacement)) continue;
            parser.deleteNode(child);
            parser.addChildToNode(replacement, dependency);
        }
    }
    std::string text;
    // The caller's text changes only if the edited document serialises.
    if (parser.getXMLString(text)) xml = text;
}

bool KSCommonUtils::IsAllowListedUrl(const std::string& url, const std::vector<std::string>& allowList) {
    Origin address;
    if (!ParseOrigin(url, address)) return false;
    for (const auto& entry : allowList) {
        Origin allowed;
        // Empty or unparsable entries are skipped rather than failing the whole check.
        if (entry.empty() || !ParseOrigin(entry, allowed)) continue;
        if (allowed.scheme == address.scheme && allowed.host == address.host && allowed.port == address.port &&
            PathAllowed(allowed.path, address.path))
            return true;
    }
    return false;
}

void KSCommonUtils::getPublicKey(std::string& key) { key = orlex::core::MetadataPublicKey(); }
