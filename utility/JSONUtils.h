// Reading values out of parsed JSON documents (jsoncpp's Json::Value) by dot-separated member paths
// ("SupportedLanguages.Language") and turning them into texts.
//
// Object member names are matched without regard to ASCII letter case everywhere in this system.
// JSONUtils::getMember is the one place that does it: every member lookup of JSON data, here and in
// the callers, goes through it rather than through Json::Value's own (case-sensitive) operator[] or
// find. A member whose name matches exactly wins; otherwise the first member in the library's member
// order whose name matches without regard to case.
//
// JSONUtils::parse is the one way JSON text from outside is read into a Json::Value: the library's
// reader throws on some inputs (nesting deeper than its limit of 1000), and parse turns every such
// failure into a false result with the reason.
//
// All functions are static, keep no state and take no lock.
#pragma once

#include <json/json.h>

#include <map>
#include <string>

class JSONUtils {
public:
    // Parses `text` with the library's default settings. False, with `errors` (when given) saying why
    // and `value` null, when it is not JSON or cannot be read; never throws.
    static bool parse(const std::string& text, Json::Value& value, std::string* errors = nullptr);

    // The member `name` of an object (case-insensitive, see above); the null value when `value` is
    // not an object or has no such member.
    static const Json::Value& getMember(const Json::Value& value, const std::string& name);

    // The value the path reaches. The empty path and "." name `value` itself; empty pieces are
    // skipped; a missing member gives the null value; the walk stops at a value that is not an
    // object and returns it, even when pieces remain.
    static const Json::Value& getJsonValueFromPath(const Json::Value& value, const std::string& path);

    // True when the value at the path is a scalar or null; `text` receives its text (null: empty,
    // integers in decimal, reals with three decimals, booleans "true"/"false"). Arrays and objects
    // give false and leave `text` as it was.
    static bool jsonGetValue(const Json::Value& value, std::string& text, const std::string& path);

    // Writes every scalar member of the object at the path into `map` (existing keys overwritten).
    // True when at least one entry was written; false, map unchanged, when the path is no object.
    static bool jsonGetMap(const Json::Value& value, std::map<std::string, std::string>& map,
                           const std::string& path);
};
