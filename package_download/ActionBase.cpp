/*
 * Turns the XML description of one manifest action into an action object and runs it.
 * ActionFactory::create reads the action name, builds an ExtractAction for "extract" and calls
 * initialize, which parses the same XML again for the sequence number and the key/value data.
 * ExtractAction::execute hands the work to the asset's own extract and passes on its done,
 * in-progress or failed result. ReadManifestNumber and ReadManifestInt32 are the number readers
 * that AssetBase uses as well.
 */
#include "package_download/ActionBase.h"

#include <cctype>
#include <climits>

#include "package_download/AssetBase.h"
#include "package_download/LoggerBridge.h"
#include "utility/Logger.h"
#include "utility/XMLParser1.h"

namespace orlex::PackageDownloadManager {

namespace {
constexpr const char* kComponent = "ActionBase";
}

int64_t ReadManifestNumber(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    int64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        const int digit = text[i] - '0';
        // Checks before multiplying so value * 10 + digit cannot pass INT64_MAX: with value
        // 922337203685477580 a digit 7 still fits (giving INT64_MAX), while a digit 8 does not and
        // the result clamps.
        if (value > (INT64_MAX - digit) / 10) return negative ? INT64_MIN : INT64_MAX;
        value = value * 10 + digit;
    }
    // value is at most INT64_MAX here, so negating it cannot overflow.
    return negative ? -value : value;
}

int32_t ReadManifestInt32(const std::string& text) {
    const int64_t number = ReadManifestNumber(text);
    return number > INT32_MAX ? INT32_MAX : number < INT32_MIN ? INT32_MIN : static_cast<int32_t>(number);
}

bool ActionBase::initialize(const std::string& actionXML) {
    TavixUtils::XMLParser1 parser;
    if (!parser.initWithXMLString(actionXML)) {
        PDMLog(tavix::ERROR, kComponent, "Could not initialize the action xml");
        return false;
    }
    std::string text;
    if (!parser.stringValueForXQuery("//action/sequence_no", text)) {
        PDMLog(tavix::ERROR, kComponent, "Sequence number could not be determined for action");
        return false;
    }
    sequenceNumber_ = ReadManifestInt32(text);
    // Text without leading digits also reads as 0, so a missing or non-numeric sequence number is
    // refused here too.
    if (sequenceNumber_ == 0) {
        PDMLog(tavix::ERROR, kComponent, "Invalid sequence number specified for action");
        return false;
    }
    int count = 0;
    void* items = parser.getNodeListForXQuery("//action/action_data/data", &count);
    for (int i = 0; items && i < count; ++i) {
        const std::map<std::string, std::string> item = parser.getMapFromNode(parser.getNodeAtIndexFromNodeList(items, i));
        auto key = item.find("key");
        if (key == item.end()) continue;
        auto value = item.find("value");
        // The data is a multimap, so repeated keys are all kept, in document order.
        actionData_.emplace(key->second, value == item.end() ? std::string() : value->second);
    }
    return true;
}

int32_t ExtractAction::execute(AssetBase* asset) {
    // Null for a null asset and for a BinaryAsset, which is not a CompressedAssetBase.
    auto* compressed = dynamic_cast<CompressedAssetBase*>(asset);
    if (!compressed) {
        PDMLog(tavix::ERROR, kComponent, "The extract action needs a compressed asset");
        return ACTION_FAILED;
    }
    const int32_t result = compressed->extract();
    if (result == ACTION_FAILED) return ACTION_FAILED;
    if (result == ACTION_IN_PROGRESS) return ACTION_IN_PROGRESS;
    // Any result other than failed or in progress counts as done.
    return ACTION_DONE;
}

ActionBase* ActionFactory::create(const std::string& actionXML) {
    TavixUtils::XMLParser1 parser;
    if (!parser.initWithXMLString(actionXML)) return nullptr;
    std::string name;
    if (!parser.stringValueForXQuery("//action/name", name)) return nullptr;
    if (name != "extract") {
        PDMLog(tavix::ERROR, kComponent, "The action name %s does not correspond to any action type", name.c_str());
        return nullptr;
    }
    auto* action = new ExtractAction;
    if (!action->initialize(actionXML)) {
        PDMLog(tavix::ERROR, kComponent, "The action initialization failed");
        delete action;
        return nullptr;
    }
    return action;
}

} // namespace orlex::PackageDownloadManager
