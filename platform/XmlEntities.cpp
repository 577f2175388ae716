#include "platform/XmlEntities.h"

#include <libxml/entities.h>
#include <libxml/tree.h>

#include <cstdint>
#include <unordered_map>

namespace tavix::platform {

namespace {

constexpr size_t kMinimumLimit = 1u << 20;
// Entities nested deeper than this count as over the limit (the parser itself stops at 40).
constexpr int kMaxNesting = 64;

class ExpansionCounter {
public:
    ExpansionCounter(xmlDocPtr doc, uint64_t limit) : doc_(doc), limit_(limit) {}

    // Adds the text of every reference in the tree (elements, attribute values); false once over the limit.
    bool countTree(xmlNodePtr top) {
        for (xmlNodePtr node = top; node;) {
            if (!countNode(node)) return false;
            if (node->type == XML_ELEMENT_NODE) {
                for (xmlAttrPtr attribute = node->properties; attribute; attribute = attribute->next)
                    for (xmlNodePtr child = attribute->children; child; child = child->next)
                        if (!countNode(child)) return false;
            }
            // Depth first without recursion: the tree may be deep. Entity references are not entered
            // here; their text is counted from the entity.
            if (node->children && node->type != XML_ENTITY_REF_NODE && node->type != XML_DTD_NODE) {
                node = node->children;
                continue;
            }
            while (node && node != top && !node->next) node = node->parent;
            if (!node || node == top) break;
            node = node->next;
        }
        return total_ <= limit_;
    }

    uint64_t total() const { return total_; }

private:
    bool countNode(xmlNodePtr node) {
        if (node->type != XML_ENTITY_REF_NODE) return true;
        xmlEntityPtr entity = xmlGetDocEntity(doc_, node->name);
        if (entity) add(total_, entitySize(entity, 0));
        return total_ <= limit_;
    }

    void add(uint64_t& sum, uint64_t amount) const { sum = sum + amount > limit_ ? limit_ + 1 : sum + amount; }

    // The length of the entity's text with nested references expanded, saturated just above the limit.
    uint64_t entitySize(xmlEntityPtr entity, int depth) {
        auto known = sizes_.find(entity);
        if (known != sizes_.end()) return known->second;
        if (depth > kMaxNesting) return limit_ + 1;
        sizes_[entity] = limit_ + 1;  // while being measured: a reference back to it is a loop
        uint64_t size = 0;
        const xmlChar* text = entity->content;
        for (size_t i = 0; text && text[i] && size <= limit_;) {
            if (text[i] == '&' && text[i + 1] != '#') {
                size_t end = i + 1;
                while (text[end] && text[end] != ';' && text[end] != '&' && text[end] != '<' && text[end] > ' ') ++end;
                if (text[end] == ';' && end > i + 1) {
                    std::string name(reinterpret_cast<const char*>(text + i + 1), end - i - 1);
                    xmlEntityPtr nested = xmlGetDocEntity(doc_, reinterpret_cast<const xmlChar*>(name.c_str()));
                    add(size, nested ? entitySize(nested, depth + 1) : end + 1 - i);
                    i = end + 1;
                    continue;
                }
            }
            add(size, 1);
            ++i;
        }
        sizes_[entity] = size;
        return size;
    }

    xmlDocPtr doc_;
    uint64_t limit_;
    uint64_t total_ = 0;
    std::unordered_map<xmlEntityPtr, uint64_t> sizes_;
};

} // namespace

size_t EntityExpansionLimit(size_t documentBytes) {
    return documentBytes > kMinimumLimit ? documentBytes : kMinimumLimit;
}

bool EntityExpansionWithin(_xmlDoc* doc, size_t limit, std::string* why) {
    if (!doc) return true;
    ExpansionCounter counter(doc, limit);
    if (counter.countTree(reinterpret_cast<xmlNodePtr>(doc))) return true;
    if (why)
        *why = "entity references expand to more than " + std::to_string(limit) +
               " bytes of text; the document is refused";
    return false;
}

} // namespace tavix::platform
