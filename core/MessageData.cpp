#include "core/MessageData.h"

#include <vector>

#include "core/CoreLog.h"
#include "utility/JSONUtils.h"
#include "utility/StringUtils.h"
#include "utility/XMLParser1.h"

namespace {

constexpr const char* kEmptyDocument = "<messageData></messageData>";
constexpr const char* kComponent = "MessageData";

// A new message-data document; the root is returned in `root`.
bool StartDocument(TavixUtils::XMLParser1& parser, void*& root) {
    if (!parser.initWithXMLString(kEmptyDocument)) return false;
    root = parser.getNodeForXQuery("/messageData");
    return root != nullptr;
}

bool NoNul(const std::string& value) { return value.find('\0') == std::string::npos; }

// The document's text into `out`. Text the document cannot carry as written (bytes that are not
// UTF-8, control characters XML has no place for) is never sent altered: `out` stays empty and the
// caller learns it failed.
// A NUL would end the text early inside the XML library, so a value holding one fails the build too.
bool Finish(TavixUtils::XMLParser1& parser, std::string& out, const char* what, bool noNul) {
    out.clear();
    if (noNul && parser.getXMLString(out)) return true;
    out.clear();
    orlex::core::CoreLog(tavix::ERROR, kComponent,
                         "Message data not built (%s): a value is not UTF-8 text that XML can carry", what);
    return false;
}

} // namespace

bool getMessageXMLForData(std::string& out, const std::string& key, const std::string& value) {
    TavixUtils::XMLParser1 parser;
    void* root = nullptr;
    out.clear();
    if (!StartDocument(parser, root)) return false;
    parser.addChildToNode(key, value, root);
    return Finish(parser, out, key.c_str(), NoNul(value));
}

bool getMessageXMLForData(std::string& out, const std::map<std::string, std::string>& values) {
    TavixUtils::XMLParser1 parser;
    void* root = nullptr;
    out.clear();
    if (!StartDocument(parser, root)) return false;
    std::string keys;
    bool noNul = true;
    for (const auto& [key, value] : values) {
        parser.addChildToNode(key, value, root);
        keys += (keys.empty() ? "" : ", ") + key;
        noNul = noNul && NoNul(value);
    }
    return Finish(parser, out, keys.c_str(), noNul);
}

bool getMessageXMLForError(std::string& out, int errorCode, bool isResumable, const std::string& moreInfoLink,
                           const std::string& errorDetail) {
    TavixUtils::XMLParser1 parser;
    void* root = nullptr;
    out.clear();
    if (!StartDocument(parser, root)) return false;
    void* error = nullptr;
    if (!parser.addChildToNode("errorData", "", root, error)) return false;
    parser.addChildToNode("errorCode", std::to_string(errorCode), error);
    parser.addChildToNode("isResumable", isResumable ? "true" : "false", error);
    if (!moreInfoLink.empty()) parser.addChildToNode("moreInfoLink", moreInfoLink, error);
    if (!errorDetail.empty()) parser.addChildToNode("errorDetail", errorDetail, error);
    return Finish(parser, out, "errorData", NoNul(moreInfoLink) && NoNul(errorDetail));
}

bool getMessageXMLForProgress(std::string& out, float percentage, const std::string& progressFragment) {
    TavixUtils::XMLParser1 parser;
    void* root = nullptr;
    out.clear();
    if (!StartDocument(parser, root)) return false;
    std::string percent;
    StringUtils::DoubleToNativeString(percentage, percent);
    parser.addChildToNode("progressPercentage", percent, root);
    TavixUtils::XMLParser1 fragment;
    void* fragmentRoot = nullptr;
    if (!progressFragment.empty() && fragment.initWithXMLString(progressFragment) &&
        fragment.getRootNode(fragmentRoot) && fragmentRoot)
        parser.addChildToNode(fragmentRoot, root);
    return Finish(parser, out, "progressPercentage", true);
}

bool getMessageXMLForJson(std::string& text) {
    Json::Value value;
    if (!JSONUtils::parse(text, value)) return true;
    std::map<std::string, std::string> members;
    if (value.isObject()) JSONUtils::jsonGetMap(value, members, "");
    return getMessageXMLForData(text, members);
}

bool getMessageJsonForXml(std::string& text) {
    TavixUtils::XMLParser1 parser;
    void* root = nullptr;
    if (!parser.initWithXMLString(text) || !parser.getRootNode(root) || !root) return true;
    // Member names in order of arrival; a later name equal without regard to case replaces the member.
    std::vector<std::pair<std::string, std::string>> members;
    int count = 0;
    void* children = parser.getChildrenNodeList(root, &count);
    for (int i = 0; children && i < count; ++i) {
        void* child = parser.getNodeAtIndexFromNodeList(children, i);
        std::string tag;
        if (!child || !parser.getNodeTag(child, tag) || tag.empty()) continue;
        // A plain value reaches the page as its text, as it was sent; a structured one (an element
        // inside) as the XML text of that element.
        int inner = 0;
        void* innerList = parser.getChildrenNodeList(child, &inner);
        std::string first, content;
        if (inner > 0 && parser.getNodeTag(parser.getNodeAtIndexFromNodeList(innerList, 0), first) && !first.empty()) {
            if (!parser.getNodeXMLString(child, content)) content.clear();
        } else if (!parser.getNodeValueAtIndexFromNodeList(children, i, content)) {
            content.clear();
        }
        const std::string lower = StringUtils::ToLower(tag);
        std::erase_if(members, [&](const auto& m) { return StringUtils::ToLower(m.first) == lower; });
        members.emplace_back(tag, content);
    }
    Json::Value object(Json::objectValue);
    for (const auto& [name, value] : members) object[name] = value;
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    writer["emitUTF8"] = true;
    text = Json::writeString(writer, object) + "\n";
    return true;
}

std::string MessageDataNodeName(const std::string& name) {
    TavixUtils::XMLParser1 probe;
    void* node = nullptr;
    if (probe.createNodeWithNameAndValue(name, "", node)) return name;
    return "_" + name;
}
