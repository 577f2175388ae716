// JSON text helpers shared by the stand-ins (the web services and the local sign-in broker, which links
// none of the system's libraries): compact writing and parsing of an object.
#pragma once

#include <json/json.h>

#include <sstream>
#include <string>

namespace tavix::standin {

// The value as compact JSON text (no indentation).
inline std::string WriteJson(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// True when text is one JSON object, read into value.
inline bool ParseJson(const std::string& text, Json::Value& value) {
    Json::CharReaderBuilder builder;
    std::istringstream in(text);
    std::string errors;
    return Json::parseFromStream(builder, in, &value, &errors) && value.isObject();
}

} // namespace tavix::standin
