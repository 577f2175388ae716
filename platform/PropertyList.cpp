/*
 * Reads and writes XML property lists as PlistValue trees. ParsePlist has libxml2 build a document
 * without network access or error output, rejects it when entity expansion exceeds a limit scaled
 * to the input size, then parseValue walks the elements recursively into typed values, at most 256
 * levels deep. writeValue serializes a tree back with tab indentation, and the Base64 helpers
 * carry data elements. Dictionaries keep entries as an ordered list, so duplicate keys survive
 * parsing and find picks the last.
 */
#include "platform/PropertyList.h"

#include "platform/FileIO.h"
#include "platform/XmlEntities.h"

#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlsave.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tavix::platform {

namespace {

constexpr int kMaxDepth = 256;
constexpr size_t kMaxFileBytes = 64u << 20;

void initOnce() {
    static std::once_flag once;
    // xmlInitParser runs once however many threads parse at the same time.
    std::call_once(once, [] { xmlInitParser(); });
}

std::string content(xmlNode* node) {
    // The text of all descendants concatenated; a null result reads as empty, and the libxml2
    // buffer is freed after copying.
    xmlChar* c = xmlNodeGetContent(node);
    std::string s = c ? reinterpret_cast<const char*>(c) : "";
    xmlFree(c);
    return s;
}

bool named(xmlNode* node, const char* name) { return node && xmlStrcmp(node->name, BAD_CAST name) == 0; }

xmlNode* firstElement(xmlNode* node) {
    for (; node; node = node->next)
        if (node->type == XML_ELEMENT_NODE) return node;
    return nullptr;
}

bool decodeBase64(const std::string& in, std::string& out) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    out.clear();
    unsigned buffer = 0;
    // Each character adds 6 bits and a byte is emitted once 8 are held: "TWE=" gives 18 bits,
    // emitted as "Ma", the last 2 bits dropped. buffer may wrap, but only its low bits are read.
    int bits = 0;
    bool padding = false;
    for (char c : in) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        if (c == '=') {
            padding = true;
            continue;
        }
        // Any alphabet character after an '=' rejects the whole value.
        if (padding) return false;
        size_t v = alphabet.find(c);
        if (v == std::string::npos) return false;
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return true;
}

} // namespace

std::string Base64Encode(const std::string& in) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Each 3 bytes become 4 characters, 6 bits at a time from the high end.
    for (; i + 2 < in.size(); i += 3) {
        unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        for (int k = 18; k >= 0; k -= 6) out.push_back(alphabet[(v >> k) & 63]);
    }
    // A tail of 1 byte gives 2 characters and "==", 2 bytes give 3 characters and "=": "Ma" gives
    // "TWE=".
    if (i < in.size()) {
        unsigned v = static_cast<unsigned char>(in[i]) << 16;
        if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
        out.push_back(alphabet[(v >> 18) & 63]);
        out.push_back(alphabet[(v >> 12) & 63]);
        out.push_back(i + 1 < in.size() ? alphabet[(v >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

namespace {

bool parseValue(xmlNode* node, PlistValue& out, int depth) {
    // Checked first, so deeply nested input fails before any work at that level.
    if (!node || depth > kMaxDepth) return false;
    out = PlistValue{};
    if (named(node, "string")) {
        out.type = PlistValue::String;
        out.text = content(node);
    } else if (named(node, "integer")) {
        out.type = PlistValue::Integer;
        out.text = content(node);
        errno = 0;
        char* end = nullptr;
        // Base 0 takes C prefixes: "0x10" gives 16, "010" gives 8; trailing text after the number
        // is accepted, overflow rejects.
        out.integer = strtoll(out.text.c_str(), &end, 0);
        if (end == out.text.c_str() || errno == ERANGE) return false;
    } else if (named(node, "real")) {
        out.type = PlistValue::Real;
        out.text = content(node);
        char* end = nullptr;
        out.real = strtod(out.text.c_str(), &end);
        if (end == out.text.c_str()) return false;
    } else if (named(node, "true") || named(node, "false")) {
        out.type = PlistValue::Boolean;
        out.boolean = named(node, "true");
    } else if (named(node, "date")) {
        out.type = PlistValue::Date;
        // Dates are kept as their text, not parsed.
        out.text = content(node);
    } else if (named(node, "data")) {
        out.type = PlistValue::Data;
        if (!decodeBase64(content(node), out.text)) return false;
    } else if (named(node, "array")) {
        out.type = PlistValue::Array;
        for (xmlNode* child = firstElement(node->children); child; child = firstElement(child->next)) {
            PlistValue item;
            if (!parseValue(child, item, depth + 1)) return false;
            out.items.push_back(std::move(item));
        }
    } else if (named(node, "dict")) {
        out.type = PlistValue::Dictionary;
        for (xmlNode* key = firstElement(node->children); key; key = firstElement(key->next)) {
            // Children must alternate key then value; anything else fails the whole dictionary.
            if (!named(key, "key")) return false;
            xmlNode* value = firstElement(key->next);
            PlistValue item;
            if (!value || !parseValue(value, item, depth + 1)) return false;
            out.entries.push_back(PlistEntry{content(key), std::move(item)});
            // Jumps past the value so the loop's next step looks for the following key.
            key = value;
        }
    } else {
        // An unknown element fails the parse of everything that contains it.
        return false;
    }
    return true;
}

void writeValue(const PlistValue& v, std::string& out, int indent) {
    std::string pad(static_cast<size_t>(indent), '\t');
    // Only &, < and > are escaped; that covers element content, where quotes need no escaping.
    auto escape = [](const std::string& s) {
        std::string e;
        for (char c : s) {
            switch (c) {
            case '&': e += "&amp;"; break;
            case '<': e += "&lt;"; break;
            case '>': e += "&gt;"; break;
            default: e.push_back(c);
            }
        }
        return e;
    };
    switch (v.type) {
    case PlistValue::String: out += pad + "<string>" + escape(v.text) + "</string>\n"; break;
    case PlistValue::Integer: out += pad + "<integer>" + std::to_string(v.integer) + "</integer>\n"; break;
    case PlistValue::Real: {
        char buf[64];
        // 17 significant digits are enough to read back the same double.
        snprintf(buf, sizeof buf, "%.17g", v.real);
        out += pad + "<real>" + buf + "</real>\n";
        break;
    }
    case PlistValue::Boolean: out += pad + (v.boolean ? "<true/>\n" : "<false/>\n"); break;
    case PlistValue::Date: out += pad + "<date>" + escape(v.text) + "</date>\n"; break;
    case PlistValue::Data: out += pad + "<data>" + Base64Encode(v.text) + "</data>\n"; break;
    case PlistValue::Array:
        out += pad + "<array>\n";
        for (const auto& item : v.items) writeValue(item, out, indent + 1);
        out += pad + "</array>\n";
        break;
    case PlistValue::Dictionary:
    // An untyped value is written as an empty dictionary.
    case PlistValue::None:
        out += pad + "<dict>\n";
        for (const auto& [key, item] : v.entries) {
            out += pad + "\t<key>" + escape(key) + "</key>\n";
            writeValue(item, out, indent + 1);
        }
        out += pad + "</dict>\n";
        break;
    }
}

} // namespace

const PlistValue* PlistValue::find(const std::string& key) const {
    if (type != Dictionary) return nullptr;
    // Searches from the back so the last of duplicate keys wins.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it)
        if (it->key == key) return &it->value;
    return nullptr;
}

std::string PlistValue::stringFor(const std::string& key, const std::string& fallback) const {
    const PlistValue* v = find(key);
    // A value of another type gives the fallback too.
    return v && v->type == String ? v->text : fallback;
}

void PlistValue::set(const std::string& key, PlistValue value) {
    // An untyped value turns into a dictionary on its first set.
    if (type == None) type = Dictionary;
    for (auto& entry : entries) {
        if (entry.key == key) {
            entry.value = std::move(value);
            return;
        }
    }
    entries.push_back(PlistEntry{key, std::move(value)});
}

PlistValue PlistValue::makeString(const std::string& s) {
    PlistValue v;
    v.type = String;
    v.text = s;
    return v;
}

PlistValue PlistValue::makeInteger(long long n) {
    PlistValue v;
    v.type = Integer;
    v.integer = n;
    // Fills text as well, matching what parsing an integer leaves.
    v.text = std::to_string(n);
    return v;
}

PlistValue PlistValue::makeBoolean(bool b) {
    PlistValue v;
    v.type = Boolean;
    v.boolean = b;
    return v;
}

PlistValue PlistValue::makeDictionary() {
    PlistValue v;
    v.type = Dictionary;
    return v;
}

PlistValue PlistValue::makeArray() {
    PlistValue v;
    v.type = Array;
    return v;
}

bool ParsePlist(const std::string& xml, PlistValue& out) {
    // Rejects empty or over-64 MiB input before libxml2, which also keeps the size within the int
    // cast below.
    if (xml.empty() || xml.size() > kMaxFileBytes) return false;
    initOnce();
    xmlDocPtr doc = xmlReadMemory(xml.data(), static_cast<int>(xml.size()), nullptr, nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (!doc) return false;
    if (!EntityExpansionWithin(doc, EntityExpansionLimit(xml.size()))) {
        xmlFreeDoc(doc);
        return false;
    }
    xmlNode* root = xmlDocGetRootElement(doc);
    // A plist root is unwrapped to its first element child; any other root is parsed as the value
    // itself.
    xmlNode* value = named(root, "plist") ? firstElement(root->children) : root;
    PlistValue parsed;
    bool ok = value && parseValue(value, parsed, 0);
    xmlFreeDoc(doc);
    // out is replaced only on success and left as it was on any failure.
    if (ok) out = std::move(parsed);
    return ok;
}

bool ReadPlistFile(const std::string& path, PlistValue& out) {
    std::string data;
    // Reads through ReadWholeFile with the same 64 MiB cap.
    return ReadWholeFile(path, data, kMaxFileBytes) && ParsePlist(data, out);
}

std::string WritePlist(const PlistValue& value) {
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    // The tree goes between the XML declaration, the DOCTYPE and the plist wrapper.
    writeValue(value, out, 0);
    out += "</plist>\n";
    return out;
}

bool WritePlistFile(const std::string& path, const PlistValue& value) {
    // Hands the text to WriteFileAtomically with mode 0644.
    return WriteFileAtomically(path, WritePlist(value), 0644);
}

} // namespace tavix::platform
