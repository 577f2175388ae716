// The XML document on arbitrary text: the first line is a lookup, the rest the document. Loading,
// lookups, node lists, serialising and moving the tree into a second parser (the source going first)
// must all give clear results and keep every handle valid.
#include "utility/XMLParser1.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

using TavixUtils::XMLParser1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t nl = input.find('\n');
    std::string query = nl == std::string::npos ? std::string("//*") : input.substr(0, nl);
    std::string document = nl == std::string::npos ? input : input.substr(nl + 1);

    auto source = std::make_unique<XMLParser1>();
    if (!source->initWithXMLString(document)) return 0;

    std::vector<std::string> values{"seed"};
    int count = -1;
    if (source->stringValueListForXQuery(query, values, &count)) {
        if (count < 0 || values.size() != static_cast<size_t>(count) + 1) abort();
    }
    int listed = -1;
    void* list = source->getNodeListForXQuery(query, &listed);
    if ((list == nullptr) != (listed == 0)) abort();
    for (int i = 0; i < listed; ++i) {
        std::string text;
        void* node = source->getNodeAtIndexFromNodeList(list, i);
        if (!node) abort();
        source->getXMLStringOfNode(node, text);
        source->getNodeTag(node, text);
        source->getAttrsMapOfNode(node);
    }

    void* root = nullptr;
    if (!source->getRootNode(root)) abort();
    int children = -1;
    void* childList = source->getChildrenNodeList(root, &children);
    if (!childList || children < 0) abort();
    source->getMapFromNode(root);
    std::string xml;
    if (!source->getXMLString(xml)) abort();

    XMLParser1 target;
    if (!target.initWithXMLString("<envelope><data/></envelope>")) abort();
    void* slot = target.getNodeForXQuery("/envelope/data");
    if (!slot || !target.addChildToNode(root, slot)) abort();
    source.reset();
    if (!target.getXMLString(xml)) abort();
    std::string value;
    target.stringValueForXQuery("/envelope/data", value);
    return 0;
}
