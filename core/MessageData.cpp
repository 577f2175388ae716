#include "core/MessageData.h"

#include <vector>

#include "utility/JSONUtils.h"
#include "utility/StringUtils.h"
#include "utility/XMLParser1.h"

namespace {

constexpr const char* kEmptyDocument = "<messageData></messageData>";

// A new message-data document; the root is returned in `root`.
bool StartDocument(TavixUtils::XMLParser1& parser, void*& root) {
    if (!parser.initWithXMLString(kEmptyDocument)) return false;
    root = parser.getNodeForXQuery("/messageData");
    return root != nullptr;
}

void Finish(TavixUtils::XMLParser1& parser, std::string& out) {
    out.clear();
    parser.getXMLString(out);
}

} // namespace

void getMessageXMLForData(std::string& out, const std::string& key, const std::string& value) {
    TavixUtils::XMLParser1 parser;
    void* root = nullptr;
    if (!StartDocument(parser, root)) return;
    parser.addChildToNode(key, value, root);
    Finish(parser, out);
}

void getMessageXMLForData(std::string& out, const std::map<std::string, std::string>& values) {
    TavixUtils::XMLParser1 parser;
    void* root = nullptr;
    if (!StartDocument(parser, root)) return;
    for (const auto& [key, value] : values) parser.addChildToNode(key, value, root);
    Finish(parser, out);
}

void getMessageXMLForError(std::string& out, int errorCode, bool isResumable, const std::string& moreInfoLink,
                           const std::string& errorDetail) {
    TavixUtils::XMLParser1 parser;
    void* root = nullptr;
    if (!StartDocument(parser, root)) return;
    void* error = nullptr;
    if (!parser.addChildToNode("errorData", "", root, error)) return;
    parser.addChildToNode("errorCode", std::to_string(errorCode), error);
    parser.addChildToNode("isResumable", isResumable ? "true" : "false", error);
    if (!moreInfoLink.empty()) parser.addChildToNode("moreInfoLink", moreInfoLink, error);
    if (!errorDetail.empty()) parser.addChildToNode("errorDetail", errorDetail, error);
    Finish(parser, out);
}

void getMessageXMLForProgress(std::string& out, float percentage, const std::string& progressFragment) {
    TavixUtils::XMLParser1 parser;
    void* root = nullptr;
    if (!StartDocument(parser, root)) return;
    std::string percent;
    StringUtils::DoubleToNativeString(percentage, percent);
    parser.addChildToNode("progressPercentage", percent, root);
    TavixUtils::XMLParser1 fragment;
    void* fragmentRoot = nullptr;
    if (!progressFragment.empty() && fragment.initWithXMLString(progressFragment) &&
        fragment.getRootNode(fragmentRoot) && fragmentRoot)
        parser.addChildToNode(fragmentRoot, root);
    Finish(parser, out);
}

void getMessageXMLForJson(std::string& text) {
    Json::Value value;
    if (!JSONUtils::parse(text, value)) return;
    std::map<std::string, std::string> members;
    if (value.isObject()) JSONUtils::jsonGetMap(value, members, "");
    getMessageXMLForData(text, members);
}

void getMessageJsonForXml(std::string& text) {
    TavixUtils::XMLParser1 parser;
    void* root = nullptr;
    if (!parser.initWithXMLString(text) || !parser.getRootNode(root) || !root) return;
    // Member names in order of arrival; a later name equal without regard to case replaces the member.
    std::vector<std::pair<std::string, std::string>> members;
    int count = 0;
    void* children = parser.getChildrenNodeList(root, &count);
    for (int i = 0; children && i < count; ++i) {
        void* child = parser.getNodeAtIndexFromNodeList(children, i);
        std::string tag;
        if (!child || !parser.getNodeTag(child, tag) || tag.empty()) continue;
        std::string content;
        if (!parser.getNodeXMLString(child, content)) content.clear();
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
}

std::string MessageDataNodeName(const std::string& name) {
    TavixUtils::XMLParser1 probe;
    void* node = nullptr;
    if (probe.createNodeWithNameAndValue(name, "", node)) return name;
    return "_" + name;
}
