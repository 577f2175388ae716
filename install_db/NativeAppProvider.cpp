#include "install_db/NativeAppProvider.h"

#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xpath.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <memory>

#include "install_db/InstallDbConfig.h"
#include "install_db/InstallFolderResolution.h"
#include "install_db/ZidurDataStore.h"
#include "utility/FileUtils.h"

namespace InstallDb {

namespace {

namespace fs = std::filesystem;

struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

// The bundle's property list; no network, no entities, no DTD loading.
Doc parsePlist(const std::string& text) {
    if (text.empty() || text.size() > static_cast<size_t>(INT32_MAX)) return nullptr;
    return Doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), "Info.plist", nullptr,
                             XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
}

Doc readInfoPlist(const std::string& bundlePath) {
    std::string text;
    const std::string path = bundlePath + "/Contents/Info.plist";
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || !TavixUtils::FileUtils::LoadContentOfFileAtPath(path, text)) return nullptr;
    return parsePlist(text);
}

bool isElement(const xmlNode* node, const char* name) {
    return node && node->type == XML_ELEMENT_NODE && std::strcmp(reinterpret_cast<const char*>(node->name), name) == 0;
}

const xmlNode* nextElement(const xmlNode* node) {
    for (node = node ? node->next : nullptr; node && node->type != XML_ELEMENT_NODE; node = node->next) {
    }
    return node;
}

std::string textOf(const xmlNode* node) {
    xmlChar* content = xmlNodeGetContent(node);
    std::string text = content ? reinterpret_cast<const char*>(content) : "";
    xmlFree(content);
    return text;
}

const xmlNode* topDictionary(xmlDoc* doc) {
    const xmlNode* root = xmlDocGetRootElement(doc);
    if (!isElement(root, "plist")) return nullptr;
    for (const xmlNode* child = root->children; child; child = child->next) {
        if (isElement(child, "dict")) return child;
    }
    return nullptr;
}

} // namespace

FolderNativeAppProvider::FolderNativeAppProvider(std::vector<std::string> folders) : folders_(std::move(folders)) {}

std::vector<std::string> FolderNativeAppProvider::bundles() const {
    std::vector<std::string> found;
    std::error_code ec;
    auto scan = [&](const fs::path& folder, int depth, auto& self) -> void {
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            if (!it->is_directory(ec)) continue;
            if (it->path().extension() == ".app") {
                found.push_back(it->path().string());
            } else if (depth > 0) {
                self(it->path(), depth - 1, self);
            }
        }
        ec.clear();
    };
    for (const std::string& folder : folders_) scan(folder, 1, scan);
    std::sort(found.begin(), found.end());
    return found;
}

std::vector<std::string> FolderNativeAppProvider::applicationsWithIdentifier(const std::string& bundleIdentifier) {
    std::vector<std::string> out;
    for (const std::string& bundle : bundles()) {
        std::map<std::string, std::string> info;
        if (bundleInformation(bundle, info) && info["CFBundleIdentifier"] == bundleIdentifier) out.push_back(bundle);
    }
    return out;
}

std::vector<std::string> FolderNativeAppProvider::applicationsForDocumentExtension(const std::string& extension) {
    std::vector<std::string> out;
    for (const std::string& bundle : bundles()) {
        Doc doc = readInfoPlist(bundle);
        if (!doc) continue;
        std::unique_ptr<xmlXPathContext, void (*)(xmlXPathContextPtr)> context(xmlXPathNewContext(doc.get()),
                                                                               xmlXPathFreeContext);
        if (!context) continue;
        std::unique_ptr<xmlXPathObject, void (*)(xmlXPathObjectPtr)> result(
            xmlXPathEvalExpression(reinterpret_cast<const xmlChar*>(
                                       "//key[.='CFBundleTypeExtensions']/following-sibling::*[1]/string"),
                                   context.get()),
            xmlXPathFreeObject);
        if (!result || !result->nodesetval) continue;
        for (int i = 0; i < result->nodesetval->nodeNr; ++i) {
            if (textOf(result->nodesetval->nodeTab[i]) == extension) {
                out.push_back(bundle);
                break;
            }
        }
    }
    return out;
}

bool FolderNativeAppProvider::bundleInformation(const std::string& bundlePath,
                                                std::map<std::string, std::string>& info) {
    std::string text;
    const std::string path = bundlePath + "/Contents/Info.plist";
    std::error_code ec;
    if (!fs::is_regular_file(path, ec) || !TavixUtils::FileUtils::LoadContentOfFileAtPath(path, text)) return false;
    return ParseBundleInformation(text, bundlePath, info);
}

bool ParseBundleInformation(const std::string& plist, const std::string& bundlePath,
                            std::map<std::string, std::string>& info) {
    Doc doc = parsePlist(plist);
    const xmlNode* dict = doc ? topDictionary(doc.get()) : nullptr;
    if (!dict) return false;
    for (const xmlNode* node = dict->children; node; node = node->next) {
        if (!isElement(node, "key")) continue;
        const xmlNode* value = nextElement(node);
        if (isElement(value, "string")) info.emplace(textOf(node), textOf(value));
    }
    info.emplace("ApplicationBundlePath", bundlePath);
    return true;
}

namespace {

void copyBounded(char (&out)[1024], const std::string& text) {
    const size_t length = std::min(text.size(), sizeof(out) - 1);
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
}

} // namespace

int NativeInstallState(NativeProductInfo* info, NativeAppProvider& provider) {
    if (!info || !info->bundleIdentifier || !info->bundleVersion) return 1;
    info->installed = false;
    info->bundlePath[0] = '\0';
    const std::string identifier = info->bundleIdentifier;
    const std::string wanted = info->bundleVersion;
    const bool byDocument = info->documentExtension && *info->documentExtension;
    const std::vector<std::string> candidates = byDocument ? provider.applicationsForDocumentExtension(info->documentExtension)
                                                           : provider.applicationsWithIdentifier(identifier);
    std::vector<std::map<std::string, std::string>> maps;
    for (const std::string& candidate : candidates) {
        std::map<std::string, std::string> map;
        if (provider.bundleInformation(candidate, map)) maps.push_back(std::move(map));
    }
    for (auto& map : maps) {
        if (info->installed) break;
        if (map["CFBundleIdentifier"] != identifier) continue;
        std::string version = map["CFBundleVersion"].substr(0, wanted.size());
        if (version.empty()) version = map["CFBundleShortVersionString"].substr(0, wanted.size());
        if (version != wanted) continue;
        info->installed = true;
        auto path = map.find("ApplicationBundlePath");
        if (path == map.end()) continue;
        if (IsPathInTrash(path->second)) {
            info->installed = false;
            continue;
        }
        std::string parent;
        zidurPathParent(path->second, parent);
        copyBounded(info->bundlePath, path->second);
        copyBounded(info->parentFolderPath, parent);
        break;
    }
    return 0;
}

} // namespace InstallDb

extern "C" int nrGetNative_InstallState(NativeProductInfo* info) {
    try {
        InstallDb::FolderNativeAppProvider provider(InstallDb::GetConfig().nativeApplicationFolders);
        return InstallDb::NativeInstallState(info, provider);
    } catch (...) {
        // Any failure leaves the application counted as not installed.
        return 0;
    }
}
