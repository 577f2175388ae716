/*
 * Implements the JSON helpers on top of jsoncpp. parse guards the library's reader, and getMember
 * does the case-tolerant member lookup. getJsonValueFromPath passes each dot-separated piece of a
 * path to getMember in turn. jsonGetValue turns the value reached into text, and jsonGetMap calls
 * it with the empty path on each member.
 */
#include "utility/JSONUtils.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <vector>

#include "utility/StringUtils.h"

namespace {

// Only ASCII A-Z are folded, so the bytes of UTF-8 letters must match exactly and "É" differs from
// "é". Lengths are compared first, so a name never matches a prefix of a longer one.
bool equalsIgnoringCase(const char* a, size_t aLength, const std::string& b) {
    if (aLength != b.size()) return false;
    for (size_t i = 0; i < aLength; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

} // namespace

bool JSONUtils::parse(const std::string& text, Json::Value& value, std::string* errors) {
    std::string why;
    bool ok = false;
    try {
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        ok = reader->parse(text.data(), text.data() + text.size(), &value, &why);
    } catch (const std::exception& e) {
        why = e.what();
        ok = false;
    }
    // The reader may have filled `value` partly before failing, and resetting it keeps a half-read
    // document from reaching the caller.
    if (!ok) value = Json::Value();
    if (errors) *errors = why;
    return ok;
}

const Json::Value& JSONUtils::getMember(const Json::Value& value, const std::string& name) {
    if (!value.isObject()) return Json::Value::nullSingleton();
    // Begin and end pointers are passed so that a name holding a zero byte is matched whole. An
    // exact hit skips the case-insensitive scan.
    if (const Json::Value* exact = value.find(name.data(), name.data() + name.size())) return *exact;
    for (auto it = value.begin(); it != value.end(); ++it) {
        const char* end = nullptr;
        const char* key = it.memberName(&end);
        if (key && equalsIgnoringCase(key, size_t(end - key), name)) return *it;
    }
    return Json::Value::nullSingleton();
}

const Json::Value& JSONUtils::getJsonValueFromPath(const Json::Value& value, const std::string& path) {
    if (path.empty() || path == ".") return value;
    std::vector<std::string> pieces;
    StringUtils::SplitStrings(pieces, path, ".");
    const Json::Value* current = &value;
    for (const std::string& piece : pieces) {
        if (current->isNull() || !current->isObject()) break;
        if (piece.empty()) continue;
        current = &getMember(*current, piece);
    }
    return *current;
}

bool JSONUtils::jsonGetValue(const Json::Value& value, std::string& text, const std::string& path) {
    const Json::Value& v = getJsonValueFromPath(value, path);
    switch (v.type()) {
    case Json::nullValue:
        text.clear();
        return true;
    case Json::intValue:
        text = std::to_string(v.asLargestInt());
        return true;
    case Json::uintValue:
        text = std::to_string(v.asLargestUInt());
        return true;
    case Json::realValue: {
        // The largest double has 309 integer digits, so its "%.3f" text is at most 314 characters
        // with sign, point and decimals.
        char buf[400];  // "%.3f" of any double fits
        int n = snprintf(buf, sizeof buf, "%.3f", v.asDouble());
        // A negative snprintf result gives an empty text, and otherwise the length is capped at
        // the buffer's; 2.5 gives "2.500".
        text.assign(buf, n > 0 ? std::min<size_t>(size_t(n), sizeof buf - 1) : 0);
        return true;
    }
    case Json::stringValue:
        text = StringUtils::UTF8ToNative(v.asString());
        return true;
    case Json::booleanValue:
        text = v.asBool() ? "true" : "false";
        return true;
    default:
        return false;
    }
}

bool JSONUtils::jsonGetMap(const Json::Value& value, std::map<std::string, std::string>& map,
                           const std::string& path) {
    const Json::Value& object = getJsonValueFromPath(value, path);
    if (!object.isObject()) return false;
    bool added = false;
    for (auto it = object.begin(); it != object.end(); ++it) {
        std::string text;
        // The empty path makes jsonGetValue look at the member itself. Array and object members
        // give false and are left out of the map.
        if (!jsonGetValue(*it, text, "")) continue;
        map[StringUtils::UTF8ToNative(it.name())] = text;
        added = true;
    }
    return added;
}
