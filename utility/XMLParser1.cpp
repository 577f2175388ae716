/*
 * Wraps one libxml2 document behind opaque `void*` node handles. It loads from a file or a string,
 * answers XPath queries as string values, nodes or node lists, edits the tree, and writes it back
 * out. Parsing reads no network, DTD or external entity, caps internal entity expansion, and drops
 * white space that sits alone between elements. Node lists and removed or created nodes are not
 * freed when used: lists live in `lists_`, and spare nodes are parked in a per-parser scratch
 * document and recorded in a process-wide owner table. The owning parser frees them in its
 * destructor, unless they have since been linked into some tree. Output refuses any document or
 * node whose text is not valid XML characters in UTF-8, and file writes replace the target in one
 * rename.
 */
#include "utility/XMLParser1.h"

#include "utility/FileUtils.h"
#include "utility/Logger.h"

#include "platform/XmlEntities.h"

#include <libxml/encoding.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <libxml/xmlsave.h>
#include <libxml/xpath.h>
#include <libxml/xpathInternals.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace TavixUtils {

// The object behind a list handle. Each one is owned by `lists_` and lives until its parser is
// destroyed, so callers never free it. It holds raw node pointers taken when it was built and is
// not updated when the tree later changes.
struct XMLParser1::NodeList {
    std::vector<void*> nodes;
};

namespace {

// Component tag passed to `LibLogV` with every log line of this parser.
constexpr const char* kComponent = "XMLParser";

// No network, no DTD loading, no entity substitution (so no external entity is ever read), names
// not shared through a dictionary (nodes may move between documents), errors kept off stderr.
constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NODICT | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

// Runs `xmlInitParser` once per process, from the first parser constructed, so parsers built at
// the same moment on several threads do not both initialise the library.
void InitLibrary() {
    static std::once_flag once;
    std::call_once(once, [] { xmlInitParser(); });
}

// Detached nodes (roots of subtrees outside any document) and the parser that frees them. A node
// leaves the table when it is put into a tree, by any parser.
std::mutex& DetachedMutex() {
    // Guards `DetachedOwners`, which every parser on every thread reads and writes.
    static std::mutex mutex;
    return mutex;
}
std::unordered_map<xmlNodePtr, const void*>& DetachedOwners() {
    // Allocated and never deleted, so the table is never destroyed and stays usable by a parser
    // destructor that runs late in process exit.
    static auto* owners = new std::unordered_map<xmlNodePtr, const void*>();
    return *owners;
}
// Plain assignment, so a node adopted again by another parser now belongs to that parser. The
// earlier owner's destructor then skips it, because its owner entry no longer matches.
void SetDetachedOwner(xmlNodePtr node, const void* owner) {
    std::lock_guard<std::mutex> guard(DetachedMutex());
    DetachedOwners()[node] = owner;
}
// Called once a node is linked into a tree, so no parser frees it at destruction. Erasing a node
// that is not in the table changes nothing.
void ClearDetachedOwner(xmlNodePtr node) {
    std::lock_guard<std::mutex> guard(DetachedMutex());
    DetachedOwners().erase(node);
}

// A null libxml string gives "". `X` only views the string's bytes, so its result is valid only
// while that string lives.
std::string ToString(const xmlChar* text) { return text ? std::string(reinterpret_cast<const char*>(text)) : std::string(); }
const xmlChar* X(const std::string& text) { return reinterpret_cast<const xmlChar*>(text.c_str()); }

// Removes only trailing line feeds, carriage returns and spaces. Leading text and tabs stay.
std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string ErrorText(const xmlError* error) {
    if (!error || !error->message) return "unknown error";
    std::string text = Trimmed(error->message);
    if (error->line > 0) text += " (line " + std::to_string(error->line) + ")";
    return text;
}

// The XPath string value: the text of all descendant text and CDATA nodes in document order (for an
// attribute, its value). Internal entity references contribute their replacement text.
void AppendText(xmlNodePtr parent, std::string& out, int depth) {
    // Comments and processing instructions add nothing. Element recursion keeps `depth`, which
    // counts only nested entity references.
    for (xmlNodePtr child = parent->children; child; child = child->next) {
        switch (child->type) {
        case XML_TEXT_NODE:
        case XML_CDATA_SECTION_NODE:
            out += ToString(child->content);
            break;
        case XML_ELEMENT_NODE:
            AppendText(child, out, depth);
            break;
        case XML_ENTITY_REF_NODE: {
            // Only internal general entities are expanded, and only 16 levels deep. External or
            // unknown entities and deeper references add nothing.
            xmlEntityPtr entity = child->doc ? xmlGetDocEntity(child->doc, child->name) : nullptr;
            if (entity && entity->etype == XML_INTERNAL_GENERAL_ENTITY && depth < 16) {
                // The entity is walked as a node when the parser built children for it. Otherwise
                // its raw replacement text is appended.
                if (entity->children)
                    AppendText(reinterpret_cast<xmlNodePtr>(entity), out, depth + 1);
                else
                    out += ToString(entity->content);
            }
            break;
        }
        default:
            break;
        }
    }
}

// For example, `<a>x<b>y</b></a>` gives "xy". An attribute's value lives in its text children, so
// it takes the same path. Text, CDATA, comment and instruction nodes give their own content.
std::string StringValue(xmlNodePtr node) {
    std::string out;
    switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_ATTRIBUTE_NODE:
    case XML_DOCUMENT_NODE:
    case XML_DOCUMENT_FRAG_NODE:
        AppendText(node, out, 0);
        break;
    default:
        out = ToString(node->content);
        break;
    }
    return out;
}

// A prefix is added only for elements and attributes whose namespace has one, so `<p:item>` gives
// "p:item" and a default-namespace element gives "item". A nameless node gives "".
std::string QualifiedName(xmlNodePtr node) {
    if (!node->name) return std::string();
    std::string name = ToString(node->name);
    if ((node->type == XML_ELEMENT_NODE || node->type == XML_ATTRIBUTE_NODE) && node->ns && node->ns->prefix)
        name = ToString(node->ns->prefix) + ":" + name;
    return name;
}

// Only space, tab, line feed and carriage return count as blank. Null text counts as blank.
bool IsWhiteSpace(const xmlChar* text) {
    if (!text) return true;
    for (; *text; ++text)
        if (*text != ' ' && *text != '\t' && *text != '\n' && *text != '\r') return false;
    return true;
}

// White space alone between elements does not become a node.
void DropBlankText(xmlNodePtr parent) {
    // The first pass decides whether the parent has any element child. Blank text is dropped only
    // then, so `<a>  </a>` keeps its spaces while `<a>\n  <b/>\n</a>` loses both blank runs.
    bool hasElement = false;
    for (xmlNodePtr child = parent->children; child; child = child->next)
        if (child->type == XML_ELEMENT_NODE) hasElement = true;
    for (xmlNodePtr child = parent->children; child;) {
        // Saved before the current child may be freed.
        xmlNodePtr next = child->next;
        if (child->type == XML_ELEMENT_NODE) {
            DropBlankText(child);
        } else if (hasElement && child->type == XML_TEXT_NODE && IsWhiteSpace(child->content)) {
            xmlUnlinkNode(child);
            xmlFreeNode(child);
        }
        child = next;
    }
}

// The encoding named in a text's XML declaration, "" when none.
std::string DeclaredEncoding(const std::string& xml) {
    // Skips a UTF-8 byte order mark, then requires the text to open with `<?xml`.
    size_t start = xml.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    if (xml.compare(start, 5, "<?xml") != 0) return std::string();
    size_t end = xml.find("?>", start);
    if (end == std::string::npos) return std::string();
    std::string decl = xml.substr(start, end - start);
    // For `<?xml version="1.0" encoding='ISO-8859-1'?>` this finds the name. The steps below skip
    // blanks to `=`, skip blanks to the quote, and return ISO-8859-1. Any missing piece gives "".
    size_t at = decl.find("encoding");
    if (at == std::string::npos) return std::string();
    // 8 is the length of "encoding".
    at = decl.find_first_not_of(" \t\r\n", at + 8);
    if (at == std::string::npos || decl[at] != '=') return std::string();
    at = decl.find_first_not_of(" \t\r\n", at + 1);
    if (at == std::string::npos || (decl[at] != '"' && decl[at] != '\'')) return std::string();
    size_t close = decl.find(decl[at], at + 1);
    if (close == std::string::npos) return std::string();
    return decl.substr(at + 1, close - at - 1);
}

// Appends a node of the parent's document as the last child, without the text merging of
// xmlAddChild, so the handle of a moved text node stays the node that is in the tree.
void LinkLast(xmlNodePtr parent, xmlNodePtr node) {
    node->parent = parent;
    node->next = nullptr;
    node->prev = parent->last;
    if (parent->last)
        parent->last->next = node;
    else
        parent->children = node;
    parent->last = node;
}

// Takes a node out of its tree and makes it a node of `doc` (names, namespaces and identifiers made
// to belong there), ready to be linked under `parent` (or to stay detached when parent is null).
bool Adopt(xmlNodePtr node, xmlDocPtr doc, xmlNodePtr parent) {
    // Unlinked first, so the node is out of its old tree even when adoption below fails.
    xmlUnlinkNode(node);
    if (node->doc == doc) return true;
    // `parent` is passed as the destination parent so namespace references are resolved against
    // the new place. A result of 0 means success.
    return xmlDOMWrapAdoptNode(nullptr, node->doc, node, doc, parent, 0) == 0;
}

// The node kinds that `addChildToNode(child, parent)` will move. Attributes, documents, entity
// references and the rest are refused.
bool IsMovable(xmlNodePtr node) {
    switch (node->type) {
    case XML_ELEMENT_NODE:
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
        return true;
    default:
        return false;
    }
}

// True when the text is well-formed UTF-8 of characters an XML document can carry (tab, line feed,
// carriage return, U+0020-U+D7FF, U+E000-U+FFFD, U+10000-U+10FFFF). libxml2 writes anything else
// altered (a stray byte as a wrong character reference) or drops it, so such text is never written.
bool IsXmlText(const xmlChar* text) {
    if (!text) return true;
    // For example, é is C3 A9. The lead byte C3 gives cp 0x03 with one extra byte, then (0x03 <<
    // 6) | 0x29 = 0xE9, which is allowed. Lead bytes C0, C1, F5 to FF, and bare continuation bytes
    // are rejected here.
    for (const unsigned char* p = text; *p;) {
        const unsigned char c = *p;
        uint32_t cp = 0;
        int extra = 0;
        if (c < 0x80) {
            cp = c;
        } else if (c >= 0xC2 && c <= 0xDF) {
            cp = c & 0x1F;
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            cp = c & 0x0F;
            extra = 2;
        } else if (c >= 0xF0 && c <= 0xF4) {
            cp = c & 0x07;
            extra = 3;
        } else {
            return false;
        }
        ++p;
        for (int i = 0; i < extra; ++i, ++p) {
            // A sequence cut short by the terminator fails here, because 0x00 is not a
            // continuation byte, so the walk never reads past the end.
            if ((*p & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (*p & 0x3F);
        }
        // For example, E0 80 80 decodes to 0, below 0x800, so it is overlong. Surrogates D800 to
        // DFFF, control bytes other than tab, LF and CR, and F4 sequences above 0x10FFFF fail
        // `allowed`.
        const bool overlong = (extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000);
        const bool allowed = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                             (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
        if (overlong || !allowed) return false;
    }
    return true;
}

// True when the node's name and its text, attribute values, comments and instructions, down its whole
// subtree, are XML text.
bool HoldsOnlyXmlText(xmlNodePtr node) {
    if (!node) return true;
    // The name is checked for every node kind.
    if (!IsXmlText(node->name)) return false;
    switch (node->type) {
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
        return IsXmlText(node->content);
    case XML_ELEMENT_NODE:
        // An attribute's value is held in its text children, so each attribute goes through the
        // attribute case below.
        for (xmlAttrPtr attr = node->properties; attr; attr = attr->next)
            if (!HoldsOnlyXmlText(reinterpret_cast<xmlNodePtr>(attr))) return false;
        [[fallthrough]];
    case XML_ATTRIBUTE_NODE:
    case XML_DOCUMENT_NODE:
        for (xmlNodePtr child = node->children; child; child = child->next)
            if (!HoldsOnlyXmlText(child)) return false;
        return true;
    default:
        // Entity references, DTD parts and other kinds pass unchecked.
        return true;
    }
}

// Dumps one node with no indentation. Any dump failure gives "".
std::string Serialise(xmlNodePtr node) {
    xmlBufferPtr buffer = xmlBufferCreate();
    if (!buffer) return std::string();
    std::string out;
    if (xmlNodeDump(buffer, node->doc, node, 0, 0) >= 0)
        out.assign(reinterpret_cast<const char*>(xmlBufferContent(buffer)), static_cast<size_t>(xmlBufferLength(buffer)));
    xmlBufferFree(buffer);
    // A leading space on an attribute's output is removed, so the result starts with the attribute
    // name.
    if (node->type == XML_ATTRIBUTE_NODE && !out.empty() && out[0] == ' ') out.erase(0, 1);
    return out;
}

// Keeps only the first error reported during one evaluation. `user` is the error string set up in
// `evaluate`.
void CollectXPathError(void* user, xmlErrorPtr error) {
    auto* text = static_cast<std::string*>(user);
    if (text->empty()) *text = ErrorText(error);
}

// Follows symbolic links at the path (not in its folders) to the file they name.
std::string FollowLinks(std::string path) {
    // At most 40 hops. After that the last path is returned, link or not.
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st{};
        // A missing path, such as the target of a dangling link, ends the walk and is returned as
        // it is, so the write creates that target.
        if (lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
        char target[PATH_MAX];
        // One byte is kept back for the terminator added below.
        ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n <= 0) return path;
        target[n] = '\0';
        if (target[0] == '/') {
            path = target;
        } else {
            // A relative target is resolved from the link's own folder, so "/data/a.xml" pointing
            // to "../b.xml" becomes "/data/../b.xml". A path with no slash takes the target alone.
            size_t slash = path.rfind('/');
            path = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + target;
        }
    }
    return path;
}

bool WriteAtomically(const std::string& path, const char* data, size_t size) {
    // The temporary file sits in the same folder, so `rename` stays on one file system and swaps
    // the file in a single step: readers see the whole old file or the whole new one.
    std::string temporary = path + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd == -1) return false;
    bool ok = true;
    size_t done = 0;
    // Short writes continue from `done`, and EINTR is retried. A write of 0 bytes counts as
    // failure, so the loop always ends.
    while (ok && done < size) {
        ssize_t n = write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    struct stat old{};
    // An existing regular file keeps its permission bits, including the special bits. Otherwise
    // 0644 is used, since `mkostemp` creates the file as 0600.
    mode_t mode = (stat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) ? (old.st_mode & 07777) : 0644;
    // Synced before the rename, so the new name never points at data that has not reached the
    // disk.
    if (ok) ok = fchmod(fd, mode) == 0 && fsync(fd) == 0;
    if (close(fd) != 0) ok = false;
    if (ok) ok = rename(temporary.c_str(), path.c_str()) == 0;
    // On any failure the temporary file is removed and the original file is left as it was.
    if (!ok) unlink(temporary.c_str());
    return ok;
}

} // namespace

// Starts with no document; one of the two init calls must succeed before queries work.
XMLParser1::XMLParser1(tavix::Logger* logger) : logger_(logger) { InitLibrary(); }

XMLParser1::~XMLParser1() {
    // A set, because `detached_` can list the same node twice (for example, after two `deleteNode`
    // calls), and each node must be freed only once.
    std::set<void*> mine;
    {
        std::lock_guard<std::mutex> guard(DetachedMutex());
        auto& owners = DetachedOwners();
        for (void* raw : detached_) {
            auto node = static_cast<xmlNodePtr>(raw);
            auto it = owners.find(node);
            // Only nodes still recorded with this parser as owner are freed. Nodes linked into a
            // tree, or taken over by another parser, are skipped.
            if (it != owners.end() && it->second == this) {
                owners.erase(it);
                mine.insert(raw);
            }
        }
    }
    // Freed outside the lock, and before `scratch_`, the document these nodes belong to.
    for (void* raw : mine) xmlFreeNode(static_cast<xmlNodePtr>(raw));
    // Every node handle and list entry into this parser's document is invalid after this.
    if (document_) xmlFreeDoc(static_cast<xmlDocPtr>(document_));
    if (scratch_) xmlFreeDoc(static_cast<xmlDocPtr>(scratch_));
}

// Created on first use, as the home of this parser's detached nodes. It stays null if allocation
// fails, and every caller checks for that.
void* XMLParser1::scratch() {
    if (!scratch_) scratch_ = xmlNewDoc(X("1.0"));
    return scratch_;
}

void XMLParser1::log(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    LibLogV(logger_, level, kComponent, format, args);
    va_end(args);
}

// Parks a node in the scratch document with no parent and records this parser as its owner. A node
// already there without a parent is only recorded. On failure nothing is recorded, but the node
// may already be unlinked.
bool XMLParser1::adopt(void* raw) {
    auto node = static_cast<xmlNodePtr>(raw);
    auto doc = static_cast<xmlDocPtr>(scratch());
    if (!doc) return false;
    if (node->doc != doc || node->parent) {
        if (!Adopt(node, doc, nullptr)) return false;
    }
    SetDetachedOwner(node, this);
    detached_.push_back(raw);
    return true;
}

bool XMLParser1::loadFromMemory(const char* data, size_t size, bool forceUtf8, std::string& error) {
    // libxml2 takes the length as an int, so larger input is refused before parsing.
    if (size > static_cast<size_t>(INT_MAX)) {
        error = "document too large";
        return false;
    }
    xmlParserCtxtPtr context = xmlNewParserCtxt();
    if (!context) {
        error = "out of memory";
        return false;
    }
    // With `forceUtf8`, any declared encoding is ignored and the bytes are read as UTF-8; string
    // input takes this path. File input takes its encoding from its declaration.
    int options = kParseOptions | (forceUtf8 ? XML_PARSE_IGNORE_ENC : 0);
    xmlDocPtr doc = xmlCtxtReadMemory(context, data, static_cast<int>(size), nullptr, forceUtf8 ? "UTF-8" : nullptr,
                                      options);
    // Also refuses a document libxml2 returned despite errors, or one without a root element. The
    // error text is taken before the context that holds it is freed.
    if (!doc || !context->wellFormed || !xmlDocGetRootElement(doc)) {
        error = ErrorText(xmlCtxtGetLastError(context));
        if (doc) xmlFreeDoc(doc);
        xmlFreeParserCtxt(context);
        return false;
    }
    xmlFreeParserCtxt(context);
    // String values expand internal entities as they are read: refuse a document whose references
    // stand for more text than a document may carry.
    if (!tavix::platform::EntityExpansionWithin(doc, tavix::platform::EntityExpansionLimit(size), &error)) {
        xmlFreeDoc(doc);
        return false;
    }
    // Done before any handle exists, so no handle can name a dropped text node.
    DropBlankText(reinterpret_cast<xmlNodePtr>(doc));
    if (forceUtf8) {
        std::string declared = DeclaredEncoding(std::string(data, size));
        // The text is read as UTF-8, but its declared encoding is used for output: it must be one
        // the serialiser knows, as it must be for a file.
        if (!declared.empty()) {
            // The handler is only looked up to prove the encoding is known, then closed at once.
            xmlCharEncodingHandlerPtr handler = xmlFindCharEncodingHandler(declared.c_str());
            if (!handler) {
                error = "unsupported encoding " + declared;
                xmlFreeDoc(doc);
                return false;
            }
            xmlCharEncCloseFunc(handler);
        }
        // The old string is freed with `xmlFree` before replacement. A text with no declaration
        // leaves the document with no encoding.
        if (doc->encoding) xmlFree(const_cast<xmlChar*>(doc->encoding));
        doc->encoding = declared.empty() ? nullptr : xmlStrdup(X(declared));
    }
    // Set only on success, so a failed init leaves the parser empty and can be retried.
    document_ = doc;
    return true;
}

bool XMLParser1::initWithXMLPath(const std::string& path) {
    // Only one successful init per parser, whichever of the two init methods made it.
    if (document_) {
        log(tavix::WARN, "Error Description : XML is already initialized, trying to initilize again.");
        return false;
    }
    std::string content;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int readError = 0;
    if (fd == -1) {
        readError = errno;
    } else {
        // An access hint only; its result is ignored.
        posix_fadvise(fd, 0, 0, POSIX_FADV_NOREUSE);
        char buffer[65536];
        for (;;) {
            ssize_t n = read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // A read error stops the loop, and whatever was read before it is dropped.
            if (n < 0) readError = errno;
            if (n <= 0) break;
            content.append(buffer, static_cast<size_t>(n));
        }
        close(fd);
    }
    if (readError != 0) {
        log(tavix::WARN, "ERROR invalid xml file path. Could not read data from path %s", path.c_str());
        log(tavix::WARN, "Error Description %s", strerror(readError));
        return false;
    }
    std::string error;
    // An empty file reaches the parser and fails there.
    if (!loadFromMemory(content.data(), content.size(), false, error)) {
        log(tavix::WARN, "Error in initWithXMLPath %s", path.c_str());
        log(tavix::WARN, "Error Description %s", error.c_str());
        return false;
    }
    return true;
}

bool XMLParser1::initWithXMLString(const std::string& xml) {
    if (document_) {
        log(tavix::WARN, "Error Description : XML is already initialized, tring to initilize again.");
        return false;
    }
    std::string error;
    if (!loadFromMemory(xml.data(), xml.size(), true, error)) {
        // String failures are logged at DEBUG, while file failures are logged at WARN.
        log(tavix::DEBUG, "Error in initWithXMLString, error description - %s", error.c_str());
        return false;
    }
    return true;
}

// The common guard of the query methods: true, with a log line, while no document is loaded.
bool XMLParser1::isInvalidAccess() {
    if (document_) return false;
    log(tavix::DEBUG, "XML Not initialized");
    return true;
}

// Precondition: a document is loaded. Nodes are appended, and `nodes` is not cleared. A result
// that is not a node set, such as `count(//a)`, succeeds with no nodes.
bool XMLParser1::evaluate(const std::string& query, std::vector<void*>& nodes, std::string& error) {
    error.clear();
    xmlXPathContextPtr context = xmlXPathNewContext(static_cast<xmlDocPtr>(document_));
    if (!context) {
        error = "out of memory";
        return false;
    }
    context->userData = &error;
    context->error = CollectXPathError;
    xmlXPathObjectPtr result = xmlXPathEvalExpression(X(query), context);
    bool ok = result != nullptr;
    // The expression failed without reporting an error through the callback.
    if (!ok && error.empty()) error = "invalid expression";
    if (ok && result->type == XPATH_NODESET && result->nodesetval) {
        xmlNodeSetPtr set = result->nodesetval;
        for (int i = 0; i < set->nodeNr; ++i) {
            xmlNodePtr node = set->nodeTab[i];
            // Namespace entries of a node set are copies that die with it: never handed out.
            if (node && node->type != XML_NAMESPACE_DECL) nodes.push_back(node);
        }
    }
    if (result) xmlXPathFreeObject(result);
    xmlXPathFreeContext(context);
    return ok;
}

// Each call adds one list, and lists are never released before the parser dies, so memory grows
// with every list-returning call.
XMLParser1::NodeList* XMLParser1::keepList(std::vector<void*> nodes) {
    lists_.push_back(std::make_unique<NodeList>());
    lists_.back()->nodes = std::move(nodes);
    return lists_.back().get();
}

// Takes the first node of the result. `value` is untouched on failure, including when the result
// is empty.
bool XMLParser1::stringValueForXQuery(const std::string& query, std::string& value) {
    if (isInvalidAccess()) {
        log(tavix::DEBUG, "Error in stringValueForXQuery for query - %s", query.c_str());
        return false;
    }
    std::vector<void*> nodes;
    std::string error;
    if (!evaluate(query, nodes, error) || nodes.empty()) {
        log(tavix::DEBUG, "Node count < 0 in stringValueForXQuery for query - %s", query.c_str());
        return false;
    }
    value = StringValue(static_cast<xmlNodePtr>(nodes.front()));
    return true;
}

// True only when the query yields at least one node. A number, string or boolean result counts as
// absent.
bool XMLParser1::nodeExistsXQuery(const std::string& query) {
    if (!document_) {
        log(tavix::DEBUG, "Error in nodeExistsXQuery for query - %s", query.c_str());
        return false;
    }
    std::vector<void*> nodes;
    std::string error;
    if (evaluate(query, nodes, error) && !nodes.empty()) return true;
    log(tavix::DEBUG, "Node count < 0 in nodeExistsXQuery for query - %s", query.c_str());
    return false;
}

// Values are appended, not replacing earlier ones. An empty result succeeds, with `*count` set to
// 0.
bool XMLParser1::stringValueListForXQuery(const std::string& query, std::vector<std::string>& values, int* count) {
    if (isInvalidAccess()) {
        log(tavix::DEBUG, "Error in stringValueListForXQuery - %s", query.c_str());
        return false;
    }
    std::vector<void*> nodes;
    std::string error;
    if (!evaluate(query, nodes, error)) {
        log(tavix::WARN, "Node count < 0 in getNodeForXQuery for query - %s. or got error %s", query.c_str(),
            error.c_str());
        return false;
    }
    for (void* node : nodes) values.push_back(StringValue(static_cast<xmlNodePtr>(node)));
    if (count) *count = static_cast<int>(nodes.size());
    return true;
}

// The result is stored even when it is empty or failed. The returned pointer names a live node for
// as long as that node stays in the document or is held detached by a parser.
void* XMLParser1::getNodeForXQuery(const std::string& query) {
    if (isInvalidAccess()) {
        log(tavix::DEBUG, "Error in getNodeForXQuery for query - %s", query.c_str());
        return nullptr;
    }
    std::vector<void*> nodes;
    std::string error;
    bool ok = evaluate(query, nodes, error);
    NodeList* list = keepList(std::move(nodes));
    if (!ok || list->nodes.empty()) {
        log(tavix::DEBUG, "Node count < 0 in getNodeForXQuery for query - %s", query.c_str());
        return nullptr;
    }
    return list->nodes.front();
}

// An empty result returns null with `*count` 0, even though its list is stored. A list handle
// comes back only when it holds at least one node.
void* XMLParser1::getNodeListForXQuery(const std::string& query, int* count) {
    if (count) *count = 0;
    if (isInvalidAccess()) {
        log(tavix::DEBUG, "Error in getNodeListForXQuery for query - %s", query.c_str());
        return nullptr;
    }
    std::vector<void*> nodes;
    std::string error;
    bool ok = evaluate(query, nodes, error);
    NodeList* list = keepList(std::move(nodes));
    if (!ok) {
        log(tavix::DEBUG, "Node Not found in getNodeListForXQuery for query - %s - err( %s )", query.c_str(),
            error.c_str());
        return nullptr;
    }
    if (list->nodes.empty()) return nullptr;
    if (count) *count = static_cast<int>(list->nodes.size());
    return list;
}

// Changes only the first matching node. The new value is not checked for XML characters here; the
// output methods refuse such text later.
bool XMLParser1::setValueForXQuery(const std::string& query, const std::string& value) {
    if (!document_) {
        log(tavix::WARN, "setValueForXQuery...XMLParser not initialized");
        return false;
    }
    if (query.empty()) {
        log(tavix::WARN, "setValueForXQuery...invalid arguments");
        return false;
    }
    auto node = static_cast<xmlNodePtr>(getNodeForXQuery(query));
    if (!node) {
        log(tavix::WARN, "setValueForXQuery...no node for XQuery");
        return false;
    }
    switch (node->type) {
    case XML_ATTRIBUTE_NODE:
        // The value is set on the owning element under the same namespace and name. An attribute
        // with no parent is left alone, and the call still returns true.
        if (node->parent) xmlSetNsProp(node->parent, node->ns, node->name, X(value));
        break;
    case XML_ELEMENT_NODE: {
        // The old content stays valid for handles that name it, detached.
        while (xmlNodePtr child = node->children) {
            // `adopt` unlinks the child, so `node->children` moves on. If it fails, for example
            // because the scratch document could not be made, the child is unlinked and freed so
            // the loop still ends.
            if (!adopt(child)) {
                xmlUnlinkNode(child);
                xmlFreeNode(child);
            }
        }
        // An empty value gives an empty text node.
        xmlNodePtr text = xmlNewDocText(node->doc, X(value));
        if (!text) return false;
        // The element now has no children, so the new text is its only child.
        LinkLast(node, text);
        break;
    }
    case XML_TEXT_NODE:
    case XML_CDATA_SECTION_NODE:
    case XML_COMMENT_NODE:
    case XML_PI_NODE:
        xmlNodeSetContent(node, X(value));
        break;
    default:
        return false;
    }
    return true;
}

bool XMLParser1::getRootNode(void*& root) {
    // `root` is left unchanged on failure.
    if (!document_) {
        log(tavix::DEBUG, "Error in getRootNode");
        return false;
    }
    xmlNodePtr element = xmlDocGetRootElement(static_cast<xmlDocPtr>(document_));
    if (!element) return false;
    root = element;
    return true;
}

// `list` must be a handle returned by this parser; the cast is not checked. A loaded document is
// required even though the list does not need one.
void* XMLParser1::getNodeAtIndexFromNodeList(void* list, int index) {
    if (isInvalidAccess()) {
        log(tavix::DEBUG, "Error in getNodeAtIndexFromNodeList");
        return nullptr;
    }
    if (!list) {
        log(tavix::DEBUG, "Error in getNodeAtIndexFromNodeList, ODNodeList is NULL");
        return nullptr;
    }
    auto* nodes = static_cast<NodeList*>(list);
    // For example, a list of 3 accepts indexes 0 to 2, and index 3 is refused.
    if (index < 0 || static_cast<size_t>(index) >= nodes->nodes.size()) {
        log(tavix::DEBUG, "Error in getNodeAtIndexFromNodeList, invalid index - %d ", index);
        return nullptr;
    }
    return nodes->nodes[static_cast<size_t>(index)];
}

bool XMLParser1::getNodeValueAtIndexFromNodeList(void* list, int index, std::string& value) {
    void* node = getNodeAtIndexFromNodeList(list, index);
    if (!node) return false;
    value = StringValue(static_cast<xmlNodePtr>(node));
    return true;
}

// `count` is required: without it, the call returns null and stores nothing. Unlike
// `getNodeListForXQuery`, an empty list is still returned as a handle, and no loaded document is
// needed.
void* XMLParser1::getChildrenNodeList(void* raw, int* count) {
    if (!count) return nullptr;
    *count = 0;
    if (!raw) return nullptr;
    auto node = static_cast<xmlNodePtr>(raw);
    std::vector<void*> children;
    // An attribute's or entity reference's children are its value or replacement text, so those
    // nodes give an empty list. Comments are left out; text, CDATA, instructions and elements are
    // kept.
    if (node->type != XML_ATTRIBUTE_NODE && node->type != XML_ENTITY_REF_NODE)
        for (xmlNodePtr child = node->children; child; child = child->next)
            if (child->type != XML_COMMENT_NODE) children.push_back(child);
    NodeList* list = keepList(std::move(children));
    *count = static_cast<int>(list->nodes.size());
    return list;
}

// Shared guard that logs `noDocumentLine` when no document is loaded, or `nullNodeLine` for a null
// node.
bool XMLParser1::usableNode(void* node, const char* noDocumentLine, const char* nullNodeLine) {
    if (isInvalidAccess()) {
        log(tavix::DEBUG, "%s", noDocumentLine);
        return false;
    }
    if (!node) {
        log(tavix::DEBUG, "%s", nullNodeLine);
        return false;
    }
    return true;
}

bool XMLParser1::getNodeTag(void* node, std::string& tag) {
    if (!usableNode(node, "Error in getMapOfNode", "getMapFromNode ... node is null")) return false;
    auto n = static_cast<xmlNodePtr>(node);
    // Only elements, attributes and instructions have a tag. A text node, for example, gives ""
    // and still returns true.
    tag = (n->type == XML_ELEMENT_NODE || n->type == XML_ATTRIBUTE_NODE || n->type == XML_PI_NODE) ? QualifiedName(n)
                                                                                                     : std::string();
    return true;
}

// Maps each child element's qualified name to its string value. With repeated names the first one
// wins, since `emplace` does not overwrite: `<a><k>1</k><k>2</k></a>` gives {"k": "1"}.
std::map<std::string, std::string> XMLParser1::getMapFromNode(void* node) {
    std::map<std::string, std::string> map;
    if (!usableNode(node, "Error in getMapFromNode", "getMapFromNode ... node is null")) return map;
    auto n = static_cast<xmlNodePtr>(node);
    if (n->type != XML_ELEMENT_NODE) return map;
    for (xmlNodePtr child = n->children; child; child = child->next)
        if (child->type == XML_ELEMENT_NODE) map.emplace(QualifiedName(child), StringValue(child));
    return map;
}

// Maps attribute qualified names to their values. A node that is not an element gives an empty
// map.
std::map<std::string, std::string> XMLParser1::getAttrsMapOfNode(void* node) {
    std::map<std::string, std::string> map;
    if (!usableNode(node, "Error in getMapFromNode", "getMapFromNode ... node is null")) return map;
    auto n = static_cast<xmlNodePtr>(node);
    if (n->type != XML_ELEMENT_NODE) return map;
    for (xmlAttrPtr attr = n->properties; attr; attr = attr->next) {
        auto a = reinterpret_cast<xmlNodePtr>(attr);
        map.emplace(QualifiedName(a), StringValue(a));
    }
    return map;
}

// Indented output in the document's own encoding, or libxml2's default when the document has none.
bool XMLParser1::getXMLString(std::string& xml) {
    if (!document_) {
        log(tavix::DEBUG, "Error in getXMLString");
        return false;
    }
    auto doc = static_cast<xmlDocPtr>(document_);
    if (!HoldsOnlyXmlText(reinterpret_cast<xmlNodePtr>(doc))) {
        log(tavix::WARN, "Error in getXMLString, the document holds text that is not UTF-8 XML characters");
        return false;
    }
    xmlChar* bytes = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(doc, &bytes, &size, doc->encoding ? reinterpret_cast<const char*>(doc->encoding) : nullptr,
                              1);
    if (!bytes) return false;
    xml.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
    xmlFree(bytes);
    return true;
}

// One node's markup, without indentation. It works for detached nodes too, as long as a document
// is loaded.
bool XMLParser1::getXMLStringOfNode(void* node, std::string& xml) {
    if (!usableNode(node, "Error invalid access in getNodeXMLStringOfNode", "Error in getNodeXMLString, node is null"))
        return false;
    if (!HoldsOnlyXmlText(static_cast<xmlNodePtr>(node))) {
        log(tavix::WARN, "Error in getXMLStringOfNode, the node holds text that is not UTF-8 XML characters");
        return false;
    }
    xml = Serialise(static_cast<xmlNodePtr>(node));
    return true;
}

bool XMLParser1::getNodeXMLString(void* node, std::string& xml) {
    if (!usableNode(node, "Error in getNodeXMLString", "Error in getNodeXMLString, node is null")) return false;
    auto n = static_cast<xmlNodePtr>(node);
    // Attribute and entity reference children are value text, so those nodes are refused like a
    // node without children.
    xmlNodePtr first = (n->type == XML_ATTRIBUTE_NODE || n->type == XML_ENTITY_REF_NODE) ? nullptr : n->children;
    if (!first) {
        log(tavix::DEBUG, "Error in getNodeXMLString, current node is null");
        return false;
    }
    // Only the first child that is not a comment is written: `<a><!--c--><b/><c/></a>` gives
    // "<b/>". A node whose children are all comments fails.
    for (xmlNodePtr child = first; child; child = child->next) {
        if (child->type == XML_COMMENT_NODE) continue;
        if (!HoldsOnlyXmlText(child)) {
            log(tavix::WARN, "Error in getNodeXMLString, the node holds text that is not UTF-8 XML characters");
            return false;
        }
        xml = Serialise(child);
        return true;
    }
    return false;
}

bool XMLParser1::writeXMLToFilePathInUTF8(const std::string& path, bool skipLinkChecks) {
    if (path.empty()) return false;
    std::string target = path;
    // An ancestor folder that is a link fails the write. A path that is itself a link is deleted
    // first, so the new file replaces the link, not its target.
    if (!skipLinkChecks) {
        int state = FileUtils::CheckFileType(path, true, false);
        if (state == FileUtils::kAncestorIsSymbolicLink) return false;
        if (state == FileUtils::kIsSymbolicLink && !FileUtils::DeleteFileAtPath(path, false, logger_)) return false;
    } else {
        // With the checks skipped, the link chain is followed and the file it ends at is replaced.
        target = FollowLinks(path);
    }
    if (!document_) return false;
    if (!HoldsOnlyXmlText(static_cast<xmlNodePtr>(document_))) {
        log(tavix::WARN, "Error in writeXMLToFilePathInUTF8, the document holds text that is not UTF-8 XML "
                         "characters");
        return false;
    }
    xmlChar* bytes = nullptr;
    int size = 0;
    // Serialised as UTF-8 for this write only; the document keeps its declared encoding.
    xmlDocDumpFormatMemoryEnc(static_cast<xmlDocPtr>(document_), &bytes, &size, "UTF-8", 1);
    if (!bytes) return false;
    bool ok = WriteAtomically(target, reinterpret_cast<const char*>(bytes), static_cast<size_t>(size));
    xmlFree(bytes);
    return ok;
}

bool XMLParser1::createNodeWithNameAndValue(const std::string& name, const std::string& value, void*& node) {
    // The name must be a valid XML name. No document has to be loaded, since the element is built
    // in the scratch document.
    if (name.empty() || xmlValidateName(X(name), 0) != 0) {
        log(tavix::DEBUG, "Error in createNodeWithNameAndValue, XML Not initialized.");
        return false;
    }
    auto doc = static_cast<xmlDocPtr>(scratch());
    xmlNodePtr element = doc ? xmlNewDocNode(doc, nullptr, X(name), nullptr) : nullptr;
    if (!element) {
        log(tavix::DEBUG, "Error in createNodeWithNameAndValue, XML Not initialized.");
        return false;
    }
    // An empty value gives an element with no child at all.
    if (!value.empty()) {
        xmlNodePtr text = xmlNewDocText(doc, X(value));
        if (!text) {
            xmlFreeNode(element);
            return false;
        }
        LinkLast(element, text);
    }
    // The element is already in the scratch document and has no parent, so this only records this
    // parser as its owner.
    if (!adopt(element)) {
        xmlFreeNode(element);
        return false;
    }
    node = element;
    return true;
}

bool XMLParser1::addChildToNode(const std::string& name, const std::string& value, void* parent) {
    // Same as the four-argument form, with the created child discarded.
    void* child = nullptr;
    return addChildToNode(name, value, parent, child);
}

bool XMLParser1::addChildToNode(const std::string& name, const std::string& value, void* parent, void*& child) {
    if (!parent) {
        log(tavix::DEBUG, "Error in createNodeWithNameAndValue, node is null!");
        return false;
    }
    auto p = static_cast<xmlNodePtr>(parent);
    void* created = nullptr;
    // The parent must be an element. The child starts detached and owned by this parser, then
    // moves under the parent.
    if (p->type != XML_ELEMENT_NODE || !createNodeWithNameAndValue(name, value, created)) {
        log(tavix::DEBUG, "createNodeWithNameAndValue fails inside addChildToNode!");
        return false;
    }
    auto c = static_cast<xmlNodePtr>(created);
    // On failure the node stays recorded as detached, so this parser's destructor frees it.
    if (!Adopt(c, p->doc, p)) return false; // stays detached, freed with this parser
    // Cleared before linking, so no parser frees a node that is now in a tree. Its entry in
    // `detached_` stays, but the destructor ignores it.
    ClearDetachedOwner(c);
    LinkLast(p, c);
    child = created;
    return true;
}

// Moves an existing node, from any document or from the detached set, to the end of the parent's
// children, unlinking it from its old place.
bool XMLParser1::addChildToNode(void* child, void* parent) {
    if (!child || !parent) {
        log(tavix::DEBUG, "Error in addChildToNode, newNode or node is null!");
        return false;
    }
    auto c = static_cast<xmlNodePtr>(child);
    auto p = static_cast<xmlNodePtr>(parent);
    if (!IsMovable(c) || p->type != XML_ELEMENT_NODE) return false;
    // A node cannot go below itself.
    for (xmlNodePtr up = p; up; up = up->parent)
        if (up == c) return false;
    if (!p->doc) return false;
    // Read before `Adopt`, which changes `c->doc`. A node from another document has its namespaces
    // handled by the adoption instead.
    const bool sameDocument = c->doc == p->doc;
    if (!Adopt(c, p->doc, p)) return false;
    ClearDetachedOwner(c);
    LinkLast(p, c);
    // Namespaces declared above the old place are declared again where needed.
    if (sameDocument && c->type == XML_ELEMENT_NODE) xmlReconciliateNs(p->doc, c);
    return true;
}

bool XMLParser1::addAttributeToNode(void* node, const std::string& name, const std::string& value) {
    if (!node) {
        log(tavix::DEBUG, "Error in addAttributeToNode, node is null!");
        return false;
    }
    auto n = static_cast<xmlNodePtr>(node);
    // Element only, with a valid XML name. `xmlSetProp` replaces an existing attribute of the same
    // name; the value is not checked.
    if (n->type != XML_ELEMENT_NODE || name.empty() || xmlValidateName(X(name), 0) != 0) return false;
    return xmlSetProp(n, X(name), X(value)) != nullptr;
}

// Nothing is freed: the node and its subtree move into this parser's scratch document, so handles
// to them stay valid until the parser is destroyed.
bool XMLParser1::deleteNode(void* node) {
    if (!node) {
        log(tavix::DEBUG, "Error in deleteNode, node is null!");
        return true;
    }
    auto n = static_cast<xmlNodePtr>(node);
    // A null node, a node with no parent (such as one already detached), a document or a namespace
    // entry is left as it is, and the call still succeeds.
    if (!n->parent || n->type == XML_DOCUMENT_NODE || n->type == XML_NAMESPACE_DECL) return true;
    // The result is ignored, so the call reports success even when the move fails.
    adopt(n);
    return true;
}

} // namespace TavixUtils
