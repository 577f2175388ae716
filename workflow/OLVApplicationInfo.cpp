/*
 * Reads the application list the server sends and fills the OLVApplicationInfo fields: the total
 * package asset size, the ZODIRO package's version and manifest URL, and the Lumivex entry's XML
 * and version. Each application node is re-parsed as a document of its own, and so is each of its
 * package sets and packages in turn, so every query is rooted at that element. Any failure is
 * logged at level 50 by Fail and returns false.
 */
#include "workflow/OLVApplicationInfo.h"

#include <vector>

#include "core/CoreLog.h"
#include "utility/StringUtils.h"
#include "utility/XMLParser1.h"

using orlex::core::CoreLog;

namespace {

constexpr const char* kComponent = "WorkFlowHelper";

bool Fail(const char* text) {
    CoreLog(50, kComponent, "%s", text);
    return false;
}

// The XML texts of the nodes a query selects.
bool NodeTexts(TavixUtils::XMLParser1& xml, const std::string& query, std::vector<std::string>& texts,
               const char* textError) {
    // Appends to texts without clearing it; a query with no match leaves count at 0 and returns
    // true with nothing added.
    int count = 0;
    void* list = xml.getNodeListForXQuery(query, &count);
    for (int i = 0; i < count; ++i) {
        std::string text;
        if (!xml.getXMLStringOfNode(xml.getNodeAtIndexFromNodeList(list, i), text)) return Fail(textError);
        texts.push_back(text);
    }
    return true;
}

} // namespace

bool OLVApplicationInfo::parseApplicationInfoXML(const std::string& text) {
    CoreLog(10, kComponent, "Parsing applications xml recieved from server");
    TavixUtils::XMLParser1 list;
    if (!list.initWithXMLString(text)) return Fail("Invalid/corrupt application info xml recieved from server");
    std::string cdnXml, secure;
    // A missing cdn element leaves cdnXml empty, which later selects the Lumivex path without
    // joining; a missing secure value leaves the URL prefix empty.
    if (void* cdn = list.getNodeForXQuery("/applications/cdn")) list.getXMLStringOfNode(cdn, cdnXml);
    list.stringValueForXQuery("/applications/cdn/secure", secure);

    int count = 0;
    void* applications = list.getNodeListForXQuery("/applications/application", &count);
    // Exactly two entries are accepted. Returning here leaves the fields from an earlier parse
    // untouched, while a failure after the clearing below leaves them partly filled.
    if (count != 2) {
        CoreLog(50, kComponent, "Invalid number of application nodes in application info xml: %d", count);
        return false;
    }
    version.clear();
    manifestURL.clear();
    applicationXML.clear();
    productVersion.clear();
    totalAssetSize = 0;
    for (int i = 0; i < count; ++i) {
        std::string applicationText;
        if (!list.getXMLStringOfNode(list.getNodeAtIndexFromNodeList(applications, i), applicationText))
            return Fail("Error in getting XML string of application node");
        TavixUtils::XMLParser1 application;
        if (!application.initWithXMLString(applicationText)) return Fail("Invalid/corrupt application xml");

        std::vector<std::string> packageSets;
        if (!NodeTexts(application, "/application/packageSets/packageSet", packageSets,
                       "Error in getting XML string of packageSet"))
            return false;
        for (const auto& setText : packageSets) {
            TavixUtils::XMLParser1 set;
            if (!set.initWithXMLString(setText)) return Fail("Invalid/corrupt application xml");
            std::vector<std::string> packages;
            if (!NodeTexts(set, "/packageSet/packages/package", packages, "Error in getting XML string of package"))
                return false;
            for (const auto& packageText : packages) {
                TavixUtils::XMLParser1 package;
                if (!package.initWithXMLString(packageText)) return Fail("Invalid/corrupt application xml");
                std::string size;
                if (!package.nodeExistsXQuery("/package/assetSize") ||
                    !package.stringValueForXQuery("/package/assetSize", size))
                    return Fail("package size tag not found in application xml");
                // The sum runs over every package of every set of both applications, not only the
                // ZODIRO or Lumivex one.
                totalAssetSize += StringUtils::NativeStringToLong(size);
            }
        }

        std::string name;
        if (!application.nodeExistsXQuery("/application/name") ||
            !application.stringValueForXQuery("/application/name", name))
            return Fail("Application name tag not found in application xml");
        if (name == "ZODIRO") {
            // Each name branch assigns anew, so if both entries carry the same name the later one
            // wins and the final check fails for the missing other.
            application.stringValueForXQuery("/application/packageSets/packageSet/packages/package/version", version);
            application.stringValueForXQuery("/application/packageSets/packageSet/packages/package/manifestUrl",
                                             manifestURL);
            // A path-only manifest URL is made absolute with the cdn secure value: secure S and
            // "/m.xml" give "S/m.xml"; a full URL stays as given.
            if (!manifestURL.empty() && manifestURL.front() == '/') manifestURL = secure + manifestURL;
        } else if (name == "Lumivex") {
            if (cdnXml.empty()) {
                application.getXMLString(applicationXML);
            } else {
                // The entry and the list's cdn element side by side in one document; the cdn element
                // then moves under the entry's root as its last child.
                TavixUtils::XMLParser1 joined;
                void* entry = nullptr;
                void* cdn = nullptr;
                if (!joined.initWithXMLString("<joined>" + applicationText + cdnXml + "</joined>") ||
                    !(entry = joined.getNodeForXQuery("/joined/application")) ||
                    !(cdn = joined.getNodeForXQuery("/joined/cdn")) || !joined.addChildToNode(cdn, entry) ||
                    !joined.getXMLStringOfNode(entry, applicationXML))
                    return Fail("Invalid/corrupt application xml");
            }
            // productVersion is not part of the final check, so an entry without a version still
            // succeeds.
            application.stringValueForXQuery("/application/version", productVersion);
        }
    }
    // Both known names must have been seen: an unknown second name leaves one group empty and
    // fails here.
    if (version.empty() || manifestURL.empty() || applicationXML.empty())
        return Fail("ZODIRO or Lumivex application info not present");
    CoreLog(10, kComponent, "Parsing of applications xml recieved from server successful");
    return true;
}
