// JSON documents and paths from arbitrary bytes: the first line is the path, the rest the document.
// Every reader must give a clear result on whatever the parser accepts.
#include <json/json.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "utility/JSONUtils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t nl = input.find('\n');
    std::string path = nl == std::string::npos ? std::string() : input.substr(0, nl);
    std::string doc = nl == std::string::npos ? input : input.substr(nl + 1);

    Json::Value root;
    if (!JSONUtils::parse(doc, root)) {
        if (!root.isNull()) abort();
        return 0;
    }

    const Json::Value& reached = JSONUtils::getJsonValueFromPath(root, path);
    std::string text = "unchanged";
    bool scalar = JSONUtils::jsonGetValue(root, text, path);
    if (scalar == (reached.isArray() || reached.isObject())) abort();
    if (!scalar && text != "unchanged") abort();
    std::map<std::string, std::string> map;
    bool added = JSONUtils::jsonGetMap(root, map, path);
    if (added != !map.empty()) abort();
    if (root.isObject()) {
        for (const auto& name : root.getMemberNames()) JSONUtils::getMember(root, name);
    }
    return 0;
}
