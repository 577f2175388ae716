// One XML document per parser: loading from a file or a text, XPath lookups, building and editing
// trees, and writing the document or a node back as text or to a file. Every XML text of the system
// passes through it.
//
// Handles: a node handle (void*) names one node (element, attribute, text or comment); a node-list
// handle (void*) names a list of node handles. Both stay valid until the parser that returned them is
// destroyed: lists and created elements belong to the parser, nodes live in its document or in a
// list. addChildToNode(child, parent) moves a node from any parser's document (or a detached element)
// under a node of this parser; the node then belongs to this parser's document and lives as long as
// it, whichever parser goes first. A node taken out of a tree (deleteNode, or the old content replaced
// by setValueForXQuery) stays valid, detached, until its parser is destroyed.
//
// Lookups are XPath 1.0 location paths (absolute and descendant steps, attribute steps, predicates on
// attributes with "=", "!=", "and", parentheses). An expression whose result is not a node set (a
// number, string or boolean) selects nothing.
//
// Loading never touches the network, never loads a DTD and never expands an external entity. Internal
// entities are read, but a document whose references stand for more text than the bound of
// platform/XmlEntities.h (1 MiB, or the document's size when larger) is refused like a malformed one,
// before any value is read from it. White space alone between elements does not become a node. initWithXMLString reads the text as UTF-8
// whatever its declaration says; the declared encoding is kept for output. initWithXMLPath reads the
// file's bytes in the encoding its declaration names.
//
// Element names are checked: creating an element whose name is not a valid XML name fails. Adding an
// attribute that the element already has replaces its value. getMapFromNode looks at element children
// only; getNodeTag gives "" for nodes without a name (text, comment).
//
// Text output (getXMLString, getXMLStringOfNode, getNodeXMLString, writeXMLToFilePathInUTF8) never
// writes altered text: a document or node holding a name, text or attribute value that is not UTF-8 of
// characters XML allows (a byte of another encoding, a control character other than tab, line feed and
// carriage return) is refused with false and a warning line, rather than written with a wrong
// character reference or an empty element.
//
// A parser is used by one thread at a time; different parsers are independent.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tavix {
class Logger;
}

namespace TavixUtils {

class XMLParser1 {
public:
    // The logger, when given, receives the parser's log lines instead of the library's sinks.
    explicit XMLParser1(tavix::Logger* logger = nullptr);
    ~XMLParser1();

    XMLParser1(const XMLParser1&) = delete;
    XMLParser1& operator=(const XMLParser1&) = delete;

    // Loading (one document per parser: a second successful load is refused).
    bool initWithXMLPath(const std::string& path);
    bool initWithXMLString(const std::string& xml);
    bool isInvalidAccess();

    // Lookups.
    bool stringValueForXQuery(const std::string& query, std::string& value);
    bool stringValueListForXQuery(const std::string& query, std::vector<std::string>& values, int* count = nullptr);
    void* getNodeForXQuery(const std::string& query);
    void* getNodeListForXQuery(const std::string& query, int* count = nullptr);
    bool setValueForXQuery(const std::string& query, const std::string& value);
    // True when the query selects at least one node.
    bool nodeExistsXQuery(const std::string& query);

    // Nodes and lists.
    bool getRootNode(void*& root);
    void* getNodeAtIndexFromNodeList(void* list, int index);
    bool getNodeValueAtIndexFromNodeList(void* list, int index, std::string& value);
    void* getChildrenNodeList(void* node, int* count);
    bool getNodeTag(void* node, std::string& tag);
    std::map<std::string, std::string> getMapFromNode(void* node);
    std::map<std::string, std::string> getAttrsMapOfNode(void* node);

    // Text output.
    bool getXMLString(std::string& xml);
    bool getXMLStringOfNode(void* node, std::string& xml);
    bool getNodeXMLString(void* node, std::string& xml);
    // Pretty-printed UTF-8, written to a temporary file beside the path that then replaces it. Unless
    // skipLinkChecks: a path below a symbolically linked folder is refused and a symbolic link at the
    // path itself is removed first (so the link is replaced by a regular file). With skipLinkChecks a
    // link at the path is written through to its target.
    bool writeXMLToFilePathInUTF8(const std::string& path, bool skipLinkChecks = false);

    // Building and editing (no document needed).
    bool createNodeWithNameAndValue(const std::string& name, const std::string& value, void*& node);
    bool addChildToNode(const std::string& name, const std::string& value, void* parent);
    bool addChildToNode(const std::string& name, const std::string& value, void* parent, void*& child);
    bool addChildToNode(void* child, void* parent);
    bool addAttributeToNode(void* node, const std::string& name, const std::string& value);
    bool deleteNode(void* node);

private:
    struct NodeList;
    struct Document;

    void log(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    bool loadFromMemory(const char* data, size_t size, bool forceUtf8, std::string& error);
    // Evaluates a query; false on an error (with its text). Non-node results select nothing.
    bool evaluate(const std::string& query, std::vector<void*>& nodes, std::string& error);
    // False, with the line for the case, without a document or for a null node.
    bool usableNode(void* node, const char* noDocumentLine, const char* nullNodeLine);
    NodeList* keepList(std::vector<void*> nodes);
    // Detaches a node into this parser's scratch document; it is freed with the parser.
    bool adopt(void* node);
    void* scratch();

    tavix::Logger* logger_;
    std::vector<std::unique_ptr<NodeList>> lists_;
    std::vector<void*> detached_; // nodes this parser created or took out of a tree
    void* document_ = nullptr;    // xmlDocPtr
    void* scratch_ = nullptr;     // xmlDocPtr that holds detached nodes
};

} // namespace TavixUtils
