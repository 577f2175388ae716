/*
 * Answers two questions about a feature-response XML document. KSUtilGetFeatureDataIfEnabled finds
 * the matching feature entry, decides from its state whether the flag is on, and hands back the
 * text of its "data" child. KSUtilGetIsFeatureFlagEnabledForQadraCode builds on it: it parses that
 * data as a second XML document and looks for the product code in its "//platforms/mac" list. Each
 * call parses its input afresh with its own parser, so calls share nothing.
 */
#include "core/FeatureFlags.h"

#include <vector>

#include "core/CoreLog.h"
#include "utility/StringUtils.h"
#include "utility/XMLParser1.h"

namespace KS {

namespace {
constexpr const char* kComponent = "KSPIMHelperUtils";
using orlex::core::CoreLog;
} // namespace

bool KSUtilGetFeatureDataIfEnabled(const std::string& featureResponse, const std::string& flagId, std::string& data) {
    TavixUtils::XMLParser1 parser;
    if (!parser.initWithXMLString(featureResponse)) return false;
    // The entries are compared here rather than by a lookup expression built from the id, so an id
    // holding quotes cannot change what is selected.
    int count = 0;
    void* list = parser.getNodeListForXQuery("/feature-response/feature-entry", &count);
    void* entry = nullptr;
    std::string state;
    // The `!entry` test ends the loop at the first matching id, so a later entry with the same id
    // is ignored; a null node list skips the loop and gives false.
    for (int i = 0; list && i < count && !entry; ++i) {
        void* candidate = parser.getNodeAtIndexFromNodeList(list, i);
        auto attributes = parser.getAttrsMapOfNode(candidate);
        auto id = attributes.find("id");
        if (id == attributes.end() || id->second != flagId) continue;
        entry = candidate;
        auto s = attributes.find("state");
        // An entry without a "state" attribute leaves state empty, which the check below treats as
        // off.
        if (s != attributes.end()) state = s->second;
    }
    if (!entry) return false;
    CoreLog(tavix::DEBUG, kComponent, "State of feature flag %s is %s", flagId.c_str(), state.c_str());
    if (state != "ENABLED" && state != "true") return false;
    // data is cleared only once the flag is known to be on, so a false result leaves the caller's
    // data untouched; an entry with no "data" child still returns true with data empty.
    data.clear();
    int children = 0;
    void* childList = parser.getChildrenNodeList(entry, &children);
    for (int i = 0; childList && i < children; ++i) {
        std::string tag;
        if (parser.getNodeTag(parser.getNodeAtIndexFromNodeList(childList, i), tag) && tag == "data") {
            parser.getNodeValueAtIndexFromNodeList(childList, i, data);
            break;
        }
    }
    CoreLog(tavix::DEBUG, kComponent, "Feature flag data for %s is %s", flagId.c_str(), data.c_str());
    return true;
}

bool KSUtilGetIsFeatureFlagEnabledForQadraCode(const std::string& featureResponse, const std::string& qadraCode,
                                               const std::string& flagId) {
    std::string data;
    if (!KSUtilGetFeatureDataIfEnabled(featureResponse, flagId, data)) {
        CoreLog(tavix::DEBUG, kComponent, "Feature %s is disabled", flagId.c_str());
        return false;
    }
    TavixUtils::XMLParser1 parser;
    // A flag that is on but whose data is not XML (empty data, for one) counts as off for every
    // code.
    if (!parser.initWithXMLString(data)) return false;
    std::string codes;
    parser.stringValueForXQuery("//platforms/mac", codes);
    if (codes == "ALL") {
        CoreLog(tavix::DEBUG, kComponent, "Feature %s is enabled for ALL", flagId.c_str());
        return true;
    }
    std::vector<std::string> pieces;
    // With codes "ABC,DEF", the code "DEF" matches the second piece; with "ABC, DEF" the piece is
    // " DEF" and "DEF" does not match.
    StringUtils::SplitStrings(pieces, codes, ",");
    for (const auto& piece : pieces) {
        if (piece == qadraCode) {
            CoreLog(tavix::DEBUG, kComponent, "Feature %s is enabled for QADRACode: %s", flagId.c_str(),
                    qadraCode.c_str());
            return true;
        }
    }
    CoreLog(tavix::DEBUG, kComponent, "Feature %s is disabled", flagId.c_str());
    return false;
}

} // namespace KS
