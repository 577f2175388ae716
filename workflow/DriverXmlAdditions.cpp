/*
 * Edits driver XML text by parsing it with XMLParser1, adding child elements under
 * /DriverInfo/RequestInfo, and writing the serialized document back into the caller's string only
 * when serialization succeeds. FindOrAdd and HasValue are the shared lookups: the first returns an
 * existing node or creates an empty element under a given parent, and the second tests for
 * non-empty text. MergeConflictingProcesses builds a new document and copies nodes into it from
 * each selected product's own XML. JoinMessageList and CheckMinimumRuntimeClient are separate
 * helpers that use no parser.
 */
#include "workflow/DriverXmlAdditions.h"

#include "core/CoreLog.h"
#include "core/SingleProductData.h"
#include "utility/FileUtils.h"
#include "utility/StringUtils.h"
#include "utility/XMLParser1.h"

using orlex::core::CoreLog;
using TavixUtils::FileUtils;

namespace orlex::workflow {
namespace {

constexpr const char* kComponent = "WorkflowManager";

// The node of the query, or a new empty element of that name under the parent.
void* FindOrAdd(TavixUtils::XMLParser1& parser, const std::string& query, const std::string& name, void* parent) {
    void* node = parser.getNodeForXQuery(query);
    if (node || !parent) return node;
    parser.addChildToNode(name, "", parent, node);
    return node;
}

// A failed query and one that finds empty text both count as no value, so an empty ProxyUserName
// element does not block adding the proxy details.
bool HasValue(TavixUtils::XMLParser1& parser, const std::string& query) {
    std::string value;
    return parser.stringValueForXQuery(query, value) && !value.empty();
}

} // namespace

void AddProxyDetailsToDriverXml(std::string& driverXml, const std::string& proxyUserName,
                                const std::string& proxyPassword) {
    // Nothing is added only when both credentials are empty. With one of them set, both elements
    // are added and the other carries empty text.
    if (proxyUserName.empty() && proxyPassword.empty()) return;
    TavixUtils::XMLParser1 parser;
    void* root = nullptr;
    if (!parser.initWithXMLString(driverXml) || !parser.getRootNode(root)) {
        CoreLog(tavix::WARN, kComponent, "Error in parsing driver XML. Proxy details not added.");
        return;
    }
    // Credentials already in the driver XML win: if either element has non-empty text, neither
    // element is added.
    if (HasValue(parser, "/DriverInfo/RequestInfo/ProxyUserName") ||
        HasValue(parser, "/DriverInfo/RequestInfo/ProxyPassword"))
        return;
    void* driverInfo = FindOrAdd(parser, "/DriverInfo", "DriverInfo", root);
    void* requestInfo = FindOrAdd(parser, "/DriverInfo/RequestInfo", "RequestInfo", driverInfo);
    if (!requestInfo) return;
    parser.addChildToNode("ProxyUserName", proxyUserName, requestInfo);
    parser.addChildToNode("ProxyPassword", proxyPassword, requestInfo);
    std::string text;
    // The caller's string changes only when serialization succeeds, so a failure leaves the
    // original XML in place.
    if (parser.getXMLString(text)) driverXml = text;
}

void AddFeaturesDataToDriverXml(std::string& driverXml, const std::string& displayLanguage, bool verifyZips,
                                const std::string& featuresData) {
    TavixUtils::XMLParser1 parser;
    void* root = nullptr;
    // Unlike the proxy step, a parse failure here is not logged, and driverXml is left as it was.
    if (!parser.initWithXMLString(driverXml) || !parser.getRootNode(root)) return;
    void* requestInfo = FindOrAdd(parser, "/DriverInfo/RequestInfo", "RequestInfo", root);
    if (!requestInfo) return;
    // uiDisplayLanguage is added on every call, with empty text when displayLanguage is empty.
    // verifyZips is added only when the flag is set.
    parser.addChildToNode("uiDisplayLanguage", displayLanguage, requestInfo);
    if (verifyZips) parser.addChildToNode("verifyZips", "true", requestInfo);
    if (!featuresData.empty()) {
        TavixUtils::XMLParser1 features;
        // The features text is parsed only to check that it is XML. It is then passed as the text
        // of FeaturesData, and text that does not parse is dropped without a log line.
        if (features.initWithXMLString(featuresData)) parser.addChildToNode("FeaturesData", featuresData, requestInfo);
    }
    std::string text;
    if (parser.getXMLString(text)) driverXml = text;
}

std::string MergeConflictingProcesses(const std::vector<SingleProductData*>& products) {
    TavixUtils::XMLParser1 parser;
    void* root = nullptr;
    // The merge starts from an empty ConflictingProcesses root. If even that fails to parse, the
    // same empty document is returned as text.
    if (!parser.initWithXMLString("<ConflictingProcesses></ConflictingProcesses>") || !parser.getRootNode(root))
        return "<ConflictingProcesses></ConflictingProcesses>";
    for (SingleProductData* product : products) {
        // isSelected must be exactly the string "true": null products and any other value, such as
        // "TRUE", are skipped.
        if (!product || product->getIsSelected() != "true") continue;
        const std::string conflicting = product->getConflictingProcesses();
        if (conflicting.empty()) continue;
        TavixUtils::XMLParser1 source;
        if (!source.initWithXMLString(conflicting)) continue;
        int count = 0;
        // The // query finds ConflictingProcesses anywhere in the product's document. Matches are
        // added to the merged root in list order, so selected products holding two and one
        // processes give three children, the first product's first.
        void* list = source.getNodeListForXQuery("//ConflictingProcesses/ConflictingProcess", &count);
        for (int i = 0; list && i < count; ++i) parser.addChildToNode(source.getNodeAtIndexFromNodeList(list, i), root);
    }
    std::string text;
    parser.getXMLString(text);
    return text;
}

std::string JoinMessageList(const std::vector<std::string>& pieces) {
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
        // The separator goes only between pieces: {"a","b","c"} gives "a#@#b#@#c", a single piece
        // gives itself, and an empty vector gives an empty string.
        if (i) joined += kMessageListSeparator;
        joined += pieces[i];
    }
    return joined;
}

bool CheckMinimumRuntimeClient(const std::string& minimumVersion) {
    // Each failed step logs at ERROR and returns false, in this order: empty minimum, no folder,
    // missing library, version below the minimum.
    if (minimumVersion.empty()) {
        CoreLog(tavix::ERROR, kComponent, "Minimum Supported Runtime Version found to be empty");
        return false;
    }
    std::string folder;
    if (!FileUtils::GetDirectoryPath(FileUtils::kODCFolder, folder) || folder.empty()) {
        CoreLog(tavix::ERROR, kComponent, "Failed to get current olv directory path.");
        return false;
    }
    const std::string library = folder + "/KSBox/KSIM.dylib";
    if (!FileUtils::PathExists(library)) {
        CoreLog(tavix::ERROR, kComponent, "KSIM Library missing at path: %s", library.c_str());
        return false;
    }
    StringUtils::PackageVersion current{}, minimum{};
    // The return values of the version read and the parse are ignored; the comparison runs on
    // whatever these calls leave in current and minimum.
    FileUtils::GetDynamicLibraryVersion(library, current);
    StringUtils::GetPackageVersionFromPackageVersionString(minimumVersion, minimum);
    // Only a current version strictly below the minimum fails, so equal versions pass.
    if (StringUtils::ComparePackageVersion(current, minimum) < 0) {
        std::string currentText;
        StringUtils::GetPackageVersionStringFromPackageVersion(current, currentText);
        CoreLog(tavix::ERROR, kComponent,
                "Current version of KS Client %s does not support this build with minimum supported version %s",
                currentText.c_str(), minimumVersion.c_str());
        return false;
    }
    return true;
}

} // namespace orlex::workflow
